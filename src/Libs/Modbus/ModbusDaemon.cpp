#include "Libs/Modbus/ModbusDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Libs/Folder.h"
#include "Libs/Memory.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/crc.h"

namespace {

constexpr const char* kTag = "ModbusDaemon";
// The longest payload the other side's receive buffer takes; frames are built on the stack.
constexpr size_t kPayloadMax = ModbusDaemon_RECEIVE_SIZE - ModbusDaemon_HEADER_SIZE;

// Keeps [A-Za-z0-9._-] of a name taken from device data; others become "_".
void PutU16(uint8_t* at, uint16_t value) { Memory_UInt16ToBuffer(&value, at); }
void PutU32(uint8_t* at, uint32_t value) { Memory_UInt32ToBuffer(&value, at); }

std::string SafeName(std::string_view text)
{
  std::string out(text);
  for (char& c : out) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// The part of a device path after its last "/".
std::string_view LastPart(const char* path)
{
  const std::string_view text(path ? path : "");
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Fills the socket path: folder, readable name (and port) and the CRC-32 of the whole key of
// the link (its device path, or host and port). Only the readable part is cut to keep the
// path within its limit; when even an empty one does not fit, the path stays empty.
void SetSocketPath(ModbusDaemon* link, const char* format, std::string_view name, int port, bool withPort)
{
  const char* folder = g_Settings.modbusSocketFolder ? g_Settings.modbusSocketFolder : "";
  const std::string key = withPort ? std::string(link->host) + ":" + std::to_string(port) : std::string(link->name);
  const uint32_t hash = crc32(0, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  std::string safe = SafeName(name);
  for (;;) {
    char path[512];
    const int n = withPort ? std::snprintf(path, sizeof path, format, folder, safe.c_str(), port, hash)
                           : std::snprintf(path, sizeof path, format, folder, safe.c_str(), hash);
    if (n >= 0 && n <= ModbusDaemon_SOCKET_PATH_MAX) {
      std::memcpy(link->socketPath, path, size_t(n) + 1);
      return;
    }
    if (safe.empty() || n < 0) {
      link->socketPath[0] = '\0';
      return;
    }
    safe.erase(safe.size() - std::min<size_t>(safe.size(), size_t(n - ModbusDaemon_SOCKET_PATH_MAX)));
  }
}

// The socket folder of the path, made owner-only: created 0700 when missing, its bits
// narrowed when wider. A folder that is a link, not a folder or someone else's is refused.
// Empty, or what is wrong.
std::string PrivateSocketFolder(const ModbusDaemon* link)
{
  const std::string_view path(link->socketPath);
  const size_t slash = path.rfind('/');
  if (path.empty() || slash == std::string_view::npos || slash == 0) return "no socket path fits";
  const std::string folder(path.substr(0, slash));
  if (const size_t up = folder.rfind('/'); up != std::string::npos && up > 0)
    Folder_Create(folder.substr(0, up).c_str());
  const std::string system = Platform_Path(folder);
  if (mkdir(system.c_str(), ModbusDaemon_SOCKET_FOLDER_MODE) != 0 && errno != EEXIST)
    return folder + ": " + std::strerror(errno);
  struct stat info {};
  if (lstat(system.c_str(), &info) != 0) return folder + ": " + std::strerror(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return folder + ": not a folder of this program";
  if ((info.st_mode & 07777) != ModbusDaemon_SOCKET_FOLDER_MODE &&
      chmod(system.c_str(), ModbusDaemon_SOCKET_FOLDER_MODE) != 0)
    return folder + ": " + std::strerror(errno);
  return {};
}

void CopyText(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text ? text : ""); }

int Setup(ModbusDaemon* link, const char* taskName)
{
  link->state = ModbusDaemon_STATE_SPAWN;
  link->restartDelay = ModbusDaemon_RESTART_FIRST_MS;
  link->pid = -1;
  link->socket = -1;
  link->task = StateMachineWorker_CreateTask(link, ModbusDaemon_Work, taskName, link->name);
  if (!link->task) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): Failed to create StateMachineWorker task", link->name);
    return -1;
  }
  return 0;
}

void Clear(ModbusDaemon* link, const char* programPath, ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady,
           void* user)
{
  std::memset(link, 0, sizeof *link);
  link->pid = -1;  // a refused set-up is disposed like any other: no process, no socket
  link->socket = -1;
  CopyText(link->programPath, sizeof link->programPath, programPath);
  link->onMessage = onMessage;
  link->onReady = onReady;
  link->user = user;
}

void SetSerial(ModbusDaemon* link, int baud, char parity, int dataBits, int stopBits)
{
  link->baud = baud;
  link->parity = parity;
  link->dataBits = dataBits;
  link->stopBits = stopBits;
}

void SetSizes(ModbusDaemon* link, int nbBits, int nbInputBits, int nbRegisters, int nbInputRegisters)
{
  link->nbBits = nbBits;
  link->nbInputBits = nbInputBits;
  link->nbRegisters = nbRegisters;
  link->nbInputRegisters = nbInputRegisters;
}

std::vector<std::string> CommandLine(const ModbusDaemon* link, const std::string& socketPath)
{
  const auto n = [](int v) { return std::to_string(v); };
  std::vector<std::string> args{Platform_Path(link->programPath)};
  const bool master = link->kind == ModbusDaemon_KIND_RTU_MASTER || link->kind == ModbusDaemon_KIND_TCP_MASTER;
  const bool tcp = link->kind == ModbusDaemon_KIND_TCP_MASTER || link->kind == ModbusDaemon_KIND_TCP_SLAVE;
  args.push_back(master ? "--master" : "--slave");
  if (tcp) {
    args.insert(args.end(), {"--tcp", link->host, n(link->port)});
  } else {
    // The device path of the RTU kinds is the name.
    args.insert(args.end(),
                {link->name, n(link->baud), std::string(1, link->parity), n(link->dataBits), n(link->stopBits)});
  }
  if (!master)
    args.insert(args.end(), {n(link->nbBits), n(link->nbInputBits), n(link->nbRegisters), n(link->nbInputRegisters)});
  args.push_back(socketPath);
  return args;
}

bool Alive(ModbusDaemon* link)
{
  if (link->pid <= 0) return false;
  int status = 0;
  const pid_t result = waitpid(link->pid, &status, WNOHANG);
  if (result == 0) return true;
  link->pid = -1;
  return false;
}

// Reaps the killed processes that have ended by now, never waiting.
void ReapKilled(ModbusDaemon* link)
{
  for (int& pid : link->killed) {
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, WNOHANG) != 0) pid = 0;
  }
}

