#include "Libs/Bundles/Bundles.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Libs/Bundles/BundleArchive.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/Logics/LogicsService.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/WAllocator.h"
#include "Libs/sha256.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/uuid.h"

namespace {

constexpr const char* kTag = Bundles_TAG;
constexpr const char* kPublicKeyMember = "publickey.cpk";
constexpr const char* kManifestMember = "manifest.json";
constexpr const char* kSignatureMember = "signature.bin";
constexpr size_t kUuidTextLength = 36;

LinkedList s_Installed{};

struct JsonHolder {
  json_t* value = nullptr;
  explicit JsonHolder(json_t* v = nullptr) : value(v) {}
  ~JsonHolder() { json_decref(value); }
  JsonHolder(const JsonHolder&) = delete;
  JsonHolder& operator=(const JsonHolder&) = delete;
  JsonHolder(JsonHolder&& other) noexcept : value(std::exchange(other.value, nullptr)) {}
};

struct KeyHolder {
  ComPublicKey* key = nullptr;
  ~KeyHolder() { ComPublicKey_DisposePtr(&key); }
};

// A WAllocator copy of the text (empty when none); none when out of memory.
char* CopyText(const char* text)
{
  const std::string_view view = text ? text : "";
  auto* copy = static_cast<char*>(WAllocator_Alloc(view.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, view.data(), view.size());
  copy[view.size()] = '\0';
  return copy;
}

const char* StringMember(const json_t* object, const char* key)
{
  const json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : nullptr;
}

json_t* ParseJson(const BundleBytes& bytes, json_error_t* error)
{
  return json_loadb(reinterpret_cast<const char*>(bytes.data), bytes.length, 0, error);
}

// The non-empty texts of "authors"; the bundle goes on without them when memory runs out.
void KeepAuthors(Bundle* bundle, const json_t* authors)
{
  if (!json_is_array(authors)) return;
  size_t count = 0;
  for (size_t i = 0; i < json_array_size(authors); ++i) {
    const char* text = json_string_value(json_array_get(authors, i));
    count += text && *text ? 1 : 0;
  }
  if (count == 0) return;
  auto** list = static_cast<char**>(WAllocator_Calloc(count * sizeof(char*)));
  if (!list) {
    VLOG(VLOG_LEVEL_WRN, kTag, "authors: allocation failed for %zu entries \xE2\x80\x94 bundle keeps no authors",
         count);
    return;
  }
  size_t kept = 0;
  for (size_t i = 0; i < json_array_size(authors); ++i) {
    const char* text = json_string_value(json_array_get(authors, i));
    if (!text || !*text) continue;
    list[kept] = CopyText(text);
    if (!list[kept]) {
      VLOG(VLOG_LEVEL_WRN, kTag, "authors: strdup_ failed at entry %zu \xE2\x80\x94 bundle keeps no authors", i);
      for (size_t j = 0; j < kept; ++j)
        WAllocator_Free(list[j]);
      WAllocator_Free(list);
      return;
    }
    ++kept;
  }
  bundle->authors = list;
  bundle->authorCount = kept;
}

// The Bundle filled from the manifest and the path, or none when memory runs out.
Bundle* NewBundle(const json_t* manifest, const char* path)
{
  auto* bundle = static_cast<Bundle*>(WAllocator_Calloc(sizeof(Bundle)));
  if (!bundle) return nullptr;
  LinkedList_Initialize(&bundle->logicIds);
  bundle->id = CopyText(StringMember(manifest, "uuid"));
  bundle->name = CopyText(StringMember(manifest, "name"));
  bundle->version = CopyText(StringMember(manifest, "version"));
  bundle->description = CopyText(StringMember(manifest, "description"));
  bundle->entry = CopyText(StringMember(manifest, "entry"));
  bundle->path = CopyText(path);
  if (!bundle->id || !bundle->name || !bundle->version || !bundle->description || !bundle->entry || !bundle->path) {
    Bundle_Dispose(bundle);
    return nullptr;
  }
  bundle->autostart = json_is_true(json_object_get(manifest, "autostart")) ? 1 : 0;
  KeepAuthors(bundle, json_object_get(manifest, "authors"));
  return bundle;
}

bool EqualsCI(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Listed, extracted within the cap and matching its hash; logs the reason otherwise.
bool CheckedPayload(BundleArchive& archive, const json_t* files, const char* path, const char* kind, BundleBytes* bytes)
{
  const std::string& name = archive.Name();
  const char* expected = Bundles_LookupManifestHash(files, name.c_str());
  if (!expected) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": %s file \"%s\" not listed in manifest", path, kind, name.c_str());
    return false;
  }
  if (!archive.ExtractCurrent(g_Settings.bundleMemberMaxBytes, bytes)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to extract \"%s\"", path, name.c_str());
    return false;
  }
  char actual[65];
  Bundles_Sha256Hex(bytes->data, bytes->length, actual);
  if (!EqualsCI(expected, actual)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": sha256 mismatch for \"%s\" (expected %s, got %s)", path, name.c_str(),
         expected, actual);
    return false;
  }
  return true;
}

