// The I/O board's MCU, as far as the controller sees it: our own link frames, network
// header and transport on a byte line (the master side of a pseudo-terminal), heartbeats,
// the settings record and one PioRecord per channel answered by the rule that the newer
// save time wins, raw values of its channels ([u16 index][ComValue]) including the board
// clock "INT/RTC", and "EraseEEPROM" answered by going silent and coming back with the
// default records. Faults are scriptable: silence, unreadable records, a channel of type 11,
// any channel count.
//
// Commands (one per line, each answered "ok" or "error <why>"):
//   heartbeat on|off          the MCU's heartbeats
//   silent on|off             nothing leaves the board, not even link keepalives
//   unreadable on|off         every record the board sends is unreadable
//   count <n>                 the board has n channels (default records), its record is touched
//   channel <i> <type> <id> <direction> <wire flags> <name> [saveTime]   one channel's record
//   sensor <i> <name> <unit>  an analog input's sensor and unit (its record is touched)
//   loginterval <i> <ms>      a channel's log interval (its record is touched)
//   touch                     the settings record's save time becomes the board clock
//   value <i> <text>          reports a value, such as "FLOAT(101.95)"
//   rtc                       reports the board clock on "INT/RTC" now
//   request device|peripheral <i>   the board starts an exchange
//   erasesilence <ms>         how long an erase keeps the board silent (default 5000)
//   capture <path>|off        appends every byte of the line to a file ("> hex" read, "< hex" written)
//   dump                      prints "record <saveTime> <count> <fwTarget> <release>" and "channel ..." lines
//   room <ai> <ao> <factor> [room] [mass] [outdoor]   a simulated room (RoomModel.h): its
//                             heater follows the output's value (an analog output's percent,
//                             a digital output's on as full power) and its room
//                             temperature is reported on the analog input every second, the
//                             model running factor times faster than real time
//   room off                  the room stops
//   outdoor <degrees>         the room's outdoor temperature
//   roomstate                 prints "room <room> <mass> <heater>"
//   roomfile <path>|off       the room is kept in a file: a room the file holds runs on from
//                             where it stood, and the room is written there at every step
//                             (every second) and command ("room off" once it stops)
//   quit
//   btl on|off                the bootloader's "VLT-BTL" heartbeats (off at start)
//   mode 1|2                  the MCU sits in its bootloader (1: no application heartbeats,
//                             values or answers) or runs its application (2, at start)
//   model <name> <id> <hw version> <beta>   what the heartbeat reports (default IOB 3 1 0)
//   firmware <version>        the application's version (default 7)
//   fault none|noerased|noprogrammed|noverified|badn <n>   the bootloader's faults: no answer
//                             to "Erase", "Program" or "Verify", or "Programmed" with n
// Reports: "got Device <code>", "got Peripheral <i> <code>", "got EraseEEPROM", "got value <i> <text>",
// "answer Device <code>", "answer Peripheral <i> <code>", "erased", "back", "got Erase",
// "got Program <records> <bytes>", "got Verify ok|bad", "got Reboot <version>".
//
// The bootloader's flash: the program records' bytes one after another. The verify record
// is [u32 program bytes][u32 CRC-32 of them][u16 record count]; a mismatch is not answered.
// An image whose first record starts with "VAPP" and a u32 version runs that version after
// "Reboot".
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/Peripheral.h"
#include "Libs/Platform.h"
#include "Libs/crc.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "RoomModel.h"

namespace sim {

class McuBoard {
public:
  using Say = std::function<void(const std::string&)>;

  static constexpr uint64_t kHeartbeatMs = 1000;
  static constexpr uint64_t kRtcMs = 10000;
  static constexpr uint64_t kDefaultSaveTime = 1000;  // default records are saved in 1970

  struct Channel {
    uint64_t saveTime = 0;
    uint8_t type = 0, id = 0, direction = 0, wireFlags = 0;
    std::string name;
    uint32_t logInterval = 0;
    std::vector<uint8_t> settings;  // the type's settings bytes
    ComValue value{};               // what the board reports, or what the controller sent
  };

