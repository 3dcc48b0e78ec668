// Bytes from the display bridge's line: whatever arrives, the bridge keeps its requests,
// replies and events consistent. A byte 0xF0 to 0xF3 here starts a request from the
// controller instead of arriving on the line.
#include <cstdlib>
#include <deque>

#include "Libs/StateMachineWorker.h"
#include "Libs/Veltrum/I2C_Serial.h"

namespace {

std::deque<uint8_t> s_line;

int Read(void*, uint8_t* buffer, int count)
{
  int n = 0;
  while (n < count && !s_line.empty()) {
    buffer[n++] = s_line.front();
    s_line.pop_front();
  }
  return n;
}
int Write(void*, const uint8_t*, int count) { return count; }
int Nothing(void*) { return 0; }

void OnRead(void*, uint8_t, const uint8_t* data, int length)
{
  if ((data == nullptr) != (length == 0) || length < 0 || length > I2C_Serial_READ_MAX) std::abort();
}
void OnAck(void*, uint8_t, uint8_t acknowledged)
{
  if (acknowledged > 1) std::abort();
}
void OnEvent(I2C_Serial*, int kind, int value, void*)
{
  if (kind < 0 || kind > 4 || (kind == 4 && (value < 0 || value > 8))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static bool started = StateMachineWorker_Initialize() == 0;
  (void)started;
  I2C_Serial* bridge = nullptr;
  if (I2C_Serial_Initialize(OnEvent, nullptr, &bridge) != 0) return 0;
  bridge->port = {nullptr, Nothing, Read, Write, Nothing, Nothing, Nothing, nullptr};
  I2C_Serial_RegisterDevice(bridge, 0x78, OnAck, nullptr);
  I2C_Serial_SetReadHandler(bridge, 0x78, OnRead, nullptr);
  s_line.clear();
  uint64_t now = 1000;
  // Open, drain, announce.
  I2C_Serial_Work(bridge, now);
  I2C_Serial_Work(bridge, now);
  s_line.push_back(0x2D);
  now += 100;
  I2C_Serial_Work(bridge, now);
  const uint8_t payload[3] = {0x80, 0xE3, 0x00};
  for (size_t i = 0; i < size; ++i) {
    switch (data[i]) {
      case 0xF0: I2C_Serial_Write(bridge, 0x78, payload, 2); break;
      case 0xF1: I2C_Serial_Read(bridge, 0x78, 1 + static_cast<int>(i % 32)); break;
      case 0xF2: I2C_Serial_ReadFromReg(bridge, 0x79, 0x10, 1 + static_cast<int>(i % 40)); break;
      case 0xF3:
        now += 300;  // lets a pending read time out
        break;
      default: s_line.push_back(data[i]); break;
    }
    now += 1 + i % 120;
    I2C_Serial_Work(bridge, now);
    if (bridge->parser.count > I2C_Serial_READ_MAX || bridge->state > I2C_Serial_CLOSING) std::abort();
  }
  I2C_Serial_Dispose(bridge);
  StateMachineWorker_Dispose();
  StateMachineWorker_Initialize();
  return 0;
}
