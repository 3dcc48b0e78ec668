#include "Libs/Hardware/McuInstall.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <dirent.h>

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
  DIR* dir = opendir(Platform_Path(MCUINSTALL_ROM_FOLDER).c_str());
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
         modelName, modelId, std::string(wanted).c_str(), MCUINSTALL_ROM_FOLDER, best.c_str());
  const std::string full = std::string(MCUINSTALL_ROM_FOLDER) + "/" + best;
  if (path) {
    if (full.size() + 1 > pathSize) return -4;
    std::memcpy(path, full.c_str(), full.size() + 1);
  }
  if (version) *version = bestVersion;
  return 0;
}

namespace {
Hardware* s_McuInstall_Hardware = nullptr;
}  // namespace

void McuInstall_Initialize(Hardware* hardware) { s_McuInstall_Hardware = hardware; }

void McuInstall_Work(uint64_t) {}
