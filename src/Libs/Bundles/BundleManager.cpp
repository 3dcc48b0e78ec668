#include "Libs/Bundles/BundleManager.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Bundles/BundleArchive.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/EngineSupport/EngineSupport.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/Gate.h"
#include "Libs/JSON/JSON.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/uuid.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

Bundles* g_Bundles = nullptr;
Bundles_InstallFn g_BundleUpload_Installer = Bundles_ProcessFile;

namespace {

constexpr const char* kTag = Bundles_TAG;
constexpr const char* kIconMember = "icon.svg";

std::string ArchivePath(std::string_view id) { return std::string(Bundles_FOLDER) + "/" + std::string(id) + ".bundle"; }

bool FileExists(const std::string& path)
{
  FILE* file = nullptr;
  if (File_Open(&file, path.c_str(), "rb") != 0) return false;
  File_Close(file);
  return true;
}

// The uuid texts of the folder's "<uuid>.bundle.prev" files.
std::vector<std::string> SetAsideIds()
{
  std::vector<std::string> ids;
  EngineSupport_WalkOptions files;
  files.entries = EngineSupport_NOT_FOLDERS;
  const std::string_view suffix = Bundles_PREV_SUFFIX;
  EngineSupport_Walk(Bundles_FOLDER, files, [&ids, suffix](const EngineSupport_Entry& item) {
    const std::string_view name(item.name);
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return 0;
    const std::string id(name.substr(0, name.size() - suffix.size()));
    if (uuid_Validate(id.c_str()) == 1) ids.push_back(id);
    return 0;
  });
  return ids;
}

// The start-up scan with the archives an unfinished update set aside.
void InstallFolder(ComPublicKey* master)
{
  for (const std::string& id : SetAsideIds())
    if (!FileExists(ArchivePath(id))) File_Move((ArchivePath(id) + ".prev").c_str(), ArchivePath(id).c_str());
  Bundles_ScanFolder(master);
  for (const std::string& id : SetAsideIds()) {
    const std::string archive = ArchivePath(id), prev = archive + ".prev";
    if (Bundles_FindByID(id.c_str())) {
      File_Remove(prev.c_str());
      continue;
    }
    File_Remove(archive.c_str());
    if (File_Move(prev.c_str(), archive.c_str()) == 0) Bundles_ProcessFile(archive.c_str(), master, nullptr);
  }
}

// The folder installed with the master key, as every start does.
void InstallWithMasterKey()
{
  ComPublicKey* master = nullptr;
  char id[37];
  const int rc = Bundles_LoadMasterKey(&master, id);
  if (!master) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "Master public key (%s) unavailable (result=%i) \xE2\x80\x94 .bundle ingest disabled this boot", id, rc);
  } else if (Folder_Create(Bundles_FOLDER) < 0 || !Folder_Exists(Bundles_FOLDER)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to create bundles folder \"%s\"", Bundles_FOLDER);
  } else {
    InstallFolder(master);
  }
  ComPublicKey_DisposePtr(&master);
}