  // Starts on a byte line (a non-blocking descriptor); with `line`, the link reads and writes
  // through that carrier instead (a recording or a replay of the line's traffic, say).
  void Start(int fd, Say say, const Carrier* line = nullptr)
  {
    fd_ = fd;
    say_ = std::move(say);
    Defaults();
    const Carrier own{this, nullptr, LineRead, LineWrite, nullptr, nullptr, nullptr};
    wComLink_Initialize(&link_, line ? line : &own);
    wComNetwork_Initialize(&network_);
    wComTransport_Initialize(&transport_);
    ComValue none;
    ComValue_Clear(&none);
    wComTransport_CreateDevice(&transport_, &none, &none, &device_);
    wComDevice_CreateSession(device_, nullptr, &none, &none, &none, &session_);
    session_->user = this;
    session_->binaryHandler = Received;
    link_.upper = wCom_UpperSlots{&network_, wComNetwork_NextMessage, wComNetwork_MessageReceived};
    network_.lower = wCom_LowerSlots{&link_, wComLink_GetMaxSize};
    network_.upper = wCom_UpperSlots{&transport_, wComTransport_NextMessage, wComTransport_MessageReceived};
    transport_.lower = wCom_LowerSlots{&network_, wComNetwork_GetMaxSize};
    transport_.upper = wCom_UpperSlots{this, NextValue, Received};
  }

  void Stop()
  {
    if (session_) wComDevice_DestroySession(device_, session_);
    session_ = nullptr;
    wComTransport_Dispose(&transport_);
    if (capture_) std::fclose(capture_);
    capture_ = nullptr;
  }

  // One pass with the monotonic now.
  void Work(uint64_t now)
  {
    if (backAt_ && now >= backAt_) {
      backAt_ = 0;
      silent_ = false;
      say_("back");
    }
    link_.quiet = silent_ ? 1 : 0;
    wComLink_Work(&link_, now);
    wComTransport_Work(&transport_, now);
    if (silent_) return;
    if (btlHeartbeats_ && now >= nextBtlHeartbeat_) {
      nextBtlHeartbeat_ = now + kHeartbeatMs;
      btlOut_.push_back({"Heartbeat", BootloaderHeartbeat()});
    }
    if (mode_ != 2) return;
    if (heartbeats_ && now >= nextHeartbeat_) {
      nextHeartbeat_ = now + kHeartbeatMs;
      Send(ComMessage_Type_UnAck, "Heartbeat", {});
    }
    if (now >= nextRtc_) {
      nextRtc_ = now + kRtcMs;
      ReportClock();
    }
    if (roomOn_ && now >= nextRoom_) StepRoom(now);
  }

