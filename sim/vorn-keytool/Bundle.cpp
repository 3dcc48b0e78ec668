// vorn-keytool bundle: a signed bundle archive from a folder, and its failing variants.
//
//   vorn-keytool bundle <private.der> <master.public> <folder> <out.bundle> [options]
//
// The folder's "manifest.json" (an object; {} when absent) gets a "files" list with the path
// and SHA-256 of every other file of the folder (sorted, folders as "a/b.logic"). A fresh
// publisher pair signs it ("signature.bin": PKCS#1 v1.5 over the bare digest) and its
// PublicKeyBlob, signed by the master, is "publickey.cpk". Archive order: "publickey.cpk",
// "manifest.json", "signature.bin", then the files in the order listed.
//
// Options (each may repeat; <m> names a member):
//   --bits 1024|2048        publisher key size (1024)
//   --raw-manifest          sign the folder's manifest.json as it stands (no "files" added)
//   --tamper-manifest       change the manifest after it was signed
//   --foreign-publisher     the publisher record is signed by another key than the master
//   --unsigned-publisher    the publisher record carries no signature
//   --wrong-hash <m>        list the member with a wrong SHA-256
//   --unlisted <m>          leave the member out of "files"
//   --omit <m>              leave the member out of the archive
//   --garbage <m>           the member's bytes become a short text that is neither key nor JSON
//   --oversize <m> <n>      the member's bytes become n zero bytes (after hashing)
//   --bomb <m> <n>          the member inflates to its bytes and n zero bytes more, while the
//                           archive states its own size and CRC (a zip bomb)
//   --publisher-key <file>  the publisher's private key (PKCS#1 DER): read when the file
//                           exists, else the fresh pair's is written there (saves key making)
//   --publisher-der <file>  also write the publisher's public key (PKCS#1 RSAPublicKey DER)
#include "KeyTool.h"

#include <jansson.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Libs/Bundles/Bundles.h"

namespace {

using namespace keytool;
namespace fs = std::filesystem;

struct Options {
  int bits = ComKey_Size_1024;
  bool rawManifest = false, tamperManifest = false, foreignPublisher = false, unsignedPublisher = false;
  std::set<std::string> wrongHash, unlisted, omit, garbage;
  std::map<std::string, size_t> oversize, bomb;
  std::string publisherDer, publisherKey;
};

bool ParseOptions(int argc, char** argv, int first, Options* o)
{
  for (int i = first; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasOne = i + 1 < argc, hasTwo = i + 2 < argc;
    if (flag == "--bits" && hasOne)
      o->bits = std::string(argv[++i]) == "2048" ? ComKey_Size_2048 : ComKey_Size_1024;
    else if (flag == "--raw-manifest")
      o->rawManifest = true;
    else if (flag == "--tamper-manifest")
      o->tamperManifest = true;
    else if (flag == "--foreign-publisher")
      o->foreignPublisher = true;
    else if (flag == "--unsigned-publisher")
      o->unsignedPublisher = true;
    else if (flag == "--wrong-hash" && hasOne)
      o->wrongHash.insert(argv[++i]);
    else if (flag == "--unlisted" && hasOne)
      o->unlisted.insert(argv[++i]);
    else if (flag == "--omit" && hasOne)
      o->omit.insert(argv[++i]);
    else if (flag == "--garbage" && hasOne)
      o->garbage.insert(argv[++i]);
    else if ((flag == "--oversize" || flag == "--bomb") && hasTwo) {
      auto& into = flag == "--bomb" ? o->bomb : o->oversize;
      into[argv[i + 1]] = std::strtoull(argv[i + 2], nullptr, 10);
      i += 2;
    } else if (flag == "--publisher-key" && hasOne)
      o->publisherKey = argv[++i];
    else if (flag == "--publisher-der" && hasOne)
      o->publisherDer = argv[++i];
    else
      return false;
  }
  return true;
}

std::string Hex(const Bytes& bytes)
{
  char text[65];
  Bundles_Sha256Hex(bytes.data(), bytes.size(), text);
  return text;
}

// Raw deflate of the bytes (as a ZIP member stores them).
bool Deflate(const Bytes& in, Bytes* out)
{
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out->resize(deflateBound(&z, in.size()));
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const bool ok = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out->resize(z.total_out);
  deflateEnd(&z);
  return ok;
}

class ZipWriter {
public:
  explicit ZipWriter(const std::string& path) : zip_(zipOpen64(path.c_str(), APPEND_STATUS_CREATE)) {}
  ~ZipWriter()
  {
    if (zip_) zipClose(zip_, nullptr);
  }
  bool ok() const { return zip_ != nullptr; }

