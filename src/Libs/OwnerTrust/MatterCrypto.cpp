#include "Libs/OwnerTrust/MatterCrypto.h"

#include <mbedtls/bignum.h>
#include <mbedtls/ccm.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <array>

namespace {

struct Generator {
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  uint8_t seeded = 0;
};
Generator s_generator;
MatterCryptoEntropyFn s_entropySource = nullptr;

// Seeds the generator unless it is; false when seeding fails (both contexts freed again).
bool Seed()
{
  if (s_generator.seeded) return true;
  mbedtls_ctr_drbg_init(&s_generator.drbg);
  mbedtls_entropy_init(&s_generator.entropy);
  const auto* pers = reinterpret_cast<const unsigned char*>(MatterCrypto_PERSONALISATION);
  const int rc = mbedtls_ctr_drbg_seed(&s_generator.drbg, s_entropySource ? s_entropySource : mbedtls_entropy_func,
                                       &s_generator.entropy, pers, sizeof MatterCrypto_PERSONALISATION - 1);
  if (rc != 0) {
    mbedtls_ctr_drbg_free(&s_generator.drbg);
    mbedtls_entropy_free(&s_generator.entropy);
    return false;
  }
  s_generator.seeded = 1;
  return true;
}

int Rng(void* context, unsigned char* out, size_t length) { return mbedtls_ctr_drbg_random(context, out, length); }

// A null buffer is only allowed with a zero length.
bool Absent(const void* p, size_t len) { return p == nullptr && len != 0; }

// Curve work: a fresh secp256r1 group per call, freed with its numbers and points.
struct Mpi {
  mbedtls_mpi v;
  Mpi() { mbedtls_mpi_init(&v); }
  ~Mpi() { mbedtls_mpi_free(&v); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
};
struct Point {
  mbedtls_ecp_point v;
  Point() { mbedtls_ecp_point_init(&v); }
  ~Point() { mbedtls_ecp_point_free(&v); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
};
struct Curve {
  mbedtls_ecp_group g;
  bool loaded;
  Curve()
  {
    mbedtls_ecp_group_init(&g);
    loaded = mbedtls_ecp_group_load(&g, MBEDTLS_ECP_DP_SECP256R1) == 0;
  }
  ~Curve() { mbedtls_ecp_group_free(&g); }
  Curve(const Curve&) = delete;
  Curve& operator=(const Curve&) = delete;
};

// Parses a 65-byte point and checks it lies on the curve.
bool ReadPoint(const Curve& curve, const uint8_t* in65, Point& point)
{
  return mbedtls_ecp_point_read_binary(&curve.g, &point.v, in65, MatterCrypto_POINT_SIZE) == 0 &&
         mbedtls_ecp_check_pubkey(&curve.g, &point.v) == 0;
}

// Writes the uncompressed form; anything but exactly 65 bytes (the point at infinity) fails.
int WritePoint(const Curve& curve, const Point& point, uint8_t* out65)
{
  std::array<uint8_t, MatterCrypto_POINT_SIZE> buffer{};
  size_t written = 0;
  if (mbedtls_ecp_point_write_binary(&curve.g, &point.v, MBEDTLS_ECP_PF_UNCOMPRESSED, &written, buffer.data(),
                                     buffer.size()) != 0 ||
      written != MatterCrypto_POINT_SIZE)
    return MatterCrypto_LIBRARY_FAILURE;
  std::copy(buffer.begin(), buffer.end(), out65);
  return MatterCrypto_OK;
}

int ReadScalar(const uint8_t* in32, Mpi& scalar)
{
  return mbedtls_mpi_read_binary(&scalar.v, in32, MatterCrypto_SCALAR_SIZE) == 0 ? MatterCrypto_OK
                                                                                 : MatterCrypto_LIBRARY_FAILURE;
}

int WriteScalar(const Mpi& scalar, uint8_t* out32)
{
  return mbedtls_mpi_write_binary(&scalar.v, out32, MatterCrypto_SCALAR_SIZE) == 0 ? MatterCrypto_OK
                                                                                   : MatterCrypto_LIBRARY_FAILURE;
}

// 1·A + k·B for the two point operations.
int MulAdd(const uint8_t* a65, const uint8_t* b65, bool subtract, uint8_t* out65)
{
  if (!a65 || !b65 || !out65) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Point a, b, r;
  if (!ReadPoint(curve, a65, a) || !ReadPoint(curve, b65, b)) return MatterCrypto_BAD_ARGUMENT;
  Mpi one, k;
  if (mbedtls_mpi_lset(&one.v, 1) != 0) return MatterCrypto_LIBRARY_FAILURE;
  const int rc = subtract ? mbedtls_mpi_sub_int(&k.v, &curve.g.N, 1) : mbedtls_mpi_lset(&k.v, 1);
  if (rc != 0 || mbedtls_ecp_muladd(&curve.g, &r.v, &one.v, &a.v, &k.v, &b.v) != 0) return MatterCrypto_LIBRARY_FAILURE;
  return WritePoint(curve, r, out65);
}

}  // namespace

int MatterCrypto_Initialize() { return Seed() ? MatterCrypto_OK : MatterCrypto_LIBRARY_FAILURE; }

void MatterCrypto_Dispose()
{
  if (!s_generator.seeded) return;
  mbedtls_ctr_drbg_free(&s_generator.drbg);
  mbedtls_entropy_free(&s_generator.entropy);
  s_generator.seeded = 0;
}

void MatterCrypto_SetEntropySource(MatterCryptoEntropyFn source) { s_entropySource = source; }

int MatterCrypto_RandomBytes(uint8_t* out, size_t len)
{
  if (len == 0) return MatterCrypto_OK;
  if (!out) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_LIBRARY_FAILURE;
  // The generator hands out at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call.
  for (size_t done = 0; done < len;) {
    const size_t chunk = std::min<size_t>(len - done, MBEDTLS_CTR_DRBG_MAX_REQUEST);
    if (mbedtls_ctr_drbg_random(&s_generator.drbg, out + done, chunk) != 0) return MatterCrypto_LIBRARY_FAILURE;
    done += chunk;
  }
  return MatterCrypto_OK;
}

int MatterCrypto_SHA256(const uint8_t* data, size_t len, uint8_t* out32)
{
  if (Absent(data, len) || !out32) return MatterCrypto_BAD_ARGUMENT;
  return mbedtls_sha256_ret(data, len, out32, 0) == 0 ? MatterCrypto_OK : MatterCrypto_LIBRARY_FAILURE;
}

int MatterCrypto_HMAC_SHA256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t dataLen, uint8_t* out32)
{
  if (Absent(key, keyLen) || Absent(data, dataLen) || !out32) return MatterCrypto_BAD_ARGUMENT;
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!md || mbedtls_md_hmac(md, key, keyLen, data, dataLen, out32) != 0) return MatterCrypto_LIBRARY_FAILURE;
  return MatterCrypto_OK;
}