  // Runs one command line; false for "quit".
  bool Command(const std::string& line)
  {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word.empty()) return true;
    if (word == "quit") return false;
    std::string arg;
    if (word == "heartbeat" || word == "silent" || word == "unreadable") {
      in >> arg;
      const bool on = arg == "on";
      if (word == "heartbeat") heartbeats_ = on;
      if (word == "silent") silent_ = on;
      if (word == "unreadable") unreadable_ = on;
    } else if (word == "count") {
      unsigned count = 0;
      in >> count;
      SetCount(uint16_t(count));
      Touch();
    } else if (word == "channel") {
      unsigned index = 0, type = 0, id = 0, direction = 0, flags = 0;
      std::string name, when;
      in >> index >> type >> id >> direction >> flags >> name >> when;
      const uint64_t saveTime = when.empty() ? Wall() : std::strtoull(when.c_str(), nullptr, 10);
      if (index >= channels_.size()) return Fail("no such channel");
      Channel& c = channels_[index];
      c = Channel{saveTime,
                  uint8_t(type),
                  uint8_t(id),
                  uint8_t(direction),
                  uint8_t(flags),
                  name,
                  0,
                  DefaultSettings(uint8_t(type)),
                  {}};
    } else if (word == "sensor") {
      unsigned index = 0, unit = 0;
      std::string name;
      in >> index >> name >> unit;
      if (index >= channels_.size() || channels_[index].type != Peripheral_TYPE_ANALOG_INPUT)
        return Fail("no analog input");
      channels_[index].settings = AnalogInputSettings(name.c_str(), uint8_t(unit));
      channels_[index].saveTime = Wall();
    } else if (word == "loginterval") {
      unsigned index = 0, interval = 0;
      in >> index >> interval;
      if (index >= channels_.size()) return Fail("no such channel");
      channels_[index].logInterval = interval;
      channels_[index].saveTime = Wall();
    } else if (word == "touch") {
      Touch();
    } else if (word == "value") {
      unsigned index = 0;
      in >> index >> arg;
      ComValue value;
      ComValue_Clear(&value);
      if (ComValue_Parse(arg.c_str(), &value) <= 0) return Fail("bad value");
      QueueValue(uint16_t(index), value);
    } else if (word == "rtc") {
      ReportClock();
    } else if (word == "request") {
      in >> arg;
      if (arg == "device") {
        Send(ComMessage_Type_Request, "Device", RecordBytes());
      } else {
        unsigned index = 0;
        in >> index;
        if (index >= channels_.size()) return Fail("no such channel");
        std::vector<uint8_t> body{uint8_t(index >> 8), uint8_t(index)};
        const std::vector<uint8_t> pio = PioBytes(channels_[index]);
        body.insert(body.end(), pio.begin(), pio.end());
        Send(ComMessage_Type_Request, "Peripheral", body);
      }
    } else if (word == "room") {
      if (!Room(in)) return Fail("bad room");
      KeepRoom();
    } else if (word == "roomfile") {
      in >> arg;
      roomFile_ = arg == "off" ? "" : arg;
      if (!roomFile_.empty()) {
        std::ifstream kept(roomFile_);
        std::string line;
        std::istringstream last(std::getline(kept, line) ? line : "");
        if (last >> word && word == "room" && !Room(last)) return Fail("bad room in the room file");
      }
    } else if (word == "outdoor") {
      in >> room_.outdoor;
    } else if (word == "roomstate") {
      char line[96];
      std::snprintf(line, sizeof line, "room %.3f %.3f %.1f", room_.room, room_.mass, room_.heater);
      say_(line);
    } else if (word == "erasesilence") {
      in >> eraseSilence_;
    } else if (word == "capture") {
      in >> arg;
      if (capture_) std::fclose(capture_);
      capture_ = arg == "off" ? nullptr : std::fopen(arg.c_str(), "a");
      if (arg != "off" && !capture_) return Fail("capture not opened");
    } else if (word == "dump") {
      Dump();
    } else if (word == "btl") {
      in >> arg;
      btlHeartbeats_ = arg == "on";
      nextBtlHeartbeat_ = 0;
    } else if (word == "mode") {
      unsigned mode = 2;
      in >> mode;
      mode_ = uint8_t(mode);
    } else if (word == "model") {
      unsigned id = 0, hw = 0, beta = 0;
      in >> modelName_ >> id >> hw >> beta;
      modelId_ = uint8_t(id);
      hwVersion_ = uint8_t(hw);
      beta_ = uint8_t(beta);
    } else if (word == "firmware") {
      in >> firmware_;
    } else if (word == "fault") {
      in >> fault_;
      if (fault_ == "badn") in >> badN_;
    } else {
      return Fail("unknown command");
    }
    say_("ok");
    return true;
  }

private:
  static uint64_t Wall() { return uint64_t(Platform_WallClockMS()); }

  bool Fail(const char* why)
  {
    say_(std::string("error ") + why);
    return true;
  }

  // The words after "room": "off", or "<ai> <ao> <factor> [room] [mass] [outdoor]", which
  // starts the room; false when they name no room.
  bool Room(std::istream& in)
  {
    std::string arg;
    in >> arg;
    if (arg == "off") {
      roomOn_ = false;
      return true;
    }
    unsigned ao = 0;
    double factor = 1.0;
    const uint16_t input = uint16_t(std::strtoul(arg.c_str(), nullptr, 10));
    in >> ao >> factor;
    if (input >= channels_.size() || ao >= channels_.size() || !(factor > 0.0)) return false;
    roomInput_ = input;
    roomOutput_ = uint16_t(ao);
    roomFactor_ = factor;
    double temperature = 0.0;
    if (in >> temperature) room_.room = room_.mass = temperature;
    if (in >> temperature) room_.mass = temperature;
    if (in >> temperature) room_.outdoor = temperature;
    roomOn_ = true;
    lastRoom_ = 0;
    nextRoom_ = 0;
    return true;
  }

