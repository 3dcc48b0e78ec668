// The file-transfer client: its reply reading, its caps and its state machine against the
// file-transfer stand-in behind the stand-in router (sends over HTTP and HTTPS, a file the
// server holds already, refusals, bad replies and silence retried), and downloads with and
// without a cloud connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "Libs/Auth/Auth_Client.h"
#include "Libs/Buffer.h"
#include "Libs/DateTimeMS.h"
#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/Scheduler.h"
#include "Libs/Settings.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/WAllocator.h"
#include "Libs/tolm/Client/tolmClient.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "LogCapture.h"
#include "NetPeers.h"
#include "TestSupport.h"
#include "TransferStandIn.h"

namespace {

constexpr const char* kDevice = "aaaaaaaa-0000-4000-8000-0000000000f1";

std::string Bytes(size_t n, unsigned seed)
{
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return bytes;
}

// A reply body: version, code, then raw pieces.
std::string Reply(uint8_t version, int8_t code, const std::string& rest)
{
  return std::string{static_cast<char>(version), static_cast<char>(code)} + rest;
}

// The file's body fetched with curl: its exit code and the bytes.
int Curl(const std::string& url, std::string* out, const std::string& ca = "")
{
  char scratch[] = "/tmp/vorn-curl-XXXXXX";
  const int fd = mkstemp(scratch);
  if (fd < 0) return -1;
  close(fd);
  std::vector<std::string> argv = {"/usr/bin/curl", "-sf", "-o", scratch, url};
  if (!ca.empty()) argv.insert(argv.begin() + 1, {"--cacert", ca});
  vorn_test::ChildProcess curl;
  vorn_test::ChildProcess::Options options;
  options.out = vorn_test::ChildProcess::kNull;
  const int rc = curl.Start(argv, options) ? curl.Wait() : -1;
  *out = vorn_test::ReadFile(scratch);
  std::filesystem::remove(scratch);
  return rc;
}

TEST(TolmReply, ReadsTheServersAnswerOrFailsItForARetry)
{
  StateMachineWorker_Initialize();
  const std::string url = std::string("http://h/f") + '\0';
  const std::string read(16, 'r'), write(16, 'w');
  struct Case {
    const char* what;
    std::string body;
    int state;
    const char* log;  // the ERR line it gives, or none
  } cases[] = {
      {"upload", Reply(1, 0, url + read + write), tolmClientFile_START_UPLOAD, nullptr},
      {"held already", Reply(1, 1, url + read), tolmClientFile_PRESENT, nullptr},
      {"refused", Reply(1, -3, url + read + write), tolmClientFile_FAILED, "Server returned errorcode: -3"},
      {"other version", Reply(2, 0, url + read + write), tolmClientFile_FAILED, nullptr},
      {"no code", std::string(1, '\1'), tolmClientFile_FAILED, nullptr},
      {"url cut", Reply(1, 0, "http://h/"), tolmClientFile_FAILED, "Failed to read url"},
      {"read key cut", Reply(1, 1, url + read.substr(0, 5)), tolmClientFile_FAILED, "Failed to read readKey"},
      {"write key cut", Reply(1, 0, url + read + write.substr(0, 15)), tolmClientFile_FAILED,
       "Failed to read writeKey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn_test::LogCapture log;
    tolmClientFile file{};
    Buffer body{};
    Buffer_Allocate(&body, static_cast<uint32_t>(c.body.size()) + 1, 0);
    Buffer_AddBuffer(&body, c.body.data(), static_cast<uint32_t>(c.body.size()));
    EXPECT_EQ(tolmClientFile_ReadReply(&file, &body), c.state);
    if (c.log) {
      EXPECT_TRUE(log.has(c.log));
    }
    if (c.state != tolmClientFile_FAILED) {
      EXPECT_STREQ(tolmClientFile_GetURL(&file, 0), "http://h/f?key=72727272727272727272727272727272");
      EXPECT_STREQ(tolmClientFile_GetURL(&file, 1), c.state == tolmClientFile_START_UPLOAD
                                                        ? "http://h/f?key=77777777777777777777777777777777"
                                                        : "http://h/f?key=00000000000000000000000000000000");
    } else {
      EXPECT_STREQ(tolmClientFile_GetURL(&file, 0), "") << "a failed reply keeps no url";
    }
    Buffer_Free(&body);
    WAllocator_Free(file.url);
  }
  StateMachineWorker_Dispose();
}

// Without a cloud client the client has neither network nor session: a send waits at 2 for
// good, a download works; the size cap refuses a file one byte over it; a second open of a
// path attaches to its file and keeps its url; the last close disposes it while it downloads.
class TolmOffline : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  net_test::Peer http_;
  uint16_t port_ = net_test::FreePort(SOCK_STREAM);

  void SetUp() override
  {
    StateMachineWorker_Initialize();
    ASSERT_TRUE(
        http_.Start({"/usr/bin/python3", VORN_SOURCE_DIR "/tests/comm/http/http_peer.py", std::to_string(port_)}));
    ASSERT_TRUE(net_test::WaitForTcp(port_));
  }
  void TearDown() override
  {
    tolmClient_Dispose();
    SimpleHTTPClient_DisposeAll();
    StateMachineWorker_Dispose();
    g_Settings.tolmMaxFileBytes = Settings{}.tolmMaxFileBytes;
  }
  std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
};

TEST_F(TolmOffline, SendsWaitDownloadsRunAndTheCapHolds)
{
  g_Settings.tolmMaxFileBytes = 1000;
  vorn_test::WriteFile("fits.bin", Bytes(1000, 1));
  vorn_test::WriteFile("over.bin", Bytes(1001, 2));
  tolmClientFile *fits = nullptr, *over = nullptr, *missing = nullptr;
  EXPECT_EQ(tolmClient_OpenFile("over.bin", &over), -1);
  EXPECT_EQ(over, nullptr);
  ASSERT_EQ(tolmClient_OpenFile("fits.bin", &fits), 0);
  ASSERT_EQ(tolmClient_OpenFile("nothing.bin", &missing), 0);
  EXPECT_EQ(g_tolmClient->network, nullptr);
  EXPECT_EQ(g_tolmClient->session, nullptr);

  tolmClientFile *download = nullptr, *again = nullptr;
  EXPECT_EQ(tolmClient_OpenFileForReceive("got.bin", nullptr, &download), -2);
  ASSERT_EQ(tolmClient_OpenFileForReceive("got.bin", Url("/file.bin").c_str(), &download), 0);
  ASSERT_EQ(tolmClient_OpenFileForReceive("got.bin", Url("/hello").c_str(), &again), 0);
  EXPECT_EQ(again, download);
  EXPECT_STREQ(download->url, Url("/file.bin").c_str());
  download->receiveMaxBytes = 0;

  ASSERT_TRUE(net_test::Pump([&] { return download->state == tolmClientFile_DONE; }, 20000)) << download->state;
  EXPECT_EQ(vorn_test::ReadFile("got.bin").size(), 300000u);
  EXPECT_FLOAT_EQ(download->progress, 100.0f);
  EXPECT_EQ(fits->state, tolmClientFile_REQUEST);
  EXPECT_EQ(missing->state, tolmClientFile_REQUEST);

  // Closing one holder keeps the file for the other; the last close disposes it.
  tolmClient_CloseFile(&again);
  EXPECT_EQ(again, nullptr);
  tolmClientFile* found = nullptr;
  EXPECT_EQ(tolmClient_GetFile("got.bin", &found), 0);
  tolmClient_CloseFile(&download);
  EXPECT_EQ(tolmClient_GetFile("got.bin", &found), 1);
}

TEST_F(TolmOffline, AFailedOrOversizedDownloadRetriesAndACloseMidwayIsSafe)
{
  tolmClientFile *missing = nullptr, *capped = nullptr, *slow = nullptr;
  ASSERT_EQ(tolmClient_OpenFileForReceive("a.bin", Url("/notfound").c_str(), &missing), 0);
  ASSERT_EQ(tolmClient_OpenFileForReceive("b.bin", Url("/file.bin").c_str(), &capped), 0);
  capped->receiveMaxBytes = 299999;
  ASSERT_TRUE(net_test::Pump([&] { return missing->state == tolmClientFile_RETRY; }, 20000)) << missing->state;
  ASSERT_TRUE(net_test::Pump([&] { return capped->state == tolmClientFile_RETRY; }, 20000)) << capped->state;
  EXPECT_FALSE(vorn_test::Exists("b.bin"));
  // The retry comes 5000 ms later and downloads again.
  const uint64_t failedAt = SystemMonotonicMS(nullptr);
  ASSERT_TRUE(net_test::Pump([&] { return missing->state == tolmClientFile_DOWNLOADING; }, 20000));
  EXPECT_GE(SystemMonotonicMS(nullptr) - failedAt, 4000u);

  // A download closed while its request runs: the request is aborted, nothing calls back.
  ASSERT_EQ(tolmClient_OpenFileForReceive("c.bin", Url("/close").c_str(), &slow), 0);
  ASSERT_TRUE(net_test::Pump([&] { return slow->state == tolmClientFile_DOWNLOADING; }, 20000));
  tolmClient_CloseFile(&slow);
  net_test::Pump([] { return false; }, 300);
  EXPECT_FALSE(vorn_test::Exists("c.bin"));
}

// Against the stand-in: the controller's cloud client and auth client online, the client's
// session encrypted to the server.
class TolmClientTest : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::LogCapture log_;
  cloud_test::CloudStandIns cloud_{root_.base()};
  transfer_test::TransferStandIn transfer_{cloud_, root_.base()};

