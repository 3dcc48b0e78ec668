// The ownership layer's two costs: gate decisions per second on an owned device (an
// unsigned request, refused; a Verified owner at owner scope; a holder of a right at the end
// of a rights text of 20 entries), and one save of "owner.trust" (two owners and the rights
// text) beside SQLite with synchronous=FULL updating a 2 KB row, each with the syncs it
// issues. The files lie in the build tree, on the disk the program's files would be on.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/File.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/OwnerTrust/OwnerTrust_Rights.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kOwner = "0a000000-0000-4000-8000-00000000000a";
constexpr const char* kPending = "0b000000-0000-4000-8000-00000000000b";
constexpr const char* kHolder = "0c000000-0000-4000-8000-0000000000ff";
constexpr int kRightsEntries = 20;
constexpr size_t kRowBytes = 2048;

std::string Folder() { return std::string(VORN_BINARY_DIR) + "/bench-ownertrust"; }

// A key pair's public record as an Owner key, master-signed when a signer is given.
ComPublicKey* OwnerKey(const char* id, ComPrivateKey* master, const uuid* masterId)
{
  ComPrivateKey priv{};
  ComPrivateKey_Initialize(&priv, nullptr, 0);
  if (ComPrivateKey_Generate(&priv, ComKey_Size_1024, id, ComKey_KeyType_Owner) != 0) std::abort();
  ComPublicKey* key = nullptr;
  ComPublicKey_InitializePtr(nullptr, 0, &key);
  ComPrivateKey_ExportPublicKey(&priv, key);
  ComPublicKey_SetMail(key, "owner@example.com");
  if (master && ComPublicKey_Sign(key, 0, masterId->bytes, ComPrivateKey_SoftUnlock(master)) != 0) std::abort();
  ComPrivateKey_Dispose(&priv);
  return key;
}

// The owned device of the benchmarks, made once: a Verified and a Pending owner and a
// rights text whose last entry is the holder's.
void Setup()
{
  static bool done = false;
  if (done) return;
  done = true;
  std::filesystem::remove_all(Folder());
  std::filesystem::create_directories(Folder() + "/root/etc/vorn/certs");
  setenv("VORN_ROOT", (Folder() + "/root").c_str(), 1);
  VLog_Initialize();
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR);  // the denial lines are not what is measured
  ComPrivateKey master{};
  ComPrivateKey_Initialize(&master, nullptr, 0);
  uuid masterId;
  uuid_Generate(&masterId);
  ComPrivateKey_Generate(&master, ComKey_Size_1024, masterId.text, ComKey_KeyType_Device);
  ComPublicKey masterPublic{};
  ComPublicKey_Initialize(&masterPublic, nullptr, 0);
  ComPrivateKey_ExportPublicKey(&master, &masterPublic);
  ComPublicKey_SaveToFile(&masterPublic, ComPublicKey_DefaultMasterKeyPath);
  ComPublicKey_Dispose(&masterPublic);
  if (OwnerTrust_Initialize() < 0) std::abort();
  for (const auto& [id, signer] : {std::pair<const char*, ComPrivateKey*>{kOwner, &master}, {kPending, nullptr}}) {
    ComPublicKey* key = OwnerKey(id, signer, &masterId);
    if (OwnerTrust_AddOwner(key) != 0) std::abort();
    ComPublicKey_DisposePtr(&key);
  }
  ComPrivateKey_Dispose(&master);
  std::string rights;
  for (int i = 0; i < kRightsEntries - 1; ++i) {
    char entry[64];
    std::snprintf(entry, sizeof entry, "0c000000-0000-4000-8000-0000000000%02x#L!!!!;", i);
    rights += entry;
  }
  rights += std::string(kHolder) + "#!R!!!;";
  if (OwnerTrust_Rights_SetString(rights.c_str()) != 0) std::abort();
}

ComMessage Request(const char* signer)
{
  ComMessage m;
  ComMessage_Clear(&m);
  ComValue_SetString(&m.method, "Read", 1);
  if (signer) {
    uuid id;
    uuid_Parse(&id, signer);
    std::memcpy(m.cryptography.signer, id.bytes, UUID_SIZE);
    m.cryptography.RSA_Validated = 1;
  }
  return m;
}