int MatterCrypto_HKDF_SHA256(const uint8_t* ikm, size_t ikmLen, const uint8_t* salt, size_t saltLen,
                             const uint8_t* info, size_t infoLen, uint8_t* out, size_t outLen)
{
  if (Absent(ikm, ikmLen) || Absent(salt, saltLen) || Absent(info, infoLen) || !out || outLen == 0)
    return MatterCrypto_BAD_ARGUMENT;
  const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (!md || mbedtls_hkdf(md, salt, saltLen, ikm, ikmLen, info, infoLen, out, outLen) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  return MatterCrypto_OK;
}

int MatterCrypto_PBKDF2_HMAC_SHA256(const uint8_t* password, size_t pwLen, const uint8_t* salt, size_t saltLen,
                                    uint32_t iterations, uint8_t* out, size_t outLen)
{
  if (Absent(password, pwLen) || Absent(salt, saltLen) || !out || outLen == 0 || iterations == 0)
    return MatterCrypto_BAD_ARGUMENT;
  if (outLen > UINT32_MAX) return MatterCrypto_LIBRARY_FAILURE;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  int rc = info ? mbedtls_md_setup(&md, info, 1) : -1;
  if (rc == 0)
    rc = mbedtls_pkcs5_pbkdf2_hmac(&md, password, pwLen, salt, saltLen, iterations, static_cast<uint32_t>(outLen), out);
  mbedtls_md_free(&md);
  return rc == 0 ? MatterCrypto_OK : MatterCrypto_LIBRARY_FAILURE;
}

int MatterCrypto_AES128CCM_Encrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                                   size_t aadLen, const uint8_t* plain, size_t len, uint8_t* cipherOut, uint8_t* tagOut,
                                   size_t tagLen)
{
  if (!key16 || Absent(nonce, nonceLen) || Absent(aad, aadLen) || Absent(plain, len) || Absent(cipherOut, len) ||
      !tagOut || tagLen == 0)
    return MatterCrypto_BAD_ARGUMENT;
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key16, 128);
  if (rc == 0)
    rc = mbedtls_ccm_encrypt_and_tag(&ccm, len, nonce, nonceLen, aad, aadLen, plain, cipherOut, tagOut, tagLen);
  mbedtls_ccm_free(&ccm);
  return rc == 0 ? MatterCrypto_OK : MatterCrypto_LIBRARY_FAILURE;
}

