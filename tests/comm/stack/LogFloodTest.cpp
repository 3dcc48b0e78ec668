// A flood of bad frames against the log: 10,000 AES-flagged frames that no session can
// decrypt write a bounded number of lines, and the start-up lines stay in the log files.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "StackFixture.h"

namespace {

using namespace stack_test;

constexpr const char* kStartUp = "start-up line that must survive";

class LogFloodTest : public StackPair {
protected:
  vorn_test::TempRoot root_;
  wComDevice* devA_ = nullptr;
  wComDevice* devB_ = nullptr;
  wComSession* server_ = nullptr;

  void SetUp() override
  {
    VLog_Shutdown();
    VLog_Initialize();
    VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
    StackPair::SetUp();
    ComValue network = Parse("UI8(9)"), idA = Parse("UI8(1)"), idB = Parse("UI8(2)");
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &idA, &network, &devA_), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &idB, &network, &devB_), 0);
    ComValue function = Str("Core"), channel = Parse("UI8(0)");
    ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &function, &channel, nullptr, &server_), 0);
  }
  void TearDown() override
  {
    StackPair::TearDown();
    VLog_Shutdown();
  }

  // One request from A to B's session as its frame; fill gives the message its body.
  std::vector<uint8_t> Frame(const std::function<void(ComMessage*)>& fill)
  {
    ComMessage* m = nullptr;
    EXPECT_EQ(wComDevice_CreateMessage(devA_, ComMessage_Type_Request, -1, &m), 0);
    m->dst = Parse("UI8(2)");
    m->function = Str("Core");
    m->channel = Parse("UI8(0)");
    ComMessage_SetMethodString(m, "Read");
    fill(m);
    EXPECT_EQ(wComDevice_SendMessage(devA_, m, 0, 0), 0);
    std::vector<uint8_t> frame;
    filter_ = [&](std::vector<uint8_t>& bytes, bool aToB) {
      if (aToB && frame.empty()) frame = bytes;
      return false;
    };
    Pump(50);
    filter_ = nullptr;
    return frame;
  }
  // AES-flagged but not encrypted.
  std::vector<uint8_t> BadFrame()
  {
    return Frame([](ComMessage* m) {
      m->cryptography.AES_Encrypted = 1;
      Buffer_AddString(&m->body, "not a cipher text at all");
    });
  }

  // Sends the frame 10,000 times in 10 s, one per millisecond.
  void Flood(const std::vector<uint8_t>& frame)
  {
    for (int i = 0; i < 10000; ++i) {
      Inject(frame);
      clock_.advance(1);
    }
    VLog_FlushAll();
  }

  void Inject(const std::vector<uint8_t>& frame)
  {
    std::array<uint8_t, ComMessage_MAX_SIZE> in{};
    std::memcpy(in.data(), frame.data(), frame.size());
    ComMessage received;
    ComMessage_Clear(&received);
    Buffer_Set(&received.body, in.data(), in.size());
    Buffer_ForwardWrite(&received.body, static_cast<uint32_t>(frame.size()));
    received.state = ComMessage_State_RECEIVED;
    wComNetwork_MessageReceived(&b_.net, &received, Now());
    Bridge_Work(b_.bus, Now());
  }
};