// The payload as a JSON object with a non-empty "id", or none (logged).
json_t* ParsePayload(const BundleBytes& bytes, const char* path, const std::string& name, const char* what)
{
  json_error_t error;
  json_t* document = ParseJson(bytes, &error);
  if (!document) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to parse \"%s\" as JSON at line %i: %s", path, name.c_str(),
         error.line, error.text);
    return nullptr;
  }
  const char* id = StringMember(document, "id");
  if (!id || !*id) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": %s \"%s\" missing required id", path, what, name.c_str());
    json_decref(document);
    return nullptr;
  }
  return document;
}

// One bundle's install: the deferred pages and the asset names of its logics.
struct Install {
  const char* path;
  Bundle* bundle;
  const json_t* files;
  std::vector<JsonHolder> pages;
  std::vector<std::pair<std::string, std::string>> logicNames;  // asset name, logic id; first wins
};

void RegisterFont(Install& install, BundleArchive& archive)
{
  BundleBytes bytes;
  if (!CheckedPayload(archive, install.files, install.path, ".font", &bytes)) return;
  char name[Bundles_ASSET_NAME_MAX];
  if (!Bundles_AssetNameFromPath(archive.Name().c_str(), name, sizeof name)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": .font \"%s\" yields an empty name", install.path,
         archive.Name().c_str());
    return;
  }
  if (OledService_RegisterFont(install.bundle->id, name, bytes.data, bytes.length) != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to register font \"%s\"", install.path, archive.Name().c_str());
}

void StashPage(Install& install, BundleArchive& archive)
{
  BundleBytes bytes;
  if (!CheckedPayload(archive, install.files, install.path, ".oled", &bytes)) return;
  JsonHolder page(ParsePayload(bytes, install.path, archive.Name(), "page"));
  if (!page.value) return;
  install.pages.push_back(std::move(page));
}

void RegisterLogic(Install& install, BundleArchive& archive)
{
  const std::string& member = archive.Name();
  BundleBytes bytes;
  if (!CheckedPayload(archive, install.files, install.path, ".logic", &bytes)) return;
  JsonHolder document(ParsePayload(bytes, install.path, member, "logic"));
  if (!document.value) return;
  char asset[Bundles_ASSET_NAME_MAX];
  const bool hasAsset = Bundles_AssetNameFromPath(member.c_str(), asset, sizeof asset) == 1;
  const char* name = StringMember(document.value, "name");
  if (!name || !*name) {
    if (!hasAsset) {
      VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": logic \"%s\" has empty name and unusable filename", install.path,
           member.c_str());
      return;
    }
    name = asset;
  }
  const char* id = StringMember(document.value, "id");
  if (LogicsService_RegisterLogic(id, name, document.value) != LogicsService_REGISTERED) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to register \"%s\"", install.path, member.c_str());
    return;
  }
  char* kept = CopyText(id);
  if (!kept || LinkedList_AddLast(&install.bundle->logicIds, kept) != 0) {
    // Not kept: withdraw it at once so nothing stays registered that the bundle cannot remove.
    WAllocator_Free(kept);
    LogicsService_UnregisterLogic(id);
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to register \"%s\"", install.path, member.c_str());
    return;
  }
  if (hasAsset && std::none_of(install.logicNames.begin(), install.logicNames.end(),
                               [&](const auto& entry) { return entry.first == asset; }))
    install.logicNames.emplace_back(asset, id);
}

