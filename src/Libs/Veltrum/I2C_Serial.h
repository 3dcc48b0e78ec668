// I2C_Serial: I2C devices behind the I/O board's microcontroller, reached over the display
// serial line ("/dev/ttyUSB3" at 115200 baud 8N1, opened by the owner).
//
// The microcontroller turns framed requests into I2C transactions and answers each with one
// status byte; on the same line it reports the knob and the push button as single input
// bytes. The bridge runs as a priority task that reads at most one byte per pass, and only
// while the port may have input; every operation returns at once. At most one request is
// outstanding: a client paces itself with I2C_Serial_Ready. Between its runs the task tells
// the worker its next timed work (I2C_Serial_NextWork): a read's time-out, the keepalive or
// the end of a hold-off; input arriving wakes the worker through the port's descriptor, and a
// request asks for a run before the worker sleeps.
//
// Addresses are the 8-bit address byte with the read/write bit (bit 0) cleared; every
// operation clears bit 0 first, so 0x78 and 0x79 name the same device.
#pragma once

#include <cstdint>

struct I2C_Serial;
struct StateMachineTask;

inline constexpr int I2C_Serial_SLOTS = 8;
inline constexpr int I2C_Serial_READ_MAX = 32;
inline constexpr int I2C_Serial_WRITE_MAX = 255;
inline constexpr int I2C_Serial_DRAIN_CHUNK = 8;
inline constexpr uint64_t I2C_Serial_KEEPALIVE_MS = 1000;
inline constexpr uint64_t I2C_Serial_HOLDOFF_MS = 100;
inline constexpr uint64_t I2C_Serial_READ_TIMEOUT_MS = 250;

// The bytes on the line.
//   controller to bridge:
//     write          0xFF, length (0..255), address & 0xFE, data..., 0x1F   (length + 4 bytes)
//     register read  0xFD, address & 0xFE, register, length (1..32)
//     plain read     0xFE, address | 0x01, length (1..32)
//     keepalive      0x1F
//   bridge to controller, one byte at a time:
//     0x2D restarted; 0x2F write acknowledged; 0x2E write not acknowledged;
//     0x2C read reply: length n (1..32), then n data bytes;
//     0x0A..0x0F input values 0, 1, 2, 3, 7, 8; 0xAD, 0xBD, 0xCD input values 4, 5, 6;
//     any other byte is ignored.
enum I2CSerialFrame : uint8_t {
  I2CSerialFrame_WRITE = 0xFF,
  I2CSerialFrame_REG_READ = 0xFD,
  I2CSerialFrame_READ = 0xFE,
  I2CSerialFrame_END = 0x1F,  // closes a write frame; alone it is the keepalive
  I2CSerialFrame_RESTARTED = 0x2D,
  I2CSerialFrame_ACK = 0x2F,
  I2CSerialFrame_NACK = 0x2E,
  I2CSerialFrame_READ_REPLY = 0x2C,
};
inline constexpr int I2CSerialFrame_WRITE_OVERHEAD = 4;

// Input values (their meaning is the board master's): 0 knob one step back, 1 four steps
// back, 2 button pressed, 3 button released, 7 one step forward, 8 four steps forward;
// 4 to 6 are not used.
enum I2C_Serial_Input : int {
  I2C_Serial_INPUT_BACK = 0,
  I2C_Serial_INPUT_BACK4 = 1,
  I2C_Serial_INPUT_DOWN = 2,
  I2C_Serial_INPUT_UP = 3,
  I2C_Serial_INPUT_FORWARD = 7,
  I2C_Serial_INPUT_FORWARD4 = 8,
};

// The input value of a line byte, or -1 when the byte is no input byte.
int I2C_Serial_InputValue(uint8_t byte);

enum I2C_Serial_State : uint8_t {
  I2C_Serial_CLOSED = 0,
  I2C_Serial_OPENED = 1,
  I2C_Serial_WAITING = 2,  // for the bridge's 0x2D
  I2C_Serial_RUNNING = 3,
  I2C_Serial_CLOSING = 4,
};

// Events (kind, value) raised through the event callback.
enum I2C_Serial_Event : int {
  I2C_Serial_EVENT_OPENED = 0,       // port opened and drained; waiting for the bridge
  I2C_Serial_EVENT_RUNNING = 1,      // the bridge announced itself
  I2C_Serial_EVENT_CLOSED = 2,       // the port was closed
  I2C_Serial_EVENT_SHORT_WRITE = 3,  // the port took less than a whole request frame
  I2C_Serial_EVENT_INPUT = 4,        // an input byte; value: its input value
};

