// VeltrumBootloaderClient: the firmware updater of the I/O board's MCU. The MCU's bootloader
// speaks over the board link (messages with the function "VLT-BTL", channel "BTL"): it
// reports model, mode and versions in its heartbeat, erases its application on "Erase",
// programs one record per "Program", checks the image on "Verify" and restarts on "Reboot".
// The client finds the newest firmware on the download server (HTTPS only), or takes a file
// named by its caller, or a ROM firmware file when the server cannot be reached and the MCU
// sits in its bootloader; it checks the file and drives the MCU through erase, program,
// verify and restart. The Hardware object owns the one client: it runs its work, hands it
// the "VLT-BTL" messages and lets it send before anything else.
//
// OfwImage, the firmware file (".ofw", big-endian, texts NUL-terminated):
//    0  16  MD5 of the L bytes after the length field
//   16   4  L, covered length
//   20   4  not interpreted
//   24   -  release name, model name, a text not interpreted
//    -   1  model id (not 0)
//    -   4  firmware version (not 0)
//    -   -  channel text: "production" or "beta"
//    -   4  record count (not 0)
//    -   -  program records [u8 length][length bytes], up to where 10 or fewer bytes remain
//  end-10 10 verify record [u32][u32][u16]
// The format carries no signature: the MD5 only guards against damage; authenticity rests on
// the HTTPS download from the configured server and on the ROM folder of the system image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComValue.h"

struct ComMessage;
struct SimpleHTTPClient;
struct VeltrumBootloader_HWInfo;
struct wComSession;

enum VeltrumBootloaderClient_StateId : int {
  VBC_IDLE = 0,
  VBC_GET_LATEST = 1,
  VBC_GETTING_LATEST = 2,
  VBC_STARTING = 3,
  VBC_DOWNLOAD_FIRMWARE = 4,
  VBC_DOWNLOADING_FIRMWARE = 5,
  VBC_PARSE = 6,
  VBC_ERASE = 7,
  VBC_ERASING = 8,
  VBC_INIT_PROGRAM = 9,
  VBC_PROGRAM = 10,
  VBC_PROGRAMING = 11,
  VBC_VERIFY = 12,
  VBC_VERYFING = 13,
  VBC_RESTART = 14,
  VBC_RESTARTING = 15,
  VBC_ERROR = 16,
  VBC_ERRORWAIT = 17,
  VBC_SPRCHALT = 18,
};
extern const char* const VeltrumBootloaderClient_State_Str[19];

// Error codes of the last failure.
enum VeltrumBootloaderClient_Error : int {
  VBC_ERROR_NONE = 0,
  VBC_ERROR_TIMEOUT = 5,
  VBC_ERROR_NO_LIST = 6,
  VBC_ERROR_NO_COUNT = 14,
  VBC_ERROR_NO_LENGTH = 15,
  VBC_ERROR_SHORT_RECORD = 16,  // also a "Programmed" that moves past the records
  VBC_ERROR_NO_TARGET = 17,
  VBC_ERROR_PATH_TOO_LONG = 18,
  VBC_ERROR_FILE_UNREADABLE = 19,
  VBC_ERROR_FILE_UNFIT = 20,
};

// OfwImage_Check results.
enum OfwImage_Result : int {
  OFW_OK = 0,
  OFW_BAD_HEADER = -1,
  OFW_OTHER_RELEASE = -2,
  OFW_OTHER_MODEL_NAME = -3,
  OFW_OTHER_MODEL_ID = -4,
  OFW_NOT_PRODUCTION = -5,
  OFW_NOT_BETA = -6,
  OFW_HASH_ERROR = -123,
};

constexpr const char* VeltrumBootloaderClient_FUNCTION = "VLT-BTL";
constexpr const char* VeltrumBootloaderClient_CHANNEL = "BTL";
constexpr const char* VeltrumBootloaderClient_FOLDER = "HW";
constexpr uint64_t VeltrumBootloaderClient_STATE_MS = 15000;
constexpr uint64_t VeltrumBootloaderClient_RESEND_MS = 500;
constexpr uint64_t VeltrumBootloaderClient_HTTP_TIMEOUT_MS = 5000;
constexpr int VeltrumBootloaderClient_MAX_ATTEMPTS = 3;  // "InitProgram" entries beyond the first run
constexpr uint32_t VeltrumBootloaderClient_IMAGE_START = 1024;
constexpr size_t VeltrumBootloaderClient_PATH_MAX = 1024;
constexpr size_t VeltrumBootloaderClient_ROM_PATH_SIZE = 512;
constexpr uint32_t OfwImage_VERIFY_SIZE = 10;
constexpr uint32_t OfwImage_HEADER_TEXT = 24;  // offset of the first text

