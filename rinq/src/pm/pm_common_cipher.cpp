// Identity cipher: DES of FIPS 46, the chaining mode with its short last
// block, CDMF key shortening and the schedule cache (see pm_common_cipher.h).
//
// Blocks are 64-bit values with byte 0 of the block as the most significant
// byte. The permutation tables number bits from 1, the most significant
// bit of their input first, exactly as FIPS 46 prints them, so each table
// can be checked against the standard by eye.
#include "pm_common_cipher.h"

#include <cstring>

// Enciphers or deciphers a buffer in place under a key built from a text and a number. pmb2b
// builds the 8-byte key and settles the length, cdmf turns the key into a shortened schedule, and
// encstring chains the blocks through des_block. The shortening itself runs DES, with schedules of
// its own on the stack. This one cache is shared by all callers of cdmf and is overwritten
// whenever the key changes.
cdmf_cache_t cdmf_cache;

namespace {

const unsigned char IP[64] = {
  58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
  62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
  57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
  61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

// Undoes IP: IP moves input bit 58 to output bit 1, and entry 58 here is 1, which moves it back.
const unsigned char FP[64] = {
  40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
  38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
  36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
  34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

// Widens 32 bits to 48 by using the bits at the edges of each group of four twice, so neighbouring
// S-boxes share input bits.
const unsigned char E[48] = {
  32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
  12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
  22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

const unsigned char P[32] = {
  16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
  2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Multiples of 8 do not appear, so the lowest bit of every key byte has no effect on the schedule.
const unsigned char PC1[56] = {
  57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
  10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
  63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
  14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// The first 24 entries draw only on bits 1 to 28 and the last 24 only on 29 to 56, so each half of
// a round key comes from one rotating register.
const unsigned char PC2[48] = {
  14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
  23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
  41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
  44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The counts add up to 28, the register width, so after round 16 both registers are back where
// they started.
const unsigned char SHIFTS[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-boxes, each as 4 rows of 16 columns.
const unsigned char S[8][64] = {
  {14, 4,  13, 1,  2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0,  7,
   0,  15, 7,  4,  14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3,  8,
   4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5,  0,
   15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
  {15, 1,  8,  14, 6,  11, 3,  4,  9,  7,  2,  13, 12, 0,  5,  10,
   3,  13, 4,  7,  15, 2,  8,  14, 12, 0,  1,  10, 6,  9,  11, 5,
   0,  14, 7,  11, 10, 4,  13, 1,  5,  8,  12, 6,  9,  3,  2,  15,
   13, 8,  10, 1,  3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
  {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
   13, 7,  0,  9,  3,  4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
   13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
   1,  10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
  {7,  13, 14, 3,  0,  6,  9,  10, 1,  2,  8,  5,  11, 12, 4,  15,
   13, 8,  11, 5,  6,  15, 0,  3,  4,  7,  2,  12, 1,  10, 14, 9,
   10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14, 5,  2,  8,  4,
   3,  15, 0,  6,  10, 1,  13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
  {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0,  14, 9,
   14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9,  8,  6,
   4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3,  0,  14,
   11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
  {12, 1,  10, 15, 9,  2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
   10, 15, 4,  2,  7,  12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
   9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
   4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
  {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,
   13, 0,  11, 7,  4,  9,  1,  10, 14, 3,  5,  12, 2,  15, 8,  6,
   1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,  0,  5,  9,  2,
   6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
  {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
   1,  15, 13, 8,  10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
   7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
   2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// The published CDMF keys (algorithm constants, not secrets of this
// system): the peers must use exactly these.
const unsigned char CDMF_K1[DES_BLOCK] = {0xC4, 0x08, 0xB0, 0x54, 0x0B, 0xA1, 0xE0, 0xAE};
const unsigned char CDMF_K2[DES_BLOCK] = {0xEF, 0x2C, 0x04, 0x1C, 0xE6, 0x38, 0x2F, 0xE6};
// 0x0E keeps three bits and 0xFE seven, so 4 * (3 + 7) = 40 bits of the key survive.
const unsigned char CDMF_MASK[DES_BLOCK] = {0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE};

const unsigned char ZERO_IV[DES_BLOCK] = {0, 0, 0, 0, 0, 0, 0, 0};

// Output bit i (from the most significant) is input bit table[i] of an
// inbits-wide value, counted from 1 at the most significant end.
uint64_t permute(uint64_t in, int inbits, const unsigned char* table, int n)
{
  // Table entries must lie in 1..inbits, or the shift count below is out of range. With inbits 64,
  // entry 58 shifts by 6 and entry 64 by 0.
  uint64_t out = 0;
  for (int i = 0; i < n; ++i)
    out = (out << 1) | ((in >> (inbits - table[i])) & 1u);
  return out;
}

uint32_t big_endian_word(const unsigned char* p)
{
  uint32_t w;
  // memcpy because a block may start at any address in the caller's buffer; a cast to a word
  // pointer could be misaligned. Bytes 12 34 56 78 (hex) give 0x12345678 on either kind of host.
  memcpy(&w, p, sizeof w);
  return is_swap() ? reverse_order(w) : w;
}

void put_big_endian_word(unsigned char* p, uint32_t w)
{
  if (is_swap())
    w = reverse_order(w);
  memcpy(p, &w, sizeof w);
}

uint64_t load_block(const unsigned char* p)
{
  return (static_cast<uint64_t>(big_endian_word(p)) << 32) | big_endian_word(p + 4);
}

void store_block(unsigned char* p, uint64_t v)
{
  put_big_endian_word(p, static_cast<uint32_t>(v >> 32));
  put_big_endian_word(p + 4, static_cast<uint32_t>(v));
}

uint32_t feistel(uint32_t r, uint64_t subkey)
{
  uint64_t e = permute(r, 32, E, 48) ^ subkey;
  uint32_t s = 0;
  for (int j = 0; j < 8; ++j) {
    // j = 0 takes the top six of the 48 bits (shift 42) and j = 7 the lowest six (shift 0).
    unsigned six = static_cast<unsigned>(e >> (42 - 6 * j)) & 0x3Fu;
    // The outer two bits choose the row and the inner four the column. For six = 011011, row is 1
    // and col is 1101 = 13, so the first box gives S[0][29] = 5.
    unsigned row = ((six >> 4) & 2u) | (six & 1u);
    unsigned col = (six >> 1) & 0xFu;
    s = (s << 4) | S[j][row * 16 + col];
  }
  return static_cast<uint32_t>(permute(s, 32, P, 32));
}

void des_block(int direction, const des_ktab* ktab, unsigned char block[DES_BLOCK])
{
  // Both directions run the same rounds; only the order of the round keys differs. Any nonzero
  // direction enciphers.
  const uint64_t* keys = direction != 0 ? ktab->enc : ktab->dec;
  uint64_t v = permute(load_block(block), 64, IP, 64);
  uint32_t l = static_cast<uint32_t>(v >> 32);
  uint32_t r = static_cast<uint32_t>(v);
  for (int i = 0; i < 16; ++i) {
    uint32_t t = r;
    r = l ^ feistel(r, keys[i]);
    l = t;
  }
  // The halves are not swapped after the last round.
  store_block(block, permute((static_cast<uint64_t>(r) << 32) | l, 64, FP, 64));
}

void encipher_under(const unsigned char key[DES_BLOCK], unsigned char block[DES_BLOCK])
{
  // A schedule of its own, so shortening a key never disturbs cdmf_cache, which cdmf is about to
  // refill.
  des_ktab ktab;
  initktab(key, &ktab);
  des_block(1, &ktab, block);
}

void xor_into(unsigned char* dst, const unsigned char* src, int n)
{
  for (int i = 0; i < n; ++i)
    dst[i] ^= src[i];
}

} // namespace

uint32_t reverse_order(uint32_t word)
{
  return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
}

int is_swap()
{
  const uint32_t one = 1;
  unsigned char first;
  memcpy(&first, &one, 1);
  return first == 1 ? 1 : 0;
}

void initktab(const unsigned char key[DES_BLOCK], des_ktab* ktab)
{
  uint64_t cd = permute(load_block(key), 64, PC1, 56);
  // cd holds 56 bits: the upper 28 go to c, the lower 28 to d.
  uint32_t c = static_cast<uint32_t>(cd >> 28) & 0xFFFFFFFu;
  uint32_t d = static_cast<uint32_t>(cd) & 0xFFFFFFFu;
  for (int i = 0; i < 16; ++i) {
    for (int s = 0; s < SHIFTS[i]; ++s) {
      // A rotation within 28 bits: the mask drops the bit that moved past the top, and c >> 27
      // brings it back at the bottom. Rotations accumulate from round to round, so the rounds must
      // be built in order.
      c = ((c << 1) | (c >> 27)) & 0xFFFFFFFu;
      d = ((d << 1) | (d >> 27)) & 0xFFFFFFFu;
    }
    uint64_t k = permute((static_cast<uint64_t>(c) << 28) | d, 56, PC2, 48);
    ktab->enc[i] = k;
    // Filling dec from the far end puts the last enciphering key first for deciphering.
    ktab->dec[15 - i] = k;
  }
}

void shortnkey(unsigned char key[DES_BLOCK])
{
  unsigned char cleared[DES_BLOCK];
  for (int i = 0; i < DES_BLOCK; ++i) {
    key[i] &= 0xFE;
    // Saved before the encipherment overwrites key, since the step after it needs the key with its
    // low bits cleared but otherwise unchanged.
    cleared[i] = key[i];
  }
  encipher_under(CDMF_K1, key);
  xor_into(key, cleared, DES_BLOCK);
  for (int i = 0; i < DES_BLOCK; ++i)
    key[i] &= CDMF_MASK[i];
  // The low bits of the result are left as they fall; initktab does not read them.
  encipher_under(CDMF_K2, key);
}

void encstring(int direction, const des_ktab* ktab, const unsigned char iv[DES_BLOCK], int length,
               unsigned char* buffer)
{
  if (length <= 0)
    return;
  // A length of 19 gives n = 2, r = 3 and tail = buffer + 16.
  int n = length / DES_BLOCK;
  int r = length % DES_BLOCK;
  unsigned char* tail = buffer + n * DES_BLOCK;
  unsigned char pad[DES_BLOCK];

  if (direction != 0) {
    const unsigned char* prev = iv;
    for (int i = 0; i < n; ++i) {
      unsigned char* b = buffer + i * DES_BLOCK;
      xor_into(b, prev, DES_BLOCK);
      des_block(1, ktab, b);
      // b now holds ciphertext, which is what the next block, or the tail, must be chained with.
      prev = b;
    }
    if (r > 0) {
      // With no full block prev is still iv, so a text under eight bytes is combined with the
      // enciphered iv.
      memcpy(pad, prev, DES_BLOCK);
      des_block(1, ktab, pad);
      xor_into(tail, pad, r);
    }
    return;
  }

  // The tail first, while the last full cipher block is still in place;
  // then the blocks backwards, so each block's predecessor is still cipher.
  if (r > 0) {
    memcpy(pad, n > 0 ? tail - DES_BLOCK : iv, DES_BLOCK);
    // Enciphers even when deciphering: the tail was only exclusive-ored with this pad, so the same
    // pad must be produced again to take it off.
    des_block(1, ktab, pad);
    xor_into(tail, pad, r);
  }
  for (int i = n - 1; i >= 0; --i) {
    unsigned char* b = buffer + i * DES_BLOCK;
    des_block(0, ktab, b);
    // The predecessor is combined after the block is deciphered, the reverse of the enciphering
    // order; the first block has only iv before it.
    xor_into(b, i > 0 ? b - DES_BLOCK : iv, DES_BLOCK);
  }
}

int cdmf(int direction, const unsigned char key[DES_BLOCK], const unsigned char iv[DES_BLOCK],
         int length, unsigned char* buffer)
{
  // The flag is tested first because the key field means nothing until a call has filled it.
  // Direction plays no part in the match, since a schedule holds both key orders.
  if (!cdmf_cache.cached || memcmp(cdmf_cache.key, key, DES_BLOCK) != 0) {
    memcpy(cdmf_cache.key, key, DES_BLOCK);
    unsigned char working[DES_BLOCK];
    // shortnkey works in place, so it gets a copy. The cache must keep the key as the caller gave
    // it, or the comparison above would not find it again.
    memcpy(working, key, DES_BLOCK);
    shortnkey(working);
    initktab(working, &cdmf_cache.ktab);
    cdmf_cache.cached = 1;
  }
  encstring(direction, &cdmf_cache.ktab, iv, length, buffer);
  return 0;
}

int pmb2b(void* buffer, const char* keytext, int32_t keynum, int direction, int length)
{
  if (buffer == nullptr)
    return 0;
  unsigned char key[DES_BLOCK] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Stops at the terminator, so a short or null keytext leaves the remaining bytes zero and
  // nothing past its end is read.
  for (int i = 0; i < 4 && keytext != nullptr && keytext[i] != '\0'; ++i)
    key[i] = static_cast<unsigned char>(keytext[i]);
  // Unsigned, so a negative keynum shifts in zeros and yields its two's complement bytes. 500
  // (0x1F4) gives F4 01 00 00.
  uint32_t num = static_cast<uint32_t>(keynum);
  for (int i = 0; i < 4; ++i)
    key[4 + i] = static_cast<unsigned char>(num >> (8 * i));
  // An empty text still has length 0 after this, and encstring returns without touching the
  // buffer, as it does for a negative length.
  if (length == 0)
    length = static_cast<int>(strlen(static_cast<const char*>(buffer)));
  return cdmf(direction, key, ZERO_IV, length, static_cast<unsigned char*>(buffer));
}