  void SetUp() override
  {
    ASSERT_TRUE(cloud_.MakeMaster({root_.root()}));
    ComPublicKey_SetMasterKeyPath(nullptr);
    cloud_test::MakeKeyPair(kDevice, ComKey_Size_1024, ComKey_KeyType_Device);
    const auto& certs = net_test::Certs();
    std::filesystem::create_directories(root_.device("/etc/ssl/certs"));
    vorn_test::WriteFile(root_.device(g_Settings.httpCABundle), vorn_test::ReadFile(certs.caCert));
    ASSERT_TRUE(cloud_.StartRouter());
    ASSERT_TRUE(cloud_.StartServer());
    ASSERT_TRUE(transfer_.Start(true)) << transfer_.server.Output();

    ASSERT_TRUE(cloud_test::ConnectDevice(kDevice, cloud_.port));
    ASSERT_EQ(tolmClient_Initialize(), 0);
    ASSERT_NE(g_tolmClient->session, nullptr);
  }
  void TearDown() override
  {
    tolmClient_Dispose();
    SimpleHTTPClient_DisposeAll();
    cloud_test::DisconnectDevice();
  }
  void Pump()
  {
    uint64_t now = SystemMonotonicMS(nullptr);
    StateMachineWorker_Work(&now);
    transfer_.server.Poll();
  }
  bool PumpUntil(const std::function<bool()>& done, int ms)
  {
    return vorn_test::WaitUntil(done, ms, [this] { Pump(); });
  }
  bool Reaches(tolmClientFile* file, int state, int ms = 40000)
  {
    return PumpUntil([=] { return file->state == state; }, ms);
  }
  bool Mode(const std::string& mode)
  {
    return transfer_.Command("mode " + mode, [this] { Pump(); });
  }
};

