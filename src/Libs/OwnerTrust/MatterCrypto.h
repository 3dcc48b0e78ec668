// The enrollment code's one crypto interface: a seeded random generator, SHA-256,
// HMAC-SHA-256, HKDF-SHA-256, PBKDF2-HMAC-SHA-256, AES-128-CCM and NIST P-256 operations on
// fixed-size big-endian byte strings, over Mbed TLS. No Mbed TLS type leaves this module.
//
// Byte formats: scalar / private key 32 bytes; point / public key 65 bytes uncompressed
// (0x04, X, Y); ECDSA signature 64 bytes (r then s); ECDH secret the 32-byte X coordinate;
// digest and HMAC 32 bytes; key pair record the private scalar then the public point.
//
// Every operation answers with one of these codes; a library error is never passed through.
#pragma once

#include <cstddef>
#include <cstdint>

enum MatterCryptoResult : int {
  MatterCrypto_OK = 0,
  // A null pointer with a non-zero length, a zero output length, or an input point that
  // does not parse or is not on the curve.
  MatterCrypto_BAD_ARGUMENT = -1,
  MatterCrypto_LIBRARY_FAILURE = -2,
  // The random generator could not be seeded (point operations only).
  MatterCrypto_NOT_SEEDED = -3,
  // AES-CCM tag mismatch or ECDSA signature mismatch.
  MatterCrypto_AUTH_FAILED = -4,
};

constexpr size_t MatterCrypto_SCALAR_SIZE = 32;
constexpr size_t MatterCrypto_POINT_SIZE = 65;
constexpr size_t MatterCrypto_SIGNATURE_SIZE = 64;
constexpr size_t MatterCrypto_DIGEST_SIZE = 32;
constexpr size_t MatterCrypto_KEYPAIR_SIZE = MatterCrypto_SCALAR_SIZE + MatterCrypto_POINT_SIZE;
constexpr size_t MatterCrypto_AES128_KEY_SIZE = 16;
// Personalisation text of the random generator, exactly 17 bytes.
constexpr char MatterCrypto_PERSONALISATION[] = "VornMatterCrypto1";
static_assert(sizeof MatterCrypto_PERSONALISATION - 1 == 17);

// Seeds the process-wide generator once; a second call is a no-op. 0, or -2 when seeding
// fails (generator and entropy freed again). Operations needing randomness seed lazily.
int MatterCrypto_Initialize();
// Frees generator and entropy; the next use seeds again.
void MatterCrypto_Dispose();

// Entropy source of the generator: the Mbed TLS collector over the platform's sources when
// null (the default). Tests install a failing source to reach the unseeded paths.
using MatterCryptoEntropyFn = int (*)(void* context, unsigned char* out, size_t length);
void MatterCrypto_SetEntropySource(MatterCryptoEntropyFn source);

// len 0 is a no-op success; a seeding failure is -2.
int MatterCrypto_RandomBytes(uint8_t* out, size_t len);
int MatterCrypto_SHA256(const uint8_t* data, size_t len, uint8_t* out32);
int MatterCrypto_HMAC_SHA256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out32);
// salt may be absent (null, 0).
int MatterCrypto_HKDF_SHA256(const uint8_t* ikm, size_t ikmLen, const uint8_t* salt, size_t saltLen,
                             const uint8_t* info, size_t infoLen, uint8_t* out, size_t outLen);
// iterations 0 is -1.
int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, size_t pwLen, const uint8_t* salt, size_t saltLen,
                                    uint32_t iterations, uint8_t* out, size_t outLen);

// AES-128-CCM with the caller's nonce and tag lengths. Decrypt answers -4 on a tag
// mismatch and then leaves plainOut zeroed.
int MatterCrypto_AES128CCM_Encrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                                   size_t aadLen, const uint8_t* plain, size_t len, uint8_t* cipherOut, uint8_t* tagOut,
                                   size_t tagLen);
int MatterCrypto_AES128CCM_Decrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                                   size_t aadLen, const uint8_t* cipher, size_t len, const uint8_t* tag, size_t tagLen,
                                   uint8_t* plainOut);

int MatterCrypto_P256_GenerateKeypair(uint8_t* outKeyPair);
// -1 when the peer point does not parse or is off the curve.
int MatterCrypto_P256_ECDH(const uint8_t* priv32, const uint8_t* peerPub65, uint8_t* out32);
// Deterministic ECDSA (RFC 6979) over the SHA-256 of msg.
int MatterCrypto_P256_ECDSA_Sign(const uint8_t* priv32, const uint8_t* msg, size_t len, uint8_t* outSig64);
// -4 when the signature does not match.
int MatterCrypto_P256_ECDSA_Verify(const uint8_t* pub65, const uint8_t* msg, size_t len, const uint8_t* sig64);
int MatterCrypto_P256_MulG(const uint8_t* scalar32, uint8_t* outPoint65);
// point65 must lie on the curve (-1 otherwise).
int MatterCrypto_P256_Mul(const uint8_t* scalar32, const uint8_t* point65, uint8_t* outPoint65);
// A + B and A - B; both inputs must lie on the curve (-1). A result at infinity has no
// 65-byte form and is -2.
int MatterCrypto_P256_PointAdd(const uint8_t* a65, const uint8_t* b65, uint8_t* out65);
int MatterCrypto_P256_PointSub(const uint8_t* a65, const uint8_t* b65, uint8_t* out65);
// The big-endian integer bytes[0..len) modulo the group order.
int MatterCrypto_P256_ScalarReduce(const uint8_t* bytes, size_t len, uint8_t* out32);
// 0 when point65 parses and lies on the curve, -1 otherwise.
int MatterCrypto_P256_PointValid(const uint8_t* point65);
// A uniform scalar in [1, n-1].
int MatterCrypto_P256_RandomScalar(uint8_t* out32);
