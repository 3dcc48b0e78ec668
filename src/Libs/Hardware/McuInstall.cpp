#include "Libs/Hardware/McuInstall.h"

#include "Libs/File.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kTag = "McuInstall";

struct RomName {
  std::string model;
  unsigned modelId = 0;
  unsigned version = 0;
  std::string label;  // empty when unlabelled
};

// Reads a ROM file name; false for names of another shape.
bool ParseRomName(const char* name, RomName* out)
{
  const char* v = std::strstr(name, "_v");
  if (!v || v == name || static_cast<size_t>(v - name) > MCUINSTALL_MODEL_MAX) return false;
  out->model.assign(name, v);
  char tail[8] = {};
  char label[16] = {};
  if (std::sscanf(v, "_v%u_%u%7s", &out->modelId, &out->version, tail) == 3 && std::strcmp(tail, ".ofw") == 0) {
    out->label.clear();
  } else if (std::sscanf(v, "_v%u_%15[a-z]_%u%7s", &out->modelId, label, &out->version, tail) == 4 &&
             std::strcmp(tail, ".ofw") == 0 &&
             (std::strcmp(label, "beta") == 0 || std::strcmp(label, "production") == 0)) {
    out->label = label;
  } else {
    return false;
  }
  return out->modelId >= 1 && out->modelId <= 255 && out->version != 0;
}

}  // namespace

int McuInstall_FindRomFile(const char* modelName, uint32_t modelId, int beta, char* path, size_t pathSize,
                           uint32_t* version)
{
  if (!modelName || !*modelName) return -1;
  const char* folder = g_Settings.mcuRomFolder;
  DIR* dir = opendir(Platform_Path(folder).c_str());
  if (!dir) return -2;
  const std::string_view wanted = beta ? "beta" : "production";
  std::string best;
  int bestRank = -1;
  unsigned bestVersion = 0;
  int matches = 0;
  while (const dirent* entry = readdir(dir)) {
    RomName rom;
    if (!ParseRomName(entry->d_name, &rom) || rom.model != modelName || rom.modelId != modelId ||
        !(rom.label.empty() || rom.label == wanted))
      continue;
    ++matches;
    const int rank = rom.label.empty() ? 0 : 2;
    if (rank > bestRank || (rank == bestRank && rom.version > bestVersion)) {
      bestRank = rank;
      bestVersion = rom.version;
      best = entry->d_name;
    }
  }
  closedir(dir);
  if (matches == 0) return -3;
  if (matches > 1)
    VLOG(VLOG_LEVEL_WRN, kTag, "%i ROM firmware files for %s v%u (%s) in %s (image build error), using %s", matches,
         modelName, modelId, std::string(wanted).c_str(), folder, best.c_str());
  const std::string full = std::string(folder) + "/" + best;
  if (path) {
    if (full.size() + 1 > pathSize) return -4;
    std::memcpy(path, full.c_str(), full.size() + 1);
  }
  if (version) *version = bestVersion;
  return 0;
}

int McuInstall_RomLookup(void*, const char* modelName, uint32_t modelId, int beta, char* path, size_t pathSize,
                         uint32_t* version)
{
  return McuInstall_FindRomFile(modelName, modelId, beta, path, pathSize, version);
}

