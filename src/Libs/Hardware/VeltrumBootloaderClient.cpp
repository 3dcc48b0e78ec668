#include "Libs/Hardware/VeltrumBootloaderClient.h"

#include <jansson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/File.h"
#include "Libs/Folder.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/MD5.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "VeltrumBootloaderClient";
constexpr std::string_view kHttps = "https://";
constexpr int kNotHttps = -100;  // start result when the server address is not https

using Client = VeltrumBootloaderClient;

bool MethodIs(const ComMessage* message, const char* name)
{
  return message->method.type == ComValue_Type_STRING &&
         std::strcmp(reinterpret_cast<const char*>(message->method.data), name) == 0;
}

void ClearRun(Client* client)
{
  client->filePath.clear();
  client->eraseOnly = 0;
}

void Fail(Client* client, int error)
{
  client->error = error;
  client->state = VBC_ERROR;
}

const char* ChannelOf(const VeltrumBootloader_HWInfo* info) { return info->hardwareBeta ? "beta" : "production"; }

// Model and release enter paths and URLs only as plain names.
bool NamesUsable(const Client* client)
{
  const VeltrumBootloader_HWInfo* info = client->info;
  if (VeltrumBootloaderClient_PlainName(info->modelName) && VeltrumBootloaderClient_PlainName(info->release))
    return true;
  VLOG(VLOG_LEVEL_ERR, kTag, "Cannot update firmware! No model name set!");
  return false;
}

std::string LocalPath(const Client* client)
{
  const VeltrumBootloader_HWInfo* info = client->info;
  char path[VeltrumBootloaderClient_PATH_MAX + 64];
  std::snprintf(path, sizeof path, "%s/%s_v%u_%s_%s_%u.ofw", client->folder.c_str(), info->modelName,
                unsigned(info->modelId), info->hardwareBeta ? "beta" : "stable", info->release,
                unsigned(client->target));
  return path;
}

// Starts a request to the server; firmware is fetched over HTTPS only.
int StartRequest(Client* client, const std::string& url, const char* filePath,
                 SimpleHTTPClient_CompletionCallback callback)
{
  if (client->basePath.compare(0, kHttps.size(), kHttps) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient: the firmware server is not https (%s); not fetching",
         client->basePath.c_str());
    return kNotHttps;
  }
  if (url.size() >= SIMPLEHTTP_URL_SIZE) return -1;
  SimpleHTTPClient_Config config{};
  std::memcpy(config.url, url.c_str(), url.size() + 1);
  config.user = client;
  config.callback = callback;
  config.timeout = VeltrumBootloaderClient_HTTP_TIMEOUT_MS;
  if (!filePath) return SimpleHTTPClient_GETEx(&config, &client->request);
  std::snprintf(config.filePath, sizeof config.filePath, "%s", filePath);
  return SimpleHTTPClient_DOWNLOADEx(&config, &client->request);
}

void EndRequest(Client* client)
{
  SimpleHTTPClient_Abort(client->request);
  client->request = nullptr;
}

// After the server failed: programs a ROM firmware file when the MCU sits in its bootloader
// and the lookup finds one. False: the caller goes to "ERROR".
bool RomFallback(Client* client)
{
  const VeltrumBootloader_HWInfo* info = client->info;
  if (!client->romLookup || info->mode != 1) return false;
  char path[VeltrumBootloaderClient_ROM_PATH_SIZE] = {};
  uint32_t version = 0;
  if (client->romLookup(client->romUser, info->modelName, info->modelId, info->hardwareBeta, path, sizeof path,
                        &version) != 0) {
    VLOG(VLOG_LEVEL_WRN, kTag, "MCU in bootloader, server unreachable and no ROM firmware for %s v%u", info->modelName,
         unsigned(info->modelId));
    return false;
  }
  VLOG(VLOG_LEVEL_WRN, kTag, "MCU in bootloader and the server is unreachable: programming the ROM firmware %s (%u)",
       path, unsigned(version));
  client->filePath = path;
  client->target = version;
  client->error = VBC_ERROR_NONE;
  client->attempts = 0;
  client->state = VBC_PARSE;
  return true;
}

void ServerFailed(Client* client)
{
  if (!RomFallback(client)) client->state = VBC_ERROR;
}

