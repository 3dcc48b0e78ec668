#include "Libs/Encryption/EMC_RSA.h"

#include <bsd/stdlib.h>
#include <tommath.h>

#include <cstring>

EMC_Internal g_EMC_Internal;
uint8_t g_EMC_RSALib_Initialized = 0;

namespace {

mp_err LibTomMathRandom(void* out, size_t size)
{
  s_read_EMC_ChosenRandomFunc(out, size);
  return MP_OKAY;
}

constexpr unsigned long kSeedBytes = 16;

}  // namespace

int s_read_EMC_ChosenRandomFunc(void* buffer, size_t length)
{
  arc4random_buf(buffer, length);
  return 0;
}

int EMC_RSA_InitializeLib()
{
  if (g_EMC_RSALib_Initialized) return 0;

  ltc_mp = ltm_desc;
  mp_rand_source(LibTomMathRandom);
  std::memset(&g_EMC_Internal, 0, sizeof g_EMC_Internal);

  // The library keeps one cipher per id: full AES registered before Yarrow starts serves
  // both Yarrow and the AES routines (Yarrow alone would take an encrypt-only AES).
  register_cipher(&aes_desc);
  if (register_prng(&yarrow_desc) == -1) return -1;
  if (register_hash(&sha1_desc) == -1) return -2;
  g_EMC_Internal.prngIndex = find_prng("yarrow");
  g_EMC_Internal.hashIndex = find_hash("sha1");
  if (g_EMC_Internal.prngIndex < 0) return -1;
  if (g_EMC_Internal.hashIndex < 0) return -2;

  unsigned char seed[kSeedBytes];
  s_read_EMC_ChosenRandomFunc(seed, sizeof seed);
  int err = yarrow_start(&g_EMC_Internal.yarrow);
  if (err == CRYPT_OK) err = yarrow_add_entropy(seed, sizeof seed, &g_EMC_Internal.yarrow);
  if (err == CRYPT_OK) err = yarrow_ready(&g_EMC_Internal.yarrow);
  zeromem(seed, sizeof seed);
  if (err != CRYPT_OK) return -1;

  g_EMC_RSALib_Initialized = 1;
  return 0;
}
