#include "Libs/Communication/ComKey.h"

#include "Libs/Encryption/EMC_RSA.h"
#include "Libs/WAllocator.h"
#include "Libs/Watchdog.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSha256Bytes = 32;

bool IsEmpty(const ComKey* key) { return key->key.type == ComKey_Kind_Empty; }

void MarkEmpty(ComKey* key)
{
  std::memset(&key->key, 0, sizeof key->key);
  key->key.type = ComKey_Kind_Empty;
}

void FreeKey(ComKey* key)
{
  if (!IsEmpty(key)) rsa_free(&key->key);
  MarkEmpty(key);
}

// Digest of data; 0, or -2/-3/-4 for init/update/finish.
int Sha256(const uint8_t* data, size_t length, unsigned char digest[kSha256Bytes])
{
  static constexpr uint8_t kNothing = 0;
  if (!data) {
    if (length != 0) return -3;
    data = &kNothing;  // the library refuses a null pointer even for no bytes
  }
  hash_state state;
  if (sha256_init(&state) != CRYPT_OK) return -2;
  if (sha256_process(&state, data, length) != CRYPT_OK) return -3;
  if (sha256_done(&state, digest) != CRYPT_OK) return -4;
  return 0;
}

}  // namespace

int ComKey_Size_Value(int sizeCode)
{
  switch (sizeCode) {
    case ComKey_Size_1024: return 1024;
    case ComKey_Size_2048: return 2048;
    default: return 0;
  }
}

int ComKey_Sign_Size_Value(int sizeCode) { return ComKey_Size_Value(sizeCode) / 8; }

int ComKey_Initialize(ComKey* key)
{
  if (EMC_RSA_InitializeLib() != 0) return -1;
  key->allocated = 0;
  MarkEmpty(key);
  return 0;
}

int ComKey_InitializePtr(ComKey** out)
{
  auto* key = static_cast<ComKey*>(WAllocator_Calloc(sizeof(ComKey)));
  if (!key) return -1;
  if (ComKey_Initialize(key) != 0) {
    WAllocator_Free(key);
    return -2;
  }
  key->allocated = 1;
  *out = key;
  return 0;
}

int ComKey_Generate(ComKey* key, int sizeCode)
{
  if (sizeCode > ComKey_Size_2048) return -1;
  if (sizeCode <= ComKey_Size_None) return -2;
  FreeKey(key);
  const int bytes = ComKey_Size_Value(sizeCode) / 8;
  Watchdog_Busy("RSA key generation", 300);
  const int err =
      rsa_make_key(&g_EMC_Internal.yarrow, g_EMC_Internal.prngIndex, bytes, ComKey_PublicExponent, &key->key);
  Watchdog_Done();
  if (err != CRYPT_OK) {
    MarkEmpty(key);
    return -1;
  }
  return 0;
}

int ComKey_FromBytes(ComKey* key, const uint8_t* der, size_t length)
{
  FreeKey(key);
  // The library aborts on empty input instead of refusing it.
  if (!der || length == 0 || rsa_import(der, length, &key->key) != CRYPT_OK) {
    MarkEmpty(key);
    return -1;
  }
  return 0;
}

int ComKey_ToBytes(ComKey* key, int form, uint8_t* out, size_t capacity, size_t* outLength)
{
  if (form != ComKey_Form_Public && form != ComKey_Form_Private) return -1;
  if (IsEmpty(key)) return -2;
  const int type = form == ComKey_Form_Public ? PK_PUBLIC : PK_PRIVATE;
  unsigned long length = capacity;
  if (!out || rsa_export(out, &length, type, &key->key) != CRYPT_OK) return -3;
  *outLength = length;
  return 0;
}

int ComKey_Encrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length)
{
  if (IsEmpty(key)) return -1;
  if (!in || !out || !length) return -2;
  unsigned long outLength = *length;
  if (rsa_encrypt_key_ex(in, inLength, out, &outLength, nullptr, 0, &g_EMC_Internal.yarrow, g_EMC_Internal.prngIndex,
                         g_EMC_Internal.hashIndex, LTC_PKCS_1_V1_5, &key->key) != CRYPT_OK)
    return -2;
  *length = outLength;
  return 0;
}

int ComKey_Decrypt(ComKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length)
{
  if (IsEmpty(key)) return -1;
  if (!in || !out || !length) return -2;
  unsigned long outLength = *length;
  int valid = 0;
  if (rsa_decrypt_key_ex(in, inLength, out, &outLength, nullptr, 0, g_EMC_Internal.hashIndex, LTC_PKCS_1_V1_5, &valid,
                         &key->key) != CRYPT_OK)
    return -2;
  if (!valid) return -3;
  *length = outLength;
  return 0;
}

int ComKey_CreateSignature(ComKey* key, const uint8_t* data, size_t dataLength, uint8_t* out, size_t* length)
{
  if (IsEmpty(key) || key->key.type != PK_PRIVATE) return -1;
  unsigned char digest[kSha256Bytes];
  if (const int rc = Sha256(data, dataLength, digest); rc != 0) return rc;
  if (!out || !length) return -5;
  unsigned long outLength = *length;
  if (rsa_sign_hash_ex(digest, sizeof digest, out, &outLength, LTC_PKCS_1_V1_5_NA1, &g_EMC_Internal.yarrow,
                       g_EMC_Internal.prngIndex, g_EMC_Internal.hashIndex, 0, &key->key) != CRYPT_OK)
    return -5;
  *length = outLength;
  return 0;
}

int ComKey_VerifySignature(ComKey* key, const uint8_t* data, size_t dataLength, const uint8_t* signature,
                           size_t signatureLength)
{
  if (IsEmpty(key) || key->key.type != PK_PUBLIC) return -1;
  unsigned char digest[kSha256Bytes];
  if (const int rc = Sha256(data, dataLength, digest); rc != 0) return rc;
  int valid = 0;
  if (!signature || rsa_verify_hash_ex(signature, signatureLength, digest, sizeof digest, LTC_PKCS_1_V1_5_NA1,
                                       g_EMC_Internal.hashIndex, 0, &valid, &key->key) != CRYPT_OK)
    return -5;
  return valid ? 0 : -6;
}

void ComKey_Dispose(ComKey* key)
{
  if (!key) return;
  FreeKey(key);
  if (key->allocated) WAllocator_Free(key);
}

void ComKey_DisposePtr(ComKey** key)
{
  if (!key || !*key) return;
  ComKey_Dispose(*key);
  *key = nullptr;
}