void Gate(benchmark::State& state, const char* signer, int scope, int expected)
{
  Setup();
  const ComMessage m = Request(signer);
  if (OwnerTrust_AuthorizeMessage(&m, scope) != expected) std::abort();
  for (auto _ : state)
    benchmark::DoNotOptimize(OwnerTrust_AuthorizeMessage(&m, scope));
  state.counters["decisions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_GateUnsignedRefused(benchmark::State& state) { Gate(state, nullptr, OwnerTrust_Scope_USER, 0); }
void BM_GateVerifiedOwnerAtOwnerScope(benchmark::State& state) { Gate(state, kOwner, OwnerTrust_Scope_OWNER, 1); }
void BM_GateRightsHolder(benchmark::State& state) { Gate(state, kHolder, OwnerTrust_Scope_USER, 1); }
BENCHMARK(BM_GateUnsignedRefused);
BENCHMARK(BM_GateVerifiedOwnerAtOwnerScope);
BENCHMARK(BM_GateRightsHolder);

// Syncs of one save: the file's and the folder's, as the save announces them.
int s_syncs = 0;

void BM_OwnerTrustSave(benchmark::State& state)
{
  Setup();
  s_syncs = 0;
  g_File_AtomicStepHook = [](int step) {
    s_syncs += step == File_AtomicStep_Sync || step == File_AtomicStep_FolderSync;
  };
  uint8_t change = 0;
  for (auto _ : state) {
    // The module state is the change; the whole record is written each time.
    uint8_t module[OwnerTrust_MODULE_STATE] = {++change};
    if (OwnerTrust_SetModuleState(module) != 0) std::abort();
  }
  g_File_AtomicStepHook = nullptr;
  state.counters["syncs/save"] = double(s_syncs) / double(state.iterations());
  state.counters["bytes"] = double(std::filesystem::file_size(Folder() + "/root/etc/vorn/owner.trust"));
}
BENCHMARK(BM_OwnerTrustSave)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A VFS over the default one that counts the syncs SQLite issues. The default VFS gives
// files of different kinds different method tables (the database locks, its journal not):
// each one met is wrapped, its xSync counting.
int s_sqliteSyncs = 0;
sqlite3_vfs s_countingVfs;
constexpr int kMethodTables = 4;
struct Wrapped {
  const sqlite3_io_methods* original;
  sqlite3_io_methods counting;
};
Wrapped s_tables[kMethodTables];

template <int I>
int CountingSync(sqlite3_file* file, int flags)
{
  ++s_sqliteSyncs;
  return s_tables[I].original->xSync(file, flags);
}
constexpr int (*kSyncs[kMethodTables])(sqlite3_file*, int) = {CountingSync<0>, CountingSync<1>, CountingSync<2>,
                                                              CountingSync<3>};

int CountingOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
  sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const int rc = base->xOpen(base, name, file, flags, outFlags);
  if (rc != SQLITE_OK || !file->pMethods) return rc;
  for (int i = 0; i < kMethodTables; ++i) {
    Wrapped& w = s_tables[i];
    if (!w.original) {
      w.original = file->pMethods;
      w.counting = *file->pMethods;
      w.counting.xSync = kSyncs[i];
    }
    if (w.original == file->pMethods) {
      file->pMethods = &w.counting;
      break;
    }
  }
  return rc;
}

int CountingDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
  sqlite3_vfs* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  s_sqliteSyncs += syncDir != 0;  // the folder's sync after the journal is deleted
  return base->xDelete(base, name, syncDir);
}

void RegisterCountingVfs()
{
  static bool done = false;
  if (done) return;
  done = true;
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  s_countingVfs = *base;
  s_countingVfs.zName = "counting";
  s_countingVfs.pAppData = base;
  s_countingVfs.xOpen = CountingOpen;
  s_countingVfs.xDelete = CountingDelete;
  sqlite3_vfs_register(&s_countingVfs, 0);
}

void BM_SqliteUpdate2KRow(benchmark::State& state)
{
  RegisterCountingVfs();
  std::filesystem::create_directories(Folder());
  const std::string path = Folder() + "/rows.db";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "counting") != SQLITE_OK)
    std::abort();
  sqlite3_exec(db, "PRAGMA synchronous=FULL; CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB);", nullptr, nullptr,
               nullptr);
  std::vector<uint8_t> row(kRowBytes, 0x5A);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES(1, ?)", -1, &insert, nullptr);
  sqlite3_bind_blob(insert, 1, row.data(), int(row.size()), SQLITE_STATIC);
  if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
  sqlite3_finalize(insert);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET data = ? WHERE id = 1", -1, &update, nullptr);
  s_sqliteSyncs = 0;
  uint8_t change = 0;
  for (auto _ : state) {
    row[0] = ++change;  // SQLite skips a write that changes nothing
    sqlite3_bind_blob(update, 1, row.data(), int(row.size()), SQLITE_STATIC);
    if (sqlite3_step(update) != SQLITE_DONE) std::abort();
    sqlite3_reset(update);
  }
  state.counters["syncs/save"] = double(s_sqliteSyncs) / double(state.iterations());
  sqlite3_finalize(update);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteUpdate2KRow)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