// The largest version among the listing's "<n>.ofw" files that are no folders; 0 for none.
uint32_t LatestListed(const json_t* list)
{
  uint32_t latest = 0;
  size_t index;
  const json_t* item;
  json_array_foreach(list, index, item)
  {
    const char* name = json_string_value(json_object_get(item, "name"));
    if (!name || json_is_true(json_object_get(item, "dir"))) continue;
    const std::string_view text(name);
    if (!text.ends_with(".ofw") || text.empty() || text[0] < '0' || text[0] > '9') continue;
    unsigned version = 0;
    int used = 0;
    if (std::sscanf(name, "%u.ofw%n", &version, &used) == 1 && size_t(used) == text.size())
      latest = std::max(latest, uint32_t(version));
  }
  return latest;
}

void ListingDone(void* user, int status, SimpleHTTPClient* http)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* client = static_cast<Client*>(user);
  client->request = nullptr;
  if (client->state != VBC_GETTING_LATEST) return;
  if (status != SIMPLEHTTP_STATUS_SUCCESS) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Updater_GetLatest_Callback: SimpleHTTPClient_Event_Error");
    ServerFailed(client);
    return;
  }
  // The collected body ends with a NUL the client adds.
  const char* body = reinterpret_cast<const char*>(http->response.readCursor);
  json_t* answer = json_loadb(body, strnlen(body, http->response.unread), 0, nullptr);
  if (!answer) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_GetLatest_Callback: Failed to parse JSON response.");
    ServerFailed(client);
    return;
  }
  const json_t* list = json_object_get(answer, "list");
  if (!json_is_array(list)) {
    json_decref(answer);
    Fail(client, VBC_ERROR_NO_LIST);
    return;
  }
  const uint32_t latest = LatestListed(list);
  json_decref(answer);
  if (latest == 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to fetch latest firmware! Didnt find an update greater than zero.");
    client->state = VBC_IDLE;
    return;
  }
  VeltrumBootloader_HWInfo* info = client->info;
  client->target = latest;
  info->latestVersion = latest;
  if (info->mode == 1)
    client->state = VBC_PARSE;
  else if (info->firmwareTarget != 0 || latest == info->firmwareVersion)
    client->state = VBC_IDLE;
  else
    client->state = VBC_PARSE;
}

void DownloadDone(void* user, int status, SimpleHTTPClient*)
{
  if (status == SIMPLEHTTP_STATUS_PROGRESS) return;
  auto* client = static_cast<Client*>(user);
  client->request = nullptr;
  if (client->state != VBC_DOWNLOADING_FIRMWARE) return;
  if (status == SIMPLEHTTP_STATUS_SUCCESS) {
    client->state = VBC_PARSE;
    return;
  }
  if (RomFallback(client)) return;
  VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_DownloadFirmware_Callback: SimpleHTTPClient_Event_Error");
  client->state = VBC_ERROR;
}

void GetLatest(Client* client)
{
  const VeltrumBootloader_HWInfo* info = client->info;
  if (info->firmwareTarget == -1 || info->firmwareTarget == 1 || !NamesUsable(client)) {
    client->state = VBC_IDLE;
    return;
  }
  char url[SIMPLEHTTP_URL_SIZE + 64];
  std::snprintf(url, sizeof url, "%s/%s/v%u/%s/%s/?json=true", client->basePath.c_str(), info->modelName,
                unsigned(info->modelId), ChannelOf(info), info->release);
  const int started = StartRequest(client, url, nullptr, ListingDone);
  if (started == 0) {
    client->state = VBC_GETTING_LATEST;
    return;
  }
  VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_GetLatest: SimpleHTTPClient_GET failed: %i", started);
  ServerFailed(client);
}

void Starting(Client* client)
{
  const int32_t target = client->info->firmwareTarget;
  if (!client->filePath.empty()) {
    client->state = VBC_PARSE;
  } else if (client->hold) {
    client->state = VBC_IDLE;
  } else if (target >= -1 && target <= 1) {
    client->state = VBC_GET_LATEST;
  } else {
    client->target = uint32_t(target);
    client->state = VBC_PARSE;
  }
}