namespace {

McuInstall s_install{};

VeltrumBootloaderClient* Updater() { return s_install.hardware ? s_install.hardware->updater : nullptr; }

bool McuInstall_Bind(Hardware* hardware)
{
  s_install.hardware = hardware;
  s_install.bound = 0;
  if (!hardware || !hardware->updater) return false;
  VeltrumBootloaderClient_SetRomLookup(hardware->updater, McuInstall_RomLookup, nullptr);
  // An install in progress keeps holding the updates of a new board object.
  if (s_install.state >= MCUINSTALL_WAITING_MODEL && s_install.state <= MCUINSTALL_PROGRAMMING)
    VeltrumBootloaderClient_HoldUpdates(hardware->updater, 1);
  s_install.bound = 1;
  return true;
}

// The object to be bound to: the one named at start, else g_Hardware as it is now.
Hardware* Wanted() { return s_install.given ? s_install.given : g_Hardware; }

void GiveUp(const char* reason)
{
  VLOG(VLOG_LEVEL_ERR, kTag, "first-boot MCU install: %s; the marker %s stays, retried on the next boot", reason,
       s_install.marker);
  VeltrumBootloaderClient_HoldUpdates(Updater(), 0);
  s_install.gaveUp = 1;
  s_install.state = MCUINSTALL_WATCHING;
}

void McuInstall_Dispatch(uint64_t now)
{
  const VeltrumBootloader_HWInfo& info = s_install.hardware->mcuInfo;
  if (info.mode != 1) {
    if (s_install.eraseAttempts >= MCUINSTALL_MAX_ATTEMPTS) {
      GiveUp("the MCU application never reported the bootloader after Erase");
      return;
    }
    s_install.eraseAttempts++;
    s_install.state = MCUINSTALL_ERASING;
    s_install.deadline = now + MCUINSTALL_ERASE_WAIT_MS;
    VeltrumBootloaderClient_EraseApp(Updater());
    return;
  }
  if (s_install.programAttempts >= MCUINSTALL_MAX_ATTEMPTS) {
    GiveUp("programming failed repeatedly");
    return;
  }
  s_install.state = MCUINSTALL_PROGRAMMING;
  s_install.deadline = now + MCUINSTALL_PROGRAM_WAIT_MS;
  s_install.started = 0;
  s_install.seenBusy = 0;
}

bool MarkerExists() { return access(Platform_Path(s_install.marker).c_str(), F_OK) == 0; }

void Watch(uint64_t now)
{
  if (s_install.gaveUp || !Updater() || now < s_install.markerCheckDue) return;
  s_install.markerCheckDue = now + MCUINSTALL_MARKER_CHECK_MS;
  if (!MarkerExists()) return;
  VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install requested (%s), waiting for the MCU", s_install.marker);
  VeltrumBootloaderClient_HoldUpdates(Updater(), 1);
  s_install.state = MCUINSTALL_WAITING_MODEL;
  s_install.deadline = now + MCUINSTALL_MODEL_WAIT_MS;
  s_install.startTime = now;
  s_install.programAttempts = 0;
  s_install.eraseAttempts = 0;
}

void WaitForModel(uint64_t now)
{
  const Hardware* hardware = s_install.hardware;
  const VeltrumBootloader_HWInfo& info = hardware->mcuInfo;
  const VeltrumBootloaderClient* updater = Updater();
  const bool reachable =
      info.modelName[0] != '\0' && ((info.mode == 2 && hardware->mcuOnline) ||
                                    (info.mode == 1 && updater->lastBootloaderHeartbeat != 0 &&
                                     now - updater->lastBootloaderHeartbeat <= MCUINSTALL_BOOTLOADER_FRESH_MS));
  if (!reachable) {
    if (now >= s_install.deadline) GiveUp("the MCU never reported its model");
    return;
  }
  if (McuInstall_FindRomFile(info.modelName, info.modelId, info.hardwareBeta, s_install.romFile,
                             sizeof s_install.romFile, &s_install.romVersion) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "first-boot MCU install: no ROM firmware for %s v%u (%s) in %s", info.modelName,
         unsigned(info.modelId), info.hardwareBeta ? "beta" : "production", s_install.romFolder);
    GiveUp("no ROM firmware for this model");
    return;
  }
  VeltrumBootloaderClient_HoldUpdates(Updater(), 1);
  McuInstall_Dispatch(now);
}

