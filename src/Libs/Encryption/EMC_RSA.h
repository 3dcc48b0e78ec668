// Process-wide set-up of the RSA library (LibTomCrypt over LibTomMath) and the one
// random source of keys, IVs, nonces and salts.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// Library state, set up once per process by EMC_RSA_InitializeLib.
struct EMC_Internal {
  prng_state yarrow;  // the generator behind key generation and encryption padding
  int prngIndex;      // index of "yarrow" in the library's generator table
  int hashIndex;      // index of "sha1"; the RSA calls want one, the paddings used here ignore it
};

extern EMC_Internal g_EMC_Internal;
extern uint8_t g_EMC_RSALib_Initialized;

// Sets the library up once (LibTomMath as math provider, Yarrow seeded with 16 bytes from
// the system random source, SHA-1 registered). 0 done or already done, -1 Yarrow could not
// be registered, -2 SHA-1 could not be registered.
int EMC_RSA_InitializeLib();

// Fills the buffer from the system random source (arc4random_buf); 0. Also LibTomMath's
// random source.
int s_read_EMC_ChosenRandomFunc(void* buffer, size_t length);