void DownloadFirmware(Client* client)
{
  if (client->target == 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Cannot update firmware! Unknown target version!");
    Fail(client, VBC_ERROR_NO_TARGET);
    return;
  }
  if (!NamesUsable(client)) {
    client->state = VBC_IDLE;
    return;
  }
  const std::string local = LocalPath(client);
  if (local.size() >= VeltrumBootloaderClient_PATH_MAX) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_DownloadFirmware: OWF path too long (%u bytes)",
         unsigned(local.size()));
    Fail(client, VBC_ERROR_PATH_TOO_LONG);
    return;
  }
  const VeltrumBootloader_HWInfo* info = client->info;
  char url[SIMPLEHTTP_URL_SIZE + 64];
  std::snprintf(url, sizeof url, "%s/%s/v%u/%s/%s/%u.ofw", client->basePath.c_str(), info->modelName,
                unsigned(info->modelId), ChannelOf(info), info->release, unsigned(client->target));
  const int started = StartRequest(client, url, local.c_str(), DownloadDone);
  if (started != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_DownloadFirmware: SimpleHTTPClient_GET failed: %i", started);
    client->state = VBC_ERROR;
    return;
  }
  File_Remove(local.c_str());
  client->state = VBC_DOWNLOADING_FIRMWARE;
}

// The image against this MCU: 0 or an OfwImage_Result.
int CheckImage(Client* client, const char* path)
{
  const uint8_t* bytes = client->image.start;
  const size_t size = client->image.written;
  const VeltrumBootloader_HWInfo* info = client->info;
  int result = OFW_OK;
  if (!OfwImage_HashMatches(bytes, size)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient: Hash error!");
    result = OFW_HASH_ERROR;
  }
  OfwImage_Header header;
  if (OfwImage_ReadHeader(bytes, size, &header) != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Failed to read data from update file!");
    return OFW_BAD_HEADER;
  }
  if (!client->filePath.empty()) {
    if (client->target != 0 && client->target != header.version)
      VLOG(VLOG_LEVEL_WRN, kTag, "Firmware file %s carries version %u, its name says %u; trusting the header", path,
           unsigned(header.version), unsigned(client->target));
    client->target = header.version;
  } else if (header.release != info->release) {
    result = OFW_OTHER_RELEASE;
  }
  if (header.channel != ChannelOf(info))
    result = info->hardwareBeta ? OFW_NOT_BETA : OFW_NOT_PRODUCTION;
  else if (header.modelId != info->modelId)
    result = OFW_OTHER_MODEL_ID;
  else if (header.modelName != info->modelName)
    result = OFW_OTHER_MODEL_NAME;
  if (result == OFW_OK) {
    client->recordCount = header.recordCount;
    client->firstRecord = header.recordsStart;
  }
  return result;
}

void Parse(Client* client)
{
  const bool explicitFile = !client->filePath.empty();
  if (!explicitFile && !NamesUsable(client)) {
    client->state = VBC_IDLE;
    return;
  }
  const std::string path = explicitFile ? client->filePath : LocalPath(client);
  Buffer_Reset(&client->image);
  // Room for the whole file at once: the buffer would otherwise grow a file chunk at a time.
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(Platform_Path(path), error);
  if (!error && size < UINT32_MAX) Buffer_ExpandTo(&client->image, uint32_t(size));
  const int read = Buffer_ReadFromFile(&client->image, path.c_str());
  if (read != 0) {
    if (explicitFile) {
      VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_State_Parse: cannot read %s (%i)", path.c_str(), read);
      Fail(client, VBC_ERROR_FILE_UNREADABLE);
    } else {
      File_Remove(path.c_str());
      client->state = VBC_DOWNLOAD_FIRMWARE;
    }
    return;
  }
  const int result = CheckImage(client, path.c_str());
  if (result == OFW_OK) {
    client->state = VBC_ERASE;
  } else if (explicitFile) {
    VLOG(VLOG_LEVEL_ERR, kTag, "Firmware file %s does not fit this MCU (%i); not programming it", path.c_str(), result);
    Fail(client, VBC_ERROR_FILE_UNFIT);
  } else {
    File_Remove(path.c_str());
    client->state = VBC_DOWNLOAD_FIRMWARE;
  }
}

uint32_t ImageLeft(const Client* client, uint32_t from)
{
  return client->image.written > from ? client->image.written - from : 0;
}