  // With a room file: the room as the command that runs it on from where it stands, or
  // "room off", written to a temporary sibling and renamed over the file.
  void KeepRoom()
  {
    if (roomFile_.empty()) return;
    char line[160] = "room off\n";
    if (roomOn_)
      std::snprintf(line, sizeof line, "room %u %u %.17g %.17g %.17g %.17g\n", unsigned(roomInput_),
                    unsigned(roomOutput_), roomFactor_, room_.room, room_.mass, room_.outdoor);
    const std::string temporary = roomFile_ + ".tmp";
    if (FILE* out = std::fopen(temporary.c_str(), "w")) {
      const bool written = std::fputs(line, out) >= 0;
      if (std::fclose(out) == 0 && written) std::rename(temporary.c_str(), roomFile_.c_str());
    }
  }

  static void Put(std::vector<uint8_t>& out, uint64_t value, int bytes)
  {
    for (int s = (bytes - 1) * 8; s >= 0; s -= 8)
      out.push_back(uint8_t(value >> s));
  }

  // [1][flags 0][four u64 times 0].
  static std::vector<uint8_t> DigitalSettings()
  {
    std::vector<uint8_t> b(34, 0);
    b[0] = 1;
    return b;
  }
  static std::vector<uint8_t> AnalogInputSettings(const char* sensor, uint8_t unit)
  {
    std::vector<uint8_t> b;
    b.reserve(64);
    b.push_back(4);
    b.push_back(0);
    b.insert(b.end(), sensor, sensor + std::strlen(sensor) + 1);
    b.push_back(unit);
    for (float f : {0.0f, 10.0f, 0.0f, 100.0f}) {
      uint32_t v;
      std::memcpy(&v, &f, 4);
      Put(b, v, 4);
    }
    b.insert(b.end(), 12, 0);
    return b;
  }
  static std::vector<uint8_t> AnalogOutputSettings()
  {
    std::vector<uint8_t> b{2, 0, 0};
    for (float f : {0.0f, 100.0f, 0.0f, 10.0f}) {
      uint32_t v;
      std::memcpy(&v, &f, 4);
      Put(b, v, 4);
    }
    b.insert(b.end(), 12, 0);
    return b;
  }
  static std::vector<uint8_t> DefaultSettings(uint8_t type)
  {
    switch (type) {
      case Peripheral_TYPE_DIGITAL_INPUT:
      case Peripheral_TYPE_DIGITAL_OUTPUT: return DigitalSettings();
      case Peripheral_TYPE_ANALOG_INPUT: return AnalogInputSettings("None", 0);
      case Peripheral_TYPE_ANALOG_OUTPUT: return AnalogOutputSettings();
      case Peripheral_TYPE_RGB: return {1};
      case Peripheral_TYPE_RTC: return {1, 0, 60};
      default: return {};
    }
  }

  // The board's own layout: 4 digital inputs, 4 digital outputs, 2 analog inputs, one
  // analog output and the clock; channels beyond are digital inputs.
  static Channel DefaultChannel(uint16_t index)
  {
    static const struct {
      uint8_t type, id, direction;
      const char* name;
    } kLayout[] = {
        {2, 1, 1, "DI1"}, {2, 2, 1, "DI2"}, {2, 3, 1, "DI3"}, {2, 4, 1, "DI4"}, {3, 1, 2, "DO1"}, {3, 2, 2, "DO2"},
        {3, 3, 2, "DO3"}, {3, 4, 2, "DO4"}, {5, 1, 1, "AI1"}, {5, 2, 1, "AI2"}, {6, 1, 2, "AO1"}, {10, 0, 1, "INT/RTC"},
    };
    Channel c;
    c.saveTime = kDefaultSaveTime + index;
    c.wireFlags = 3;
    if (index < std::size(kLayout)) {
      c.type = kLayout[index].type;
      c.id = kLayout[index].id;
      c.direction = kLayout[index].direction;
      c.name = kLayout[index].name;
    } else {
      c.type = Peripheral_TYPE_DIGITAL_INPUT;
      c.id = uint8_t(index + 1);
      c.direction = Peripheral_DIRECTION_MRSW;
      c.name = "DI" + std::to_string(index + 1);
    }
    c.settings = DefaultSettings(c.type);
    return c;
  }

  void SetCount(uint16_t count)
  {
    record_.channelCount = count;
    while (channels_.size() < count)
      channels_.push_back(DefaultChannel(uint16_t(channels_.size())));
    channels_.resize(count);
  }