// A point text already naming a device: the part before the first full stop is a UUID text.
bool NamesDevice(std::string_view point)
{
  const std::string_view prefix = point.substr(0, point.find('.'));
  return prefix.size() <= kUuidTextLength && uuid_Validate(std::string(prefix).c_str()) == 1;
}

void ResolvePoints(const Install& install, json_t* page)
{
  const json_t* elements = json_object_get(page, "elements");
  for (size_t i = 0; i < json_array_size(elements); ++i) {
    json_t* element = json_array_get(elements, i);
    json_t* point = json_object_get(element, "point");
    if (!json_is_object(element) || !json_is_string(point) || json_string_length(point) == 0) continue;
    const std::string_view text(json_string_value(point), json_string_length(point));
    if (NamesDevice(text)) continue;
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& entry : install.logicNames) {
      const std::string& asset = entry.first;
      const bool prefixed =
          text.size() > asset.size() + 1 && text.substr(0, asset.size()) == asset && text[asset.size()] == '.';
      if (prefixed && (!best || asset.size() > best->first.size())) best = &entry;
    }
    if (!best) {
      VLOG(VLOG_LEVEL_WRN, kTag,
           "bundle %s: .oled point '%s' \xE2\x80\x94 no .logic named matching its prefix in this bundle; value will "
           "render placeholder",
           install.path, json_string_value(point));
      continue;
    }
    const std::string resolved = best->second + "." + std::string(text.substr(best->first.size() + 1));
    if (json_string_setn(point, resolved.data(), resolved.size()) != 0)
      VLOG(VLOG_LEVEL_ERR, kTag, "bundle %s: OOM resolving .oled point '%s'", install.path, json_string_value(point));
  }
}

// Steps 3 to 12: the chain and the manifest; the parsed manifest in *manifest.
int CheckArchive(BundleArchive& archive, const char* path, ComPublicKey* masterKey, JsonHolder* manifest)
{
  BundleBytes publicKey, manifestBytes, signature;
  if (!archive.Extract(kPublicKeyMember, g_Settings.bundleKeyMaxBytes, &publicKey)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": missing publickey.cpk", path);
    return Bundles_NO_PUBLIC_KEY;
  }
  if (!archive.Extract(kManifestMember, g_Settings.bundleManifestMaxBytes, &manifestBytes)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": missing manifest.json", path);
    return Bundles_NO_MANIFEST;
  }
  if (!archive.Extract(kSignatureMember, g_Settings.bundleSignatureMaxBytes, &signature)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": missing signature.bin", path);
    return Bundles_NO_SIGNATURE;
  }
  KeyHolder publisher;
  if (ComPublicKey_InitializePtr(nullptr, 0, &publisher.key) < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": ComPublicKey_Initialize failed", path);
    return Bundles_KEY_RECORD_FAILED;
  }
  size_t length = publicKey.length;
  const int read = ComPublicKey_FromBytes(publisher.key, publicKey.data, &length);
  if (read <= 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": ComPublicKey_FromBytes failed: %i", path, read);
    return Bundles_BAD_PUBLIC_KEY;
  }
  if (!publisher.key->isSigned) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": publisher key is not signed by the VornSystem master key", path);
    return Bundles_KEY_NOT_SIGNED;
  }
  if (ComPublicKey_Verify(publisher.key, ComPublicKey_GetKey(masterKey)) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": publisher key failed verification against VornSystem master key", path);
    return Bundles_KEY_NOT_VERIFIED;
  }
  if (ComKey_VerifySignature(ComPublicKey_GetKey(publisher.key), manifestBytes.data, manifestBytes.length,
                             signature.data, signature.length) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": manifest.json signature verification failed", path);
    return Bundles_MANIFEST_NOT_VERIFIED;
  }
  json_error_t error;
  manifest->value = ParseJson(manifestBytes, &error);
  if (!manifest->value) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": manifest.json parse failed at line %i: %s", path, error.line,
         error.text);
    return Bundles_MANIFEST_NOT_JSON;
  }
  if (!json_is_array(json_object_get(manifest->value, "files"))) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": manifest.json missing files[]", path);
    return Bundles_NO_FILES;
  }
  return Bundles_OK;
}

}  // namespace

