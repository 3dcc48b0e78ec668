// The firmware updater driven by hand: a client on a plain MCU information record, its
// requests taken one by one, the MCU's answers made up by the test, time passed by the test.
// Firmware images come from sim/firmware/make-ofw.py.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Hardware/VeltrumBootloaderClient.h"
#include "Libs/MD5.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"

namespace updater_test {

using Bytes = std::vector<uint8_t>;

// One request of the client.
struct Sent {
  std::string method, function, channel;
  Bytes body;
  uint8_t highSpeed = 0;
};

inline std::string Text(const ComValue& value)
{
  return value.type == ComValue_Type_STRING ? reinterpret_cast<const char*>(value.data) : "";
}

// Runs make-ofw.py; the file's bytes.
inline Bytes MakeOfw(const std::string& path, const std::string& args)
{
  const std::string command = "/usr/bin/python3 " VORN_SOURCE_DIR "/sim/firmware/make-ofw.py '" + path + "' " + args;
  EXPECT_EQ(net_test::Run(command), 0) << command;
  const std::string text = vorn_test::ReadFile(path);
  return Bytes(text.begin(), text.end());
}

// The program records of an image built with the default header texts, as (length, bytes).
inline std::vector<Bytes> Records(const Bytes& image)
{
  OfwImage_Header header;
  EXPECT_EQ(OfwImage_ReadHeader(image.data(), image.size(), &header), 0);
  std::vector<Bytes> records;
  for (size_t at = header.recordsStart; image.size() - at > OfwImage_VERIFY_SIZE; at += image[at] + 1u)
    records.emplace_back(image.begin() + long(at), image.begin() + long(at + image[at] + 1));
  return records;
}

// Recomputes the digest after the test changed covered bytes.
inline void Reseal(Bytes* image)
{
  MD5Context context;
  MD5_Init(&context);
  MD5_Update(&context, image->data() + 20, image->size() - 20);
  MD5_Final(image->data(), &context);
}

inline void Save(const std::string& path, const Bytes& bytes)
{
  vorn_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

class UpdaterFixture : public ::testing::Test {
protected:
  static constexpr const char* kBase = "https://localhost:9/devices/x/hw1/firmware";

  void SetUp() override { Create(kBase); }
  void TearDown() override { VeltrumBootloaderClient_Dispose(&client_); }

  void Create(const std::string& base)
  {
    VeltrumBootloaderClient_Dispose(&client_);
    ASSERT_EQ(VeltrumBootloaderClient_Initialize("HW", base.c_str(), nullptr, nullptr, &info_, &client_), 0);
    hardware_.updater = client_;
  }

  // An MCU in its bootloader: IOB, model id 3, production hardware.
  void Bootloader(const char* model = "IOB", uint8_t id = 3, uint8_t beta = 0)
  {
    info_.mode = 1;
    info_.modelId = id;
    std::snprintf(info_.modelName, sizeof info_.modelName, "%s", model);
    info_.hardwareBeta = beta;
    std::snprintf(info_.release, sizeof info_.release, "stable");
  }

  void Work() { VeltrumBootloaderClient_Work(client_, now_); }
  void Advance(uint64_t ms) { now_ += ms; }

  // The client's next request, if it makes one now.
  std::optional<Sent> Next()
  {
    uint8_t storage[ComMessage_MAX_SIZE];
    ComMessage message;
    ComMessage_Clear(&message);
    Buffer_Set(&message.body, storage, sizeof storage);
    if (VeltrumBootloaderClient_NextMessage(client_, &message, now_) != 1) return std::nullopt;
    return Sent{Text(message.method), Text(message.function), Text(message.channel),
                Bytes(message.body.start, message.body.start + message.body.written), message.highSpeed};
  }

  // A "VLT-BTL" message from the MCU.
  void Receive(const char* method, const Bytes& body = {})
  {
    uint8_t storage[256];
    ComMessage message;
    ComMessage_Clear(&message);
    Buffer_Set(&message.body, storage, sizeof storage);
    ComValue_SetString(&message.function, VeltrumBootloaderClient_FUNCTION, 0);
    ComValue_SetString(&message.method, method, 0);
    Buffer_AddBuffer(&message.body, body.data(), uint32_t(body.size()));
    VeltrumBootloaderClient_MessageReceived(client_, &message, now_);
  }

  // A bootloader heartbeat; mode 2 carries target and release.
  void Heartbeat(uint8_t mode, uint32_t version, int32_t target = 0, const char* release = "stable",
                 const char* model = "IOB", uint8_t id = 3, uint8_t beta = 0, uint8_t bodyVersion = 1)
  {
    Bytes b{bodyVersion, mode, id};
    b.insert(b.end(), model, model + std::strlen(model) + 1);
    b.insert(b.end(), {2, beta});
    for (int s = 24; s >= 0; s -= 8)
      b.push_back(uint8_t(version >> s));
    if (mode == 2) {
      for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(uint32_t(target) >> s));
      b.insert(b.end(), release, release + std::strlen(release) + 1);
    }
    Receive("Heartbeat", b);
  }

  // Works until the client asks for something (at most ms of driven time, 1 ms steps).
  std::optional<Sent> WorkUntilSent(uint64_t ms = 20000)
  {
    for (uint64_t waited = 0; waited <= ms; ++waited, Advance(1)) {
      Work();
      if (auto sent = Next()) return sent;
    }
    return std::nullopt;
  }
  // Works until the state is reached (at most ms of driven time).
  bool WorkUntilState(int state, uint64_t ms = 40000)
  {
    for (uint64_t waited = 0; waited <= ms; ++waited, Advance(1)) {
      Work();
      if (client_->state == state) return true;
      Next();
    }
    return false;
  }

  // A well-behaved MCU: answers every request until the client is idle again; the methods seen.
  std::vector<std::string> RunMcu(uint64_t ms = 200000)
  {
    std::vector<std::string> methods;
    for (uint64_t waited = 0; waited <= ms && client_->state != VBC_IDLE; ++waited, Advance(1)) {
      Work();
      const auto sent = Next();
      if (!sent) continue;
      methods.push_back(sent->method);
      if (sent->method == "Erase") Receive("Erased");
      if (sent->method == "Program") Receive("Programmed", {uint8_t(sent->body[4] + 1)});
      if (sent->method == "Verify") Receive("Verified");
    }
    return methods;
  }

  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  Hardware hardware_{};  // the board record the client's MCU information lives in
  VeltrumBootloader_HWInfo& info_ = hardware_.mcuInfo;
  VeltrumBootloaderClient* client_ = nullptr;
  uint64_t now_ = 5000000;
};

}  // namespace updater_test
