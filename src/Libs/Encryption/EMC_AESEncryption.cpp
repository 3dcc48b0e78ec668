#include "Libs/Encryption/EMC_AESEncryption.h"

#include <tomcrypt.h>

#include <algorithm>
#include <cstring>
#include <new>

struct EMC_AESEncrypt {
  symmetric_CBC cbc;
  uint8_t pending[EMC_AES_BlockBytes];
  size_t pendingCount;
};

namespace {

int Pbkdf2Md5(const uint8_t* secret, size_t secretLength, const uint8_t* salt, size_t saltLength, uint32_t iterations,
              EMC_AESKey* out)
{
  if (!out || !secret || !salt || iterations == 0) return 1;
  if (register_hash(&md5_desc) == -1) return 1;
  const int md5 = find_hash("md5");
  if (md5 < 0) return 1;
  unsigned long length = EMC_AES_KeyBytes;
  if (pkcs_5_alg2(secret, secretLength, salt, saltLength, static_cast<int>(iterations), md5, out->key, &length) !=
      CRYPT_OK)
    return 1;
  out->keyLength = EMC_AES_KeyBytes;
  return 0;
}

// Appends one block at out[*written] when it fits; 0, 1 cipher failure, 3 output full.
int PutBlock(EMC_AESEncrypt* ctx, bool encrypt, const uint8_t* block, uint8_t* out, size_t capacity, size_t* written)
{
  if (*written + EMC_AES_BlockBytes > capacity) return 3;
  const int err = encrypt ? cbc_encrypt(block, out + *written, EMC_AES_BlockBytes, &ctx->cbc)
                          : cbc_decrypt(block, out + *written, EMC_AES_BlockBytes, &ctx->cbc);
  if (err != CRYPT_OK) return 1;
  *written += EMC_AES_BlockBytes;
  return 0;
}

}  // namespace

int EMC_AESKeyGenerateKeyFromPassphrase(const char* passphrase, const uint8_t* salt, size_t saltLength,
                                        uint32_t iterations, EMC_AESKey* out)
{
  if (!passphrase) return 1;
  return Pbkdf2Md5(reinterpret_cast<const uint8_t*>(passphrase), std::strlen(passphrase), salt, saltLength, iterations,
                   out);
}

int EMC_AESKeyGenerateKey(const uint8_t* secret, const uint8_t* salt, size_t saltLength, uint32_t iterations,
                          EMC_AESKey* out)
{
  return Pbkdf2Md5(secret, EMC_AES_KeyBytes, salt, saltLength, iterations, out);
}

int EMC_AESEncrypt_Initialize(EMC_AESEncrypt** out, const EMC_AESKey* key)
{
  if (!out || !key) return 1;
  // The library keeps one cipher per id: when Yarrow took AES first, this is its entry.
  const int aes = register_cipher(&aes_desc);
  if (aes < 0 || !cipher_descriptor[aes].ecb_decrypt) return 2;
  auto* ctx = new (std::nothrow) EMC_AESEncrypt{};
  if (!ctx) return 3;
  if (cbc_start(aes, key->iv, key->key, static_cast<int>(key->keyLength), 0, &ctx->cbc) != CRYPT_OK) {
    delete ctx;
    return 4;
  }
  *out = ctx;
  return 0;
}

int EMC_AESEncrypt_EncryptBytes(EMC_AESEncrypt* ctx, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length)
{
  if (!ctx || !length || (inLength && (!in || !out))) return 1;
  size_t written = 0;
  for (size_t i = 0; i < inLength;) {
    const size_t take = std::min(EMC_AES_BlockBytes - ctx->pendingCount, inLength - i);
    std::memcpy(ctx->pending + ctx->pendingCount, in + i, take);
    ctx->pendingCount += take;
    i += take;
    if (ctx->pendingCount == EMC_AES_BlockBytes) {
      if (const int rc = PutBlock(ctx, true, ctx->pending, out, *length, &written); rc != 0) {
        *length = written;
        return rc;
      }
      ctx->pendingCount = 0;
    }
  }
  *length = written;
  return 0;
}

int EMC_AESEncrypt_FinishEncryption(EMC_AESEncrypt* ctx, uint8_t* out, size_t* length)
{
  if (!ctx || !length || ctx->pendingCount >= EMC_AES_BlockBytes) return 1;
  const auto pad = static_cast<uint8_t>(EMC_AES_BlockBytes - ctx->pendingCount);
  std::memset(ctx->pending + ctx->pendingCount, pad, pad);
  size_t written = 0;
  const int rc = out ? PutBlock(ctx, true, ctx->pending, out, *length, &written) : 3;
  ctx->pendingCount = 0;
  *length = written;
  return rc == 1 ? 2 : rc;
}

