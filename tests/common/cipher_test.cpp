// The identity cipher: DES known answers, CDMF shortening, the chaining
// mode with its short last block, the schedule cache, and a cross-check of
// the whole of pmb2b against an independent DES (the openssl program with
// its legacy provider, used here only).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pm_common_cipher.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Checks the cipher in layers: single DES blocks through initktab and encstring, the shortening of
// an eight-byte key by shortnkey, and pmb2b, which enciphers a buffer in place under four bytes of
// key text and a uid. The helpers take keys and blocks as hex text and return upper case, so
// expected values compare as strings. pmb2b keeps its last key and schedule in the global
// cdmf_cache, which one test inspects directly. The last tests compare against DES run in an
// openssl child process.
Bytes from_hex(const std::string& h)
{
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string to_hex(const unsigned char* p, size_t n)
{
  std::string s;
  char d[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(d, sizeof d, "%02X", p[i]);
    s += d;
  }
  return s;
}
std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

// One DES block: in CBC with a zero vector, an 8-byte string is ECB.
std::string des_hex(int direction, const std::string& hexkey, const std::string& hexblock)
{
  des_ktab k;
  // The key bytes are a temporary that is gone after this statement; from here on the schedule in
  // k stands for the key.
  initktab(from_hex(hexkey).data(), &k);
  Bytes b = from_hex(hexblock);
  const unsigned char iv[DES_BLOCK] = {};
  encstring(direction, &k, iv, DES_BLOCK, b.data());
  return to_hex(b);
}

std::string shortened(const std::string& hexkey)
{
  Bytes k = from_hex(hexkey);
  shortnkey(k.data());
  return to_hex(k);
}

// Takes the text by value because pmb2b overwrites it. The size is passed explicitly, so NUL bytes
// in the text do not shorten it.
std::string pmb2b_hex(std::string text, const char* keytext, int32_t uid, int direction = 1)
{
  pmb2b(text.data(), keytext, uid, direction, static_cast<int>(text.size()));
  return to_hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

struct DesCase {
  const char* key;
  const char* plain;
  const char* cipher;
};

TEST(Des, KnownAnswersBothDirections)
{
  const DesCase rows[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0101010101010101", "8000000000000000", "95F8A5E5DD31D900"},
    {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
    {"0101010101010101", "0000000000000000", "8CA64DE9C1B123A7"},
  };
  for (const DesCase& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(des_hex(1, r.key, r.plain), r.cipher);
    EXPECT_EQ(des_hex(0, r.key, r.cipher), r.plain);
  }
}

TEST(Des, ParityBitsOfTheKeyAreIgnored)
{
  // The keys differ in the lowest bit of six bytes, such as 13 against 12 and 57 against 56. DES
  // uses the upper seven bits of a key byte, so both give the same schedule.
  EXPECT_EQ(des_hex(1, "133457799BBCDFF1", "0123456789ABCDEF"),
            des_hex(1, "123456789ABCDEF0", "0123456789ABCDEF"));
}

TEST(Cdmf, ShortensThePublishedWay)
{
  // A raw key is four bytes of key text followed by the uid, low byte first: "node" is 6E 6F 64 65
  // and 1000 is 0x3E8, hence E8 03 00 00.
  const std::pair<const char*, const char*> rows[] = {
    {"6E6F6465E8030000", "4F6B280595125028"}, // "node", uid 1000
    {"0123456789ABCDEF", "1FB26B1A81089F12"},
  };
  for (const auto& [raw, working] : rows)
    EXPECT_EQ(shortened(raw), working) << raw;
}

TEST(Cdmf, KeysDifferingOnlyInLowBitsShortenAlike)
{
  // Here the lowest bit of all eight bytes is flipped, as in 6E to 6F and 03 to 02.
  EXPECT_EQ(shortened("6E6F6465E8030000"), shortened("6F6E6564E9020101"));
  EXPECT_EQ(shortened("0123456789ABCDEF"), shortened("0022446688AACCEE"));
  // 01 against 02 also differs in the second bit, which counts, so the working keys must differ.
  EXPECT_NE(shortened("0123456789ABCDEF"), shortened("0223456789ABCDEF"));
}

struct Pmb2bCase {
  const char* plain;
  const char* keytext;
  int32_t uid;
  const char* cipher;
};

TEST(Pmb2b, KnownAnswersBothDirections)
{
  // Without a full block the text is exclusive-ored with the enciphered zero block, 93 20 79 9D 07
  // and so on for node and 1000. For "alice", 61 ^ 93 = F2 and 6C ^ 20 = 4C; for "u", 75 ^ 93 =
  // E6. The ciphertext is as long as the text.
  const Pmb2bCase rows[] = {
    {"alice", "node", 1000, "F24C10FE62"},                      // tail only
    {"u", "node", 1000, "E6"},                                  // one byte
    {"root1234", "node", 1000, "77C835C8CE8B6919"},             // one block
    {"abcdefghijkl", "node", 1000, "B9D4EAC8903D5671F0B56CF5"}, // block + tail
    {"alice", "ab", 1000, "BDE8C59C20"},                        // short key text
    {"alice", "nodename.example", 1000, "F24C10FE62"},          // four bytes used
  };
  for (const Pmb2bCase& r : rows) {
    SCOPED_TRACE(r.plain);
    EXPECT_EQ(pmb2b_hex(r.plain, r.keytext, r.uid), r.cipher);
    Bytes c = from_hex(r.cipher);
    pmb2b(c.data(), r.keytext, r.uid, 0, static_cast<int>(c.size()));
    EXPECT_EQ(std::string(c.begin(), c.end()), r.plain);
  }
}

TEST(Cdmf, WorkingKeyOfNodeAnd1000EnciphersTheZeroBlock)
{
  EXPECT_EQ(des_hex(1, shortened("6E6F6465E8030000"), "0000000000000000"), "9320799D07A604A0");
}

TEST(Pmb2b, GroupIdIsTheFirstFourBytesOfTheEncipheredZeroBlock)
{
  uint32_t gid = 100;
  unsigned char b[4];
  // The bytes are laid out low byte first whatever the host order, so gid 100 becomes 64 00 00 00.
  for (int i = 0; i < 4; ++i)
    b[i] = static_cast<unsigned char>(gid >> (8 * i));
  pmb2b(b, "node", 1000, 1, 4);
  Bytes zero = from_hex(des_hex(1, "4F6B280595125028", "0000000000000000"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(b[i], static_cast<unsigned char>((gid >> (8 * i)) ^ zero[i])) << i;
  // Exclusive-oring 64 00 00 00 with 93 20 79 9D gives F7 20 79 9D. Loaded as a little-endian word
  // that is 9D7920F7, so the expected text holds for a little-endian host.
  uint32_t wire;
  memcpy(&wire, b, 4);
  char text[16];
  snprintf(text, sizeof text, "%X", wire);
  EXPECT_STREQ(text, "9D7920F7");
  pmb2b(b, "node", 1000, 0, 4);
  memcpy(&wire, b, 4);
  EXPECT_EQ(wire, gid);
}

TEST(Pmb2b, RoundTripsEveryLengthFromZeroToForty)
{
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (int len = 0; len <= 40; ++len) {
    Bytes plain(static_cast<size_t>(len));
    for (auto& c : plain)
      c = static_cast<unsigned char>(rng());
    Bytes b = plain;
    pmb2b(b.data(), "host", 4242, 1, len);
    // With length 0 there is nothing to change, and b would equal plain.
    if (len > 0) {
      EXPECT_NE(b, plain) << len;
    }
    pmb2b(b.data(), "host", 4242, 0, len);
    EXPECT_EQ(b, plain) << len;
  }
}

TEST(Pmb2b, TouchesOnlyTheGivenBytes)
{
  // The lengths lie below, at and just above one block, at two blocks, and at two blocks with a
  // tail of five. Eight guard bytes on either side show a write outside the range.
  for (int len : {1, 7, 8, 9, 16, 21}) {
    std::string buf(static_cast<size_t>(len) + 16, 'x');
    std::string before = buf;
    pmb2b(buf.data() + 8, "node", 1000, 1, len);
    EXPECT_EQ(buf.substr(0, 8), before.substr(0, 8)) << len;
    EXPECT_EQ(buf.substr(8 + static_cast<size_t>(len)), before.substr(8 + static_cast<size_t>(len)))
      << len;
  }
}

TEST(Pmb2b, LengthZeroMeansTheStringLength)
{
  // The text stops at the first NUL, so five bytes are enciphered, with the same result as an
  // explicit length of 5. The NUL and "zz" must stay as they were.
  char buf[] = "alice\0zz";
  pmb2b(buf, "node", 1000, 1, 0);
  EXPECT_EQ(to_hex(reinterpret_cast<unsigned char*>(buf), 5), "F24C10FE62");
  EXPECT_EQ(std::string(buf + 5, 3), std::string("\0zz", 3));
}

TEST(Pmb2b, NullBufferDoesNothing)
{
  EXPECT_EQ(pmb2b(nullptr, "node", 1000, 1, 8), 0);
}

TEST(Pmb2b, KeyTextShorterThanFourBytesContributesZeros)
{
  // "ab", two zero bytes, uid 1000 (E8 03 00 00); with no full block the
  // text is exclusive-ored with the enciphered zero block.
  Bytes expect = {'a', 'l', 'i', 'c', 'e'};
  Bytes pad = from_hex(des_hex(1, shortened("61620000E8030000"), "0000000000000000"));
  for (size_t i = 0; i < expect.size(); ++i)
    expect[i] ^= pad[i];
  EXPECT_EQ(pmb2b_hex("alice", "ab", 1000), to_hex(expect));
}

TEST(Pmb2b, NameWhoseCiphertextHoldsNulDecipheresWithItsExplicitLength)
{
  // Search names until one enciphers to a text with a NUL byte inside.
  std::string found;
  std::string cipher;
  // A NUL appears where a plain byte equals the byte it is exclusive-ored with. Up to user999 the
  // names are shorter than a block, and none of their characters matches 93 20 79 9D 07 A6 04 at
  // its place, so a hit needs at least eight characters, from user1000 on.
  for (int i = 0; i < 100000 && found.empty(); ++i) {
    std::string name = "user" + std::to_string(i);
    std::string c = name;
    pmb2b(c.data(), "node", 1000, 1, static_cast<int>(c.size()));
    if (c.find('\0') != std::string::npos) {
      found = name;
      cipher = c;
    }
  }
  ASSERT_FALSE(found.empty());
  std::string back = cipher;
  // The length comes from the string object; measuring up to the first NUL would leave the rest
  // enciphered.
  pmb2b(back.data(), "node", 1000, 0, static_cast<int>(back.size()));
  EXPECT_EQ(back, found);
}

TEST(Pmb2b, CacheIsRebuiltForABA)
{
  std::string a1 = pmb2b_hex("abcdefghij", "aaaa", 1);
  // Key and schedule are copied now because the call with the second key replaces the contents of
  // cdmf_cache. The cached key is the raw one before shortening: "aaaa" and uid 1 give 61 61 61 61
  // 01 00 00 00.
  Bytes key_a(cdmf_cache.key, cdmf_cache.key + DES_BLOCK);
  des_ktab sched_a = cdmf_cache.ktab;
  EXPECT_EQ(cdmf_cache.cached, 1);
  EXPECT_EQ(to_hex(key_a), "6161616101000000");

  std::string b = pmb2b_hex("abcdefghij", "bbbb", 2);
  EXPECT_EQ(to_hex(cdmf_cache.key, DES_BLOCK), "6262626202000000");
  EXPECT_NE(memcmp(&sched_a, &cdmf_cache.ktab, sizeof sched_a), 0);
  EXPECT_NE(a1, b);

  std::string a2 = pmb2b_hex("abcdefghij", "aaaa", 1);
  EXPECT_EQ(to_hex(cdmf_cache.key, DES_BLOCK), "6161616101000000");
  // Going back to the first key must restore the identical schedule; one left over from "bbbb"
  // would show here and in a2.
  EXPECT_EQ(memcmp(&sched_a, &cdmf_cache.ktab, sizeof sched_a), 0);
  EXPECT_EQ(a1, a2);
}

TEST(Pmb2b, ReverseOrderAndIsSwapGiveTheBigEndianView)
{
  EXPECT_EQ(reverse_order(0x01020304u), 0x04030201u);
  const unsigned char bytes[4] = {0x01, 0x02, 0x03, 0x04};
  uint32_t w;
  memcpy(&w, bytes, 4);
  // A little-endian host loads the bytes as 0x04030201 and has to reverse them; a big-endian host
  // already holds 0x01020304, so is_swap must be false there.
  EXPECT_EQ(is_swap() ? reverse_order(w) : w, 0x01020304u);
}

// ---- Cross-check against the openssl program (legacy provider) ----

// Runs "openssl enc" over data; fails the test on any trouble. Bounded:
// the child is killed after 30 s.
Bytes openssl_enc(const std::string& cipher, const Bytes& key, const Bytes* iv, const Bytes& data)
{
  int in[2], out[2];
  // Close-on-exec leaves the child with just the copies made by dup2. If it inherited in[1], it
  // would hold its own input open and never see the end of it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  // argv stores pointers into hk, hiv and cipher, so these strings must stay alive and unchanged
  // until execvp.
  std::string hk = to_hex(key);
  std::string hiv = iv != nullptr ? to_hex(*iv) : "";
  std::vector<const char*> argv = {"openssl", "enc", cipher.c_str(), "-K", hk.c_str(), "-nopad",
                                   "-provider", "legacy", "-provider", "default"};
  if (iv != nullptr) {
    argv.push_back("-iv");
    argv.push_back(hiv.c_str());
  }
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp("openssl", const_cast<char* const*>(argv.data()));
    // Reached when openssl cannot be started. _exit ends the child without running the test
    // program's exit handlers, and 127 fails the status check in the parent.
    _exit(127);
  }
  close(in[0]);
  // The parent must give up its copy of the write end, or read would never report end of file
  // after openssl exits.
  close(out[1]);
  // The data is far below a pipe's capacity.
  EXPECT_EQ(write(in[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Closing the input tells openssl that the data is complete, so it can finish and exit.
  close(in[1]);
  Bytes result;
  unsigned char buf[4096];
  for (;;) {
    pollfd p = {out[0], POLLIN, 0};
    // The limit applies to each wait for output. The end of the output also wakes poll, and the
    // read that follows then returns 0 and ends the loop.
    if (poll(&p, 1, 30000) != 1) {
      ADD_FAILURE() << "openssl did not answer within 30 s";
      kill(pid, SIGKILL);
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0)
      break;
    result.insert(result.end(), buf, buf + n);
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
    << "openssl enc " << cipher << " failed (is the openssl package installed?)";
  return result;
}

// With -nopad the data must be a whole number of eight-byte blocks.
Bytes ecb(const Bytes& key, const Bytes& data) { return openssl_enc("-des-ecb", key, nullptr, data); }

// pmb2b built step by step from openssl's DES alone.
Bytes reference_pmb2b(const Bytes& raw, const Bytes& plain)
{
  const Bytes k1 = from_hex("C408B0540BA1E0AE");
  const Bytes k2 = from_hex("EF2C041CE6382FE6");
  // 0E keeps three bits and FE seven, so four such pairs leave 40 key bits.
  const unsigned char mask[8] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};
  // Clearing the lowest bit of each byte first is what makes keys that differ only there shorten
  // alike.
  Bytes cleared = raw;
  for (auto& c : cleared)
    c &= 0xFE;
  Bytes t = ecb(k1, cleared);
  for (size_t i = 0; i < 8; ++i)
    t[i] = static_cast<unsigned char>((t[i] ^ cleared[i]) & mask[i]);
  Bytes wk = ecb(k2, t);

  // Integer division rounds down to whole blocks: 12 bytes give full = 8 and a tail of 4.
  size_t full = plain.size() / 8 * 8;
  Bytes zero(8, 0);
  Bytes out;
  if (full > 0)
    out = openssl_enc("-des-cbc", wk, &zero, Bytes(plain.begin(), plain.begin() + full));
  if (full < plain.size()) {
    // The tail continues the chain: the last cipher block, or the zero vector when there is no
    // full block, is enciphered again and its leading bytes are exclusive-ored with the tail. The
    // output therefore keeps the length of the input.
    Bytes last = full > 0 ? Bytes(out.end() - 8, out.end()) : zero;
    Bytes pad = ecb(wk, last);
    for (size_t i = full; i < plain.size(); ++i)
      out.push_back(plain[i] ^ pad[i - full]);
  }
  return out;
}

TEST(CipherCrossCheck, DesMatchesOpensslOnRandomKeysAndBlocks)
{
  std::mt19937 rng(11);
  for (int k = 0; k < 6; ++k) {
    Bytes key(8), data(8 * 32);
    for (auto& c : key)
      c = static_cast<unsigned char>(rng());
    for (auto& c : data)
      c = static_cast<unsigned char>(rng());
    Bytes want = ecb(key, data);
    // The loop below slices want at the offsets of data, so a short result from a failed openssl
    // run has to stop the test here.
    ASSERT_EQ(want.size(), data.size());
    des_ktab kt;
    initktab(key.data(), &kt);
    const unsigned char iv[DES_BLOCK] = {};
    // openssl ran in ECB mode, where blocks are independent, so each block goes through encstring
    // alone with a fresh zero vector.
    for (size_t b = 0; b < data.size(); b += 8) {
      Bytes got(data.begin() + static_cast<long>(b), data.begin() + static_cast<long>(b) + 8);
      encstring(1, &kt, iv, 8, got.data());
      EXPECT_EQ(to_hex(got), to_hex(Bytes(want.begin() + static_cast<long>(b),
                                          want.begin() + static_cast<long>(b) + 8)));
    }
  }
}

TEST(CipherCrossCheck, Pmb2bMatchesAReferenceBuiltFromOpenssl)
{
  struct Row {
    const char* keytext;
    int32_t uid;
    std::string plain;
  };
  // The rows cover a tail alone, a block with a tail, exactly three blocks, and four blocks with a
  // tail of four. The last length, 36, takes in the literal's own terminating NUL besides the one
  // inside.
  const Row rows[] = {
    {"node", 1000, "alice"},
    {"node", 1000, "abcdefghijkl"},
    {"cn01", 54321, "a-name-of-exactly-24-chr"},
    {"x", -2, std::string("with\0nul\nand more than three blocks", 36)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.plain);
    Bytes raw(8, 0);
    for (size_t i = 0; i < 4 && r.keytext[i] != '\0'; ++i)
      raw[i] = static_cast<unsigned char>(r.keytext[i]);
    // The conversion to unsigned makes the shifts well defined for a negative uid: -2 becomes FE
    // FF FF FF.
    for (int i = 0; i < 4; ++i)
      raw[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(static_cast<uint32_t>(r.uid) >> (8 * i));
    Bytes plain(r.plain.begin(), r.plain.end());
    EXPECT_EQ(pmb2b_hex(r.plain, r.keytext, r.uid), to_hex(reference_pmb2b(raw, plain)));
  }
}

} // namespace
