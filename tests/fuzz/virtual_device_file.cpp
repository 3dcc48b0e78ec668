// Device files of the point bus as they are loaded at start: the file's JSON becomes the
// device's description, its "values", "connections" and "bindings" are merged, and the
// model makes the points listed in "data" ({"points": [<point JSON>, ...]}). The device then
// works, is hashed, saved, and a staged file is read and committed.
// Input: the device file, optionally followed by a line "----" and the staged file.
#include <jansson.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Libs/Folder.h"
#include "Libs/VirtualDevice/VirtualDevice.h"
#include "Libs/VirtualDevice/VirtualManager.h"
#include "Libs/VirtualDevice/VirtualPoint.h"

namespace {

constexpr const char* kId = "aaaaaaaa-1111-4111-8111-000000000001";

void Write(const std::string& path, const std::string& text)
{
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

int Create(VirtualModel*, void*, json_t* data, VirtualDevice* device)
{
  size_t i;
  json_t* point;
  json_array_foreach(json_object_get(data, "points"), i, point)
  {
    if (i >= 64) break;
    const char* name = json_string_value(json_object_get(point, "name"));
    if (name && VirtualDevice_GetPoint(device, name, nullptr) == 0) continue;
    json_t* copy = json_deep_copy(point);
    json_object_del(copy, "logInterval");  // series files are fuzzed on their own
    VirtualDevice_CreatePoint(device, copy, nullptr);
  }
  return 0;
}

VirtualDevice* s_device = nullptr;

int Destroy(void*, const char*)
{
  while (auto* point = static_cast<VirtualPoint*>(LinkedList_GetFirst(&s_device->points)))
    VirtualDevice_DestroyPoint(s_device, &point);
  return 0;
}

void Run(const uint8_t* data, size_t size)
{
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n----\n");
  const std::string file = input.substr(0, split);
  const std::string base = std::string(VirtualManager_FOLDER) + "/" + kId;
  Write(base + ".FUZZ", file);
  if (split != std::string::npos)
    Write(base + ".save", input.substr(split + 6));
  else
    std::remove((base + ".save").c_str());

  json_t* json = json_loadb(file.data(), file.size(), 0, nullptr);
  if (!json_is_object(json)) {
    json_decref(json);
    return;
  }
  json_object_set_new(json, "id", json_string(kId));
  VirtualModel model{};
  model.kind = const_cast<char*>("device");
  model.typeName = const_cast<char*>("FUZZ");
  model.description = const_cast<char*>("Fuzz");
  model.dataNotStored = size % 2;
  model.create = Create;
  model.destroy = Destroy;
  VirtualDevice* device = nullptr;
  if (VirtualDevice_InitializePtr(&model, json, &device) == 0) {
    s_device = device;
    VirtualDevice_GetHash(device);
    uint64_t now = 1000000;
    for (int pass = 0; pass < 4; ++pass, now += 1100)
      VirtualDevice_Work(device, now);
    // Every point's value offered to every other point.
    int offers = 0;
    for (LinkedListNode* a = device->points.first; a && offers < 256; a = a->next)
      for (LinkedListNode* b = device->points.first; b && offers < 256; b = b->next, ++offers) {
        auto* to = static_cast<VirtualPoint*>(a->item);
        auto* from = static_cast<VirtualPoint*>(b->item);
        VirtualPoint_WriteValue(to, &from->value);
        VirtualPoint_GetValue(to, nullptr);
      }
    for (LinkedListNode* n = device->points.first; n; n = n->next)
      json_decref(VirtualPoint_GetData(static_cast<VirtualPoint*>(n->item)));
    VirtualDevice_SaveFile(device, 5);
    json_decref(VirtualDevice_GetData(device));
    VirtualDevice_CommitData(device);
    VirtualDevice_InvalidateHash(device);
    VirtualDevice_GetHash(device);
    VirtualDevice_DisposePtr(&device);
  }
  json_decref(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  // A working folder of its own for the files, removed at exit; the caller's is kept.
  static char folder[] = "/tmp/vorn-fuzz-virtual-XXXXXX";
  static const bool made = [] {
    if (!mkdtemp(folder)) return false;
    std::atexit([] { std::filesystem::remove_all(folder); });
    return true;
  }();
  const std::filesystem::path caller = std::filesystem::current_path();
  if (!made || chdir(folder) != 0) return 0;
  Folder_Create(VirtualManager_FOLDER);
  Run(data, size);
  std::filesystem::current_path(caller);
  return 0;
}