int EMC_AESEncrypt_DecryptBytes(EMC_AESEncrypt* ctx, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length)
{
  if (!ctx || !length || inLength == 0 || !in) return 1;
  size_t written = 0;
  for (size_t i = 0; i < inLength;) {
    // A full block is decrypted only once more input follows it: the last one carries
    // the padding and waits for the finish.
    if (ctx->pendingCount == EMC_AES_BlockBytes) {
      if (const int rc = out ? PutBlock(ctx, false, ctx->pending, out, *length, &written) : 3; rc != 0) {
        *length = written;
        return rc;
      }
      ctx->pendingCount = 0;
    }
    const size_t take = std::min(EMC_AES_BlockBytes - ctx->pendingCount, inLength - i);
    std::memcpy(ctx->pending + ctx->pendingCount, in + i, take);
    ctx->pendingCount += take;
    i += take;
  }
  *length = written;
  return 0;
}

int EMC_AESEncrypt_FinishDecryption(EMC_AESEncrypt* ctx, uint8_t* out, size_t* length)
{
  if (!ctx || !length || ctx->pendingCount != EMC_AES_BlockBytes) return 1;
  uint8_t block[EMC_AES_BlockBytes];
  if (cbc_decrypt(ctx->pending, block, EMC_AES_BlockBytes, &ctx->cbc) != CRYPT_OK) return 1;
  ctx->pendingCount = 0;
  const uint8_t pad = block[EMC_AES_BlockBytes - 1];
  const bool padOk =
      pad >= 1 && pad <= EMC_AES_BlockBytes &&
      std::all_of(block + EMC_AES_BlockBytes - pad, block + EMC_AES_BlockBytes, [pad](uint8_t b) { return b == pad; });
  int rc = 0;
  if (!padOk) {
    rc = 2;
  } else {
    const size_t rest = EMC_AES_BlockBytes - pad;
    if (rest > *length || (rest && !out)) {
      rc = 3;
    } else {
      std::memcpy(out, block, rest);
      *length = rest;
    }
  }
  zeromem(block, sizeof block);
  if (rc != 0) *length = 0;
  return rc;
}

int EMC_AESEncrypt_Dispose(EMC_AESEncrypt* ctx)
{
  if (!ctx) return 1;
  cbc_done(&ctx->cbc);
  zeromem(ctx, sizeof *ctx);
  delete ctx;
  return 0;
}

namespace {

int Quick(bool encrypt, const EMC_AESKey* key, const uint8_t* in, size_t inLength, uint8_t* out, size_t* length)
{
  if (!length) return -1;
  EMC_AESEncrypt* ctx = nullptr;
  if (EMC_AESEncrypt_Initialize(&ctx, key) != 0) return -1;
  const size_t capacity = *length;
  size_t body = capacity;
  const int run = encrypt ? EMC_AESEncrypt_EncryptBytes(ctx, in, inLength, out, &body)
                          : EMC_AESEncrypt_DecryptBytes(ctx, in, inLength, out, &body);
  if (run != 0) {
    EMC_AESEncrypt_Dispose(ctx);
    return -2;
  }
  size_t tail = capacity - body;
  const int finish = encrypt ? EMC_AESEncrypt_FinishEncryption(ctx, out + body, &tail)
                             : EMC_AESEncrypt_FinishDecryption(ctx, out + body, &tail);
  if (finish != 0) {
    EMC_AESEncrypt_Dispose(ctx);
    return -3;
  }
  if (EMC_AESEncrypt_Dispose(ctx) != 0) return -4;
  *length = body + tail;
  return 0;
}

}  // namespace

int EMC_AESEncryption_QuickEncrypt(const EMC_AESKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                                   size_t* length)
{
  return Quick(true, key, in, inLength, out, length);
}

int EMC_AESEncryption_QuickDecrypt(const EMC_AESKey* key, const uint8_t* in, size_t inLength, uint8_t* out,
                                   size_t* length)
{
  return Quick(false, key, in, inLength, out, length);
}

void EMC_AESKey_Clear(EMC_AESKey* key)
{
  if (key) zeromem(key, sizeof *key);
}
