// File-transfer server replies to "req" into a file waiting for one: the reply is read, the
// URLs with the keys are made, and a reply that grants the upload starts it (the URL split
// and the PUT built, the request then dropped unsent).
//
// Input: the reply body.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "Libs/Buffer.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "ScratchFolder.h"

namespace {

char s_localPath[] = "local.bin";

void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_support::EnterScratchFolder();
  std::ofstream(s_localPath, std::ios::binary) << "the file to send";
  StateMachineWorker_Initialize();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  Once();
  Buffer body;
  if (Buffer_Allocate(&body, static_cast<uint32_t>(size) + 1, 0) != 0) return 0;
  Buffer_AddBuffer(&body, data, static_cast<uint32_t>(size));
  tolmClientFile file{};
  LinkedList_Initialize(&file.holders);
  file.localPath = s_localPath;
  file.state = tolmClientFile_WAIT_REPLY;
  file.state = tolmClientFile_ReadReply(&file, &body);
  Buffer_Free(&body);
  tolmClientFile_GetURL(&file, 0);
  tolmClientFile_GetURL(&file, 1);
  if (file.state == tolmClientFile_START_UPLOAD) tolmClientFile_Work(&file, 1000);
  if (file.http) SimpleHTTPClient_Abort(file.http);
  SimpleHTTPClient_DisposeAll();
  // The worker frees the records of the requests' deleted tasks.
  uint64_t now = 0;
  StateMachineWorker_Work(&now);
  WAllocator_Free(file.url);
  return 0;
}