using I2C_Serial_EventFn = void (*)(I2C_Serial* bridge, int kind, int value, void* user);
// (user data, address byte, acknowledged 0 or 1)
using I2C_Serial_AckFn = void (*)(void* user, uint8_t address, uint8_t acknowledged);
// (user data, address byte, data or null for a failed read, length)
using I2C_Serial_ReadFn = void (*)(void* user, uint8_t address, const uint8_t* data, int length);

// The port operations, filled by the owner. read: bytes read, 0 none waiting, negative on
// error; write: bytes written. The flushes are the owner's; the bridge does not use them.
// pending (optional): 0 when a read now would find nothing and input arriving will wake the
// worker; without it the bridge reads on every run, as a port it has to poll.
struct I2CSerialPort {
  void* handle;
  int (*open)(void* handle);
  int (*read)(void* handle, uint8_t* buffer, int count);
  int (*write)(void* handle, const uint8_t* buffer, int count);
  int (*close)(void* handle);
  int (*flushReceive)(void* handle);
  int (*flushTransmit)(void* handle);
  int (*pending)(void* handle);
};

struct I2C_SerialDevice {
  uint8_t used;
  uint8_t address;
  I2C_Serial_AckFn ack;
  void* ackUser;
  I2C_Serial_ReadFn read;
  void* readUser;
};

struct I2C_Serial {
  I2CSerialPort port;
  I2C_Serial_EventFn event;
  void* eventUser;
  uint8_t state;  // I2C_Serial_State
  uint8_t idle;   // the bridge answered the last request
  I2C_SerialDevice devices[I2C_Serial_SLOTS];
  struct {
    uint8_t address;
    uint8_t awaited;
  } pendingAck;
  struct {
    uint8_t address;
    uint8_t awaited;
    uint8_t length;     // requested, 1..32
    uint64_t deadline;  // monotonic ms
  } pendingRead;
  struct {
    uint8_t state;  // 0 none, 1 length byte expected, 2 collecting data
    uint8_t announced;
    uint8_t count;
    uint8_t data[I2C_Serial_READ_MAX];
  } parser;
  uint64_t keepaliveDeadline;  // monotonic ms; 0 not armed
  uint64_t holdOff;            // monotonic ms before which the task does nothing; 0 none
  uint8_t inputWaiting;        // the port told of input that no read has taken yet
  StateMachineTask* task;
};

// Allocates a cleared bridge (Closed, all slots free) with its priority task
// I2C_Serial_Work; the owner then fills bridge->port. 0, or -1 out of memory.
int I2C_Serial_Initialize(I2C_Serial_EventFn event, void* user, I2C_Serial** out);
// The task: one step of the state machine at the monotonic time now.
void I2C_Serial_Work(I2C_Serial* bridge, uint64_t now);
// After a step: when the bridge next has work (monotonic ms). now: at its next run (a state
// passed through, or input to read); UINT64_MAX: nothing until input arrives or a request is
// made.
uint64_t I2C_Serial_NextWork(I2C_Serial* bridge, uint64_t now);
// Sends a write frame. -1 when not Running, a read is pending or length > 255; otherwise 0,
// also when the port took less than the frame (then event 3 and the request is dropped).
// A write does not wait for an earlier write's acknowledgement: it replaces the pending one.
int I2C_Serial_Write(I2C_Serial* bridge, uint8_t address, const uint8_t* data, int length);
// Sends a register read (or a plain read). -1 when not Running, the length is outside 1..32,
// an acknowledgement or a read is awaited, or no slot for the address has a read handler
// (logged); otherwise 0. The reply, or its failure, goes to the read handler.
int I2C_Serial_ReadFromReg(I2C_Serial* bridge, uint8_t address, uint8_t reg, int length);
int I2C_Serial_Read(I2C_Serial* bridge, uint8_t address, int length);
// 1 when idle and neither an acknowledgement nor a read reply is awaited.
int I2C_Serial_Ready(const I2C_Serial* bridge);
// Sets the acknowledge callback of the address's slot, or takes the first free slot (its
// read handler cleared). 0, or -1 when all 8 slots are used (logged).
int I2C_Serial_RegisterDevice(I2C_Serial* bridge, uint8_t address, I2C_Serial_AckFn ack, void* user);
// The same for the read handler (a newly taken slot gets no acknowledge callback).
int I2C_Serial_SetReadHandler(I2C_Serial* bridge, uint8_t address, I2C_Serial_ReadFn read, void* user);
// Frees every slot with that address.
void I2C_Serial_UnregisterDevice(I2C_Serial* bridge, uint8_t address);
// Deletes the task and frees the record; the port is not closed.
void I2C_Serial_Dispose(I2C_Serial* bridge);
