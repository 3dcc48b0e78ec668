// Bundle manifests and their members past the signature: the input is NUL-separated parts,
// the manifest text first, then up to eight pairs of member name and bytes. A manifest that
// is a JSON object without "files" gets each member's path and SHA-256 listed. The harness
// signs the manifest with a publisher key that its master key signed (both made at start, in
// memory only), packs the archive as a publisher would and installs it. The chain and the
// signature always hold, so an install never stops there; an installed bundle is found by its
// id and removed again.
#include <jansson.h>
#include <mbedtls/rsa.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "../../sim/vorn-keytool/KeyTool.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComKeyStore.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/sha256.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kFile = "fuzz.bundle";
constexpr size_t kMembers = 8;

using Bytes = keytool::Bytes;

void Check(bool holds)
{
  if (!holds) std::abort();
}

// The master record and the publisher: its key and its record signed by the master.
struct Keys {
  ComKey master{};
  ComPublicKey masterRecord{};
  ComKey publisher{};
  Bytes publisherBlob;
  mbedtls_rsa_context signer;  // the publisher's private key again, for Sign
};

// The number's bytes, big-endian, from a libtomcrypt key part.
Bytes Part(void* number)
{
  Bytes bytes(ltc_mp.unsigned_size(number));
  ltc_mp.unsigned_write(number, bytes.data());
  return bytes;
}

// The publisher's PKCS #1 v1.5 signature of the digest alone, as ComKey_CreateSignature makes
// it (the padding is fixed, so the bytes are the same), by mbedtls: under ASan libtommath's
// allocations make libtomcrypt's signing over twice as slow, and signing is the harness's
// dearest step.
void Sign(const Keys& keys, const uint8_t digest[SHA256_DIGEST_SIZE], uint8_t* out, size_t* length)
{
  auto* signer = const_cast<mbedtls_rsa_context*>(&keys.signer);
  Check(mbedtls_rsa_pkcs1_sign(signer, nullptr, nullptr, MBEDTLS_RSA_PRIVATE, MBEDTLS_MD_NONE, SHA256_DIGEST_SIZE,
                               digest, out) == 0);
  *length = mbedtls_rsa_get_len(signer);
}

const Keys& MadeKeys()
{
  static const Keys* keys = [] {
    auto* made = new Keys;
    ComPublicKey publisher{};
    Check(ComKey_Initialize(&made->master) == 0 && ComKey_Generate(&made->master, ComKey_Size_1024) == 0 &&
          ComPublicKey_Initialize(&made->masterRecord, nullptr, 0) == 0);
    uuid_Generate(&made->masterRecord.id);
    Check(keytool::FillPublicRecord(&made->master, ComKey_Size_1024, &made->masterRecord) &&
          ComPublicKey_Sign(&made->masterRecord, 0, made->masterRecord.id.bytes, &made->master) == 0);
    Check(ComKey_Initialize(&made->publisher) == 0 && ComKey_Generate(&made->publisher, ComKey_Size_1024) == 0 &&
          ComPublicKey_Initialize(&publisher, nullptr, 0) == 0);
    uuid_Generate(&publisher.id);
    Check(keytool::FillPublicRecord(&made->publisher, ComKey_Size_1024, &publisher) &&
          ComPublicKey_Sign(&publisher, 0, made->masterRecord.id.bytes, &made->master) == 0);
    uint8_t blob[ComKey_FileMax];
    size_t length = sizeof blob;
    Check(ComPublicKey_ToBytes(&publisher, blob, &length) > 0);
    made->publisherBlob.assign(blob, blob + length);
    ComPublicKey_Dispose(&publisher);

    const rsa_key& key = made->publisher.key;
    const Bytes n = Part(key.N), p = Part(key.p), q = Part(key.q), d = Part(key.d), e = Part(key.e);
    mbedtls_rsa_init(&made->signer, MBEDTLS_RSA_PKCS_V15, 0);
    Check(mbedtls_rsa_import_raw(&made->signer, n.data(), n.size(), p.data(), p.size(), q.data(), q.size(), d.data(),
                                 d.size(), e.data(), e.size()) == 0 &&
          mbedtls_rsa_complete(&made->signer) == 0);
    // Both signers give the same bytes.
    const uint8_t probe[] = "probe";
    uint8_t ours[ComKey_SignatureMax], theirs[ComKey_SignatureMax], digest[SHA256_DIGEST_SIZE];
    size_t ourLength = 0, theirLength = sizeof theirs;
    Sha256Context context;
    sha256_hash_init(&context);
    sha256_hash_update(&context, probe, sizeof probe);
    sha256_hash_final(&context, digest);
    Sign(*made, digest, ours, &ourLength);
    Check(ComKey_CreateSignature(&made->publisher, probe, sizeof probe, theirs, &theirLength) == 0 &&
          ourLength == theirLength && std::memcmp(ours, theirs, ourLength) == 0);
    return made;
  }();
  return *keys;
}

// The manifest to sign: the text as given, or with "files" listing the members when it is an
// object without them.
Bytes Manifest(const Bytes& text, const std::vector<std::pair<std::string, Bytes>>& members)
{
  json_t* manifest = json_loadb(reinterpret_cast<const char*>(text.data()), text.size(), 0, nullptr);
  if (!json_is_object(manifest) || json_object_get(manifest, "files")) {
    json_decref(manifest);
    return text;
  }
  json_t* files = json_array();
  for (const auto& [name, bytes] : members) {
    char hash[65];
    Bundles_Sha256Hex(bytes.data(), bytes.size(), hash);
    json_array_append_new(files, json_pack("{s:s, s:s}", "path", name.c_str(), "sha256", hash));
  }
  json_object_set_new(manifest, "files", files);
  char* dumped = json_dumps(manifest, 0);
  json_decref(manifest);
  Bytes signed_(dumped, dumped + (dumped ? std::strlen(dumped) : 0));
  std::free(dumped);
  return signed_;
}

