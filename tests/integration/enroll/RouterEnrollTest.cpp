// Enrollment through the stand-in router: the controller's enrollment glue on a cloud client
// connected to sim/cloud-router; a press opens the window, the test reads the code the
// display service shows, and the Python enrollment client (sim/enroll/router_prover.py)
// joins the temporary network of that code as a node of its own and runs the exchange:
// the PAKE, a claim, a second owner, an owner proof and the network change that asks for
// the restart. A wrong code gets "OtStatus" 1 and then the back-off.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "ChildProcess.h"
#include "ControllerEnroll.h"
#include "ControllerModule.h"
#include "Libs/Communication/ComID.h"
#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_EnrollSession.h"
#include "Libs/OwnerTrust/OwnerTrust_Enrollment.h"
#include "Libs/OwnerTrust/OwnerTrust_Module.h"
#include "Libs/OwnerTrust/OwnerTrust_UM.h"
#include "Libs/Services/Services.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/wCom/Client/CloudClient.h"
#include "NetPeers.h"
#include "OwnerRecords.h"
#include "TestSupport.h"
#include "../../ownership/OwnershipPeer.h"
#include "core/VornCore.h"

namespace {

using vorn_test::ChildProcess;

constexpr const char* kDevice = "a3d1e733-0000-0000-0000-0000000000e1";
constexpr const char* kClient = "c1000000-0000-4000-8000-0000000000e1";
constexpr const char* kOwnerOne = "0f000000-0000-4000-8000-0000000000e1";
constexpr const char* kOwnerTwo = "0f000000-0000-4000-8000-0000000000e2";
constexpr const char* kNetwork = "00112233445566778899aabbccddeeff";

class RouterEnroll : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  vorn_test::OwnershipRecord record_;
  const uint16_t port_ = net_test::FreePort(SOCK_STREAM);
  ChildProcess router_, prover_;

  void SetUp() override
  {
    MakeKeys();
    ASSERT_TRUE(router_.Start({vorn_test::BinaryPath("sim/cloud-router"), std::to_string(port_)}));
    ASSERT_TRUE(router_.WaitFor("listening", 20000));
    ComID_Parse(kDevice, &g_VornCore.deviceId);
    StateMachineWorker_Initialize();
    ComValue id{};
    ASSERT_GT(ComValue_Parse((std::string("UUID(") + kDevice + ")").c_str(), &id), 0);
    ASSERT_EQ(CloudClient_InitializeGlobal("127.0.0.1", port_, &id), 0);
    ASSERT_TRUE(router_.WaitFor("connected 1", 10000, [] { Pump(); }));
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    OwnerTrust_Module_Dispose();
    OwnerTrust_UM_Dispose();
    testing::internal::CaptureStdout();
    ASSERT_EQ(ControllerModule_Register(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ControllerEnroll_Initialize(), 0);
  }

  void TearDown() override
  {
    prover_.Stop();
    ControllerEnroll_Dispose();
    OwnerTrust_Enrollment_Dispose();
    OwnerTrust_UM_Dispose();
    OwnerTrust_Module_Dispose();
    OledService_Dispose();
    Services_DisposeGlobal();
    CloudClient_DisposeGlobal();
    StateMachineWorker_Dispose();
    router_.Stop();
    ComID_Clear(&g_VornCore.deviceId);
    ComValue_Clear(&g_VornCore.networkId);
    g_VornCore.restartDeadline = 0;
    g_VornCore.restartReason = 0;
  }

  std::string Path(const std::string& name) const { return root_.work() + "/" + name; }

  // Two owner key pairs and their blobs.
  void MakeKeys()
  {
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    for (const char* name : {"one.pem", "two.pem"})
      ASSERT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "key", Path(name), "--bits", "2048"}), 0);
    auto blob = [&](const char* key, const char* id, const char* out) {
      return std::string("[\"--key\",\"") + Path(key) + "\",\"--id\",\"" + id +
             "\",\"--mail\",\"o@example.com\",\"--type\",\"2\",\"--out\",\"" + Path(out) + "\"]";
    };
    vorn_test::WriteFile(Path("blobs.json"), "[" + blob("one.pem", kOwnerOne, "one.blob") + "," +
                                                 blob("two.pem", kOwnerTwo, "two.blob") + "]");
    ASSERT_EQ(ownership_test::Run({"/usr/bin/python3", tool, "blobs", Path("blobs.json")}), 0);
  }

  // One pass of the controller's loop parts under test.
  static void Pump()
  {
    uint64_t now = SystemMonotonicMS(nullptr);
    ControllerEnroll_Work(now);
    OwnerTrust_UM_Work(now);
    StateMachineWorker_Work(&now);
  }

  // The code on the display, without its dashes.
  static std::string ShownCode()
  {
    EXPECT_EQ(OledService_SystemCodeActive(), 1);
    std::string code = g_OledService->code;
    EXPECT_EQ(code.size(), 19u) << code;
    code.erase(std::remove(code.begin(), code.end(), '-'), code.end());
    return code;
  }

  void StartProver(const std::string& code)
  {
    ASSERT_TRUE(prover_.Start({"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/router_prover.py",
                               "--connect", "127.0.0.1:" + std::to_string(port_), "--code", code, "--device", kDevice,
                               "--id", kClient, "--timeout", "10"}));
    ASSERT_TRUE(prover_.WaitFor("ready", 10000, Pump)) << prover_.Output();
  }

  // A prover command while the controller runs: its "DONE" answer as JSON text.
  std::string Do(const std::string& command)
  {
    const size_t from = prover_.Output().size();
    prover_.Send(command);
    if (!prover_.WaitFor("DONE ", 60000, Pump, from)) return "(no answer) " + prover_.Output().substr(from);
    std::string line = prover_.Output().substr(prover_.Output().find("DONE ", from) + 5);
    const size_t end = line.find('\n');
    if (end == std::string::npos) {
      prover_.WaitFor("\n", 5000, Pump, prover_.Output().find("DONE ", from));
      line = prover_.Output().substr(prover_.Output().find("DONE ", from) + 5);
    }
    return line.substr(0, line.find('\n'));
  }
};

