// Storage_Migrate: moves the device's keys and ownership store from the SD card
// ("/mnt/Vorn") to flash ("/etc/vorn", "/etc/wrap.key") and keeps those paths across system
// upgrades through "/etc/sysupgrade.conf".
//
// Safe at every start: a file already on flash is never overwritten, the SD copy is never
// changed, a failed copy leaves no destination and is tried again at the next start.
// All log lines use the tag "Storage".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t STORAGE_MIGRATE_BLOCK = 1024;    // copy block
constexpr size_t STORAGE_MIGRATE_LINE_MAX = 512;  // line read from sysupgrade.conf
constexpr const char* STORAGE_MIGRATE_CONF = "/etc/sysupgrade.conf";

// Reads the hardware address of a network interface: 0, or -1.
using Storage_Migrate_MacFn = int (*)(const char* interfaceName, uint8_t mac[6]);
// The MAC reader of step 2 (the interface request by default); tests put their own here.
// It is asked for the interface the device id comes from (VornController_MacInterface).
extern Storage_Migrate_MacFn g_Storage_Migrate_ReadMac;

// The migration; always 0.
int Storage_Migrate_Run();
// 1 when the path exists and is a regular file, else 0.
int Migrate_FileExists(const char* path);
// Copies the bytes into a new destination with mode 0600, written and synced as
// "<destination>.new" and then linked to its name: 0, or -1 source not opened, -2 destination
// not created, -3 read failed, -4 write failed, -5 sync failed, -6 not linked (a destination
// appeared, or the file system has no hard links). A failed copy leaves no destination.
int Migrate_CopyFile(const char* source, const char* destination);
// Copies when the destination is not a regular file and the source is; failures are logged.
void Migrate_CopyIfAbsent(const char* source, const char* destination);
// Syncs the folder to storage; failures are logged as warnings.
void Migrate_SyncDir(const char* path);
// Makes sure "/etc/sysupgrade.conf" holds the line: 0, -1 not opened, -2 not written.
int Migrate_EnsureConfLine(const char* line);
