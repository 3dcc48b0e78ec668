// Process documents: the input is a stored document file, a line "----", and a request
// body. The file lies under the request's id (or a fixed id), and the request goes through
// get, list, save and delete; a stray scratch file is left beside it on odd sizes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "Libs/VirtualDevice/ProcessStore.h"
#include "ScratchFolder.h"

namespace {

constexpr const char* kId = "0f1e2d3c-4b5a-4697-8899-aabbccddeeff";

void Put(const std::string& path, const std::string& bytes)
{
  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  fuzz_support::EnterScratchFolder();
  std::error_code ignored;
  std::filesystem::remove_all("virtual", ignored);
  if (ProcessStore_Initialize() != 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find("\n----\n");
  const std::string stored = input.substr(0, split);
  const std::string body = split == std::string::npos ? "{}" : input.substr(split + 6);

  json_t* request = json_loadb(body.data(), body.size(), JSON_DECODE_ANY, nullptr);
  const char* id = json_string_value(json_object_get(request, "id"));
  if (!ProcessStore_IsValidId(id)) id = json_string_value(json_object_get(json_object_get(request, "process"), "id"));
  const std::string name = ProcessStore_IsValidId(id) ? id : kId;
  const std::string base = std::string(ProcessStore_FOLDER) + "/" + name;
  Put(base + ".json", stored);
  if (size % 2) Put(base + ".tmp", stored.substr(0, stored.size() / 2));
  Put(std::string(ProcessStore_FOLDER) + "/" + kId + ".json", stored);

  for (auto operation : {ProcessStore_Get, ProcessStore_List, ProcessStore_Save, ProcessStore_Get, ProcessStore_Delete,
                         ProcessStore_List}) {
    json_t* reply = nullptr;
    operation(request, &reply);
    json_decref(reply);
  }
  json_decref(request);
  return 0;
}