// A version text's three parts ("%d.%d.%d"), a missing part as 0.
std::array<int, 3> VersionParts(const char* text)
{
  std::array<int, 3> parts{};
  if (text) std::sscanf(text, "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  return parts;
}

// The version of id that the factory record names, or none.
std::optional<std::string> RecordedFactoryVersion(const char* id)
{
  File_RecoverTmp(Bundles_FACTORY_RECORD, JSON_IsObjectText);
  json_t* record = json_load_file(Platform_Path(Folder_GetFullPath(Bundles_FACTORY_RECORD)).c_str(), 0, nullptr);
  const char* uuid = json_string_value(json_object_get(record, "uuid"));
  const char* version = json_string_value(json_object_get(record, "version"));
  std::optional<std::string> recorded;
  if (uuid && version && std::strcmp(uuid, id) == 0) recorded = version;
  json_decref(record);
  return recorded;
}

// Whether the archive at the installed name, or the one recorded, is id at version or newer.
bool FactoryVersionPresent(const char* id, const char* version)
{
  const std::array<int, 3> seeded = VersionParts(version);
  char installedId[Bundles_PEEK_ID_MAX + 1], installed[Bundles_PEEK_VERSION_MAX + 1];
  if (Bundles_PeekManifestIdentity(ArchivePath(id).c_str(), installedId, installed) == 0 &&
      std::strcmp(installedId, id) == 0 && VersionParts(installed) >= seeded)
    return true;
  const std::optional<std::string> recorded = RecordedFactoryVersion(id);
  return recorded && VersionParts(recorded->c_str()) >= seeded;
}

int Answer(json_t** reply, int code, json_t* data)
{
  *reply = data;
  return code;
}

int Error(json_t** reply, const char* text) { return Answer(reply, -1, json_string(text)); }

json_t* Failed(int code) { return json_pack("{s:s, s:i}", "state", "failed", "code", code); }

const char* IdOf(const json_t* body) { return json_string_value(json_object_get(body, "id")); }

bool TransferFailed(int state)
{
  return state == tolmClientFile_REQUEST_TIMEOUT || state == tolmClientFile_NOT_ENTERED ||
         state == tolmClientFile_EXPIRED || state == tolmClientFile_FAILED || state == tolmClientFile_FAILED_FOR_GOOD;
}

// The status of a send transfer of the file, opened into *transfer when there is none yet.
json_t* TransferStatus(const char* path, tolmClientFile** transfer, const char* logFormat)
{
  if (!*transfer) {
    const int rc = tolmClient_OpenFile(path, transfer);
    if (rc != 0 || !*transfer) {
      VLOG(VLOG_LEVEL_ERR, kTag, logFormat, path, rc);
      *transfer = nullptr;
      return Failed(rc != 0 ? rc : -1);
    }
  }
  const tolmClientFile* file = *transfer;
  switch (file->state) {
    case tolmClientFile_PRESENT:
    case tolmClientFile_UPLOADED:
    case tolmClientFile_DONE: {
      const char* url = tolmClientFile_GetURL(file, 0);
      if (!*url) return Failed(-100);
      return json_pack("{s:s, s:s}", "state", "ready", "url", url);
    }
    default:
      if (TransferFailed(file->state)) return Failed(file->state);
      return json_pack("{s:s, s:f}", "state", "working", "progress", double(file->progress));
  }
}

// Extracts the checked icon to "bundles/.staging/<id>.svg": 0 and the path kept in the
// bundle, or the failure code.
int ExtractIcon(Bundle* bundle)
{
  if (!bundle->path || !*bundle->path || !bundle->id || uuid_Validate(bundle->id) != 1) return -1;
  if (Folder_CreateRecursive(Bundles_STAGING_FOLDER) != 0 || !Folder_Exists(Bundles_STAGING_FOLDER)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: failed to create staging folder \"%s\"", Bundles_STAGING_FOLDER);
    return -2;
  }
  BundleArchive archive(bundle->path);
  if (!archive.IsOpen()) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: mz_zip_reader_init_file(\"%s\") failed", bundle->path);
    return -3;
  }
  BundleBytes manifestBytes, icon;
  if (!archive.Extract("manifest.json", g_Settings.bundleManifestMaxBytes, &manifestBytes)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: bundle \"%s\" missing manifest.json", bundle->path);
    return -4;
  }
  json_error_t error;
  json_t* manifest = json_loadb(reinterpret_cast<const char*>(manifestBytes.data), manifestBytes.length, 0, &error);
  if (!manifest) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: manifest parse failed at line %i: %s", error.line, error.text);
    return -5;
  }
  const char* listed = Bundles_LookupManifestHash(json_object_get(manifest, "files"), kIconMember);
  const std::string expected = listed ? listed : "";
  json_decref(manifest);
  if (!listed) return -6;
  if (!archive.Extract(kIconMember, g_Settings.bundleMemberMaxBytes, &icon)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: bundle \"%s\" missing %s entry", bundle->path, kIconMember);
    return -7;
  }
  char actual[65];
  Bundles_Sha256Hex(icon.data, icon.length, actual);
  if (strcasecmp(expected.c_str(), actual) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: sha256 mismatch for %s in \"%s\" (expected %s, got %s)", kIconMember,
         bundle->path, expected.c_str(), actual);
    return -8;
  }
  const std::string path = std::string(Bundles_STAGING_FOLDER) + "/" + bundle->id + ".svg";
  auto* kept = static_cast<char*>(WAllocator_Alloc(path.size() + 1));
  if (!kept) return -9;
  std::memcpy(kept, path.c_str(), path.size() + 1);
  FILE* file = nullptr;
  if (File_Open(&file, path.c_str(), "wb") != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: File_Open(\"%s\", \"wb\") failed", path.c_str());
    WAllocator_Free(kept);
    return -10;
  }
  const bool written =
      File_WriteAll(file, icon.data, static_cast<int32_t>(icon.length)) == static_cast<int32_t>(icon.length);
  File_Close(file);
  if (!written) {
    VLOG(VLOG_LEVEL_ERR, kTag, "icon: File_WriteAll(\"%s\", %zu) failed", path.c_str(), icon.length);
    File_Remove(path.c_str());
    WAllocator_Free(kept);
    return -11;
  }
  bundle->iconPath = kept;
  return 0;
}

