// The board link against a scripted MCU in the same process: the controller's Hardware on
// the image file "hardware.dat" and a framed link whose bytes go through memory to a peer
// stack (link, network header, transport, device, session) that answers like an MCU unless
// the test tells it otherwise. Everything runs on the driven clock, with the point bus up.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "PointBusFixture.h"
#include "Libs/Buffer.h"
#include "Libs/FileEEPROM.h"
#include "Libs/Hardware/HWFS/HWFS.h"
#include "Libs/Hardware/HWFS/HardwareMemory.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Hardware/SensorCurve.h"
#include "Libs/wCom/wComLink.h"

namespace board_test {

using Bytes = std::vector<uint8_t>;

// One direction of the line.
struct Line {
  std::deque<uint8_t> bytes;
  size_t total = 0;  // every byte ever written
};

// One end of the line as a link carrier.
struct End {
  Line* in;
  Line* out;
  static int Read(void* user, uint8_t* buffer, int size)
  {
    auto* end = static_cast<End*>(user);
    int n = 0;
    while (n < size && !end->in->bytes.empty()) {
      buffer[n++] = end->in->bytes.front();
      end->in->bytes.pop_front();
    }
    return n;
  }
  static int Write(void* user, const uint8_t* bytes, int count)
  {
    auto* end = static_cast<End*>(user);
    end->out->bytes.insert(end->out->bytes.end(), bytes, bytes + count);
    end->out->total += size_t(count);
    return count;
  }
};

// A PioRecord as the MCU sends it (version 3), settings bytes appended.
inline Bytes Pio(uint64_t saveTime, uint8_t type, uint8_t id, uint8_t direction, uint8_t wireFlags, const char* name,
                 uint32_t logInterval, const Bytes& settings = {}, uint8_t version = 3)
{
  Bytes b{version};
  for (int s = 56; s >= 0; s -= 8)
    b.push_back(uint8_t(saveTime >> s));
  b.insert(b.end(), {type, id, direction, wireFlags});
  b.insert(b.end(), name, name + std::strlen(name) + 1);
  if (version == 3)
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(uint8_t(logInterval >> s));
  b.insert(b.end(), settings.begin(), settings.end());
  return b;
}

// Default settings bytes of the types that have a record.
inline Bytes DigitalSettings(uint8_t flags = 0, uint64_t minOn = 0)
{
  Bytes b{1, flags};
  for (uint64_t v : {minOn, uint64_t(0), uint64_t(0), uint64_t(0)})
    for (int s = 56; s >= 0; s -= 8)
      b.push_back(uint8_t(v >> s));
  return b;
}
inline Bytes AnalogInputSettings(const char* sensor, uint8_t unit, uint8_t measurement = 0)
{
  Bytes b{4, measurement};
  b.insert(b.end(), sensor, sensor + std::strlen(sensor) + 1);
  b.push_back(unit);
  for (float f : {0.0f, 10.0f, 0.0f, 100.0f}) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(uint8_t(v >> s));
  }
  b.insert(b.end(), 12, 0);
  return b;
}
inline Bytes RtcSettings(uint16_t interval = 60) { return Bytes{1, uint8_t(interval >> 8), uint8_t(interval)}; }

// What the scripted MCU received.
struct Got {
  std::string method;  // "" for a value message
  uint32_t type;
  Bytes body;
  uint64_t at = 0;  // when it arrived
};

// The MCU's side: its own stack, its records and its answers.
struct McuPeer {
  Line* toController = nullptr;
  End end{};
  wComLink link{};
  wComNetwork network{};
  wComTransport transport{};
  wComDevice* device = nullptr;
  wComSession* session = nullptr;