TEST_F(RouterEnroll, TheShownCodeClaimsTheDeviceThroughTheRouter)
{
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  const std::string code = ShownCode();
  StartProver(code);

  EXPECT_EQ(Do("connect"), R"({"status": 0})");
  // The client is the carrier's bound peer.
  const ComValue& peer = OwnerTrust_EnrollSession_Record()->peer;
  ASSERT_EQ(peer.type, ComValue_Type_UUID);
  char peerText[UUID_TEXT_LENGTH + 1];
  uuid_ToString(peer.data, peerText);
  EXPECT_STREQ(peerText, kClient);

  EXPECT_EQ(Do("claim " + Path("one.blob")), std::string(R"({"status": 0, "uuid": ")") + kOwnerOne + "\"}");
  EXPECT_EQ(Do("owner-add " + Path("two.blob")), std::string(R"({"status": 1, "uuid": ")") + kOwnerTwo + "\"}");
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_PENDING);
  EXPECT_EQ(Do(std::string("proof ") + kOwnerOne + " " + Path("one.pem")), R"({"status": 0})");
  EXPECT_EQ(Do(std::string("set-network ") + kNetwork), R"({"status": 0})");
  EXPECT_EQ(g_VornCore.restartReason, VornCore_REBOOT_NETWORK_CHANGE);
  EXPECT_EQ(std::string(ComValue_ToString(&g_VornCore.networkId)), "UUID(00112233-4455-6677-8899-aabbccddeeff)");
}

TEST_F(RouterEnroll, AWrongCodeIsAnsweredOneAndThenBackedOff)
{
  ASSERT_EQ(OwnerTrust_UM_OnButton(1, 0), 1);
  const std::string code = ShownCode();
  // The client joins the right network but proves another code.
  std::string wrong = code;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  StartProver(code);
  EXPECT_EQ(Do("connect " + wrong), R"({"status": 1})");
  EXPECT_EQ(Do("connect"), R"({"status": 2})");
  EXPECT_EQ(OwnerTrust_GetState(), OwnerTrust_State_UNOWNED);
}

}  // namespace