TEST_F(TolmClientTest, SendsOverHttpAndHttpsAndAHeldFileNeedsNoUpload)
{
  const std::string content = Bytes(70000, 3);
  vorn_test::WriteFile("first.bin", content);
  tolmClientFile *first = nullptr, *second = nullptr;
  ASSERT_EQ(tolmClient_OpenFile("first.bin", &first), 0);
  ASSERT_EQ(tolmClient_OpenFile("first.bin", &second), 0);
  EXPECT_EQ(first, second);
  ASSERT_TRUE(Reaches(first, tolmClientFile_DONE)) << first->state << "\n" << transfer_.server.Output();
  EXPECT_NE(transfer_.server.Output().find("req first.bin 0"), std::string::npos);
  EXPECT_FLOAT_EQ(first->progress, 100.0f);
  std::string fetched;
  EXPECT_EQ(Curl(tolmClientFile_GetURL(first, 0), &fetched), 0);
  EXPECT_EQ(fetched, content);
  // The write key does not read.
  EXPECT_NE(Curl(tolmClientFile_GetURL(first, 1), &fetched), 0);

  // The same bytes under another path: the server has them, no upload.
  vorn_test::WriteFile("copy.bin", content);
  tolmClientFile* copy = nullptr;
  ASSERT_EQ(tolmClient_OpenFile("copy.bin", &copy), 0);
  ASSERT_TRUE(Reaches(copy, tolmClientFile_DONE));
  EXPECT_NE(transfer_.server.Output().find("req copy.bin 1"), std::string::npos);
  EXPECT_EQ(Curl(tolmClientFile_GetURL(copy, 0), &fetched), 0);
  EXPECT_EQ(fetched, content);

  // An https url is put over TLS.
  ASSERT_TRUE(transfer_.Command("store " + transfer_.HttpsUrl(), [this] { Pump(); }));
  const std::string other = Bytes(5000, 4);
  vorn_test::WriteFile("tls.bin", other);
  tolmClientFile* tls = nullptr;
  ASSERT_EQ(tolmClient_OpenFile("tls.bin", &tls), 0);
  ASSERT_TRUE(Reaches(tls, tolmClientFile_DONE)) << tls->state;
  EXPECT_EQ(std::string(tls->url).rfind("https://localhost:", 0), 0u) << tls->url;
  EXPECT_EQ(Curl(tolmClientFile_GetURL(tls, 0), &fetched, net_test::Certs().caCert), 0);
  EXPECT_EQ(fetched, other);
}