// The message's addressing: function and channel (except for "Reboot"), raw, high speed.
void Address(Client* client, ComMessage* message, const char* method, bool bootloaderFunction)
{
  message->dst = client->destination;
  if (bootloaderFunction) {
    message->function = client->function;
    message->channel = client->channel;
  }
  ComValue_SetString(&message->method, method, 0);
  message->highSpeed = 1;
}

bool SendRecord(Client* client, ComMessage* message)
{
  if (uint64_t(client->recordStart) + client->recordLength + 1 > client->image.written) return false;
  Address(client, message, "Program", true);
  const uint8_t* record = client->image.start + client->recordStart;
  return Buffer_AddFloat(&message->body, client->progress) == 0 &&
         Buffer_AddBuffer(&message->body, record, uint32_t(client->recordLength) + 1) == 0;
}

bool SendVerify(Client* client, ComMessage* message)
{
  if (client->image.written < OfwImage_VERIFY_SIZE) return false;
  Address(client, message, "Verify", true);
  return Buffer_AddBuffer(&message->body, client->image.start + client->image.written - OfwImage_VERIFY_SIZE,
                          OfwImage_VERIFY_SIZE) == 0;
}

void ArmResend(Client* client, uint64_t now)
{
  client->resendDue = now + VeltrumBootloaderClient_RESEND_MS;
  StateMachineWorker_WakeAt(client->resendDue);
}

void ReceiveHeartbeat(Client* client, ComMessage* message, uint64_t now)
{
  Buffer* body = &message->body;
  uint8_t version = 0, mode = 0, modelId = 0, hwVersion = 0, beta = 0;
  char name[HARDWARE_MODEL_NAME_MAX + 1] = {};
  char release[HARDWARE_RELEASE_MAX + 1] = "stable";
  uint32_t firmware = 0;
  int32_t target = 0;
  if (Buffer_ReadUInt8(body, &version) != 0 || version != 1) return;
  if (Buffer_ReadUInt8(body, &mode) != 0 || Buffer_ReadUInt8(body, &modelId) != 0 ||
      Buffer_ReadStringBuffer(body, name, sizeof name) != 0 || Buffer_ReadUInt8(body, &hwVersion) != 0 ||
      Buffer_ReadUInt8(body, &beta) != 0 || Buffer_ReadUInt32(body, &firmware) != 0)
    return;
  if (mode == 2 &&
      (Buffer_ReadInt32(body, &target) != 0 || Buffer_ReadStringBuffer(body, release, sizeof release) != 0))
    return;
  VeltrumBootloader_HWInfo* info = client->info;
  info->mode = mode > 3 ? 0 : mode;
  info->modelId = modelId;
  std::memcpy(info->modelName, name, sizeof name);
  info->hardwareVersion = hwVersion;
  info->hardwareBeta = beta;
  info->firmwareVersion = firmware;
  if (mode == 2) info->firmwareTarget = target;
  std::memcpy(info->release, release, sizeof release);
  client->lastBootloaderHeartbeat = now;

  if (client->eraseOnly && info->mode == 1) {
    ClearRun(client);
    client->state = VBC_IDLE;
    return;
  }
  bool goOn = true;
  if (client->eraseOnly || info->mode != 1) {
    const int32_t wanted = info->firmwareTarget;
    if (wanted == -1 || wanted == 1 || (wanted != 0 && uint32_t(wanted) == info->firmwareVersion)) goOn = false;
  }
  if (goOn && client->state == VBC_IDLE && !client->hold) client->state = VBC_STARTING;
}

void ReceiveProgrammed(Client* client, ComMessage* message, uint64_t now)
{
  uint8_t step = 0;
  if (Buffer_ReadUInt8(&message->body, &step) != 0) {
    Fail(client, VBC_ERROR_NO_COUNT);
    return;
  }
  const uint64_t next = uint64_t(client->recordStart) + step;
  if (client->image.written < OfwImage_VERIFY_SIZE || next > client->image.written - OfwImage_VERIFY_SIZE) {
    Fail(client, VBC_ERROR_SHORT_RECORD);
    return;
  }
  client->recordStart = uint32_t(next);
  Buffer_SetReadAddress(&client->image, client->recordStart);
  client->recordsDone++;
  std::printf("\rUpdating firmware %2.2f%%...", double(client->progress));
  std::fflush(stdout);
  client->stateDeadline = now + VeltrumBootloaderClient_STATE_MS;
  client->state = VBC_PROGRAM;
}

}  // namespace

