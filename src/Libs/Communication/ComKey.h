// One RSA key (public, or a complete private key) of 1024 or 2048 bits: generation, DER
// import and export, PKCS#1 v1.5 encryption, and signatures over a bare SHA-256 digest.
//
// Result codes: 0 success; the negative codes of each operation are listed with it.
// Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tomcrypt.h>

// Kind of an empty record (no key installed).
constexpr int ComKey_Kind_Empty = 0xFFFF;

// Export forms of ComKey_ToBytes.
constexpr int ComKey_Form_Public = 1;
constexpr int ComKey_Form_Private = 2;

// Size codes: 0 none, 1 1024 bits (128-byte signatures), 2 2048 bits (256-byte signatures).
constexpr int ComKey_Size_None = 0;
constexpr int ComKey_Size_1024 = 1;
constexpr int ComKey_Size_2048 = 2;

constexpr long ComKey_PublicExponent = 65537;

struct ComKey {
  uint8_t allocated;  // made by ComKey_InitializePtr; Dispose frees the record too
  rsa_key key;        // key.type is ComKey_Kind_Empty when no key is held
};

// Key bits of a size code (0 for an unknown code).
int ComKey_Size_Value(int sizeCode);
// Signature bytes of a size code (0 for an unknown code).
int ComKey_Sign_Size_Value(int sizeCode);

// Sets the library up and empties the record; -1 set-up failed.
int ComKey_Initialize(ComKey* key);
// Allocates and initialises a record; -1 out of memory, -2 set-up failed (nothing kept).
int ComKey_InitializePtr(ComKey** out);

// New key pair of the code's size, exponent 65537. -1 code above 2 or library failure,
// -2 code 0. The record is empty after a failure.
int ComKey_Generate(ComKey* key, int sizeCode);

// Imports DER (RSAPublicKey, RSAPrivateKey or SubjectPublicKeyInfo); -1 refused (empty after).
int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length);

// Exports the key as DER in form 1 (RSAPublicKey) or 2 (RSAPrivateKey). -1 bad form,
// -2 empty key, -3 export failed (capacity too small, form 2 of a public key).
int ComKey_ToBytes(ComKey* key, int form, uint8_t* out, size_t capacity, size_t* outLength);

// RSAES-PKCS1-v1_5. *length is the output capacity in, the output length out.
// Encrypt: -1 empty key, -2 library failure. Decrypt: -1 empty key, -2 library failure or
// bad padding, -3 no valid block.
int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length);
int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length);

// Signature over SHA-256(data), padded as PKCS#1 v1.5 without DigestInfo; the output is
// as long as the modulus (128 or 256 bytes). -1 not a private key, -2/-3/-4 SHA-256
// init/update/finish failed, -5 library failure.
int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t dataLength, uint8_t* out, size_t* length);
// 0 valid. -1 not a public key (an empty record or one holding a private key), -2/-3/-4
// SHA-256 failures, -5 library failure (wrong length, padding does not decode), -6 the
// recovered digest differs.
int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t dataLength, const uint8_t* signature,
                           size_t signatureLength);

// Frees the key; frees the record when it was allocated by ComKey_InitializePtr.
void ComKey_Dispose(ComKey* key);
// Disposes *key when set and clears the pointer.
void ComKey_DisposePtr(ComKey** key);