// SIGTERM, up to 50 ms for the end, then SIGKILL and a reap that does not wait: a process
// that has not ended yet is kept and reaped on a later pass.
void StopProcess(ModbusDaemon* link)
{
  if (link->pid <= 0) {
    link->pid = -1;
    return;
  }
  const pid_t pid = link->pid;
  kill(pid, SIGTERM);
  int status = 0;
  for (int waited = 0; waited <= ModbusDaemon_TERM_GRACE_MS; ++waited) {
    if (waitpid(pid, &status, WNOHANG) != 0) {
      link->pid = -1;
      return;
    }
    if (waited < ModbusDaemon_TERM_GRACE_MS) usleep(1000);
  }
  kill(pid, SIGKILL);
  link->pid = -1;
  if (waitpid(pid, &status, WNOHANG) != 0) return;
  ReapKilled(link);
  int* slot = std::find(std::begin(link->killed), std::end(link->killed), 0);
  // All kept: the oldest is given up (it stays a zombie rather than stall the loop).
  if (slot == std::end(link->killed)) {
    std::move(std::begin(link->killed) + 1, std::end(link->killed), std::begin(link->killed));
    slot = std::end(link->killed) - 1;
  }
  *slot = pid;
}

void CloseSocket(ModbusDaemon* link)
{
  if (link->socket >= 0) close(link->socket);
  link->socket = -1;
  link->fill = 0;
}

void EnterDead(ModbusDaemon* link)
{
  const bool wasConnected = link->state == ModbusDaemon_STATE_CONNECTED;
  CloseSocket(link);
  StopProcess(link);
  unlink(Platform_Path(link->socketPath).c_str());
  link->state = ModbusDaemon_STATE_DEAD;
  if (wasConnected && link->onReady) link->onReady(0, link->user);
  StateMachineWorker_SuspendTask(link->task, link->restartDelay);
  VLOG(VLOG_LEVEL_WRN, kTag, "ModbusDaemon(%s): Dead. Restarting in %llums (attempt %d)", link->name,
       static_cast<unsigned long long>(link->restartDelay), link->attempts + 1);
  link->restartDelay = std::min(link->restartDelay * 2, ModbusDaemon_RESTART_MAX_MS);
  link->attempts++;
}