int GetIcon(const json_t* body, json_t** reply)
{
  const char* id = IdOf(body);
  if (!id) return Error(reply, "Missing id");
  Bundle* bundle = Bundles_FindByID(id);
  if (!bundle) return Error(reply, "Bundle not found");
  if (!bundle->iconTransfer && !bundle->iconPath)
    if (const int rc = ExtractIcon(bundle); rc != 0) return Answer(reply, 0, Failed(rc));
  return Answer(
      reply, 0,
      TransferStatus(bundle->iconPath, &bundle->iconTransfer, "icon: tolmClient_OpenFile(\"%s\") failed: rc=%i"));
}

int GetBundle(const json_t* body, json_t** reply)
{
  const char* id = IdOf(body);
  if (!id) return Error(reply, "Missing id");
  Bundle* bundle = Bundles_FindByID(id);
  if (!bundle || !bundle->path || !*bundle->path) return Error(reply, "Bundle not found");
  return Answer(
      reply, 0,
      TransferStatus(bundle->path, &bundle->archiveTransfer, "bundle: tolmClient_OpenFile(\"%s\") failed: rc=%i"));
}

int Read(const json_t* body, json_t** reply)
{
  const char* id = IdOf(body);
  if (!id) return Error(reply, "Missing id");
  const Bundle* bundle = Bundles_FindByID(id);
  if (!bundle) return Error(reply, "Bundle not found");
  json_t* summary = Bundle_ToSummaryJSON(bundle);
  json_object_set_new(summary, "path", json_string(bundle->path ? bundle->path : ""));
  return Answer(reply, 0, summary);
}

int Delete(const json_t* body, json_t** reply)
{
  const char* id = IdOf(body);
  if (!id) return Error(reply, "Missing id");
  Bundle* bundle = Bundles_FindByID(id);
  if (!bundle) return Error(reply, "Bundle not found");
  const std::string kept = id, path = bundle->path ? bundle->path : "";
  Bundles_UnregisterLogicsAndRemove(bundle);
  if (path.empty()) {
    VLOG(VLOG_LEVEL_WRN, kTag, "delete: bundle %s has no path on record \xE2\x80\x94 nothing to unlink", kept.c_str());
    return Answer(reply, -1, json_pack("{s:s, s:s}", "error", "file_remove_failed", "path", ""));
  }
  if (File_Remove(path.c_str()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag,
         "delete: File_Remove(\"%s\") failed: %s \xE2\x80\x94 the bundle will re-register on reboot", path.c_str(),
         std::strerror(errno));
    return Answer(reply, -1, json_pack("{s:s, s:s}", "error", "file_remove_failed", "path", path.c_str()));
  }
  return Answer(reply, 0, json_pack("{s:s}", "id", kept.c_str()));
}

char* CopyText(const char* text)
{
  if (!text) return nullptr;
  const size_t n = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(WAllocator_Alloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

// A failed upload lets its transfer go, so that it is not fetched again, and its download,
// which would otherwise hold up to an archive's size of the flash for good.
void Fail(BundleUpload* upload, int code)
{
  upload->state = BundleUpload_FAILED;
  upload->code = code;
  tolmClient_CloseFile(&upload->transfer);
  if (File_Exists(upload->stagingPath)) File_Remove(upload->stagingPath);
}

// One line of why an upload's download failed; the url without its query, which holds the
// read key.
void LogTransferFailure(const BundleUpload* upload, int state)
{
  const std::string_view url(upload->url);
  const std::string shown(url.substr(0, url.find('?')));
  if (const tolmClientFile* file = upload->transfer; file->httpError >= 100)
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: download of \"%s\" failed (%i): HTTP status %i %s", shown.c_str(), state,
         file->httpError, file->httpErrorText ? file->httpErrorText : "");
  else if (file->httpError != 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: download of \"%s\" failed (%i): %s (%i)", shown.c_str(), state,
         file->httpErrorText ? file->httpErrorText : "", file->httpError);
  else
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: download of \"%s\" failed (%i): it did not start", shown.c_str(), state);
}

