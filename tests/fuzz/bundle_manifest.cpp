// Bundle manifests and their members past the signature: the input is NUL-separated parts,
// the manifest text first, then up to eight pairs of member name and bytes. A manifest that
// is a JSON object without "files" gets each member's path and SHA-256 listed. The harness
// signs the manifest with a publisher key that its master key signed (both made at start, in
// memory only), packs the archive as a publisher would and installs it. The chain and the
// signature always hold, so an install never stops there; an installed bundle is found by its
// id and removed again.
#include <jansson.h>
#include <minizip/zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../../sim/vorn-keytool/KeyTool.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComPublicKey.h"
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
};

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

// The archive of the members, stored without compression: each deflating member would cost
// a compressor's buffers per input (bundle_archive fuzzes inflating members).
bool Pack(const std::vector<std::pair<std::string, Bytes>>& members)
{
  zipFile zip = zipOpen64(kFile, APPEND_STATUS_CREATE);
  if (!zip) return false;
  bool ok = true;
  for (const auto& [name, bytes] : members) {
    zip_fileinfo info{};
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  return zipClose(zip, nullptr) == ZIP_OK && ok;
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
  Bytes signature(ComKey_SignatureMax);
  size_t signatureLength = signature.size();
  Check(ComKey_CreateSignature(const_cast<ComKey*>(&keys.publisher), manifest.data(), manifest.size(), signature.data(),
                               &signatureLength) == 0);
  signature.resize(signatureLength);
  std::vector<std::pair<std::string, Bytes>> members = {
      {"publickey.cpk", keys.publisherBlob}, {"manifest.json", manifest}, {"signature.bin", signature}};
  members.insert(members.end(), payloads.begin(), payloads.end());
  if (!Pack(members)) return 0;  // a name the archive cannot hold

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