void Spawn(ModbusDaemon* link)
{
  if (const std::string wrong = PrivateSocketFolder(link); !wrong.empty()) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): socket folder refused: %s", link->name, wrong.c_str());
    EnterDead(link);
    return;
  }
  const std::string socketPath = Platform_Path(link->socketPath);
  unlink(socketPath.c_str());
  const std::vector<std::string> args = CommandLine(link, socketPath);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child may only make async-signal-safe calls: its failure line is prepared here and
  // written to standard error without the log, whose buffer holds the parent's lines.
  char failure[ModbusDaemon_PATH_MAX + 128];
  const int prefix = std::snprintf(failure, sizeof failure, "ModbusDaemon: execl(%s) failed: ", link->programPath);
  const size_t prefixLength = std::min(size_t(std::max(prefix, 0)), sizeof failure - 1);
  const pid_t pid = fork();
  if (pid < 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): fork() failed: %s", link->name, std::strerror(errno));
    EnterDead(link);
    return;
  }
  if (pid == 0) {
    // The daemon inherits none of the controller's descriptors but the standard ones.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    const char* reason = strerrordesc_np(errno);
    size_t length = prefixLength;
    for (const char* c = reason ? reason : "unknown error"; *c && length + 1 < sizeof failure; ++c)
      failure[length++] = *c;
    failure[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, failure, length);
    _exit(1);
  }
  link->pid = pid;
  link->state = ModbusDaemon_STATE_STARTED;
  StateMachineWorker_SuspendTask(link->task, ModbusDaemon_START_WAIT_MS);
}