// Puts an update's set-aside archive back under its own name and installs it again.
void Restore(const std::string& prev, const std::string& path, ComPublicKey* master)
{
  if (File_Move(prev.c_str(), path.c_str()) == 0) Bundles_ProcessFile(path.c_str(), master, nullptr);
}

// "create" and "update": the status of the url's upload, made when it is new with its
// download into the staging folder.
int Upload(Bundles* manager, const json_t* body, json_t** reply, bool update)
{
  const char* url = json_string_value(json_object_get(body, "url"));
  const char* id = IdOf(body);
  if (update && (!id || !url)) return Error(reply, "Missing id or url");
  if (!url) return Error(reply, "Missing url");
  if (const BundleUpload* existing = BundleUpload_FindByURL(url))
    return Answer(reply, 0, BundleUpload_BuildResponse(existing));
  if (Folder_CreateRecursive(Bundles_STAGING_FOLDER) != 0 || !Folder_Exists(Bundles_STAGING_FOLDER)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: failed to create staging folder \"%s\"", Bundles_STAGING_FOLDER);
    return Error(reply, "Upload init failed");
  }
  BundleUpload* upload =
      BundleUpload_Create(url, json_integer_value(json_object_get(body, "size")), update ? id : nullptr);
  if (!upload) return Error(reply, "Upload init failed");
  const int rc = tolmClient_OpenFileForReceive(upload->stagingPath, url, &upload->transfer);
  if (rc != 0 || !upload->transfer) {
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: tolmClient_OpenFileForReceive(\"%s\", \"%s\") failed: rc=%i",
         upload->stagingPath, url, rc);
    Fail(upload, rc != 0 ? rc : -1);
  } else {
    upload->transfer->receiveMaxBytes = g_Settings.bundleUploadMaxBytes;
  }
  if (LinkedList_AddLast(&manager->uploads, upload) != 0) {
    BundleUpload_Dispose(upload);
    return Error(reply, "Upload init failed");
  }
  StateMachineWorker_ResumeTask(manager->task);
  return Answer(reply, 0, BundleUpload_BuildResponse(upload));
}

int ListMethod(void*, ComMessage*, json_t*, json_t** reply, uint64_t) { return Answer(reply, 0, Bundles_ListJSON()); }

int SetOrderMethod(void*, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  const json_t* order = json_object_get(body, "order");
  if (!json_is_array(order)) return Error(reply, "Missing or invalid order array");
  if (Bundles_SetOrder(order) != 0) return Error(reply, "Could not write order file");
  return Answer(reply, 0, json_pack("{s:b}", "ok", 1));
}

int ReadMethod(void*, ComMessage*, json_t* body, json_t** reply, uint64_t) { return Read(body, reply); }

int CreateMethod(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  return Upload(static_cast<Bundles*>(user), body, reply, false);
}

int UpdateMethod(void* user, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  return Upload(static_cast<Bundles*>(user), body, reply, true);
}

int GetIconMethod(void*, ComMessage*, json_t* body, json_t** reply, uint64_t) { return GetIcon(body, reply); }
int GetBundleMethod(void*, ComMessage*, json_t* body, json_t** reply, uint64_t) { return GetBundle(body, reply); }
int DeleteMethod(void*, ComMessage*, json_t* body, json_t** reply, uint64_t) { return Delete(body, reply); }

constexpr ComponentSession_Method kMethods[] = {
    {"list", Gate_Scope_USER, ListMethod},           {"setOrder", Gate_Scope_OWNER, SetOrderMethod},
    {"read", Gate_Scope_USER, ReadMethod},           {"create", Gate_Scope_OWNER, CreateMethod},
    {"update", Gate_Scope_OWNER, UpdateMethod},      {"getIcon", Gate_Scope_USER, GetIconMethod},
    {"getBundle", Gate_Scope_USER, GetBundleMethod}, {"delete", Gate_Scope_OWNER, DeleteMethod},
};