// (user, model name, model id, beta flag, out path, path size, out version): 0 when found.
using VeltrumBootloaderClient_RomLookupFn = int (*)(void* user, const char* modelName, uint32_t modelId, int beta,
                                                    char* path, size_t pathSize, uint32_t* version);

// The header fields of an OfwImage.
struct OfwImage_Header {
  std::string release;
  std::string modelName;
  std::string note;
  uint8_t modelId = 0;
  uint32_t version = 0;
  std::string channel;
  uint32_t recordCount = 0;
  uint32_t recordsStart = 0;  // offset of the first program record
};

struct VeltrumBootloaderClient {
  uint8_t enabled;       // 0: refuses the application erase (set by Initialize)
  uint8_t hold;          // 1: no automatic start, StartUpdate refused
  uint8_t eraseOnly;     // the current run only erases the application
  std::string filePath;  // explicit firmware file; empty: the download
  int state;             // VeltrumBootloaderClient_StateId
  int previousState;
  uint8_t worked;  // the first pass has run
  wComSession* session;
  ComValue destination;
  ComValue function;
  ComValue channel;
  std::string folder;
  std::string basePath;
  Buffer image;
  uint32_t recordCount;
  uint32_t recordsDone;
  float progress;
  uint32_t firstRecord;  // offset of the first program record
  uint32_t recordStart;  // offset of the record last sent
  uint8_t recordLength;
  uint64_t resendDue;
  uint64_t stateDeadline;
  uint64_t lastBootloaderHeartbeat;
  VeltrumBootloaderClient_RomLookupFn romLookup;
  void* romUser;
  int attempts;
  uint32_t target;
  int error;
  VeltrumBootloader_HWInfo* info;
  SimpleHTTPClient* request;  // the listing or download in flight
};

// (folder, base path, session, destination or none, MCU information, out client): creates the
// folder; 0, -1 out of memory, -2 the folder cannot be created.
int VeltrumBootloaderClient_Initialize(const char* folder, const char* basePath, wComSession* session,
                                       const ComValue* destination, VeltrumBootloader_HWInfo* info,
                                       VeltrumBootloaderClient** out);
// Ends a request in flight and frees buffer, texts and record; clears the pointer.
void VeltrumBootloaderClient_Dispose(VeltrumBootloaderClient** client);
// One pass of the state machine (now: monotonic ms).
void VeltrumBootloaderClient_Work(VeltrumBootloaderClient* client, uint64_t now);
// Fills the next request into the message: 1 when it produced one.
int VeltrumBootloaderClient_NextMessage(VeltrumBootloaderClient* client, ComMessage* message, uint64_t now);
// A "VLT-BTL" message from the MCU.
void VeltrumBootloaderClient_MessageReceived(VeltrumBootloaderClient* client, ComMessage* message, uint64_t now);
// -1 no client; -3 updates held; a version above 1 becomes the target; starts from "Idle" or
// "ERRORWAIT" (else logged busy); 0.
int VeltrumBootloaderClient_StartUpdate(VeltrumBootloaderClient* client, uint32_t version);
// Programs that file: -1 no client, -3 busy, -4 empty path, else 0 (state "Parse").
int VeltrumBootloaderClient_StartUpdateFromFile(VeltrumBootloaderClient* client, const char* path, uint32_t version);
// Erases the MCU application (the MCU then stays in its bootloader): 0 accepted (state
// "Erase"), -1 no client, -2 disabled, -3 busy (not "Idle" or "ERRORWAIT", logged).
int VeltrumBootloaderClient_EraseApp(VeltrumBootloaderClient* client);
// 1 holds the client's firmware updates, 0 releases them; nothing without a client.
void VeltrumBootloaderClient_HoldUpdates(VeltrumBootloaderClient* client, int hold);
void VeltrumBootloaderClient_SetRomLookup(VeltrumBootloaderClient* client, VeltrumBootloaderClient_RomLookupFn lookup,
                                          void* user);
// 1 while a firmware update runs (the states "Erase" to "Restarting"), else 0 (also none).
int VeltrumBootloaderClient_IsUpdating(const VeltrumBootloaderClient* client);
// The state's text; "?" out of range.
const char* VeltrumBootloaderClient_StateText(int state);

// 1 for a name that may enter a path or URL: [A-Za-z0-9._-], not empty, "." or "..".
int VeltrumBootloaderClient_PlainName(const char* name);

// 1 when the image's MD5 matches the L bytes after its length field (an L past the end, or
// an image shorter than the digest and length, is a mismatch), else 0.
int OfwImage_HashMatches(const uint8_t* bytes, size_t size);
// Reads the header fields: 0, or -1 when a text is missing or the model id, version or record
// count is 0.
int OfwImage_ReadHeader(const uint8_t* bytes, size_t size, OfwImage_Header* header);