const char* const VeltrumBootloaderClient_State_Str[19] = {
    "Idle",
    "GetLatest",
    "GettingLatest",
    "Starting",
    "DownloadFirmware",
    "DownloadingFirmware",
    "Parse",
    "Erase",
    "Erasing",
    "InitProgram",
    "Program",
    "Programing",
    "Verify",
    "Veryfing",
    "Restart",
    "Restarting",
    "ERROR",
    "ERRORWAIT",
    "SPRCHALT",
};

const char* VeltrumBootloaderClient_StateText(int state)
{
  return state >= 0 && state < 19 ? VeltrumBootloaderClient_State_Str[state] : "?";
}

int VeltrumBootloaderClient_PlainName(const char* name)
{
  if (!name) return 0;
  const std::string_view text(name);
  if (text.empty() || text == "." || text == "..") return 0;
  return std::all_of(text.begin(), text.end(),
                     [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                              c == '_' || c == '-';
                     })
             ? 1
             : 0;
}

int OfwImage_HashMatches(const uint8_t* bytes, size_t size)
{
  if (size < 20) return 0;
  const uint32_t covered = uint32_t(bytes[16]) << 24 | uint32_t(bytes[17]) << 16 | uint32_t(bytes[18]) << 8 | bytes[19];
  if (covered > size - 20) return 0;
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, bytes + 20, covered);
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Final(digest, &context);
  return std::memcmp(digest, bytes, MD5_DIGEST_SIZE) == 0 ? 1 : 0;
}

int OfwImage_ReadHeader(const uint8_t* bytes, size_t size, OfwImage_Header* header)
{
  size_t at = OfwImage_HEADER_TEXT;
  auto text = [&](std::string* out) {
    if (at >= size) return false;
    const auto* end = static_cast<const uint8_t*>(std::memchr(bytes + at, 0, size - at));
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(bytes + at), size_t(end - (bytes + at)));
    at = size_t(end - bytes) + 1;
    return true;
  };
  auto number = [&](int width, uint32_t* out) {
    if (size - std::min(at, size) < size_t(width)) return false;
    *out = 0;
    for (int i = 0; i < width; ++i)
      *out = *out << 8 | bytes[at++];
    return true;
  };
  uint32_t modelId = 0;
  if (!text(&header->release) || !text(&header->modelName) || !text(&header->note) || !number(1, &modelId) ||
      !number(4, &header->version) || !text(&header->channel) || !number(4, &header->recordCount))
    return -1;
  header->modelId = uint8_t(modelId);
  header->recordsStart = uint32_t(at);
  return header->modelId != 0 && header->version != 0 && header->recordCount != 0 ? 0 : -1;
}

int VeltrumBootloaderClient_Initialize(const char* folder, const char* basePath, wComSession* session,
                                       const ComValue* destination, VeltrumBootloader_HWInfo* info,
                                       VeltrumBootloaderClient** out)
{
  auto* client = new (std::nothrow) VeltrumBootloaderClient{};
  if (!client) return -1;
  if (Buffer_Allocate(&client->image, VeltrumBootloaderClient_IMAGE_START, 1) != 0) {
    delete client;
    return -1;
  }
  client->enabled = 1;
  client->folder = folder;
  client->basePath = basePath;
  client->session = session;
  ComValue_Clear(&client->destination);
  if (destination) client->destination = *destination;
  ComValue_SetString(&client->function, VeltrumBootloaderClient_FUNCTION, 0);
  ComValue_SetString(&client->channel, VeltrumBootloaderClient_CHANNEL, 0);
  client->info = info;
  if (Folder_Exists(folder) != 1 && Folder_CreateRecursive(folder) != 0) {
    VeltrumBootloaderClient_Dispose(&client);
    return -2;
  }
  *out = client;
  return 0;
}

void VeltrumBootloaderClient_Dispose(VeltrumBootloaderClient** client)
{
  if (!client || !*client) return;
  EndRequest(*client);
  Buffer_Free(&(*client)->image);
  delete *client;
  *client = nullptr;
}