constexpr ComponentSession_Table kSession{Bundles_SESSION_IDENTITY, Bundles_SESSION_TYPE, true, -1, kMethods};

}  // namespace

BundleUpload* BundleUpload_Create(const char* url, int64_t size, const char* targetId)
{
  if (!url) return nullptr;
  auto* upload = static_cast<BundleUpload*>(WAllocator_Calloc(sizeof(BundleUpload)));
  if (!upload) return nullptr;
  uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  for (const char* c = url; *c; ++c)
    hash = (hash ^ static_cast<uint8_t>(*c)) * 1099511628211ull;
  char staging[96];
  std::snprintf(staging, sizeof staging, "%s/upload-%016llx.bundle", Bundles_STAGING_FOLDER,
                static_cast<unsigned long long>(hash));
  upload->url = CopyText(url);
  upload->stagingPath = CopyText(staging);
  upload->size = size;
  upload->update = targetId ? 1 : 0;
  upload->targetId = CopyText(targetId);
  if (!upload->url || !upload->stagingPath || (targetId && !upload->targetId)) {
    BundleUpload_Dispose(upload);
    return nullptr;
  }
  return upload;
}

void BundleUpload_Dispose(BundleUpload* upload)
{
  if (!upload) return;
  tolmClient_CloseFile(&upload->transfer);
  for (char* text : {upload->url, upload->stagingPath, upload->targetId, upload->id, upload->name, upload->version})
    WAllocator_Free(text);
  WAllocator_Free(upload);
}

BundleUpload* BundleUpload_FindByURL(const char* url)
{
  if (!g_Bundles || !url) return nullptr;
  for (LinkedListNode* node = g_Bundles->uploads.first; node; node = node->next) {
    auto* upload = static_cast<BundleUpload*>(node->item);
    if (std::strcmp(upload->url, url) == 0) return upload;
  }
  return nullptr;
}

json_t* BundleUpload_BuildResponse(const BundleUpload* upload)
{
  switch (upload->state) {
    case BundleUpload_READY:
      return json_pack("{s:s, s:s, s:s, s:s}", "state", "ready", "id", upload->id ? upload->id : "", "name",
                       upload->name ? upload->name : "", "version", upload->version ? upload->version : "");
    case BundleUpload_FAILED: return Failed(upload->code);
    default:
      return json_pack("{s:s, s:f}", "state", "working", "progress",
                       upload->transfer ? double(upload->transfer->progress) : 0.0);
  }
}

void BundleUpload_Install(BundleUpload* upload)
{
  ComPublicKey* master = nullptr;
  char masterId[37];
  Bundles_LoadMasterKey(&master, masterId);
  if (!master) return Fail(upload, BundleUpload_NO_MASTER_KEY);
  struct KeyRelease {
    ComPublicKey*& key;
    ~KeyRelease() { ComPublicKey_DisposePtr(&key); }
  } release{master};

  char id[Bundles_PEEK_ID_MAX + 1], version[Bundles_PEEK_VERSION_MAX + 1];
  // The manifest is not checked yet: only a uuid text may name a file.
  if (Bundles_PeekManifestIdentity(upload->stagingPath, id, version) != 0 || uuid_Validate(id) != 1)
    return Fail(upload, BundleUpload_NO_IDENTITY);
  const std::string archive = ArchivePath(id), prev = archive + ".prev";
  std::string recorded;  // the old version's archive, whatever its name
  if (upload->update) {
    if (!upload->targetId || std::strcmp(id, upload->targetId) != 0) {
      VLOG(VLOG_LEVEL_ERR, kTag, "update: new bundle uuid %s does not match target %s", id,
           upload->targetId ? upload->targetId : "(null)");
      return Fail(upload, BundleUpload_OTHER_ID);
    }
    Bundle* target = Bundles_FindByID(id);
    if (!target) return Fail(upload, BundleUpload_TARGET_MISSING);
    recorded = target->path && *target->path ? target->path : archive;
    Bundles_UnregisterLogicsAndRemove(target);
    // Set aside under the name the start-up recovery knows, so a cut keeps this version.
    File_AtomicStepReached(File_AtomicStep_Demote);
    if (File_Move(recorded.c_str(), prev.c_str()) != 0) {
      Bundles_ProcessFile(recorded.c_str(), master, nullptr);
      return Fail(upload, BundleUpload_MOVE_FAILED);
    }
  } else if (Bundles_FindByID(id)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "create: bundle uuid %s already installed", id);
    return Fail(upload, BundleUpload_ALREADY_INSTALLED);
  }
  File_AtomicStepReached(File_AtomicStep_Rename);
  if (File_Move(upload->stagingPath, archive.c_str()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "upload: File_Move(\"%s\" -> \"%s\") failed", upload->stagingPath, archive.c_str());
    if (upload->update) Restore(prev, recorded, master);
    return Fail(upload, BundleUpload_MOVE_FAILED);
  }
  tolmClient_CloseFile(&upload->transfer);
  Bundle* bundle = nullptr;
  const int rc = g_BundleUpload_Installer(archive.c_str(), master, &bundle);
  if (rc != 0 || !bundle) {
    File_Remove(archive.c_str());
    if (upload->update) Restore(prev, recorded, master);
    return Fail(upload, rc != 0 ? rc : BundleUpload_NO_BUNDLE);
  }
  if (upload->update) {
    File_AtomicStepReached(File_AtomicStep_DropBackup);
    File_Remove(prev.c_str());
  }
  upload->id = CopyText(bundle->id);
  upload->name = CopyText(bundle->name);
  upload->version = CopyText(bundle->version);
  upload->state = BundleUpload_READY;
}