void Erasing(uint64_t now)
{
  if (s_install.hardware->mcuInfo.mode == 1) {
    McuInstall_Dispatch(now);
  } else if (now >= s_install.deadline) {
    VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install: no bootloader-mode heartbeat within %u s of Erase",
         unsigned(MCUINSTALL_ERASE_WAIT_MS / 1000));
    McuInstall_Dispatch(now);
  }
}

void Programming(uint64_t now)
{
  VeltrumBootloaderClient* updater = Updater();
  const int state = updater->state;
  if (!s_install.started) {
    if (state == VBC_IDLE || state == VBC_ERRORWAIT) {
      s_install.programAttempts++;
      VeltrumBootloaderClient_StartUpdateFromFile(updater, s_install.romFile, s_install.romVersion);
      s_install.started = 1;
    } else if (now >= s_install.deadline) {
      VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install: the bootloader client never became idle");
      GiveUp("bootloader client busy");
    }
    return;
  }
  if (VeltrumBootloaderClient_IsUpdating(updater)) s_install.seenBusy = 1;
  const VeltrumBootloader_HWInfo& info = s_install.hardware->mcuInfo;
  const bool runsApplication = info.mode == 2;
  if (s_install.seenBusy && runsApplication && info.firmwareVersion == s_install.romVersion) {
    if (File_Remove(s_install.marker) != 0)
      VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install: cannot remove %s", s_install.marker);
    VeltrumBootloaderClient_HoldUpdates(updater, 0);
    VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install DONE: %s running (%u), %u s", info.modelName,
         unsigned(info.firmwareVersion), unsigned((now - s_install.startTime) / 1000));
    s_install.state = MCUINSTALL_DONE;
    return;
  }
  const bool failed = state == VBC_ERROR || state == VBC_ERRORWAIT || state == VBC_SPRCHALT ||
                      (state == VBC_IDLE && !s_install.seenBusy) ||
                      (state == VBC_IDLE && runsApplication && info.firmwareVersion != s_install.romVersion);
  if (failed) {
    VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install: programming did not complete (client %s, error %i)",
         VeltrumBootloaderClient_StateText(state), updater->error);
    McuInstall_Dispatch(now);
  } else if (now >= s_install.deadline) {
    VLOG(VLOG_LEVEL_WRN, kTag, "first-boot MCU install: programming timed out");
    McuInstall_Dispatch(now);
  }
}

}  // namespace

void McuInstall_Initialize(Hardware* hardware)
{
  s_install = McuInstall{};
  std::snprintf(s_install.romFolder, sizeof s_install.romFolder, "%s", g_Settings.mcuRomFolder);
  std::snprintf(s_install.marker, sizeof s_install.marker, "%s", g_Settings.mcuInstallMarker);
  s_install.given = hardware != g_Hardware ? hardware : nullptr;
  if (hardware) McuInstall_Bind(hardware);
}

uint64_t McuInstall_NextDue(uint64_t now)
{
  if (!s_install.bound) return UINT64_MAX;
  switch (s_install.state) {
    case MCUINSTALL_WATCHING: return s_install.gaveUp ? UINT64_MAX : s_install.markerCheckDue;
    case MCUINSTALL_WAITING_MODEL:
    case MCUINSTALL_ERASING:
    case MCUINSTALL_PROGRAMMING: return now;
    default: return UINT64_MAX;
  }
}

void McuInstall_Work(uint64_t now)
{
  // A new board object (the service restarted) may take the old one's place, even its address.
  if (!s_install.bound || s_install.hardware != Wanted() || !Updater() ||
      Updater()->romLookup != McuInstall_RomLookup) {
    if (!McuInstall_Bind(Wanted())) return;
  }
  switch (s_install.state) {
    case MCUINSTALL_WATCHING: Watch(now); break;
    case MCUINSTALL_WAITING_MODEL: WaitForModel(now); break;
    case MCUINSTALL_ERASING: Erasing(now); break;
    case MCUINSTALL_PROGRAMMING: Programming(now); break;
    default: break;
  }
}

const McuInstall* McuInstall_Get() { return &s_install; }