// Refusals and bad replies fail the file for a retry 5000 ms later; a file whose local copy
// cannot be read fails for good; a silent server times the request out and it is asked again.
TEST_F(TolmClientTest, BadRepliesRetryAndSilenceAsksAgain)
{
  vorn_test::WriteFile("f.bin", Bytes(3000, 5));
  for (const char* mode : {"refuse", "version", "truncated"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Mode(mode));
    tolmClientFile* file = nullptr;
    ASSERT_EQ(tolmClient_OpenFile("f.bin", &file), 0);
    ASSERT_TRUE(Reaches(file, tolmClientFile_RETRY)) << file->state;
    ASSERT_TRUE(Mode("ok"));
    ASSERT_TRUE(Reaches(file, tolmClientFile_DONE)) << file->state;
    tolmClient_CloseFile(&file);
  }
  EXPECT_TRUE(log_.has("Server returned errorcode: -3"));
  EXPECT_TRUE(log_.has("Failed to read url from tolmServer response!"));

  ASSERT_TRUE(Mode("silent"));
  vorn_test::WriteFile("g.bin", Bytes(3000, 6));
  tolmClientFile* file = nullptr;
  ASSERT_EQ(tolmClient_OpenFile("g.bin", &file), 0);
  ASSERT_TRUE(PumpUntil([&] { return log_.has("Timeout occured when requesting to send file!"); }, 60000));
  ASSERT_TRUE(Mode("ok"));
  ASSERT_TRUE(Reaches(file, tolmClientFile_DONE, 60000)) << file->state;

  // The local file went away before its request: failed for good.
  vorn_test::WriteFile("gone.bin", "x");
  tolmClientFile* gone = nullptr;
  ASSERT_EQ(tolmClient_OpenFile("gone.bin", &gone), 0);
  std::filesystem::remove("gone.bin");
  ASSERT_TRUE(Reaches(gone, tolmClientFile_FAILED_FOR_GOOD));
}

}  // namespace