void Connect(ModbusDaemon* link)
{
  if (!Alive(link)) {
    EnterDead(link);
    return;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = Platform_Path(link->socketPath);
  const bool fits = path.size() < sizeof address.sun_path;
  if (fits) std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (fd < 0 || !fits || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    StateMachineWorker_SuspendTask(link->task, ModbusDaemon_CONNECT_RETRY_MS);
    return;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  link->socket = fd;
  link->state = ModbusDaemon_STATE_CONNECTED;
  link->fill = 0;
  link->restartDelay = ModbusDaemon_RESTART_FIRST_MS;
  link->attempts = 0;
  if (link->onReady) link->onReady(1, link->user);
}

void Receive(ModbusDaemon* link)
{
  if (!Alive(link) || link->socket < 0) {
    EnterDead(link);
    return;
  }
  for (;;) {
    const size_t room = sizeof link->receive - size_t(link->fill);
    if (room == 0) {
      // Only a frame that can never fit fills the buffer: Parse would have cut the others.
      EnterDead(link);
      return;
    }
    const ssize_t n = recv(link->socket, link->receive + link->fill, room, 0);
    if (n == 0) {
      EnterDead(link);
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): recv() error: %s", link->name, std::strerror(errno));
      EnterDead(link);
      return;
    }
    link->fill += int(n);
    if (ModbusDaemon_Parse(link) != 0) {
      EnterDead(link);
      return;
    }
    // A callback may have sent the link Dead.
    if (link->state != ModbusDaemon_STATE_CONNECTED) return;
  }
}

bool SendAll(int fd, const uint8_t* bytes, size_t n)
{
  ssize_t sent;
  do {
    sent = send(fd, bytes, n, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(n);
}

int SendFrame(ModbusDaemon* link, uint8_t type, const uint8_t* payload, size_t length)
{
  if (length > 0xFFFF) return ModbusDaemon_NOT_READY;
  const uint8_t header[ModbusDaemon_HEADER_SIZE] = {type, uint8_t(length >> 8), uint8_t(length)};
  return ModbusDaemon_Send(link, header, payload);
}

}  // namespace

bool ModbusDaemon_Fits(const char* what, const char* text, int max)
{
  const size_t length = text ? std::strlen(text) : 0;
  if (length <= size_t(max)) return true;
  VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "ModbusDaemon: refused a %s of %zu characters (at most %d)", what, length, max);
  return false;
}

int ModbusDaemon_Initialize(ModbusDaemon* link, const char* devicePath, int baud, char parity, int dataBits,
                            int stopBits, const char* programPath, ModbusDaemon_MessageFn onMessage,
                            ModbusDaemon_ReadyFn onReady, void* user)
{
  Clear(link, programPath, onMessage, onReady, user);
  if (!ModbusDaemon_Fits("device path", devicePath, ModbusDaemon_DEVICE_PATH_MAX)) return -1;
  link->kind = ModbusDaemon_KIND_RTU_MASTER;
  CopyText(link->name, sizeof link->name, devicePath);
  SetSerial(link, baud, parity, dataBits, stopBits);
  SetSocketPath(link, ModbusDaemon_MASTER_SOCKET, LastPart(devicePath), 0, false);
  return Setup(link, ModbusDaemon_TASK);
}

int ModbusDaemon_InitializeTCP(ModbusDaemon* link, const char* host, int port, const char* programPath,
                               ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user)
{
  Clear(link, programPath, onMessage, onReady, user);
  if (!ModbusDaemon_Fits("host", host, ModbusDaemon_HOST_MAX)) return -1;
  link->kind = ModbusDaemon_KIND_TCP_MASTER;
  CopyText(link->host, sizeof link->host, host);
  link->port = port;
  std::snprintf(link->name, sizeof link->name, "%s:%d", link->host, port);
  SetSocketPath(link, ModbusDaemon_MASTER_TCP_SOCKET, link->host, port, true);
  return Setup(link, ModbusDaemon_TASK);
}

int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* link, const char* devicePath, int baud, char parity, int dataBits,
                                    int stopBits, int nbBits, int nbInputBits, int nbRegisters, int nbInputRegisters,
                                    const char* programPath, ModbusDaemon_MessageFn onMessage,
                                    ModbusDaemon_ReadyFn onReady, void* user)
{
  Clear(link, programPath, onMessage, onReady, user);
  if (!ModbusDaemon_Fits("device path", devicePath, ModbusDaemon_DEVICE_PATH_MAX)) return -1;
  link->kind = ModbusDaemon_KIND_RTU_SLAVE;
  CopyText(link->name, sizeof link->name, devicePath);
  SetSerial(link, baud, parity, dataBits, stopBits);
  SetSizes(link, nbBits, nbInputBits, nbRegisters, nbInputRegisters);
  SetSocketPath(link, ModbusDaemon_SLAVE_SOCKET, LastPart(devicePath), 0, false);
  return Setup(link, ModbusDaemon_SLAVE_TASK);
}

int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* link, const char* host, int port, int nbBits, int nbInputBits,
                                    int nbRegisters, int nbInputRegisters, const char* programPath,
                                    ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user)
{
  Clear(link, programPath, onMessage, onReady, user);
  if (!ModbusDaemon_Fits("host", host, ModbusDaemon_HOST_MAX)) return -1;
  link->kind = ModbusDaemon_KIND_TCP_SLAVE;
  CopyText(link->host, sizeof link->host, host);
  link->port = port;
  std::snprintf(link->name, sizeof link->name, "slave:%s:%d", link->host, port);
  SetSizes(link, nbBits, nbInputBits, nbRegisters, nbInputRegisters);
  SetSocketPath(link, ModbusDaemon_SLAVE_TCP_SOCKET, link->host, port, true);
  return Setup(link, ModbusDaemon_SLAVE_TASK);
}

int ModbusDaemon_IsReady(const ModbusDaemon* link)
{
  return link && link->state == ModbusDaemon_STATE_CONNECTED && link->socket >= 0 ? 1 : 0;
}

int ModbusDaemon_Send(ModbusDaemon* link, const uint8_t header[3], const uint8_t* payload)
{
  if (!ModbusDaemon_IsReady(link)) return ModbusDaemon_NOT_READY;
  if (!SendAll(link->socket, header, ModbusDaemon_HEADER_SIZE)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): send header failed: %s", link->name, std::strerror(errno));
    EnterDead(link);
    return ModbusDaemon_HEADER_FAILED;
  }
  const size_t length = size_t(header[1]) << 8 | header[2];
  if (length != 0 && payload && !SendAll(link->socket, payload, length)) {
    VLOG(VLOG_LEVEL_ERR, kTag, "ModbusDaemon(%s): send payload failed: %s", link->name, std::strerror(errno));
    EnterDead(link);
    return ModbusDaemon_PAYLOAD_FAILED;
  }
  return ModbusDaemon_SENT;
}