int MatterCrypto_AES128CCM_Decrypt(const uint8_t* key16, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                                   size_t aadLen, const uint8_t* cipher, size_t len, const uint8_t* tag, size_t tagLen,
                                   uint8_t* plainOut)
{
  if (!key16 || Absent(nonce, nonceLen) || Absent(aad, aadLen) || Absent(cipher, len) || !tag || tagLen == 0 ||
      Absent(plainOut, len))
    return MatterCrypto_BAD_ARGUMENT;
  mbedtls_ccm_context ccm;
  mbedtls_ccm_init(&ccm);
  int rc = mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key16, 128);
  if (rc == 0) rc = mbedtls_ccm_auth_decrypt(&ccm, len, nonce, nonceLen, aad, aadLen, cipher, plainOut, tag, tagLen);
  mbedtls_ccm_free(&ccm);
  if (rc == 0) return MatterCrypto_OK;
  // Nothing of an unauthenticated or failed decryption stays readable.
  if (plainOut) mbedtls_platform_zeroize(plainOut, len);
  return rc == MBEDTLS_ERR_CCM_AUTH_FAILED ? MatterCrypto_AUTH_FAILED : MatterCrypto_LIBRARY_FAILURE;
}

int MatterCrypto_P256_GenerateKeypair(uint8_t* outKeyPair)
{
  if (!outKeyPair) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Mpi d;
  Point q;
  if (mbedtls_ecp_gen_keypair(&curve.g, &d.v, &q.v, Rng, &s_generator.drbg) != 0) return MatterCrypto_LIBRARY_FAILURE;
  std::array<uint8_t, MatterCrypto_KEYPAIR_SIZE> pair{};
  int rc = WriteScalar(d, pair.data());
  if (rc == 0) rc = WritePoint(curve, q, pair.data() + MatterCrypto_SCALAR_SIZE);
  if (rc == 0) std::copy(pair.begin(), pair.end(), outKeyPair);
  mbedtls_platform_zeroize(pair.data(), pair.size());
  return rc;
}

