// Block storage files as a cut save or another writer may leave them, in place or as the
// scratch copy: reading never fails hard, and a number stored afterwards reads back from the
// file the framework writes.
#include <jansson.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "Libs/Folder.h"
#include "Libs/Logics/Logic.h"
#include "Libs/Logics/LogicBlock.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kUuid = "b10c0000-0000-4000-8000-0000000000f2";
constexpr const char* kFile = "storage/b10c0000-0000-4000-8000-0000000000f2.json";
constexpr const char* kScratch = "storage/b10c0000-0000-4000-8000-0000000000f2.json.tmp";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  Folder_Create(Logic_STORAGE_FOLDER);
  std::filesystem::remove(kFile);
  std::filesystem::remove(kScratch);
  // The first byte says where the rest goes: the file, or its scratch copy alone.
  if (size > 0 && (data[0] & 1)) {
    fuzz_support::PutFile(kScratch, data + 1, size - 1);
  } else {
    fuzz_support::PutFile(kFile, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  }

  Logic logic{};
  logic.saveInterval = Logic_SAVE_INTERVAL_S;
  LogicBlock block{};
  block.logic = &logic;
  uuid_Parse(&block.id, kUuid);
  double number = 0;
  uint8_t flag = 0;
  json_t* value = nullptr;
  LogicBlock_GetStorageValue(&block, "n", &value);
  LogicBlock_GetStorage_WLDEC(&block, "n", &number);
  LogicBlock_GetStorage_Bool(&block, "on", &flag);
  const double stored = number + 1.5;
  const int set = LogicBlock_SetStorage_WLDEC(&block, "n", stored, 1);
  if (set < 0 && std::isfinite(stored)) std::abort();
  LogicBlock_Work(&block, 1.0, -1);
  json_decref(block.storage);

  LogicBlock again{};
  again.logic = &logic;
  uuid_Parse(&again.id, kUuid);
  double read = 0;
  if (std::isfinite(stored) && (LogicBlock_GetStorage_WLDEC(&again, "n", &read) != 0 || read != stored)) std::abort();
  json_decref(again.storage);
  return 0;
}