std::vector<std::string> Lines(const std::string& path)
{
  std::vector<std::string> lines;
  std::istringstream in(vorn_test::ReadFile(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(LogFloodTest, TenThousandBadFramesWriteABoundedNumberOfLines)
{
  VLOG(VLOG_LEVEL_ERR, "Test", "%s", kStartUp);
  const std::vector<uint8_t> frame = BadFrame();
  ASSERT_FALSE(frame.empty());

  Flood(frame);

  const std::vector<std::string> lines = Lines("V_cur.log");
  int decryptLines = 0, suppressedLines = 0;
  for (const std::string& line : lines) {
    decryptLines += line.find("wComSession_DecryptMessage(AES): ") != std::string::npos;
    suppressedLines += line.find("similar lines suppressed") != std::string::npos;
  }
  // One line a second from the site, each after the first preceded by the count it dropped.
  EXPECT_GE(decryptLines, 9);
  EXPECT_LE(decryptLines, 11);
  EXPECT_EQ(suppressedLines, decryptLines - 1);
  EXPECT_LE(lines.size(), 60u);
  EXPECT_NE(vorn_test::ReadFile("V_cur.log").find(kStartUp), std::string::npos);
  EXPECT_FALSE(vorn_test::Exists("V_prev.log"));
}

// Plaintext JSON bodies that do not parse or inflate: each failure's site writes about one
// line a second, and the start-up lines stay in the current log file.
TEST_F(LogFloodTest, TenThousandUnparsableBodiesWriteABoundedNumberOfLines)
{
  server_->jsonHandler = [](void*, ComMessage*, json_t*, json_t**, uint64_t) { return 0; };
  // A zlib stream of "{", and bytes that are no zlib stream.
  std::vector<uint8_t> deflated(64);
  uLongf deflatedSize = deflated.size();
  ASSERT_EQ(compress(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>("{"), 1), Z_OK);
  deflated.resize(deflatedSize);
  const std::vector<uint8_t> garbage{0x12, 0x34, 0x56, 0x78, 0x9a};
  auto compressed = [](const std::vector<uint8_t>& stream) {
    return [stream](ComMessage* m) {
      m->content = ComMessage_Content_JSON;
      Buffer_AddUInt8(&m->body, 0);
      Buffer_AddUInt32(&m->body, 1);
      Buffer_AddBuffer(&m->body, stream.data(), uint32_t(stream.size()));
    };
  };
  struct Case {
    const char* name;
    std::function<void(ComMessage*)> fill;
    const char* line;  // the failure's own line
  };
  const Case cases[] = {
      {"text \"{\"",
       [](ComMessage* m) {
         m->content = ComMessage_Content_JSON;
         Buffer_AddString(&m->body, "{");
       },
       "Failed to parse JSON (uncompressed) data from message!"},
      {"deflated \"{\"", compressed(deflated), "Failed to parse JSON (compressed) data from message!"},
      {"no zlib stream", compressed(garbage), "Decompression failed! Code: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove("V_cur.log");
    std::filesystem::remove("V_prev.log");
    VLog_Shutdown();  // a fresh log: every site starts anew
    VLog_Initialize();
    VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
    VLOG(VLOG_LEVEL_ERR, "Test", "%s", kStartUp);
    const std::vector<uint8_t> frame = Frame(c.fill);
    ASSERT_FALSE(frame.empty());
    Flood(frame);

    const std::vector<std::string> lines = Lines("V_cur.log");
    int failureLines = 0;
    for (const std::string& line : lines)
      failureLines += line.find(c.line) != std::string::npos;
    EXPECT_GE(failureLines, 9);
    EXPECT_LE(failureLines, 11);
    // With the session's own line about the message and the counts of what both dropped.
    EXPECT_LE(lines.size(), 60u);
    EXPECT_NE(vorn_test::ReadFile("V_cur.log").find(kStartUp), std::string::npos);
    EXPECT_FALSE(vorn_test::Exists("V_prev.log"));
  }
}

TEST(VLogSite, PassesOneLinePerSecondThenCountsWhatItDropped)
{
  vorn_test::ManualClock clock;
  VLog_Shutdown();
  VLog_Initialize();
  std::vector<std::string> seen;
  static std::vector<std::string>* s_seen;
  s_seen = &seen;
  VLog_Sink sink{"capture", VLOG_LEVEL_TRC,
                 [](VLog_Sink*, const VLogRecord* r) { s_seen->emplace_back(r->text, r->length); }, nullptr, nullptr};
  VLog_AddSink(&sink);
  auto fire = [](int i) { VLOG_LIMITED(VLOG_LEVEL_ERR, "Test", "bad frame %i", i); };

  struct Step {
    int64_t advance;  // ms before the line
    std::vector<std::string> written;
  };
  const Step steps[] = {
      {0, {"bad frame 0"}},    {1, {}}, {998, {}}, {1, {"(2 similar lines suppressed)", "bad frame 3"}},
      {5000, {"bad frame 4"}},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i);
    clock.advance(step.advance);
    seen.clear();
    fire(i++);
    EXPECT_EQ(seen, step.written);
  }
  // A log initialised anew starts its sites fresh.
  VLog_Shutdown();
  VLog_Initialize();
  VLog_AddSink(&sink);
  seen.clear();
  fire(5);
  EXPECT_EQ(seen, std::vector<std::string>{"bad frame 5"});
  VLog_Shutdown();
}

}  // namespace