void VeltrumBootloaderClient_Work(VeltrumBootloaderClient* client, uint64_t now)
{
  if (!client) return;
  if (!client->worked || client->state != client->previousState) {
    client->worked = 1;
    client->previousState = client->state;
    client->stateDeadline = now + VeltrumBootloaderClient_STATE_MS;
  }
  const bool late = now >= client->stateDeadline;
  switch (client->state) {
    case VBC_GET_LATEST: GetLatest(client); break;
    case VBC_STARTING: Starting(client); break;
    case VBC_DOWNLOAD_FIRMWARE: DownloadFirmware(client); break;
    case VBC_PARSE: Parse(client); break;
    case VBC_INIT_PROGRAM:
      if (client->attempts <= VeltrumBootloaderClient_MAX_ATTEMPTS) {
        client->attempts++;
        client->progress = 0;
        client->recordsDone = 0;
        Buffer_SetReadAddress(&client->image, client->firstRecord);
        client->state = VBC_PROGRAM;
      } else {
        client->state = VBC_SPRCHALT;
      }
      break;
    case VBC_RESTARTING:
      if (late) {
        ClearRun(client);
        client->state = VBC_IDLE;
      }
      break;
    case VBC_ERROR:
      VLOG(VLOG_LEVEL_ERR, kTag, "VeltrumBootloaderClient_State_Error: %i", client->error);
      EndRequest(client);
      ClearRun(client);
      client->state = VBC_ERRORWAIT;
      break;
    case VBC_ERRORWAIT:
      if (late) client->state = VBC_IDLE;
      break;
    case VBC_GETTING_LATEST:
    case VBC_DOWNLOADING_FIRMWARE:
    case VBC_ERASE:
    case VBC_ERASING:
    case VBC_PROGRAM:
    case VBC_PROGRAMING:
    case VBC_VERIFY:
    case VBC_VERYFING:
    case VBC_RESTART:
      if (late) {
        VLOG(VLOG_LEVEL_WRN, kTag, "VeltrumBootloaderClient TIMEOUT!");
        EndRequest(client);
        Fail(client, VBC_ERROR_TIMEOUT);
      }
      break;
    default: break;  // "Idle", "SPRCHALT"
  }
  if (client->state != client->previousState) StateMachineWorker_WakeAt(now);
}

int VeltrumBootloaderClient_NextMessage(VeltrumBootloaderClient* client, ComMessage* message, uint64_t now)
{
  if (!client) return 0;
  switch (client->state) {
    case VBC_ERASE:
      Address(client, message, "Erase", true);
      ArmResend(client, now);
      client->state = VBC_ERASING;
      return 1;
    case VBC_ERASING:
      if (now < client->resendDue) return 0;
      Address(client, message, "Erase", true);
      ArmResend(client, now);
      return 1;
    case VBC_PROGRAM: {
      const uint32_t at = Buffer_GetReadAddress(&client->image);
      const uint32_t left = ImageLeft(client, at);
      if (left <= OfwImage_VERIFY_SIZE) {
        client->state = VBC_VERIFY;
        return 0;
      }
      const uint8_t length = client->image.start[at];
      if (uint32_t(length) > left - 1) {
        Fail(client, VBC_ERROR_SHORT_RECORD);
        return 0;
      }
      client->recordStart = at;
      client->recordLength = length;
      client->progress = client->recordCount ? float(client->recordsDone) / float(client->recordCount) * 100.0f : 0.0f;
      if (!SendRecord(client, message)) return 0;
      ArmResend(client, now);
      client->state = VBC_PROGRAMING;
      return 1;
    }
    case VBC_PROGRAMING:
      if (now < client->resendDue) return 0;
      VLOG(VLOG_LEVEL_WRN, kTag, "RETRY");
      if (!SendRecord(client, message)) return 0;
      ArmResend(client, now);
      return 1;
    case VBC_VERIFY:
    case VBC_VERYFING:
      if (client->state == VBC_VERYFING && now < client->resendDue) return 0;
      if (!SendVerify(client, message)) return 0;
      ArmResend(client, now);
      client->state = VBC_VERYFING;
      return 1;
    case VBC_RESTART:
    case VBC_RESTARTING:
      if (client->state == VBC_RESTARTING && now < client->resendDue) return 0;
      Address(client, message, "Reboot", false);
      ArmResend(client, now);
      client->state = VBC_RESTARTING;
      return 1;
    default: return 0;
  }
}