int ModbusDaemon_SendSubscribe(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                               uint32_t intervalMS)
{
  uint8_t p[10] = {slaveId, function};
  PutU16(p + 2, start);
  PutU16(p + 4, count);
  PutU32(p + 6, intervalMS);
  return SendFrame(link, ModbusDaemon_FRAME_SUBSCRIBE, p, sizeof p);
}

int ModbusDaemon_SendUnsubscribe(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count)
{
  uint8_t p[6] = {slaveId, function};
  PutU16(p + 2, start);
  PutU16(p + 4, count);
  return SendFrame(link, ModbusDaemon_FRAME_UNSUBSCRIBE, p, sizeof p);
}

int ModbusDaemon_SendWrite(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                           const uint16_t* values)
{
  std::array<uint8_t, kPayloadMax> p;
  const size_t length = 6 + 2 * size_t(count);
  if (length > p.size()) return ModbusDaemon_NOT_READY;
  p[0] = slaveId;
  p[1] = function;
  PutU16(p.data() + 2, start);
  PutU16(p.data() + 4, count);
  for (size_t i = 0; i < count; ++i)
    PutU16(p.data() + 6 + 2 * i, values[i]);
  return SendFrame(link, ModbusDaemon_FRAME_WRITE, p.data(), length);
}

int ModbusDaemon_SendSetRegister(ModbusDaemon* link, uint8_t table, uint16_t start, uint16_t count,
                                 const uint16_t* values)
{
  std::array<uint8_t, kPayloadMax> p;
  const size_t length = 5 + 2 * size_t(count);
  if (length > p.size()) return ModbusDaemon_NOT_READY;
  p[0] = table;
  PutU16(p.data() + 1, start);
  PutU16(p.data() + 3, count);
  for (size_t i = 0; i < count; ++i)
    PutU16(p.data() + 5 + 2 * i, values[i]);
  return SendFrame(link, ModbusDaemon_FRAME_SET_REGISTER, p.data(), length);
}

void ModbusDaemon_Dispose(ModbusDaemon* link)
{
  if (!link) return;
  CloseSocket(link);
  StopProcess(link);
  ReapKilled(link);
  if (link->socketPath[0]) unlink(Platform_Path(link->socketPath).c_str());
  if (link->task) StateMachineWorker_DeleteTask(link->task);
  link->task = nullptr;
  link->state = ModbusDaemon_STATE_SPAWN;
}

int ModbusDaemon_Parse(ModbusDaemon* link)
{
  int at = 0;
  while (link->fill - at >= ModbusDaemon_HEADER_SIZE) {
    const uint8_t* frame = link->receive + at;
    const int length = int(frame[1]) << 8 | frame[2];
    if (ModbusDaemon_HEADER_SIZE + length > ModbusDaemon_RECEIVE_SIZE) return -1;
    if (link->fill - at < ModbusDaemon_HEADER_SIZE + length) break;
    if (link->onMessage) link->onMessage(frame, frame + ModbusDaemon_HEADER_SIZE, link->user);
    at += ModbusDaemon_HEADER_SIZE + length;
    // A callback may have disposed or restarted the link: its buffer is empty then.
    if (link->fill == 0) return 0;
  }
  if (at > 0) {
    std::memmove(link->receive, link->receive + at, size_t(link->fill - at));
    link->fill -= at;
  }
  return 0;
}

void ModbusDaemon_Work(StateMachineTask* task, uint64_t)
{
  auto* link = static_cast<ModbusDaemon*>(task->owner);
  ReapKilled(link);
  switch (link->state) {
    case ModbusDaemon_STATE_SPAWN: Spawn(link); break;
    case ModbusDaemon_STATE_STARTED:
      if (Alive(link))
        link->state = ModbusDaemon_STATE_CONNECTING;
      else
        EnterDead(link);
      break;
    case ModbusDaemon_STATE_CONNECTING: Connect(link); break;
    case ModbusDaemon_STATE_CONNECTED: Receive(link); break;
    default: link->state = ModbusDaemon_STATE_SPAWN; break;
  }
}