  bool heartbeats = true;
  bool silent = false;  // nothing at all leaves the MCU, not even link keepalives
  bool answersErase = true;
  uint64_t nextHeartbeat = 0;
  HardwareSettingsRecord record{4, 1000, 0, 0, "stable"};
  std::map<uint16_t, Bytes> channels;      // the MCU's PioRecord per index
  std::optional<int8_t> deviceAnswer;      // forced "Device" answer code
  std::optional<int8_t> peripheralAnswer;  // forced "Peripheral" answer code
  std::function<void()> onErase;           // what an "EraseEEPROM" does
  std::vector<Got> got;
  std::deque<Bytes> values;    // value messages to send
  std::vector<Bytes> answers;  // bodies of the answers to its own requests
  std::vector<int> events;     // events of its own requests

  void Start(Line* in, Line* out)
  {
    end = End{in, out};
    const Carrier carrier{&end, nullptr, End::Read, End::Write, nullptr, nullptr, nullptr};
    wComLink_Initialize(&link, &carrier);
    wComNetwork_Initialize(&network);
    wComTransport_Initialize(&transport);
    ComValue none;
    ComValue_Clear(&none);
    ASSERT_EQ(wComTransport_CreateDevice(&transport, &none, &none, &device), 0);
    ASSERT_EQ(wComDevice_CreateSession(device, nullptr, &none, &none, &none, &session), 0);
    session->user = this;
    session->binaryHandler = Received;
    link.upper = wCom_UpperSlots{&network, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    network.lower = wCom_LowerSlots{&link, wComLink_GetMaxSize};
    network.upper = wCom_UpperSlots{&transport, wComTransport_NextMessage, wComTransport_MessageReceived};
    transport.lower = wCom_LowerSlots{&network, wComNetwork_GetMaxSize};
    transport.upper = wCom_UpperSlots{this, NextValue, Received};
  }
  void Stop()
  {
    if (session) wComDevice_DestroySession(device, session);
    session = nullptr;
    wComTransport_Dispose(&transport);
  }

  // Every message of a method (or of values, "") seen so far.
  std::vector<Got> Seen(const std::string& method) const
  {
    std::vector<Got> out;
    for (const Got& g : got)
      if (g.method == method) out.push_back(g);
    return out;
  }
  size_t Count(const std::string& method) const { return Seen(method).size(); }

  void Work(uint64_t now)
  {
    link.quiet = silent ? 1 : 0;
    wComLink_Work(&link, now);
    wComTransport_Work(&transport, now);
    if (heartbeats && !silent && now >= nextHeartbeat) {
      nextHeartbeat = now + 1000;
      Send(ComMessage_Type_UnAck, "Heartbeat", {});
    }
  }

  // Sends a message of the method with the body; requests record their answer.
  void Send(uint32_t type, const char* method, const Bytes& body)
  {
    ComMessage* m = nullptr;
    ASSERT_EQ(wComSession_CreateMessage(session, nullptr, type, method, -1, &m), 0);
    Buffer_AddBuffer(&m->body, body.data(), uint32_t(body.size()));
    ASSERT_EQ(wComSession_SendMessage(session, m, type == ComMessage_Type_Request ? 3000 : 1000, 0,
                                      type == ComMessage_Type_Request ? Answered : nullptr, this),
              0);
  }
  void SendValue(uint16_t index, ComValue value)
  {
    Buffer b{};
    Buffer_Allocate(&b, 64, 1);
    Buffer_AddUInt16(&b, index);
    Buffer_AddComValue(&b, &value);
    values.emplace_back(b.start, b.start + b.written);
    Buffer_Free(&b);
  }

  static int Answered(void* user, int event, ComMessage*, ComMessage* response, uint64_t)
  {
    auto* peer = static_cast<McuPeer*>(user);
    peer->events.push_back(event);
    if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
    peer->answers.emplace_back(Buffer_GetReadPtr(&response->body),
                               Buffer_GetReadPtr(&response->body) + response->body.unread);
    return ComMessage_EventResult_FINISH;
  }

  static int NextValue(void* user, ComMessage* message, uint64_t)
  {
    auto* peer = static_cast<McuPeer*>(user);
    if (peer->values.empty()) return 0;
    const Bytes body = peer->values.front();
    peer->values.pop_front();
    Buffer_AddBuffer(&message->body, body.data(), uint32_t(body.size()));
    return 1;
  }

  void Respond(ComMessage* request, const Bytes& body)
  {
    ComMessage* response = nullptr;
    ASSERT_EQ(wComSession_CreateResponseMessage(session, -1, request, &response), 0);
    Buffer_AddBuffer(&response->body, body.data(), uint32_t(body.size()));
    ASSERT_EQ(wComSession_SendMessage(session, response, 2000, 1, nullptr, nullptr), 0);
  }

  static Bytes RecordBytes(const HardwareSettingsRecord& r)
  {
    Buffer b{};
    Buffer_Allocate(&b, 32, 1);
    HardwareSettingsRecord_Write(&b, &r);
    Bytes out(b.start, b.start + b.written);
    Buffer_Free(&b);
    return out;
  }

  static int Received(void* user, ComMessage* m, uint64_t now)
  {
    auto* peer = static_cast<McuPeer*>(user);
    Got g;
    g.at = now;
    g.method = m->method.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(m->method.data) : "";
    g.type = m->type;
    g.body.assign(Buffer_GetReadPtr(&m->body), Buffer_GetReadPtr(&m->body) + m->body.unread);
    peer->got.push_back(g);
    if (m->type != ComMessage_Type_Request) return 1;
    if (g.method == "Device") peer->AnswerDevice(m);
    if (g.method == "Peripheral") peer->AnswerPeripheral(m);
    if (g.method == "EraseEEPROM" && peer->answersErase) {
      peer->Respond(m, {0});
      if (peer->onErase) peer->onErase();
    }
    return 1;
  }

  void AnswerDevice(ComMessage* m)
  {
    HardwareSettingsRecord theirs{};
    const bool readable = HardwareSettingsRecord_Read(&m->body, &theirs) == 0;
    int8_t code;
    if (deviceAnswer) {
      code = *deviceAnswer;
    } else if (!readable) {
      code = -2;
    } else if (theirs.saveTime > record.saveTime) {
      // The newer record is taken, but the board keeps its own channel count and says so.
      const uint16_t count = record.channelCount;
      record = theirs;
      record.channelCount = count;
      code = theirs.channelCount == count ? 0 : 3;
    } else if (theirs.saveTime == record.saveTime) {
      code = theirs.channelCount == record.channelCount ? 1 : 3;
    } else {
      code = 2;
    }
    Bytes body{uint8_t(code)};
    if (code == 2 || code == 3) {
      const Bytes r = RecordBytes(record);
      body.insert(body.end(), r.begin(), r.end());
    }
    Respond(m, body);
  }

  static uint64_t SaveTimeOf(const Bytes& pio)
  {
    uint64_t t = 0;
    for (int i = 1; i <= 8; ++i)
      t = t << 8 | pio[size_t(i)];
    return t;
  }

  void AnswerPeripheral(ComMessage* m)
  {
    uint16_t index = 0;
    Buffer_ReadUInt16(&m->body, &index);
    const Bytes theirs(Buffer_GetReadPtr(&m->body), Buffer_GetReadPtr(&m->body) + m->body.unread);
    int8_t code;
    Bytes& mine = channels[index];
    if (peripheralAnswer) {
      code = *peripheralAnswer;
    } else if (theirs.size() < 9) {
      code = -2;
    } else if (mine.empty() || SaveTimeOf(theirs) > SaveTimeOf(mine)) {
      mine = theirs;
      code = 0;
    } else {
      code = SaveTimeOf(theirs) == SaveTimeOf(mine) ? 1 : 2;
    }
    Bytes body{uint8_t(code)};
    if (code == 2) body.insert(body.end(), mine.begin(), mine.end());
    Respond(m, body);
  }
};

// The point bus, the controller's board link on "hardware.dat" and the scripted MCU.
class Board : public points_test::PointBus {
protected:
  void SetUp() override
  {
    PointBus::SetUp();
    SensorCurve_Dispose();
    ASSERT_GE(FileEEPROM_Initialize(&eeprom_, "hardware.dat"), 0);
    HardwareMemory_Initialize(&memory_, &eeprom_, 32768, ImageRead, ImageWrite);
    ASSERT_EQ(HWFS_Initialize(&fs_, &memory_), 0);
    controllerEnd_ = End{&toController_, &toMcu_};
    const Carrier carrier{&controllerEnd_, nullptr, End::Read, End::Write, nullptr, nullptr, nullptr};
    wComLink_Initialize(&link_, &carrier);
    peer_.Start(&toMcu_, &toController_);
  }
  void TearDown() override
  {
    StopBoard();
    peer_.Stop();
    FileEEPROM_Dispose(&eeprom_);
    SensorCurve_Dispose();
    PointBus::TearDown();
  }