LinkedList* Bundles_Installed() { return &s_Installed; }

int Bundles_ProcessFile(const char* path, ComPublicKey* masterKey, Bundle** out)
{
  if (out) *out = nullptr;
  if (!ComPublicKey_IsValid(masterKey)) return Bundles_NO_MASTER_KEY;
  if (!path) path = "";
  BundleArchive archive(path);
  if (!archive.IsOpen()) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": mz_zip_reader_init_file failed", path);
    return Bundles_NOT_AN_ARCHIVE;
  }
  JsonHolder manifest;
  if (const int rc = CheckArchive(archive, path, masterKey, &manifest); rc != Bundles_OK) return rc;

  Bundle* bundle = NewBundle(manifest.value, path);
  if (!bundle) return Bundles_NO_MEMORY;
  if (!*bundle->id) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": manifest missing required uuid", path);
    Bundle_Dispose(bundle);
    return Bundles_NO_ID;
  }
  if (Bundles_FindByID(bundle->id)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": id %s already installed", path, bundle->id);
    Bundle_Dispose(bundle);
    return Bundles_ALREADY_INSTALLED;
  }

  Install install{path, bundle, json_object_get(manifest.value, "files"), {}, {}};
  for (bool more = archive.First(); more; more = archive.Next()) {
    const char* name = archive.Name().c_str();
    if (archive.Name().empty() || archive.Name().back() == '/') continue;
    if (Bundles_EndsWithCI(name, ".font"))
      RegisterFont(install, archive);
    else if (Bundles_EndsWithCI(name, ".oled"))
      StashPage(install, archive);
    else if (Bundles_EndsWithCI(name, ".logic"))
      RegisterLogic(install, archive);
  }
  for (size_t i = 0; i < install.pages.size(); ++i) {
    json_t* page = install.pages[i].value;
    ResolvePoints(install, page);
    if (OledService_RegisterPage(bundle->id, page) != 0)
      VLOG(VLOG_LEVEL_ERR, kTag, "bundle \"%s\": failed to register deferred page #%zu", path, i);
  }
  if (LinkedList_AddLast(&s_Installed, bundle) != 0) {
    Bundles_UnregisterLogicsAndRemove(bundle);
    return Bundles_NO_MEMORY;
  }
  if (out) *out = bundle;
  return Bundles_OK;
}

int Bundles_ScanFolder(ComPublicKey* masterKey)
{
  std::vector<std::string> archives;
  EngineSupport_WalkOptions files;
  files.entries = EngineSupport_NOT_FOLDERS;
  const int walked = EngineSupport_Walk(Bundles_FOLDER, files, [&archives](const EngineSupport_Entry& item) {
    if (Bundles_EndsWithCI(item.name, ".bundle")) archives.push_back(item.path);
    return 0;
  });
  if (walked != EngineSupport_WALKED) {
    VLOG(VLOG_LEVEL_ERR, kTag, "tinydir_open failed for \"%s\"", Bundles_FOLDER);
    return -1;
  }
  for (const std::string& archive : archives)
    Bundles_ProcessFile(archive.c_str(), masterKey, nullptr);
  return 0;
}

int Bundles_PeekManifestIdentity(const char* path, char id[Bundles_PEEK_ID_MAX + 1],
                                 char version[Bundles_PEEK_VERSION_MAX + 1])
{
  if (!path) return -1;
  BundleArchive archive(path);
  if (!archive.IsOpen()) return -2;
  BundleBytes bytes;
  if (!archive.Extract(kManifestMember, g_Settings.bundleManifestMaxBytes, &bytes)) return -3;
  json_error_t error;
  JsonHolder manifest(ParseJson(bytes, &error));
  if (!manifest.value) return -4;
  const char* uuid = StringMember(manifest.value, "uuid");
  if (!uuid) return -5;
  const auto copy = [](char* to, size_t max, const char* from) {
    if (!to) return;
    const size_t n = std::min(std::strlen(from), max);
    std::memcpy(to, from, n);
    to[n] = '\0';
  };
  copy(id, Bundles_PEEK_ID_MAX, uuid);
  const char* text = StringMember(manifest.value, "version");
  copy(version, Bundles_PEEK_VERSION_MAX, text ? text : "");
  return 0;
}