  void Defaults()
  {
    record_ = HardwareSettingsRecord{4, kDefaultSaveTime, 0, 0, "stable"};
    channels_.clear();
    SetCount(12);
  }

  void Touch() { record_.saveTime = Wall(); }

  std::vector<uint8_t> RecordBytes() const
  {
    Buffer b{};
    Buffer_Allocate(&b, 32, 1);
    HardwareSettingsRecord_Write(&b, &record_);
    std::vector<uint8_t> out(b.start, b.start + b.written);
    Buffer_Free(&b);
    if (unreadable_) out[0] = 3;  // a version the controller refuses
    return out;
  }

  std::vector<uint8_t> PioBytes(const Channel& c) const
  {
    std::vector<uint8_t> b{unreadable_ ? uint8_t(9) : uint8_t(3)};
    Put(b, c.saveTime, 8);
    b.insert(b.end(), {c.type, c.id, c.direction, c.wireFlags});
    b.insert(b.end(), c.name.begin(), c.name.end());
    b.push_back(0);
    Put(b, c.logInterval, 4);
    b.insert(b.end(), c.settings.begin(), c.settings.end());
    return b;
  }

  // Takes a PioRecord the controller sent: its header and the settings bytes as they are.
  static bool ParsePio(Buffer* body, Channel* out)
  {
    PioRecord header{};
    const int read = PioRecord_Read(body, &header);
    if (read != PioRecord_OK) return false;
    out->saveTime = header.saveTime;
    out->type = header.type;
    out->id = header.id;
    out->direction = header.direction;
    out->wireFlags = uint8_t(((header.flags & Peripheral_FLAG_ENABLED) ? 2 : 0) |
                             ((header.flags & Peripheral_FLAG_CONFIGURED) ? 1 : 0));
    out->name = header.name;
    out->logInterval = header.logInterval;
    out->settings.assign(Buffer_GetReadPtr(body), Buffer_GetReadPtr(body) + body->unread);
    return true;
  }

  void Send(uint32_t type, const char* method, const std::vector<uint8_t>& body)
  {
    ComMessage* m = nullptr;
    if (wComSession_CreateMessage(session_, nullptr, type, method, -1, &m) != 0) return;
    Buffer_AddBuffer(&m->body, body.data(), uint32_t(body.size()));
    const bool request = type == ComMessage_Type_Request;
    if (wComSession_SendMessage(session_, m, request ? 3000 : 1000, request ? 1 : 0, request ? Answered : nullptr,
                                this) != 0)
      wComSession_DestroyMessage(session_, m);
  }

  void Respond(ComMessage* request, const std::vector<uint8_t>& body)
  {
    ComMessage* response = nullptr;
    if (wComSession_CreateResponseMessage(session_, -1, request, &response) != 0) return;
    Buffer_AddBuffer(&response->body, body.data(), uint32_t(body.size()));
    if (wComSession_SendMessage(session_, response, 2000, 1, nullptr, nullptr) != 0)
      wComSession_DestroyMessage(session_, response);
  }

  void QueueValue(uint16_t index, ComValue value)
  {
    if (index < channels_.size()) channels_[index].value = value;
    std::vector<uint8_t> body{uint8_t(index >> 8), uint8_t(index)};
    Buffer b{};
    Buffer_Allocate(&b, 160, 1);
    Buffer_AddComValue(&b, &value);
    body.insert(body.end(), b.start, b.start + b.written);
    Buffer_Free(&b);
    values_.push_back(body);
  }

  void ReportClock()
  {
    for (size_t i = 0; i < channels_.size(); ++i) {
      if (channels_[i].type != Peripheral_TYPE_RTC) continue;
      ComValue now;
      ComValue_Clear(&now);
      now.type = ComValue_Type_UI64;
      now.length = 8;
      const uint64_t wall = Wall();
      std::memcpy(now.data, &wall, sizeof(wall));
      QueueValue(uint16_t(i), now);
    }
  }