void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t)
{
  auto* manager = static_cast<Bundles*>(task->owner);
  bool working = false;
  for (LinkedListNode* node = manager->uploads.first; node; node = node->next) {
    auto* upload = static_cast<BundleUpload*>(node->item);
    if (upload->state != BundleUpload_WORKING) continue;
    working = true;
    if (!upload->transfer) {
      Fail(upload, -1);
      continue;
    }
    const int state = upload->transfer->state;
    if (TransferFailed(state)) {
      LogTransferFailure(upload, state);
      Fail(upload, state);
    } else if (state == tolmClientFile_DONE || state == tolmClientFile_DOWNLOADED)
      BundleUpload_Install(upload);
  }
  // With no upload in transfer the task sleeps until the next upload.
  if (!working) StateMachineWorker_SuspendTask(task, 0);
}

int Bundles_LoadMasterKey(ComPublicKey** out, char idText[37])
{
  *out = nullptr;
  std::strcpy(idText, "(none)");
  uint8_t id[16];
  if (ComPublicKey_GetMasterUUID(id) != 0) return -1;
  uuid master{};
  uuid_SetData(&master, id, 16);
  std::strcpy(idText, master.text);
  ComPublicKey* key = nullptr;
  const int rc = ComPublicKey_InitializePtr(master.text, 0, &key);
  if (rc > 0 && ComPublicKey_IsValid(key)) {
    *out = key;
    return rc;
  }
  ComPublicKey_DisposePtr(&key);
  return rc > 0 ? 0 : rc;
}

int Bundles_Initialize()
{
  if (g_Bundles) return 1;
  auto* manager = new (std::nothrow) Bundles{};
  if (!manager) return -1;
  manager->bundles = Bundles_Installed();
  LinkedList_Initialize(&manager->uploads);
  manager->task = StateMachineWorker_CreateTask(manager, Bundles_UploadWorkTask, "Bundles", "uploads");
  g_Bundles = manager;
  // What a run left in the staging folder (downloads, extracted icons) serves no one now.
  Folder_RemoveAll(Bundles_STAGING_FOLDER);
  InstallWithMasterKey();

  if (const int spawned = ComponentSession_Open(&manager->session, ComponentSession_Core(), &kSession, manager);
      spawned < 0)
    VLOG(VLOG_LEVEL_ERR, kTag, "VornCore_SpawnSession(%s): %i", Bundles_SESSION_IDENTITY, spawned);
  return 0;
}

void Bundles_Detach()
{
  if (!g_Bundles) return;
  while (auto* bundle = static_cast<Bundle*>(LinkedList_GetFirst(g_Bundles->bundles)))
    Bundles_UnregisterLogicsAndRemove(bundle);
}

void Bundles_Reattach()
{
  if (!g_Bundles) return;
  Bundles_Detach();
  InstallWithMasterKey();
}