const char* Bundles_LookupManifestHash(const json_t* files, const char* name)
{
  if (!name) return nullptr;
  for (size_t i = 0; i < json_array_size(files); ++i) {
    const json_t* entry = json_array_get(files, i);
    const char* path = StringMember(entry, "path");
    if (path && std::strcmp(path, name) == 0) return StringMember(entry, "sha256");
  }
  return nullptr;
}

void Bundles_Sha256Hex(const uint8_t* bytes, size_t length, char out[65])
{
  Sha256Context context;
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_hash_init(&context);
  sha256_hash_update(&context, bytes, length);
  sha256_hash_final(&context, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  out[64] = '\0';
}

int Bundles_AssetNameFromPath(const char* path, char* out, size_t capacity)
{
  if (!out || capacity == 0) return 0;
  out[0] = '\0';
  if (!path) return 0;
  std::string_view name(path);
  if (const size_t slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  const size_t n = std::min(name.size(), capacity - 1);
  std::memcpy(out, name.data(), n);
  out[n] = '\0';
  return n > 0 ? 1 : 0;
}

int Bundles_EndsWithCI(const char* text, const char* ending)
{
  if (!text || !ending) return 0;
  const std::string_view t(text), e(ending);
  return t.size() >= e.size() && EqualsCI(t.substr(t.size() - e.size()), e) ? 1 : 0;
}

Bundle* Bundles_FindByID(const char* id)
{
  if (!id) return nullptr;
  for (LinkedListNode* node = s_Installed.first; node; node = node->next) {
    auto* bundle = static_cast<Bundle*>(node->item);
    if (std::strcmp(bundle->id, id) == 0) return bundle;
  }
  return nullptr;
}

void Bundles_UnregisterLogicsAndRemove(Bundle* bundle)
{
  if (!bundle) return;
  OledService_UnregisterBundle(bundle->id);
  for (LinkedListNode* node = bundle->logicIds.first; node; node = node->next)
    LogicsService_UnregisterLogic(static_cast<const char*>(node->item));
  LinkedList_Remove(&s_Installed, bundle);
  Bundle_Dispose(bundle);
}

void Bundle_Dispose(Bundle* bundle)
{
  if (!bundle) return;
  tolmClient_CloseFile(&bundle->iconTransfer);
  tolmClient_CloseFile(&bundle->archiveTransfer);
  if (bundle->iconPath) File_Remove(bundle->iconPath);
  for (char* text :
       {bundle->id, bundle->name, bundle->version, bundle->description, bundle->entry, bundle->path, bundle->iconPath})
    WAllocator_Free(text);
  for (size_t i = 0; i < bundle->authorCount; ++i)
    WAllocator_Free(bundle->authors[i]);
  WAllocator_Free(bundle->authors);
  while (void* id = LinkedList_RemoveFirst(&bundle->logicIds))
    WAllocator_Free(id);
  LinkedList_Dispose(&bundle->logicIds);
  WAllocator_Free(bundle);
}

json_t* Bundle_ToSummaryJSON(const Bundle* bundle)
{
  if (!bundle) return nullptr;
  json_t* authors = json_array();
  for (size_t i = 0; i < bundle->authorCount; ++i)
    json_array_append_new(authors, json_string(bundle->authors[i]));
  return json_pack("{s:s, s:s, s:s, s:s, s:s, s:b, s:o}", "id", bundle->id, "name", bundle->name, "version",
                   bundle->version, "description", bundle->description, "entry", bundle->entry, "autostart",
                   bundle->autostart, "authors", authors);
}
