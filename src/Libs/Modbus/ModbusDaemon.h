// ModbusDaemon: one outside Modbus daemon program per bus, started, supervised and spoken
// to over a Unix stream socket.
//
// The daemon does the Modbus work (RTU or TCP, master or slave); the link passes it its
// settings on the command line, connects to the socket it listens on (given last) and
// exchanges frames with it. When the daemon dies or the socket breaks, the link kills what
// is left, waits (2000 ms, doubling up to 60000 ms) and starts it again.
//
// Command lines (argument 0 the program path; numbers decimal, parity as its character):
//   RTU master  --master <device> <baud> <parity> <data bits> <stop bits> <socket>
//   TCP master  --master --tcp <host> <port> <socket>
//   RTU slave   --slave <device> <baud> <parity> <data bits> <stop bits>
//               <nb_bits> <nb_input_bits> <nb_registers> <nb_input_registers> <socket>
//   TCP slave   --slave --tcp <host> <port> <the four sizes> <socket>
//
// Frames, both ways: type (u8), payload length (u16), payload; all fields big-endian.
//   1 subscribe      ->  slave, fc, start (u16), count (u16), interval ms (u32)   10 bytes
//   2 unsubscribe    ->  slave, fc, start, count                                   6 bytes
//   3 write          ->  slave, fc, start, n (u16), n values (u16)                 6 + 2n
//   4 value          <-  slave, fc, start, n, n values
//   5 error          <-  slave, fc, address (u16), code (i32)                      8 bytes
//   6 status         <-  masters: slave, state (1 online); slaves: 0, state
//   7 set register   ->  table (u8), start (u16), n (u16), n values               5 + 2n
//   8 remote write   <-  table, start, n, n values
// A frame longer than the receive buffer cannot be taken: the link goes Dead.
#pragma once

#include <cstdint>

struct StateMachineTask;

// A host or serial device path longer than its field is refused, never cut: a cut one would
// dial another host, and two links sharing the first characters would share a name.
inline constexpr int ModbusDaemon_HOST_MAX = 63;
inline constexpr int ModbusDaemon_DEVICE_PATH_MAX = 63;
// Room for the longest name: "slave:", the host, ":" and a port of any int.
inline constexpr int ModbusDaemon_NAME_MAX = 6 + ModbusDaemon_HOST_MAX + 1 + 11;
inline constexpr int ModbusDaemon_PATH_MAX = 255;
inline constexpr int ModbusDaemon_SOCKET_PATH_MAX = 63;
inline constexpr int ModbusDaemon_RECEIVE_SIZE = 4096;
inline constexpr int ModbusDaemon_HEADER_SIZE = 3;
inline constexpr uint64_t ModbusDaemon_START_WAIT_MS = 500;
inline constexpr uint64_t ModbusDaemon_CONNECT_RETRY_MS = 500;
inline constexpr uint64_t ModbusDaemon_RESTART_FIRST_MS = 2000;
inline constexpr uint64_t ModbusDaemon_RESTART_MAX_MS = 60000;
// How long a stopped daemon may take to end on SIGTERM before it is killed.
inline constexpr int ModbusDaemon_TERM_GRACE_MS = 50;
// Killed processes that had not ended yet (one stuck on a vanished adapter) are kept this
// many at a time and reaped without waiting on later passes.
inline constexpr int ModbusDaemon_KILLED_MAX = 4;
inline constexpr const char* ModbusDaemon_TASK = "ModbusDaemon";
inline constexpr const char* ModbusDaemon_SLAVE_TASK = "ModbusDaemon[slave]";
// Socket paths: the socket folder (g_Settings.modbusSocketFolder), then the kind, a readable
// part of the link's name (the device path's last part, or host and port) and the CRC-32 of
// the whole name, so that two links never share a socket. Only the readable part is cut
// when the path would exceed ModbusDaemon_SOCKET_PATH_MAX.
inline constexpr const char* ModbusDaemon_MASTER_SOCKET = "%s/master_%s_%08x.sock";
inline constexpr const char* ModbusDaemon_MASTER_TCP_SOCKET = "%s/master_%s_%d_%08x.sock";
inline constexpr const char* ModbusDaemon_SLAVE_SOCKET = "%s/slave_%s_%08x.sock";
inline constexpr const char* ModbusDaemon_SLAVE_TCP_SOCKET = "%s/slave_%s_%d_%08x.sock";
// Permission bits of the socket folder.
inline constexpr int ModbusDaemon_SOCKET_FOLDER_MODE = 0700;

// Frame types.
enum {
  ModbusDaemon_FRAME_SUBSCRIBE = 1,
  ModbusDaemon_FRAME_UNSUBSCRIBE = 2,
  ModbusDaemon_FRAME_WRITE = 3,
  ModbusDaemon_FRAME_VALUE = 4,
  ModbusDaemon_FRAME_ERROR = 5,
  ModbusDaemon_FRAME_STATUS = 6,
  ModbusDaemon_FRAME_SET_REGISTER = 7,
  ModbusDaemon_FRAME_REMOTE_WRITE = 8,
};
// The error code a master daemon reports when the slave does not answer (ETIMEDOUT of the
// controller's platform).
inline constexpr int32_t ModbusDaemon_ERROR_TIMEOUT = 145;

enum {
  ModbusDaemon_KIND_RTU_MASTER = 0,
  ModbusDaemon_KIND_TCP_MASTER = 1,
  ModbusDaemon_KIND_RTU_SLAVE = 2,
  ModbusDaemon_KIND_TCP_SLAVE = 3,
};