void Bundles_Dispose()
{
  Bundles* manager = g_Bundles;
  if (!manager) return;
  Bundles_Detach();
  if (manager->task) StateMachineWorker_DeleteTask(manager->task);
  ComponentSession_Close(&manager->session);
  while (auto* upload = static_cast<BundleUpload*>(LinkedList_RemoveFirst(&manager->uploads))) {
    File_Remove(upload->stagingPath);
    BundleUpload_Dispose(upload);
  }
  LinkedList_Dispose(&manager->uploads);
  g_Bundles = nullptr;
  delete manager;
}

int Bundles_SeedFactoryDefault(const uint8_t* bytes, size_t length)
{
  if (!bytes || length == 0 || length > size_t(INT32_MAX)) return Bundles_SEED_BAD_ARGUMENT;
  if (Folder_CreateRecursive(Bundles_STAGING_FOLDER) != 0 ||
      File_WriteAtomicTmp(Bundles_FACTORY_STAGING, bytes, static_cast<int32_t>(length)) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "seed: failed to write \"%s\"", Bundles_FACTORY_STAGING);
    return Bundles_SEED_WRITE_FAILED;
  }
  const auto drop = [](int result) {
    File_Remove(Bundles_FACTORY_STAGING);
    return result;
  };
  char id[Bundles_PEEK_ID_MAX + 1], version[Bundles_PEEK_VERSION_MAX + 1];
  if (Bundles_PeekManifestIdentity(Bundles_FACTORY_STAGING, id, version) != 0 || uuid_Validate(id) != 1)
    return drop(Bundles_SEED_NO_IDENTITY);
  if (FactoryVersionPresent(id, version)) return drop(Bundles_SEED_KEPT);
  const std::string archive = ArchivePath(id);
  if (File_Move(Bundles_FACTORY_STAGING, archive.c_str()) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "seed: File_Move(\"%s\" -> \"%s\") failed", Bundles_FACTORY_STAGING, archive.c_str());
    return drop(Bundles_SEED_MOVE_FAILED);
  }
  json_t* record = json_pack("{s:s, s:s}", "uuid", id, "version", version);
  char* text = record ? json_dumps(record, 0) : nullptr;
  json_decref(record);
  const int written =
      text ? File_WriteAtomicTmp(Bundles_FACTORY_RECORD, text, static_cast<int32_t>(std::strlen(text))) : -1;
  free(text);
  if (written != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "seed: failed to write \"%s\"", Bundles_FACTORY_RECORD);
    return Bundles_SEED_RECORD_FAILED;
  }
  return Bundles_SEEDED;
}

bool Bundles_OrderFileComplete(const uint8_t* bytes, size_t size)
{
  json_error_t error;
  json_t* order = json_loadb(reinterpret_cast<const char*>(bytes), size, 0, &error);
  const bool complete = json_is_array(order);
  json_decref(order);
  return complete;
}

json_t* Bundles_ListJSON()
{
  File_RecoverTmp(Bundles_ORDER_FILE, Bundles_OrderFileComplete);
  json_error_t error;
  json_t* order = json_load_file(Platform_Path(Folder_GetFullPath(Bundles_ORDER_FILE)).c_str(), 0, &error);
  std::vector<const Bundle*> listed;
  json_t* list = json_array();
  const auto add = [&](const Bundle* bundle) {
    listed.push_back(bundle);
    json_array_append_new(list, Bundle_ToSummaryJSON(bundle));
  };
  const auto isListed = [&](const Bundle* bundle) {
    return std::find(listed.begin(), listed.end(), bundle) != listed.end();
  };
  for (size_t i = 0; i < json_array_size(order); ++i)
    if (const Bundle* bundle = Bundles_FindByID(json_string_value(json_array_get(order, i)));
        bundle && !isListed(bundle))
      add(bundle);
  json_decref(order);
  for (LinkedListNode* node = Bundles_Installed()->first; node; node = node->next)
    if (!isListed(static_cast<const Bundle*>(node->item))) add(static_cast<const Bundle*>(node->item));
  return list;
}

int Bundles_SetOrder(const json_t* order)
{
  Folder_Create(Bundles_FOLDER);
  char* text = json_dumps(order, JSON_INDENT(2));
  const int rc = text ? File_WriteAtomicTmp(Bundles_ORDER_FILE, text, static_cast<int32_t>(std::strlen(text))) : -1;
  free(text);
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "setOrder: failed to write \"%s\"", Bundles_ORDER_FILE);
    return -1;
  }
  return 0;
}

int Bundles_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}