void VeltrumBootloaderClient_MessageReceived(VeltrumBootloaderClient* client, ComMessage* message, uint64_t now)
{
  if (!client || message->method.type != ComValue_Type_STRING) return;
  if (MethodIs(message, "Heartbeat") || MethodIs(message, "HeartBeat")) {
    ReceiveHeartbeat(client, message, now);
  } else if (MethodIs(message, "Erased")) {
    if (client->state != VBC_ERASING) return;
    if (client->eraseOnly) {
      ClearRun(client);
      client->state = VBC_IDLE;
    } else {
      client->state = VBC_INIT_PROGRAM;
    }
  } else if (MethodIs(message, "Programmed")) {
    if (client->state == VBC_PROGRAMING) ReceiveProgrammed(client, message, now);
  } else if (MethodIs(message, "Verified")) {
    if (client->state != VBC_VERYFING) return;
    client->attempts = 0;
    client->state = VBC_RESTART;
  }
}

int VeltrumBootloaderClient_StartUpdate(VeltrumBootloaderClient* client, uint32_t version)
{
  if (!client) return -1;
  if (client->hold) {
    VLOG(VLOG_LEVEL_WRN, kTag,
         "VeltrumBootloaderClient_StartUpdate: updates are held (factory reset / first-boot install), ignoring");
    return -3;
  }
  if (version > 1) client->target = version;
  if (client->state == VBC_IDLE || client->state == VBC_ERRORWAIT) {
    client->error = VBC_ERROR_NONE;
    client->state = VBC_STARTING;
    Hardware_Wake();  // the board's task runs it
  } else {
    VLOG(VLOG_LEVEL_WRN, kTag, "VeltrumBootloaderClient_StartUpdate: busy (state=%s), ignoring",
         VeltrumBootloaderClient_StateText(client->state));
  }
  return 0;
}

int VeltrumBootloaderClient_StartUpdateFromFile(VeltrumBootloaderClient* client, const char* path, uint32_t version)
{
  if (!client) return -1;
  if (client->state != VBC_IDLE && client->state != VBC_ERRORWAIT) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VeltrumBootloaderClient_StartUpdateFromFile: busy (state=%s)",
         VeltrumBootloaderClient_StateText(client->state));
    return -3;
  }
  if (!path || !*path) return -4;
  client->filePath = path;
  client->target = version;
  client->eraseOnly = 0;
  client->error = VBC_ERROR_NONE;
  client->attempts = 0;
  client->state = VBC_PARSE;
  Hardware_Wake();  // the board's task runs it
  return 0;
}

int VeltrumBootloaderClient_EraseApp(VeltrumBootloaderClient* client)
{
  if (!client) return -1;
  if (!client->enabled) return -2;
  if (client->state != VBC_IDLE && client->state != VBC_ERRORWAIT) {
    VLOG(VLOG_LEVEL_WRN, kTag, "VeltrumBootloaderClient_EraseApp: busy (state=%s)",
         VeltrumBootloaderClient_StateText(client->state));
    return -3;
  }
  VLOG(VLOG_LEVEL_WRN, kTag,
       "VeltrumBootloaderClient_EraseApp: erasing the MCU application, the MCU will stay in its bootloader");
  client->filePath.clear();
  client->eraseOnly = 1;
  client->error = VBC_ERROR_NONE;
  client->state = VBC_ERASE;
  Hardware_Wake();  // the board's task runs it
  return 0;
}

void VeltrumBootloaderClient_HoldUpdates(VeltrumBootloaderClient* client, int hold)
{
  if (client) client->hold = hold ? 1 : 0;
}

void VeltrumBootloaderClient_SetRomLookup(VeltrumBootloaderClient* client, VeltrumBootloaderClient_RomLookupFn lookup,
                                          void* user)
{
  if (!client) return;
  client->romLookup = lookup;
  client->romUser = user;
}

int VeltrumBootloaderClient_IsUpdating(const VeltrumBootloaderClient* client)
{
  return client && client->state >= VBC_ERASE && client->state <= VBC_RESTARTING ? 1 : 0;
}