  // Advances the room by the real time since the last step times the factor, driven by the
  // heater channel's value, and reports the room temperature on its input.
  void StepRoom(uint64_t now)
  {
    nextRoom_ = now + kRoomMs;
    if (roomInput_ >= channels_.size() || roomOutput_ >= channels_.size()) {
      roomOn_ = false;  // the board lost the channels
      KeepRoom();
      return;
    }
    if (lastRoom_) {
      const ComValue& drive = channels_[roomOutput_].value;
      double percent = ComValue_ToDouble(&drive);
      if (drive.type == ComValue_Type_BOOL) percent = percent != 0.0 ? 100.0 : 0.0;
      room_.Step(double(now - lastRoom_) / 1000.0 * roomFactor_, percent);
    }
    lastRoom_ = now;
    ComValue temperature;
    ComValue_Clear(&temperature);
    ComValue_SetFloat(&temperature, float(room_.room), 1);
    QueueValue(roomInput_, temperature);
    KeepRoom();
  }

  static int NextValue(void* user, ComMessage* message, uint64_t)
  {
    auto* board = static_cast<McuBoard*>(user);
    if (board->silent_) return 0;
    if (!board->btlOut_.empty()) {
      const auto [method, body] = board->btlOut_.front();
      board->btlOut_.erase(board->btlOut_.begin());
      ComValue_SetString(&message->function, "VLT-BTL", 0);
      ComValue_SetString(&message->channel, "BTL", 0);
      ComValue_SetString(&message->method, method.c_str(), 0);
      message->highSpeed = 1;
      Buffer_AddBuffer(&message->body, body.data(), uint32_t(body.size()));
      return 1;
    }
    if (board->values_.empty() || board->mode_ != 2) return 0;
    const std::vector<uint8_t> body = board->values_.front();
    board->values_.erase(board->values_.begin());
    Buffer_AddBuffer(&message->body, body.data(), uint32_t(body.size()));
    return 1;
  }

  static int Answered(void* user, int event, ComMessage* request, ComMessage* response, uint64_t)
  {
    auto* board = static_cast<McuBoard*>(user);
    if (event != ComMessage_Event_RESPONSE || !response) return ComMessage_EventResult_PASS;
    int8_t code = 0;
    Buffer_ReadInt8(&response->body, &code);
    const char* method = reinterpret_cast<const char*>(request->method.data);
    if (std::strcmp(method, "Device") == 0) {
      board->say_("answer Device " + std::to_string(code));
      HardwareSettingsRecord theirs{};
      if ((code == 2 || code == 3) && HardwareSettingsRecord_Read(&response->body, &theirs) == 0 &&
          theirs.saveTime > board->record_.saveTime)
        board->Adopt(theirs);
    } else {
      Buffer_SetReadAddress(&request->body, 0);
      uint16_t index = 0;
      Buffer_ReadUInt16(&request->body, &index);
      board->say_("answer Peripheral " + std::to_string(index) + " " + std::to_string(code));
      Channel theirs;
      if (code == 2 && index < board->channels_.size() && ParsePio(&response->body, &theirs) &&
          theirs.saveTime > board->channels_[index].saveTime)
        board->channels_[index] = theirs;
    }
    return ComMessage_EventResult_FINISH;
  }

  void Adopt(const HardwareSettingsRecord& theirs)
  {
    const uint16_t count = record_.channelCount;
    record_ = theirs;
    record_.channelCount = count;  // the board decides how many channels it has
  }

  static int Received(void* user, ComMessage* m, uint64_t)
  {
    auto* board = static_cast<McuBoard*>(user);
    if (board->silent_) return 1;
    if (Is(m->function, "VLT-BTL") || Is(m->method, "Reboot")) {
      board->Bootloader(m);
      return 1;
    }
    if (board->mode_ != 2) return 1;  // the bootloader answers nothing else
    if (m->method.type == ComValue_Type_NONE) {
      uint16_t index = 0;
      ComValue value;
      ComValue_Clear(&value);
      if (Buffer_ReadUInt16(&m->body, &index) != 0 || Buffer_ReadComValue(&m->body, &value) != 0) return 1;
      if (index < board->channels_.size() && ComValue_Compare(&value, &board->channels_[index].value) != 0) {
        board->channels_[index].value = value;
        board->say_("got value " + std::to_string(index) + " " + ComValue_ToString(&value));
      }
      return 1;
    }
    if (m->method.type != ComValue_Type_STRING) return 1;
    const std::string method = reinterpret_cast<const char*>(m->method.data);
    if (method == "Device") {
      board->AnswerDevice(m);
    } else if (method == "Peripheral") {
      board->AnswerPeripheral(m);
    } else if (method == "EraseEEPROM") {
      board->say_("got EraseEEPROM");
      if (m->type == ComMessage_Type_Request) board->Respond(m, {0});
      board->Erase();
    }
    return 1;
  }

