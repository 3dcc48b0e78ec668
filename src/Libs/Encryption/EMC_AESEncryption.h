// AES-CBC with PKCS#7 padding over LibTomCrypt, and key derivation by PBKDF2-HMAC-MD5.
//
// Streaming result codes: 0 success, 1 cipher failure (or nothing to decrypt), 2 padding
// failure (2 is a cipher failure for FinishEncryption), 3 output full. The one-shot
// routines give -1 initialise, -2 encrypt/decrypt, -3 finish, -4 dispose failed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t EMC_AES_KeyBytes = 32;
constexpr size_t EMC_AES_BlockBytes = 16;

// An AES key with its IV (the private-key lock and the session key).
struct EMC_AESKey {
  uint8_t key[EMC_AES_KeyBytes];
  uint32_t keyLength;  // 32 for AES-256
  uint8_t iv[EMC_AES_BlockBytes];
};

// One CBC run; allocated by EMC_AESEncrypt_Initialize, freed by EMC_AESEncrypt_Dispose.
struct EMC_AESEncrypt;

// PBKDF2-HMAC-MD5 of the passphrase's characters (or of a 32-byte secret), 32 bytes out,
// key length set to 32. 0, or 1 on failure.
int EMC_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, size_t saltLength,
                                        uint32_t iterations, EMC_AESKey* out);
int EMC_AESKeyGenerateKey(const uint8_t* secret, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                          EMC_AESKey* out);

// Starts CBC with the record's key, key length and IV; 0, nonzero on failure.
int EMC_AESEncrypt_Initialize(EMC_AESEncrypt** out, const EMC_AESKey* key);

// Encrypts every full 16-byte block of what was given so far; a partial block stays
// buffered. *length: capacity in, bytes written out.
int EMC_AESEncrypt_EncryptBytes(EMC_AESEncrypt* ctx, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length);
// Pads the buffered bytes (PKCS#7; a whole block of 16 when none) and writes the last block.
int EMC_AESEncrypt_FinishEncryption(EMC_AESEncrypt* ctx, uint8_t* out, size_t* length);

// Decrypts full blocks, always keeping the last full block buffered for the finish.
int EMC_AESEncrypt_DecryptBytes(EMC_AESEncrypt* ctx, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length);
// Decrypts the kept block, checks and removes the padding, writes the rest.
int EMC_AESEncrypt_FinishDecryption(EMC_AESEncrypt* ctx, uint8_t* out, size_t* length);

// Ends CBC, wipes and frees the context; 0, or 1 when there is none.
int EMC_AESEncrypt_Dispose(EMC_AESEncrypt* ctx);

// One-shot runs with the record's IV as given (not advanced). The cipher text of n bytes
// is 16 * (n / 16 + 1) bytes. *length: capacity in, bytes written out.
int EMC_AESEncryption_QuickEncrypt(const EMC_AESKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                                   size_t* length);
int EMC_AESEncryption_QuickDecrypt(const EMC_AESKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                                   size_t* length);

// Zeroes the whole record.
void EMC_AESKey_Clear(EMC_AESKey* key);
