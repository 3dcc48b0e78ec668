// Serial terminal carrier: a raw 8N1 line that never blocks.
//
// Open opens the device non-blocking and without making it the controlling terminal,
// sets the speed and raw mode, and drops pending input. Reads and writes return the bytes
// moved, 0 when nothing can move now (reads), -1 on error; a write never raises SIGPIPE.
// An open port is watched by the worker's wait (Libs/Platform.h): input wakes the worker
// once, and again after the next read or write that did not fail.
#pragma once

#include "Libs/Carrier.h"
#include "Libs/wString.h"

#include <cstdint>

// Rates the line can be set to; any other rate gives 38400 baud.
constexpr uint32_t Serial_BAUD_RATES[] = {1200, 2400, 9600, 19200, 115200, 230400, 460800, 921600};
constexpr uint32_t Serial_FALLBACK_BAUD = 38400;
constexpr int Serial_FLUSH_CHUNK = 8;

struct Serial {
  wString path;
  uint32_t baudRate;
  char parity;       // kept as given ('n', 'y'); the line is always 8N1
  uint8_t dataBits;  // kept as given
  uint8_t stopBits;  // kept as given
  int fd;            // -1 when closed
  uint8_t isOpen;
};

// Stores the settings; descriptor -1, closed; 0 (-1 when the path cannot be stored).
int Serial_Initialize(Serial* serial, const char* path, uint32_t baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits);
// Allocates (-1) and initialises; *out is set when initialisation succeeded.
int Serial_InitializePtr(const char* path, uint32_t baudRate, char parity, uint8_t dataBits, uint8_t stopBits,
                         Serial** out);
// Opens and sets up the line, then drops pending input. 0; -1 cannot open (logged),
// -2 no terminal settings, -3 speed not set. On failure the record stays closed.
int Serial_Open(Serial* serial);
// One non-blocking read: bytes read, 0 none waiting (or end of device), -1 closed or error.
int Serial_Read(Serial* serial, uint8_t* buffer, int size);
// 1 when a read may find input: the port is open and the worker's wait reported its
// descriptor, does not watch it or has not looked lately (Platform_DescriptorPending); else 0.
int Serial_InputPending(Serial* serial);
// One write with SIGPIPE held off: bytes written, -1 closed or failed (also when the
// device cannot take more now); 0 when open without a descriptor.
int Serial_Write(Serial* serial, const uint8_t* bytes, int length);
int Serial_WriteByte(Serial* serial, uint8_t byte);
// Discards unsent output and unread input: 0, -1 when not open.
int Serial_FlushTX(Serial* serial);
// Flushes both queues and reads until nothing comes: 0, -1 when not open.
int Serial_FlushRX(Serial* serial);
uint32_t Serial_GetBaudRate(const Serial* serial);
// Closes when open; always 1.
int Serial_Close(Serial* serial);
void Serial_Dispose(Serial* serial);
void Serial_DisposePtr(Serial** serial);
// The port as a link's carrier: open gives CARRIER_CONNECT_READY or _FAILED; read, write and
// close are the port's own, pending is Serial_InputPending.
Carrier Serial_Carrier(Serial* serial);