  // Starts the controller's side; true when Hardware_Initialize succeeded.
  bool StartBoard()
  {
    const int result = Hardware_InitializePtr(Hardware_ROLE_CONTROLLER, &link_, &fs_, &hw_);
    return result == 0;
  }
  void StopBoard() { Hardware_DisposePtr(&hw_); }
  // A restart of the controller's side on the same image.
  void RestartBoard()
  {
    StopBoard();
    HWFS_Initialize(&fs_, &memory_);
    ASSERT_TRUE(StartBoard());
  }

  // Advances the clock in steps; each step runs both sides and a point-bus pass.
  void Pump(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t done = 0; done < ms;) {
      const uint64_t d = std::min(step, ms - done);
      clock_.advance(int64_t(d));
      done += d;
      const uint64_t now = Now();
      wComLink_Work(&link_, now);
      if (hw_) Hardware_Work(hw_, now);
      peer_.Work(now);
      RunTimers();
      Pass();
    }
  }
  // Pumps until the condition holds, at most ms; returns it.
  bool PumpUntil(const std::function<bool()>& done, uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t waited = 0; waited < ms && !done(); waited += step)
      Pump(step, step);
    return done();
  }

  std::string FileOf(const char* path)
  {
    const int h = HWFS_Open(&fs_, path, "r");
    if (h < 0) return "<missing>";
    std::string bytes(HWFS_GetSize(&fs_, h), '\0');
    if (!bytes.empty()) HWFS_Read(&fs_, h, bytes.data(), uint32_t(bytes.size()));
    HWFS_Close(&fs_, h);
    return bytes;
  }
  void PutFile(const char* path, const Bytes& bytes)
  {
    const int h = HWFS_Open(&fs_, path, "w");
    ASSERT_GE(h, 0);
    ASSERT_EQ(HWFS_Write(&fs_, h, bytes.data(), uint32_t(bytes.size())), 0);
    HWFS_Close(&fs_, h);
  }

  // The MCU announces channels: its record with the count and a later save time.
  void McuHasChannels(uint16_t count, uint64_t saveTime = 1767225600000ULL + 5000)
  {
    peer_.record.channelCount = count;
    peer_.record.saveTime = saveTime;
  }

  static int ImageRead(void* user, uint32_t address, uint8_t* destination, uint32_t length)
  {
    return FileEEPROM_Read(static_cast<FileEEPROM*>(user), address, destination, length) == int(length) ? 0 : -1;
  }
  static int ImageWrite(void* user, uint32_t address, const uint8_t* source, uint32_t length)
  {
    return FileEEPROM_Write(static_cast<FileEEPROM*>(user), address, source, length) == int(length) ? 0 : -1;
  }

  FileEEPROM eeprom_{};
  HardwareMemory memory_{};
  HWFS fs_{};
  Line toController_, toMcu_;
  End controllerEnd_{};
  wComLink link_{};
  McuPeer peer_;
  Hardware* hw_ = nullptr;
};

}  // namespace board_test
