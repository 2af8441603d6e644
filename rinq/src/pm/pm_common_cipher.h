// Identity cipher of the job description.
//
// The launcher enciphers USERNAME and GROUPID with pmb2b and the daemon
// deciphers them with it. DES (FIPS 46) in cipher-block chaining mode with an
// all-zero initial vector; a last block shorter than eight bytes is
// exclusive-ored with the enciphered last full cipher block. The 8-byte key
// is built per call from a key text (the home host name) and a key number
// (the user id) and shortened by the published CDMF function first.
//
// This hides nothing: the key is built from fields that travel in the clear
// in the same message. Nothing may rely on it for secrecy or for any check;
// it only has to match what the peer does, bit for bit.
//
// The schedule cache is process-wide and unguarded: call the cipher from
// the main flow only, never from a signal handler.
#pragma once

#include <cstdint>

constexpr int DES_BLOCK = 8;

// The 16 round keys of one DES key (48 bits each, right-aligned), in
// enciphering order and in deciphering order.
struct des_ktab {
  uint64_t enc[16];
  uint64_t dec[16];
};

// The last key given to cdmf and the schedule of its shortened form.
struct cdmf_cache_t {
  unsigned char key[DES_BLOCK];
  des_ktab ktab;
  int cached; // 1 once a key has been cached
};
extern cdmf_cache_t cdmf_cache;

// Enciphers (direction 1) or deciphers (direction 0) length bytes of buffer
// in place under the key made of the first four bytes of keytext (zeros
// where it is shorter) and the four bytes of keynum, least significant
// first. A length of 0 means strlen(buffer). A null buffer does nothing.
// Returns 0; callers ignore the result.
//
// Ciphertext may hold NUL bytes: take the length of a text before
// enciphering it and decipher with that explicit length, never with 0.
int pmb2b(void* buffer, const char* keytext, int32_t keynum, int direction, int length);

// The cached schedule step (rebuilt only when the key differs from the
// cached one) and the cipher call.
int cdmf(int direction, const unsigned char key[DES_BLOCK], const unsigned char iv[DES_BLOCK],
         int length, unsigned char* buffer);

// CDMF key shortening, in place.
void shortnkey(unsigned char key[DES_BLOCK]);

// The DES key schedule of an 8-byte key (parity bits ignored).
void initktab(const unsigned char key[DES_BLOCK], des_ktab* ktab);

// Chaining mode with the short-last-block rule, in place; the result is as
// long as the input.
void encstring(int direction, const des_ktab* ktab, const unsigned char iv[DES_BLOCK], int length,
               unsigned char* buffer);

// The four bytes of word in the opposite order.
uint32_t reverse_order(uint32_t word);
// 1 on a little-endian host, whose words need reverse_order to give the
// big-endian view of a block.
int is_swap();