// The archive of the members, stored without compression and written in one go: minizip's
// writer takes a 64 KB record per archive, and each deflating member would cost a
// compressor's buffers per input (bundle_archive fuzzes inflating members).
void Pack(const std::vector<std::pair<std::string, Bytes>>& members)
{
  static Bytes archive, directory;  // kept between inputs: no allocation once grown
  archive.clear();
  directory.clear();
  const auto le = [](Bytes& to, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      to.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (const auto& [name, bytes] : members) {
    const auto offset = static_cast<uint32_t>(archive.size());
    const auto crc = static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
    const auto size = static_cast<uint32_t>(bytes.size());
    // Local header: signature, version 2.0, flags, stored, time, date, CRC, sizes, name length,
    // no extra field.
    le(archive, 0x04034b50, 4), le(archive, 20, 2), le(archive, 0, 2), le(archive, 0, 2), le(archive, 0, 4);
    le(archive, crc, 4), le(archive, size, 4), le(archive, size, 4), le(archive, uint32_t(name.size()), 2);
    le(archive, 0, 2);
    archive.insert(archive.end(), name.begin(), name.end());
    archive.insert(archive.end(), bytes.begin(), bytes.end());
    // Directory entry: signature, made by, version 2.0, flags, stored, time, date, CRC, sizes,
    // name length, no extra field or comment, disk, attributes, offset of the local header.
    le(directory, 0x02014b50, 4), le(directory, 0, 2), le(directory, 20, 2), le(directory, 0, 2);
    le(directory, 0, 2), le(directory, 0, 4), le(directory, crc, 4), le(directory, size, 4), le(directory, size, 4);
    le(directory, uint32_t(name.size()), 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2);
    le(directory, 0, 2), le(directory, 0, 4), le(directory, offset, 4);
    directory.insert(directory.end(), name.begin(), name.end());
  }
  const auto start = static_cast<uint32_t>(archive.size());
  archive.insert(archive.end(), directory.begin(), directory.end());
  // End of the directory: signature, disks, entries (on this disk, in all), its size and start,
  // no comment.
  le(archive, 0x06054b50, 4), le(archive, 0, 4), le(archive, uint32_t(members.size()), 2);
  le(archive, uint32_t(members.size()), 2), le(archive, uint32_t(directory.size()), 4), le(archive, start, 4);
  le(archive, 0, 2);
  fuzz_support::PutFile(kFile, archive.data(), archive.size());
}

// The publisher's signature of the manifest. Most inputs change only the members, so
// signatures are kept by the manifest's SHA-256 in a table of fixed slots (signing is the
// harness's dearest step by far; the table allocates nothing, so an input that signs does not
// look like a leak to libFuzzer).
struct SignatureSlot {
  uint8_t digest[SHA256_DIGEST_SIZE];
  bool used;
  size_t length;
  uint8_t bytes[ComKey_SignatureMax];
};

Bytes Signature(const Keys& keys, const Bytes& manifest)
{
  static std::array<SignatureSlot, 4096> s_slots;
  Sha256Context context;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_hash_init(&context);
  sha256_hash_update(&context, manifest.data(), manifest.size());
  sha256_hash_final(&context, digest);
  SignatureSlot& slot = s_slots[(digest[0] | digest[1] << 8) % s_slots.size()];
  if (!slot.used || std::memcmp(slot.digest, digest, sizeof digest) != 0) {
    Sign(keys, digest, slot.bytes, &slot.length);
    std::memcpy(slot.digest, digest, sizeof digest);
    slot.used = true;
  }
  return Bytes(slot.bytes, slot.bytes + slot.length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  const Keys& keys = MadeKeys();
  std::vector<Bytes> parts(1);
  for (size_t i = 0; i < size && parts.size() <= 1 + 2 * kMembers; ++i) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back().push_back(data[i]);
  }
  std::vector<std::pair<std::string, Bytes>> payloads;
  for (size_t i = 1; i + 1 < parts.size(); i += 2)
    payloads.emplace_back(std::string(parts[i].begin(), parts[i].end()), parts[i + 1]);
  const Bytes manifest = Manifest(parts[0], payloads);
  std::vector<std::pair<std::string, Bytes>> members = {
      {"publickey.cpk", keys.publisherBlob}, {"manifest.json", manifest}, {"signature.bin", Signature(keys, manifest)}};
  members.insert(members.end(), payloads.begin(), payloads.end());
  Pack(members);

  Bundle* bundle = nullptr;
  const int result = Bundles_ProcessFile(kFile, const_cast<ComPublicKey*>(&keys.masterRecord), &bundle);
  Check(result != Bundles_KEY_NOT_SIGNED && result != Bundles_KEY_NOT_VERIFIED &&
        result != Bundles_MANIFEST_NOT_VERIFIED && result != Bundles_BAD_PUBLIC_KEY);
  if (result == Bundles_OK) {
    Check(bundle && Bundles_FindByID(bundle->id) == bundle);
    Bundles_UnregisterLogicsAndRemove(bundle);
  }
  Check(Bundles_Installed()->count == 0);
  return 0;
}