enum {
  ModbusDaemon_STATE_SPAWN = 0,
  ModbusDaemon_STATE_STARTED = 1,
  ModbusDaemon_STATE_CONNECTING = 2,
  ModbusDaemon_STATE_CONNECTED = 3,
  ModbusDaemon_STATE_DEAD = 4,
};

// ModbusDaemon_Send results.
enum {
  ModbusDaemon_SENT = 0,
  ModbusDaemon_NOT_READY = -1,
  ModbusDaemon_HEADER_FAILED = -2,
  ModbusDaemon_PAYLOAD_FAILED = -3,
};

// A received frame: its start (the 3 header bytes) and its payload; the length is in the
// header. Both are valid during the call only.
using ModbusDaemon_MessageFn = void (*)(const uint8_t* frame, const uint8_t* payload, void* user);
// 1 on entering Connected, 0 on leaving it.
using ModbusDaemon_ReadyFn = void (*)(int ready, void* user);

struct ModbusDaemon {
  int kind;
  char name[ModbusDaemon_NAME_MAX + 1];
  int baud;
  char parity;
  int dataBits;
  int stopBits;
  char host[ModbusDaemon_HOST_MAX + 1];
  int port;
  int nbBits;
  int nbInputBits;
  int nbRegisters;
  int nbInputRegisters;
  char programPath[ModbusDaemon_PATH_MAX + 1];
  char socketPath[ModbusDaemon_SOCKET_PATH_MAX + 1];  // a device path (Platform_Path applies)
  int state;
  int pid;                              // -1 none
  int killed[ModbusDaemon_KILLED_MAX];  // killed processes not reaped yet; 0 none
  uint64_t restartDelay;
  int attempts;  // deaths since the last successful connection
  int socket;    // -1 none
  uint8_t receive[ModbusDaemon_RECEIVE_SIZE];
  int fill;
  StateMachineTask* task;
  ModbusDaemon_MessageFn onMessage;
  ModbusDaemon_ReadyFn onReady;
  void* user;
};

// True when the host or device path (what) of device data fits its field of max characters;
// false, logged, when it would have to be cut.
bool ModbusDaemon_Fits(const char* what, const char* text, int max);
// Set-up: clears the record, fills it, state Spawn, restart delay 2000 ms, no process, no
// socket, and creates the task (instance name: the link's name); 0, or -1 when the task
// could not be created or the host or device path is longer than its field (logged). Names
// taken from device data keep only [A-Za-z0-9._-] in the socket path (others become "_"),
// cut so that the path stays within 63 characters; the hash of the whole name keeps paths of
// different links apart. A folder too long for any name leaves
// the socket path empty, and the link never starts its daemon.
int ModbusDaemon_Initialize(ModbusDaemon* link, const char* devicePath, int baud, char parity, int dataBits,
                            int stopBits, const char* programPath, ModbusDaemon_MessageFn onMessage,
                            ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeTCP(ModbusDaemon* link, const char* host, int port, const char* programPath,
                               ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeSlaveRTU(ModbusDaemon* link, const char* devicePath, int baud, char parity, int dataBits,
                                    int stopBits, int nbBits, int nbInputBits, int nbRegisters, int nbInputRegisters,
                                    const char* programPath, ModbusDaemon_MessageFn onMessage,
                                    ModbusDaemon_ReadyFn onReady, void* user);
int ModbusDaemon_InitializeSlaveTCP(ModbusDaemon* link, const char* host, int port, int nbBits, int nbInputBits,
                                    int nbRegisters, int nbInputRegisters, const char* programPath,
                                    ModbusDaemon_MessageFn onMessage, ModbusDaemon_ReadyFn onReady, void* user);

// 1 in state Connected with an open socket, else 0.
int ModbusDaemon_IsReady(const ModbusDaemon* link);
// Sends a frame: the 3 header bytes, then the payload (when the length is not 0 and one is
// given), each whole in one call, without SIGPIPE. A ModbusDaemon_Send result; a frame
// that did not go out whole sends the link Dead.
int ModbusDaemon_Send(ModbusDaemon* link, const uint8_t header[3], const uint8_t* payload);
// The frames the controller sends, laid out as above.
int ModbusDaemon_SendSubscribe(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                               uint32_t intervalMS);
int ModbusDaemon_SendUnsubscribe(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count);
// count values; at most (4096 - 3 - 6) / 2 fit a frame, more gives ModbusDaemon_NOT_READY.
int ModbusDaemon_SendWrite(ModbusDaemon* link, uint8_t slaveId, uint8_t function, uint16_t start, uint16_t count,
                           const uint16_t* values);
int ModbusDaemon_SendSetRegister(ModbusDaemon* link, uint8_t table, uint16_t start, uint16_t count,
                                 const uint16_t* values);
// Closes the socket, stops and reaps the process, removes the socket path, deletes the
// task, state Spawn; no ready callback.
void ModbusDaemon_Dispose(ModbusDaemon* link);

// The task's work, by state.
void ModbusDaemon_Work(StateMachineTask* task, uint64_t now);
// Cuts every complete frame out of the front of the receive buffer, calling the message
// callback for each, and moves the rest to the front: 0, or -1 when the frame at the front
// can never fit the buffer (the caller sends the link Dead).
int ModbusDaemon_Parse(ModbusDaemon* link);