int MatterCrypto_P256_ECDH(const uint8_t* priv32, const uint8_t* peerPub65, uint8_t* out32)
{
  if (!priv32 || !peerPub65 || !out32) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Point peer;
  if (!ReadPoint(curve, peerPub65, peer)) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Mpi d, z;
  if (ReadScalar(priv32, d) != 0 ||
      mbedtls_ecdh_compute_shared(&curve.g, &z.v, &peer.v, &d.v, Rng, &s_generator.drbg) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  return WriteScalar(z, out32);
}

int MatterCrypto_P256_ECDSA_Sign(const uint8_t* priv32, const uint8_t* msg, size_t len, uint8_t* outSig64)
{
  if (!priv32 || Absent(msg, len) || !outSig64) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  std::array<uint8_t, MatterCrypto_DIGEST_SIZE> digest{};
  Mpi d, r, s;
  if (mbedtls_sha256_ret(msg, len, digest.data(), 0) != 0 || ReadScalar(priv32, d) != 0 ||
      mbedtls_ecp_check_privkey(&curve.g, &d.v) != 0 ||
      mbedtls_ecdsa_sign_det_ext(&curve.g, &r.v, &s.v, &d.v, digest.data(), digest.size(), MBEDTLS_MD_SHA256, Rng,
                                 &s_generator.drbg) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  int rc = WriteScalar(r, outSig64);
  if (rc == 0) rc = WriteScalar(s, outSig64 + MatterCrypto_SCALAR_SIZE);
  return rc;
}

int MatterCrypto_P256_ECDSA_Verify(const uint8_t* pub65, const uint8_t* msg, size_t len, const uint8_t* sig64)
{
  if (!pub65 || Absent(msg, len) || !sig64) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Point q;
  if (!ReadPoint(curve, pub65, q)) return MatterCrypto_BAD_ARGUMENT;
  std::array<uint8_t, MatterCrypto_DIGEST_SIZE> digest{};
  Mpi r, s;
  if (mbedtls_sha256_ret(msg, len, digest.data(), 0) != 0 || ReadScalar(sig64, r) != 0 ||
      ReadScalar(sig64 + MatterCrypto_SCALAR_SIZE, s) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  const int rc = mbedtls_ecdsa_verify(&curve.g, digest.data(), digest.size(), &q.v, &r.v, &s.v);
  if (rc == 0) return MatterCrypto_OK;
  // r or s out of range is a mismatch like any other.
  return rc == MBEDTLS_ERR_ECP_VERIFY_FAILED ? MatterCrypto_AUTH_FAILED : MatterCrypto_LIBRARY_FAILURE;
}

int MatterCrypto_P256_MulG(const uint8_t* scalar32, uint8_t* outPoint65)
{
  if (!scalar32 || !outPoint65) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Mpi k;
  Point r;
  if (ReadScalar(scalar32, k) != 0 || mbedtls_ecp_mul(&curve.g, &r.v, &k.v, &curve.g.G, Rng, &s_generator.drbg) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  return WritePoint(curve, r, outPoint65);
}

int MatterCrypto_P256_Mul(const uint8_t* scalar32, const uint8_t* point65, uint8_t* outPoint65)
{
  if (!scalar32 || !point65 || !outPoint65) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Point p, r;
  if (!ReadPoint(curve, point65, p)) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Mpi k;
  if (ReadScalar(scalar32, k) != 0 || mbedtls_ecp_mul(&curve.g, &r.v, &k.v, &p.v, Rng, &s_generator.drbg) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  return WritePoint(curve, r, outPoint65);
}

int MatterCrypto_P256_PointAdd(const uint8_t* a65, const uint8_t* b65, uint8_t* out65)
{
  return MulAdd(a65, b65, false, out65);
}

int MatterCrypto_P256_PointSub(const uint8_t* a65, const uint8_t* b65, uint8_t* out65)
{
  return MulAdd(a65, b65, true, out65);
}

int MatterCrypto_P256_ScalarReduce(const uint8_t* bytes, size_t len, uint8_t* out32)
{
  if (Absent(bytes, len) || !out32) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Mpi x, r;
  if (mbedtls_mpi_read_binary(&x.v, bytes, len) != 0 || mbedtls_mpi_mod_mpi(&r.v, &x.v, &curve.g.N) != 0)
    return MatterCrypto_LIBRARY_FAILURE;
  return WriteScalar(r, out32);
}

int MatterCrypto_P256_PointValid(const uint8_t* point65)
{
  if (!point65) return MatterCrypto_BAD_ARGUMENT;
  Curve curve;
  Point p;
  return curve.loaded && ReadPoint(curve, point65, p) ? MatterCrypto_OK : MatterCrypto_BAD_ARGUMENT;
}

int MatterCrypto_P256_RandomScalar(uint8_t* out32)
{
  if (!out32) return MatterCrypto_BAD_ARGUMENT;
  if (!Seed()) return MatterCrypto_NOT_SEEDED;
  Curve curve;
  if (!curve.loaded) return MatterCrypto_LIBRARY_FAILURE;
  Mpi d;
  if (mbedtls_ecp_gen_privkey(&curve.g, &d.v, Rng, &s_generator.drbg) != 0) return MatterCrypto_LIBRARY_FAILURE;
  return WriteScalar(d, out32);
}