  void AnswerDevice(ComMessage* m)
  {
    HardwareSettingsRecord theirs{};
    int8_t code;
    if (HardwareSettingsRecord_Read(&m->body, &theirs) != 0) {
      code = -2;
    } else {
      const bool counts = theirs.channelCount == record_.channelCount;
      if (theirs.saveTime > record_.saveTime) {
        Adopt(theirs);
        code = counts ? 0 : 3;
      } else if (theirs.saveTime == record_.saveTime) {
        code = counts ? 1 : 3;
      } else {
        code = 2;
      }
    }
    say_("got Device " + std::to_string(code));
    if (m->type != ComMessage_Type_Request) return;
    std::vector<uint8_t> body{uint8_t(code)};
    if (code == 2 || code == 3) {
      const std::vector<uint8_t> record = RecordBytes();
      body.insert(body.end(), record.begin(), record.end());
    }
    Respond(m, body);
  }

  void AnswerPeripheral(ComMessage* m)
  {
    uint16_t index = 0;
    Channel theirs;
    int8_t code;
    if (Buffer_ReadUInt16(&m->body, &index) != 0 || index >= channels_.size()) {
      say_("got Peripheral " + std::to_string(index) + " none");
      return;
    }
    Channel& mine = channels_[index];
    if (!ParsePio(&m->body, &theirs)) {
      code = -2;
    } else if (theirs.saveTime > mine.saveTime) {
      theirs.value = mine.value;
      mine = theirs;
      code = 0;
    } else {
      code = theirs.saveTime == mine.saveTime ? 1 : 2;
    }
    say_("got Peripheral " + std::to_string(index) + " " + std::to_string(code));
    std::vector<uint8_t> body{uint8_t(code)};
    if (code == 2) {
      const std::vector<uint8_t> pio = PioBytes(mine);
      body.insert(body.end(), pio.begin(), pio.end());
    }
    Respond(m, body);
  }

  // The board erases its EEPROM and restarts: silent for a while, then its defaults.
  void Erase()
  {
    say_("erased");
    silent_ = true;
    const uint16_t count = record_.channelCount;
    Defaults();
    SetCount(count);
    backAt_ = uint64_t(Platform_MonotonicMS()) + eraseSilence_;
  }

  static bool Is(const ComValue& value, const char* text)
  {
    return value.type == ComValue_Type_STRING && std::strcmp(reinterpret_cast<const char*>(value.data), text) == 0;
  }

  std::vector<uint8_t> BootloaderHeartbeat() const
  {
    std::vector<uint8_t> b{1, mode_, modelId_};
    b.insert(b.end(), modelName_.begin(), modelName_.end());
    b.push_back(0);
    b.push_back(hwVersion_);
    b.push_back(beta_);
    Put(b, mode_ == 2 ? firmware_ : 0, 4);
    if (mode_ == 2) {
      Put(b, uint32_t(record_.fwTarget), 4);
      b.insert(b.end(), record_.fwRelease, record_.fwRelease + std::strlen(record_.fwRelease) + 1);
    }
    return b;
  }

  // The bootloader's side of "Erase", "Program", "Verify" and "Reboot".
  void Bootloader(ComMessage* m)
  {
    Buffer* body = &m->body;
    const std::vector<uint8_t> bytes(Buffer_GetReadPtr(body), Buffer_GetReadPtr(body) + body->unread);
    if (Is(m->method, "Erase")) {
      say_("got Erase");
      mode_ = 1;
      firmware_ = 0;
      flash_.clear();
      records_ = 0;
      lastProgram_.clear();
      if (fault_ != "noerased") btlOut_.push_back({"Erased", {}});
    } else if (Is(m->method, "Program")) {
      if (bytes.size() < 5 || bytes.size() != size_t(bytes[4]) + 5) return;
      if (bytes != lastProgram_) {  // a repetition is answered again, not programmed twice
        lastProgram_ = bytes;
        flash_.insert(flash_.end(), bytes.begin() + 5, bytes.end());
        ++records_;
        say_("got Program " + std::to_string(records_) + " " + std::to_string(flash_.size()));
      }
      if (fault_ == "noprogrammed") return;
      btlOut_.push_back({"Programmed", {fault_ == "badn" ? uint8_t(badN_) : uint8_t(bytes[4] + 1)}});
    } else if (Is(m->method, "Verify")) {
      std::vector<uint8_t> expected;
      Put(expected, flash_.size(), 4);
      Put(expected, crc32(0, flash_.data(), flash_.size()), 4);
      Put(expected, records_ & 0xFFFF, 2);
      const bool ok = bytes == expected;
      say_(std::string("got Verify ") + (ok ? "ok" : "bad"));
      if (ok && fault_ != "noverified") btlOut_.push_back({"Verified", {}});
    } else if (Is(m->method, "Reboot")) {
      if (mode_ == 1 && flash_.size() >= 8 && std::memcmp(flash_.data(), "VAPP", 4) == 0) {
        firmware_ = uint32_t(flash_[4]) << 24 | uint32_t(flash_[5]) << 16 | uint32_t(flash_[6]) << 8 | flash_[7];
        mode_ = 2;
        say_("got Reboot " + std::to_string(firmware_));
      }
    }
  }