  bool Add(const std::string& name, const Bytes& bytes)
  {
    zip_fileinfo info{};
    return zipOpenNewFileInZip64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 1) == ZIP_OK &&
           zipWriteInFileInZip(zip_, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
           zipCloseFileInZip(zip_) == ZIP_OK;
  }

  // The member inflates to bytes plus extra zeros; size and CRC stated are of bytes alone.
  bool AddBomb(const std::string& name, const Bytes& bytes, size_t extra)
  {
    Bytes inflated = bytes, deflated;
    inflated.resize(bytes.size() + extra, 0);
    if (!Deflate(inflated, &deflated)) return false;
    zip_fileinfo info{};
    const uLong crc = crc32(0, bytes.data(), static_cast<uInt>(bytes.size()));
    return zipOpenNewFileInZip2(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_BEST_COMPRESSION, 1) == ZIP_OK &&
           zipWriteInFileInZip(zip_, deflated.data(), static_cast<unsigned>(deflated.size())) == ZIP_OK &&
           zipCloseFileInZipRaw64(zip_, bytes.size(), crc) == ZIP_OK;
  }

private:
  zipFile zip_;
};

}  // namespace

int BundleCommand(int argc, char** argv)
{
  Options o;
  if (argc < 6 || !ParseOptions(argc, argv, 6, &o))
    return Fail("usage: bundle <private.der> <master.public> <folder> <out.bundle> [options]");
  const fs::path folder = argv[4];

  ComKey masterKey{};
  ComPublicKey master{};
  if (!LoadPrivate(argv[2], &masterKey)) return Fail("cannot read the private key");
  if (!LoadRecord(argv[3], &master)) return Fail("cannot read the master record");

  // The members and the manifest.
  std::vector<std::pair<std::string, Bytes>> payloads;
  Bytes manifestBytes;
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).generic_string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Bytes bytes;
    if (!ReadAll((folder / name).c_str(), &bytes)) return Fail("cannot read a file of the folder");
    if (name == "manifest.json")
      manifestBytes = std::move(bytes);
    else
      payloads.emplace_back(name, std::move(bytes));
  }
  if (!o.rawManifest) {
    json_error_t error;
    json_t* manifest = manifestBytes.empty() ? json_object()
                                             : json_loadb(reinterpret_cast<const char*>(manifestBytes.data()),
                                                          manifestBytes.size(), 0, &error);
    if (!json_is_object(manifest)) return Fail("manifest.json of the folder is not an object");
    json_t* files = json_array();
    for (const auto& [name, bytes] : payloads) {
      if (o.unlisted.count(name)) continue;
      const std::string hash = o.wrongHash.count(name) ? std::string(64, '0') : Hex(bytes);
      json_array_append_new(files, json_pack("{s:s, s:s}", "path", name.c_str(), "sha256", hash.c_str()));
    }
    json_object_set_new(manifest, "files", files);
    char* text = json_dumps(manifest, JSON_INDENT(2));
    manifestBytes.assign(text, text + std::strlen(text));
    std::free(text);
    json_decref(manifest);
  }

  // The publisher, its record and the signature over the manifest.
  ComKey publisherKey{};
  if (!o.publisherKey.empty() && fs::exists(o.publisherKey)) {
    if (!LoadPrivate(o.publisherKey.c_str(), &publisherKey)) return Fail("cannot read the publisher key");
    o.bits = rsa_get_size(&publisherKey.key) > 128 ? ComKey_Size_2048 : ComKey_Size_1024;
  } else {
    if (ComKey_Initialize(&publisherKey) != 0 || ComKey_Generate(&publisherKey, o.bits) != 0)
      return Fail("key generation failed");
    uint8_t der[2048];
    size_t derLength = 0;
    if (!o.publisherKey.empty() &&
        (ComKey_ToBytes(&publisherKey, ComKey_Form_Private, der, sizeof der, &derLength) != 0 ||
         !WriteAll(o.publisherKey.c_str(), der, derLength, 0600)))
      return Fail("cannot write the publisher key");
  }
  ComPublicKey publisher{};
  ComPublicKey_Initialize(&publisher, nullptr, 0);
  uuid_Generate(&publisher.id);
  if (!FillPublicRecord(&publisherKey, o.bits, &publisher)) return Fail("cannot export the publisher key");
  if (!o.unsignedPublisher) {
    ComKey foreign{};
    ComKey* signer = &masterKey;
    if (o.foreignPublisher) {
      if (ComKey_Initialize(&foreign) != 0 || ComKey_Generate(&foreign, ComKey_Size_1024) != 0)
        return Fail("key generation failed");
      signer = &foreign;
    }
    if (ComPublicKey_Sign(&publisher, 0, master.id.bytes, signer) != 0) return Fail("signing the publisher failed");
    ComKey_Dispose(&foreign);
  }
  uint8_t blob[ComKey_FileMax];
  size_t blobLength = sizeof blob;
  if (ComPublicKey_ToBytes(&publisher, blob, &blobLength) <= 0) return Fail("cannot write the publisher record");
  Bytes signature(ComKey_SignatureMax);
  size_t signatureLength = signature.size();
  if (ComKey_CreateSignature(&publisherKey, manifestBytes.data(), manifestBytes.size(), signature.data(),
                             &signatureLength) != 0)
    return Fail("signing the manifest failed");
  signature.resize(signatureLength);
  if (!o.publisherDer.empty()) {
    uint8_t der[600];
    size_t derLength = 0;
    if (ComKey_ToBytes(publisher.key, ComKey_Form_Public, der, sizeof der, &derLength) != 0 ||
        !WriteAll(o.publisherDer.c_str(), der, derLength, 0644))
      return Fail("cannot write the publisher key");
  }
  if (o.tamperManifest) manifestBytes.push_back(' ');

  // The archive.
  std::vector<std::pair<std::string, Bytes>> members;
  members.emplace_back("publickey.cpk", Bytes(blob, blob + blobLength));
  members.emplace_back("manifest.json", std::move(manifestBytes));
  members.emplace_back("signature.bin", std::move(signature));
  for (auto& payload : payloads)
    members.push_back(std::move(payload));
  fs::remove(argv[5]);
  ZipWriter zip(argv[5]);
  if (!zip.ok()) return Fail("cannot create the archive");
  for (auto& [name, bytes] : members) {
    if (o.omit.count(name)) continue;
    if (o.garbage.count(name)) bytes.assign({'n', 'o', 't', ' ', 'i', 't'});
    if (auto it = o.oversize.find(name); it != o.oversize.end()) bytes.assign(it->second, 0);
    const auto bomb = o.bomb.find(name);
    if (!(bomb != o.bomb.end() ? zip.AddBomb(name, bytes, bomb->second) : zip.Add(name, bytes)))
      return Fail("cannot write the archive");
  }
  ComPublicKey_Dispose(&publisher);
  ComPublicKey_Dispose(&master);
  ComKey_Dispose(&publisherKey);
  ComKey_Dispose(&masterKey);
  return 0;
}
