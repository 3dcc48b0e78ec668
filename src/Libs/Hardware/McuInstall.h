// McuInstall: the ROM firmware files of the I/O board's MCU that the system image ships in
// "/usr/lib/vorn/firmware". Only the file search exists yet; the first-boot install that
// programs such a file is not built.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* MCUINSTALL_ROM_FOLDER = "/usr/lib/vorn/firmware";
constexpr size_t MCUINSTALL_MODEL_MAX = 63;  // longest model part of a file name

// Finds the ROM firmware file for a model name and model id: files named
// "<model>_v<id>_<version>.ofw" (unlabelled) or "<model>_v<id>_<label>_<version>.ofw" with
// the label "beta" (wanted for beta hardware) or "production"; the wanted label beats no
// label, then the highest version wins. 0 with the device path "<folder>/<file>" in path
// (not written when path is none) and the version; -1 empty model name, -2 the folder
// cannot be read, -3 no file matches, -4 the path does not fit.
int McuInstall_FindRomFile(const char* modelName, uint32_t modelId, int beta, char* path, size_t pathSize,
                           uint32_t* version);

struct Hardware;
// Binds the first-boot install to the board's record. The install itself is not built: the
// work step has nothing to do.
void McuInstall_Initialize(Hardware* hardware);
void McuInstall_Work(uint64_t now);
