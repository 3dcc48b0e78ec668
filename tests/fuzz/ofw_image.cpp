// MCU firmware images of any content, and the bootloader's messages: the first input byte
// picks whether the digest is made to match (so that the header checks and the programming
// run are reached) and how the stand-in MCU answers "Programmed"; the rest is the ".ofw"
// file. The updater parses it, and when it fits, programs it against the stand-in; the same
// bytes also arrive as a bootloader heartbeat. Reads stay within the image and the run ends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/MD5.h"
#include "Libs/VLog/VLog.h"
#include "ScratchFolder.h"

namespace {

void Receive(VeltrumBootloaderClient* client, const char* method, const uint8_t* body, size_t size, uint64_t now)
{
  static std::vector<uint8_t> storage;
  storage.assign(size + 1, 0);
  ComMessage message;
  ComMessage_Clear(&message);
  Buffer_Set(&message.body, storage.data(), uint32_t(storage.size()));
  ComValue_SetString(&message.function, VeltrumBootloaderClient_FUNCTION, 0);
  ComValue_SetString(&message.method, method, 0);
  Buffer_AddBuffer(&message.body, body, uint32_t(size));
  VeltrumBootloaderClient_MessageReceived(client, &message, now);
}

bool Setup()
{
  fuzz_support::EnterScratchFolder();
  // The updater reports its progress on standard output and flushes it at every record:
  // a stream open for reading only refuses every printf at once, before formatting a number.
  static const cookie_io_functions_t none{nullptr, nullptr, nullptr, nullptr};
  FILE* sink = fopencookie(nullptr, "r", none);
  if (!sink) std::abort();
  stdout = sink;
  VLog_SetGlobalLevel(VLOG_LEVEL_ERR + 1);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const bool ready = Setup();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if ((mode & 1) && image.size() >= 20) {
    const uint32_t covered = uint32_t(image.size() - 20);
    image[16] = uint8_t(covered >> 24), image[17] = uint8_t(covered >> 16), image[18] = uint8_t(covered >> 8),
    image[19] = uint8_t(covered);
    MD5Context context;
    MD5_Init(&context);
    MD5_Update(&context, image.data() + 20, covered);
    MD5_Final(image.data(), &context);
  }
  fuzz_support::PutFile("fw.ofw", image.data(), image.size());

  VeltrumBootloader_HWInfo info{};
  info.mode = 1;
  OfwImage_Header header;
  if (OfwImage_ReadHeader(image.data(), image.size(), &header) == 0) {
    // An MCU the file fits.
    info.modelId = header.modelId;
    std::snprintf(info.modelName, sizeof info.modelName, "%s", header.modelName.c_str());
    info.hardwareBeta = header.channel == "beta";
  }
  VeltrumBootloaderClient* client = nullptr;
  if (VeltrumBootloaderClient_Initialize("HW", "https://localhost:9/x", nullptr, nullptr, &info, &client) != 0)
    std::abort();
  VeltrumBootloaderClient_StartUpdateFromFile(client, "fw.ofw", 0);
  uint8_t storage[ComMessage_MAX_SIZE];
  uint64_t now = 1000;
  size_t step = 0;
  for (int pass = 0; pass < 20000 && client->state != VBC_IDLE && client->state != VBC_ERRORWAIT; ++pass, now += 1) {
    VeltrumBootloaderClient_Work(client, now);
    ComMessage message;
    ComMessage_Clear(&message);
    Buffer_Set(&message.body, storage, sizeof storage);
    if (VeltrumBootloaderClient_NextMessage(client, &message, now) != 1) continue;
    const char* method = reinterpret_cast<const char*>(message.method.data);
    if (std::strcmp(method, "Erase") == 0) Receive(client, "Erased", nullptr, 0, now);
    if (std::strcmp(method, "Verify") == 0) Receive(client, "Verified", nullptr, 0, now);
    if (std::strcmp(method, "Program") == 0) {
      // Rightly, or n taken from the input.
      uint8_t n = uint8_t(message.body.start[4] + 1);
      if ((mode & 2) && size > 1) n = data[1 + step++ % (size - 1)];
      Receive(client, "Programmed", &n, 1, now);
    }
  }
  Receive(client, "Heartbeat", data + 1, size - 1, now);
  VeltrumBootloaderClient_Dispose(&client);
  return 0;
}
