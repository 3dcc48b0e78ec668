// BundleManager: the installed bundles at start, their display order and the cloud session
// "Bundles" through which apps list, order, describe and delete them and fetch their icons.
//
// At start the archives of the folder "bundles" install with the master key; an archive set
// aside by an update that did not finish ("<uuid>.bundle.prev") is put back first, and after
// the scan it is dropped when its uuid installed, else it replaces the failing archive and
// installs. The session admits only encrypted messages; "create", "update", "delete" and
// "setOrder" need an owner (scope 1), the other methods scope 0.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

#include "Libs/Bundles/Bundles.h"
#include "Libs/LinkedList.h"

struct ComMessage;
struct ComPublicKey;
struct StateMachineTask;
struct tolmClientFile;
struct wComSession;

inline constexpr const char* Bundles_SESSION_IDENTITY = "STRING(Bundles)";
inline constexpr const char* Bundles_SESSION_TYPE = "00000000-0000-0000-0000-000000000000";
inline constexpr const char* Bundles_ORDER_FILE = "bundles/_order.json";
inline constexpr const char* Bundles_STAGING_FOLDER = "bundles/.staging";
inline constexpr const char* Bundles_PREV_SUFFIX = ".bundle.prev";
inline constexpr const char* Bundles_FACTORY_STAGING = "bundles/.staging/_factory.bundle";
inline constexpr const char* Bundles_FACTORY_RECORD = "bundles/_factory.json";

// Bundles_SeedFactoryDefault results.
enum {
  Bundles_SEEDED = 0,
  Bundles_SEED_KEPT = 1,  // the installed or the recorded archive is that version or newer
  Bundles_SEED_BAD_ARGUMENT = -1,
  Bundles_SEED_WRITE_FAILED = -2,   // the staging copy could not be written
  Bundles_SEED_NO_IDENTITY = -3,    // no manifest "uuid" that may name a file
  Bundles_SEED_MOVE_FAILED = -4,    // the staging copy could not be moved in
  Bundles_SEED_RECORD_FAILED = -5,  // moved in, but the record was not written
};

enum BundleUpload_State : int {
  BundleUpload_WORKING = 0,
  BundleUpload_READY = 1,
  BundleUpload_FAILED = 2,
};

// BundleUpload_Install failure codes.
enum {
  BundleUpload_NO_MASTER_KEY = -20,
  BundleUpload_NO_IDENTITY = -21,  // the manifest has no "uuid" that may name a file
  BundleUpload_OTHER_ID = -22,
  BundleUpload_TARGET_MISSING = -23,
  BundleUpload_ALREADY_INSTALLED = -24,
  BundleUpload_MOVE_FAILED = -25,
  BundleUpload_NO_BUNDLE = -26,
};

struct BundleUpload {
  char* url;  // also the upload's key
  int64_t size;
  char* stagingPath;  // "bundles/.staging/upload-%016llx.bundle" (FNV-1a of the url)
  tolmClientFile* transfer;
  uint8_t update;
  char* targetId;
  int state;  // BundleUpload_State
  int code;
  char* id;
  char* name;
  char* version;
};

struct Bundles {
  wComSession* session;
  LinkedList* bundles;  // the installed list (Bundles_Installed)
  LinkedList uploads;   // BundleUpload, in creation order
  StateMachineTask* task;
};

// The manager, or none.
extern Bundles* g_Bundles;

// What installs a downloaded archive: Bundles_ProcessFile (tests put their own).
using Bundles_InstallFn = int (*)(const char* path, ComPublicKey* masterKey, Bundle** out);
extern Bundles_InstallFn g_BundleUpload_Installer;

// 1 when the manager exists already; -1 no memory; otherwise 0, also when parts of the start
// failed (logged).
int Bundles_Initialize();
// The manager outlives the controller's stop: Bundles_Detach withdraws every installed
// bundle's pages, fonts and logics before their services go; Bundles_Reattach installs the
// folder again, as the start does, on the services started anew. The session, the uploads
// and their task stay. Nothing without a manager.
void Bundles_Detach();
void Bundles_Reattach();
// Disposes every bundle and upload (transfers closed, staging files deleted), deletes the
// task and the session, frees the manager.
void Bundles_Dispose();

// The master public key record for installing: 1 and *out (the caller disposes it), or the
// result of the key's loading (0 or negative) with nothing kept. idText gets the master id or
// "(none)".
int Bundles_LoadMasterKey(ComPublicKey** out, char idText[37]);

// Puts the factory archive (bytes) in place for the next start's scan: written to the
// staging copy, then moved to "bundles/<uuid>.bundle" unless the archive there or the one
// recorded in "bundles/_factory.json" has the same uuid and an equal or newer version
// ("%d.%d.%d" compared part by part, a missing part as 0); then {"uuid","version"} is
// recorded, so a factory bundle the owner deleted does not come back at the same version.
// A result above; the staging copy is gone afterwards.
int Bundles_SeedFactoryDefault(const uint8_t* bytes, size_t length);

// The summaries of every installed bundle, in the stored order, then the rest in installation
// order.
json_t* Bundles_ListJSON();
// Writes the array as the order file: 0, or -1 (logged).
int Bundles_SetOrder(const json_t* order);
// The order file's check for a cut save: the whole text parses as a JSON array.
bool Bundles_OrderFileComplete(const uint8_t* bytes, size_t size);

// A new upload of the url (working, no transfer yet), or none when memory runs out; update:
// the id it replaces. Not listed yet.
BundleUpload* BundleUpload_Create(const char* url, int64_t size, const char* targetId);
void BundleUpload_Dispose(BundleUpload* upload);
// The upload listed with that url, or none.
BundleUpload* BundleUpload_FindByURL(const char* url);
// {"state":"ready","id","name","version"}, {"state":"failed","code"} or
// {"state":"working","progress"}.
json_t* BundleUpload_BuildResponse(const BundleUpload* upload);
// Installs the archive downloaded to the staging path; the upload ends ready or failed with
// its code. An update sets the installed archive, whatever its name, aside as
// "<uuid>.bundle.prev" until the new one installed as "<uuid>.bundle" (a failure puts it back
// under its own name and installs it again); its file steps pass the step
// hook as Demote (set aside), Rename (the new archive moved in) and DropBackup (the old one
// deleted), so a cut at any of them leaves the start-up a version to install.
void BundleUpload_Install(BundleUpload* upload);

// The function of the task "Bundles"/"uploads".
void Bundles_UploadWorkTask(StateMachineTask* task, uint64_t now);

// The session's handler (user data: the manager).
int Bundles_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