  void Dump()
  {
    say_("record " + std::to_string(record_.saveTime) + " " + std::to_string(record_.channelCount) + " " +
         std::to_string(record_.fwTarget) + " " + record_.fwRelease);
    for (size_t i = 0; i < channels_.size(); ++i) {
      const Channel& c = channels_[i];
      say_("channel " + std::to_string(i) + " " + std::to_string(c.type) + " " + std::to_string(c.id) + " " +
           std::to_string(c.direction) + " " + std::to_string(c.wireFlags) + " " + c.name + " " +
           std::to_string(c.saveTime) + " " + ComValue_ToString(&c.value));
    }
  }

  void Capture(char mark, const uint8_t* bytes, int count)
  {
    if (!capture_ || count <= 0) return;
    std::fputc(mark, capture_);
    std::fputc(' ', capture_);
    for (int i = 0; i < count; ++i)
      std::fprintf(capture_, "%02x", bytes[i]);
    std::fputc('\n', capture_);
    std::fflush(capture_);
  }

  static int LineRead(void* user, uint8_t* buffer, int size)
  {
    auto* board = static_cast<McuBoard*>(user);
    const ssize_t n = ::read(board->fd_, buffer, size_t(size));
    if (n <= 0) return 0;
    board->Capture('>', buffer, int(n));
    return int(n);
  }
  static int LineWrite(void* user, const uint8_t* bytes, int count)
  {
    auto* board = static_cast<McuBoard*>(user);
    const ssize_t n = ::write(board->fd_, bytes, size_t(count));
    if (n <= 0) return 0;
    board->Capture('<', bytes, int(n));
    return int(n);
  }

  int fd_ = -1;
  Say say_;
  wComLink link_{};
  wComNetwork network_{};
  wComTransport transport_{};
  wComDevice* device_ = nullptr;
  wComSession* session_ = nullptr;
  HardwareSettingsRecord record_{};
  std::vector<Channel> channels_;
  std::vector<std::vector<uint8_t>> values_;
  bool heartbeats_ = true;
  bool silent_ = false;
  bool unreadable_ = false;
  uint64_t nextHeartbeat_ = 0;
  uint64_t nextRtc_ = 0;
  uint64_t eraseSilence_ = 5000;
  // The bootloader.
  bool btlHeartbeats_ = false;
  uint64_t nextBtlHeartbeat_ = 0;
  uint8_t mode_ = 2;
  std::string modelName_ = "IOB";
  uint8_t modelId_ = 3;
  uint8_t hwVersion_ = 1;
  uint8_t beta_ = 0;
  uint32_t firmware_ = 7;
  std::string fault_ = "none";
  unsigned badN_ = 0;
  std::vector<uint8_t> flash_;
  uint32_t records_ = 0;
  std::vector<uint8_t> lastProgram_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> btlOut_;
  uint64_t backAt_ = 0;
  FILE* capture_ = nullptr;
  // The simulated room.
  static constexpr uint64_t kRoomMs = 1000;
  RoomModel room_;
  bool roomOn_ = false;
  uint16_t roomInput_ = 0, roomOutput_ = 0;
  double roomFactor_ = 1.0;
  uint64_t lastRoom_ = 0, nextRoom_ = 0;
  std::string roomFile_;  // where the room is kept, or none
};

}  // namespace sim
