// The real VornController in the console against the stand-in router and key server: it
// comes up, connects and registers its services, and the app client (sim/vorn-app) reaches
// its sessions through the router, encrypted and signed, and reads their answers, which
// cross the router encrypted too. "q" ends it cleanly. Owned, its gate admits each signer
// as its ownership record says, and the push-button opens the enrollment window.
#include "CloudStandIns.h"
#include "CloudTestKeys.h"
#include "GpioTree.h"
#include "TestSupport.h"
#include "VornController.h"

#include <gtest/gtest.h>
#include <jansson.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vorn_test::ChildProcess;
using namespace std::string_literals;

// The MAC of "lo" is all zero: the device id of the controller the test starts.
constexpr const char* kDevice = "a3d1e733-0000-0000-0000-000000000000";

class ControllerRouter : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
  cloud_test::CloudStandIns standIns_{root_.base()};
  const uint16_t port_ = standIns_.port;
  const std::string& masterPublic_ = standIns_.masterPublic;
  std::string output_ = root_.base() + "/controller.out";
  ChildProcess controller_;  // keys from a pipe, its log to a file
  std::string network_;

  void SetUp() override
  {
    // The controller trusts the same master key.
    ASSERT_TRUE(standIns_.MakeMaster({root_.root()}));
    PrepareRoot();
    ASSERT_TRUE(standIns_.StartRouter());
    ASSERT_TRUE(standIns_.StartServer()) << standIns_.server.Output();
    StartController();
    // The network id is the one the controller wrote into its new "config.json".
    ASSERT_TRUE(vorn_test::WaitUntil([this] { return ReadNetwork(); }, 20000)) << Log();
  }

  // What the device root holds before the controller starts.
  virtual void PrepareRoot() {}
  // The program the controller is started through, with its arguments (none: directly).
  virtual std::vector<std::string> Launcher() const { return {}; }

  void TearDown() override
  {
    controller_.Stop(SIGKILL);
    standIns_.server.Stop();
    standIns_.router.Stop();
  }

  // The program in its working folder (the test's).
  void StartController()
  {
    ChildProcess::Options options;
    options.outFile = output_;
    options.err = ChildProcess::kOut;
    std::vector<std::string> argv = Launcher();
    for (const std::string& arg : {vorn_test::BinaryPath("VornController"), "rp-router=127.0.0.1"s,
                                   "rp-router-port=" + std::to_string(port_), "mac-interface=lo"s})
      argv.push_back(arg);
    ASSERT_TRUE(controller_.Start(argv, options));
  }

  std::string Log() { return vorn_test::ReadFile(output_); }

  bool ReadNetwork()
  {
    json_error_t error;
    json_t* config = json_load_file("config.json", 0, &error);
    const char* text = json_string_value(json_object_get(config, "network"));
    // The text form "UUID(<uuid>)".
    if (text != nullptr && std::string(text).size() == 42) network_ = std::string(text).substr(5, 36);
    json_decref(config);
    return !network_.empty();
  }

  // The app client's command line for one request, signed with the key pair of its keys
  // folder (none: "app"). Without the network id the app asks the controller's home network.
  std::vector<std::string> AppArgs(const std::string& session, const std::string& method, bool giveNetwork = true,
                                   const std::string& keys = "app", bool signedRequest = true)
  {
    std::vector<std::string> argv = {vorn_test::BinaryPath("sim/vorn-app"),
                                     "--router",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--device",
                                     kDevice,
                                     "--session",
                                     session,
                                     "--keys",
                                     root_.base() + "/" + keys,
                                     "--master",
                                     masterPublic_,
                                     "--timeout",
                                     "40",
                                     method};
    if (giveNetwork) argv.insert(argv.end() - 1, {"--network", network_});
    if (!signedRequest) argv.insert(argv.end() - 1, "--unsigned");
    return argv;
  }

  // Runs the app client; its exit status and the reply it printed.
  std::pair<int, std::string> App(const std::string& session, const std::string& method, bool giveNetwork = true)
  {
    ChildProcess app;
    EXPECT_TRUE(app.Start(AppArgs(session, method, giveNetwork)));
    const int status = app.Wait();
    app.Poll();
    return {status, app.Output()};
  }
};

std::vector<std::string> Names(const json_t* list)
{
  std::vector<std::string> names;
  size_t i;
  json_t* entry;
  json_array_foreach(list, i, entry) names.emplace_back(json_string_value(json_object_get(entry, "name")));
  return names;
}

TEST_F(ControllerRouter, TheAppListsTheServicesAndDiscoversTheDeviceThroughTheRouter)
{
  const auto [status, reply] = App("Services", "list");
  ASSERT_EQ(status, 0) << reply << Log();
  json_error_t error;
  json_t* list = json_loads(reply.c_str(), 0, &error);
  ASSERT_NE(list, nullptr) << reply;
  EXPECT_EQ(json_integer_value(json_object_get(list, "code")), 0) << reply;
  const json_t* data = json_object_get(list, "data");
  EXPECT_EQ(Names(data),
            (std::vector<std::string>{"VornController", "Hardware", "Calendar", "BNS", "Logics", "Oled", "Spotprice",
                                      "Weather", "Metrics", "Report", "Notification", "MCP", "Modbus", "Shelly"}))
      << reply;
  const json_t* first = json_array_get(data, 0);
  EXPECT_STREQ(json_string_value(json_object_get(first, "id")), "b3c99a29-8a48-4cd1-8236-475447509b44");
  EXPECT_STREQ(json_string_value(json_object_get(first, "icon")), "5881095");
  EXPECT_TRUE(json_is_true(json_object_get(first, "enabled")));
  json_decref(list);

  // The key server holds the app's key, master-signed, for the controller to check the
  // app's signatures with.
  const std::string appId = vorn_test::ReadFile(root_.base() + "/app/id").substr(0, 36);
  standIns_.server.Poll();
  EXPECT_NE(standIns_.server.Output().find("setpublickey " + appId), std::string::npos) << standIns_.server.Output();

  // The core session's "Discover", with the network id from the home network's "Network",
  // watched on the router by a node that prints every message it sees.
  ChildProcess sniffer;
  const bool sniffing = access("/usr/bin/python3", X_OK) == 0;
  if (sniffing) {
    ASSERT_TRUE(sniffer.Start({"/usr/bin/python3", "-u", std::string(VORN_SOURCE_DIR) + "/sim/wcom_peer/wcom_peer.py",
                               "--sniff", "--connect", "127.0.0.1:" + std::to_string(port_)}));
    ASSERT_TRUE(sniffer.WaitFor("ready", 10000, nullptr)) << sniffer.Output();
  }
  const auto [coreStatus, core] = App("Core", "Discover", false);
  ASSERT_EQ(coreStatus, 0) << core;
  json_t* discover = json_loads(core.c_str(), 0, &error);
  ASSERT_NE(discover, nullptr) << core;
  EXPECT_EQ(json_integer_value(json_object_get(discover, "code")), 0) << core;
  const json_t* device = json_object_get(discover, "data");
  EXPECT_STREQ(json_string_value(json_object_get(device, "name")), "ZED01") << core;
  EXPECT_STREQ(json_string_value(json_object_get(json_object_get(device, "ownership"), "state")), "unowned") << core;
  json_decref(discover);
  if (sniffing) {
    // The answer crossed the router encrypted: every piece of it has the AES flag, and the
    // device's name is nowhere in its bytes.
    sniffer.Poll();
    std::string hexName;
    for (unsigned char c : std::string("ZED01")) {
      static const char digits[] = "0123456789abcdef";
      hexName += digits[c >> 4];
      hexName += digits[c & 15];
    }
    std::istringstream lines(sniffer.Output());
    int answerPieces = 0;
    for (std::string line; std::getline(lines, line);) {
      const bool answer = line.find(" type=9 ") != std::string::npos || line.find(" type=11 ") != std::string::npos;
      if (!answer || line.find("method=STRING(Discover)") == std::string::npos) continue;
      ++answerPieces;
      const size_t crypto = line.find(" crypto=");
      ASSERT_NE(crypto, std::string::npos) << line;
      EXPECT_TRUE(std::stoi(line.substr(crypto + 8)) & 4) << line;
      EXPECT_EQ(line.find(hexName), std::string::npos) << line;
    }
    EXPECT_GT(answerPieces, 0) << sniffer.Output();
  }

  // The log and progress sessions answer "status" with their state objects.
  for (const char* session : {"VLog", "Progress"}) {
    const auto [streamStatus, state] = App(session, "status");
    ASSERT_EQ(streamStatus, 0) << session << state;
    json_t* answer = json_loads(state.c_str(), 0, &error);
    EXPECT_EQ(json_integer_value(json_object_get(answer, "code")), 0) << state;
    EXPECT_TRUE(json_is_false(json_object_get(json_object_get(answer, "data"), "streaming"))) << state;
    json_decref(answer);
  }

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// A stored alarm on a point of the device "Notifications": once the service "Notification" is
// enabled, its stored definition has its points, the alarm fires after its delay and the app
// signs it through the session "ALARMS"; the acknowledgement reaches the alarm's file.
class AlarmsAndNotifications : public ControllerRouter {
protected:
  static constexpr const char* kNotification = "0b6c1f7e-5a3d-4c2b-9e8f-1122334455aa";

  void PrepareRoot() override
  {
    std::filesystem::create_directories("notifications");
    vorn_test::WriteFile(
        std::string("notifications/") + kNotification + ".json",
        std::string(R"({"id":")") + kNotification + R"(","name":"Energy","interval":"monthly","recipients":[]})");
    std::filesystem::create_directories("alarms");
    vorn_test::WriteFile("alarms/status.alarm",
                         R"({"title":"Notification status","delay":3000,"conditions":{"logic":"AND","conditions":[)"
                         R"({"point":"791a5eca-ee8c-498b-ea95-73963b17870f.notifications/Energy/lastStatus",)"
                         R"j("operator":"==","value":"I32(0)"}]}})j");
  }

  // One request with a body: the reply's code and data (a new reference).
  std::pair<int, json_t*> Request(const std::string& session, const std::string& method, const std::string& body)
  {
    ChildProcess app;
    std::vector<std::string> args = AppArgs(session, method);
    args.push_back(body);
    EXPECT_TRUE(app.Start(args));
    const int status = app.Wait();
    app.Poll();
    json_error_t error;
    json_t* reply = json_loads(app.Output().c_str(), 0, &error);
    const int code = status == 0 && reply ? int(json_integer_value(json_object_get(reply, "code"))) : 1000 + status;
    json_t* data = json_incref(json_object_get(reply, "data"));
    json_decref(reply);
    return {code, data};
  }

  bool Alarming()
  {
    auto [code, data] = Request("ALARMS", "read", R"({"id":"status"})");
    const bool alarming = code == 0 && json_is_true(json_object_get(data, "alarming"));
    json_decref(data);
    return alarming;
  }
};

TEST_F(AlarmsAndNotifications, AStoredAlarmFiresAfterItsDelayAndTheAppSignsIt)
{
  EXPECT_FALSE(Alarming());  // no such point yet: false
  const auto started = std::chrono::steady_clock::now();
  auto [enabled, none] = Request("Services", "enable", R"({"id":"6eb71068-c92a-44ee-84c8-47803afdd9ab"})");
  ASSERT_EQ(enabled, 0) << Log();
  json_decref(none);
  ASSERT_TRUE(vorn_test::WaitUntil([&] { return Alarming(); }, 40000)) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));

  auto [signCode, signData] = Request("ALARMS", "sign", R"({"id":"status"})");
  EXPECT_EQ(signCode, 0);
  EXPECT_TRUE(json_is_true(json_object_get(signData, "ok")));
  json_decref(signData);
  auto [listCode, list] = Request("ALARMS", "list", "{}");
  EXPECT_EQ(listCode, 0);
  const json_t* entry = json_array_get(list, 0);
  EXPECT_STREQ(json_string_value(json_object_get(entry, "id")), "status");
  EXPECT_TRUE(json_is_true(json_object_get(entry, "alarming")));
  EXPECT_TRUE(json_is_true(json_object_get(entry, "signed")));
  EXPECT_EQ(json_integer_value(json_object_get(entry, "counter")), 0);
  json_decref(list);
  auto [missingCode, missing] = Request("ALARMS", "sign", R"({"id":"other"})");
  EXPECT_EQ(missingCode, -1);
  EXPECT_STREQ(json_string_value(missing), "Definition not found");
  json_decref(missing);
  // The acknowledgement reaches the file within the save pacing.
  EXPECT_TRUE(vorn_test::WaitUntil(
      [] {
        json_error_t error;
        json_t* stored = json_load_file("alarms/status.alarm", 0, &error);
        const bool isSigned = json_is_true(json_object_get(stored, "signed"));
        json_decref(stored);
        return isSigned;
      },
      10000));

  controller_.Type("q");
  EXPECT_EQ(controller_.WaitExit(20000), 0);
}

// Signers of the owned controller, each with its own keys folder: a Verified owner, a
// Pending owner, a holder of a right, and a stranger.
struct Signer {
  const char* folder;
  const char* id;
};
constexpr Signer kVerified{"verified", "0e000000-0000-4000-8000-00000000000a"};
constexpr Signer kPending{"pending", "0e000000-0000-4000-8000-00000000000b"};
constexpr Signer kRightsHolder{"rights", "0e000000-0000-4000-8000-00000000000c"};
constexpr Signer kStranger{"stranger", "0e000000-0000-4000-8000-00000000000d"};
constexpr int kLedWindow = 22;  // status LED 0

class OwnedControllerRouter : public ControllerRouter {
protected:
  GpioTree gpio_{root_};

  // The signers' key pairs, and an "owner.trust" written by the Python writer: the Verified
  // owner with a master-signed certificate, the Pending owner, a rights text; the fake GPIO
  // lines of the button and the LEDs.
  void PrepareRoot() override
  {
    const std::string old = std::getenv("VORN_ROOT");
    for (const Signer& s : {kVerified, kPending, kRightsHolder, kStranger}) {
      const std::string folder = root_.base() + "/" + s.folder;
      vorn_test::WriteFile(folder + "/id", std::string(s.id) + "\n");
      std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
      setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
      cloud_test::MakeKeyPair(s.id, ComKey_Size_1024, ComKey_KeyType_Device);
    }
    setenv("VORN_ROOT", old.c_str(), 1);

    const std::string master = vorn_test::ReadFile(masterPublic_);
    ASSERT_GT(master.size(), 19u);
    uuid masterId;
    uuid_Set(&masterId, master.data() + 3);
    auto publicBlob = [&](const Signer& s) {
      return root_.base() + "/" + s.folder + "/root/etc/vorn/certs/" + s.id + ".public";
    };
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    const std::string blobs = root_.base() + "/blobs.json", plan = root_.base() + "/store.json";
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string expiry =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now + std::chrono::hours(24)).count());
    vorn_test::WriteFile(
        blobs, "[[\"--from-blob\",\"" + publicBlob(kVerified) + "\",\"--type\",\"2\",\"--mail\",\"v@example.com\"," +
                   "\"--out\",\"" + root_.base() + "/v.key\"]," + "[\"--from-blob\",\"" + publicBlob(kVerified) +
                   "\",\"--type\",\"2\",\"--mail\",\"v@example.com\",\"--time\",\"" + expiry + "\",\"--sign-with\",\"" +
                   standIns_.masterDer + "\",\"--signer\",\"" + masterId.text + "\",\"--out\",\"" + root_.base() +
                   "/v.cert\"]," + "[\"--from-blob\",\"" + publicBlob(kPending) +
                   "\",\"--type\",\"3\",\"--mail\",\"p@example.com\",\"--out\",\"" + root_.base() + "/p.key\"]]");
    vorn_test::WriteFile(plan, std::string(R"({"version":3,"state":2,"sequence":5,"ownerId":")") + kVerified.id +
                                   R"(","key":")" + root_.base() + R"(/v.key","cert":")" + root_.base() +
                                   R"(/v.cert","owners":[{"state":1,"blob":")" + root_.base() +
                                   R"(/p.key"}],"rights":")" + kRightsHolder.id + R"(#LR!!!;"})");
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"/usr/bin/python3", tool, "blobs", blobs},
                                                 std::vector<std::string>{"/usr/bin/python3", tool, "store-write", plan,
                                                                          root_.device("/etc/vorn/owner.trust")}}) {
      ChildProcess python;
      ASSERT_TRUE(python.Start(args));
      ASSERT_EQ(python.Wait(), 0) << args[2];
    }
    for (int line : {VornController_BUTTON_GPIO, 22, 18, 23})
      gpio_.AddLine(line);
  }

  // Requests run side by side: each reply's code.
  std::vector<int> Codes(const std::vector<std::vector<std::string>>& requests)
  {
    std::vector<std::unique_ptr<ChildProcess>> apps;
    for (const std::vector<std::string>& request : requests) {
      apps.push_back(std::make_unique<ChildProcess>());
      EXPECT_TRUE(apps.back()->Start(request));
    }
    std::vector<int> codes;
    for (const std::unique_ptr<ChildProcess>& app : apps) {
      const int status = app->Wait();
      app->Poll();
      json_error_t error;
      json_t* reply = json_loads(app->Output().c_str(), 0, &error);
      codes.push_back(status == 0 && reply ? int(json_integer_value(json_object_get(reply, "code"))) : 1000 + status);
      json_decref(reply);
    }
    return codes;
  }
};

TEST_F(OwnedControllerRouter, EachSignerIsAdmittedAsTheOwnershipRecordSaysAndTheButtonOpensTheWindow)
{
  const auto [status, discover] = App("Core", "Discover");
  standIns_.server.Poll();
  ASSERT_EQ(status, 0) << discover << Log() << standIns_.server.Output();
  json_error_t error;
  json_t* reply = json_loads(discover.c_str(), 0, &error);
  const json_t* ownership = json_object_get(json_object_get(reply, "data"), "ownership");
  EXPECT_STREQ(json_string_value(json_object_get(ownership, "state")), "verified") << discover;
  EXPECT_STREQ(json_string_value(json_object_get(ownership, "owner")), kVerified.id) << discover;
  EXPECT_EQ(json_array_size(json_object_get(ownership, "owners")), 2u) << discover;
  EXPECT_TRUE(json_is_true(json_object_get(json_object_get(ownership, "capabilities"), "multiOwner"))) << discover;
  json_decref(reply);

  // GetRights is owner-only (scope 1), Read ordinary (scope 0).
  EXPECT_EQ(
      Codes({AppArgs("Core", "GetRights", true, kVerified.folder), AppArgs("Core", "GetRights", true, kPending.folder),
             AppArgs("Core", "GetRights", true, kRightsHolder.folder),
             AppArgs("Core", "Read", true, kStranger.folder, false)}),
      (std::vector<int>{0, -403, -403, -403}))
      << Log();
  EXPECT_EQ(Codes({AppArgs("Core", "Read", true, kPending.folder), AppArgs("Core", "Read", true, kRightsHolder.folder),
                   AppArgs("Core", "Read", true, kStranger.folder)}),
            (std::vector<int>{0, 0, -403}))
      << Log();

  // One press of the push-button: the window opens, LED 0 blinks.
  ASSERT_EQ(gpio_.Read(kLedWindow, "value"), "0");
  gpio_.SetValue(VornController_BUTTON_GPIO, "1");
  usleep(200000);  // the press itself: held past the debounce time
  gpio_.SetValue(VornController_BUTTON_GPIO, "0");
  EXPECT_TRUE(vorn_test::WaitUntil([this] { return gpio_.Read(kLedWindow, "value") == "1"; }, 10000)) << Log();
}

// A device claimed by one Pending owner, whose key pair the app signs with. The controller
// runs without the right to set the machine's clock: the router's clock message, sent with
// the test's own time, only confirms that the clock is right (certificates of the key server
// carry an expiry, checked against a set wall clock).
class PendingControllerRouter : public ControllerRouter {
protected:
  static constexpr Signer kOwner{"owner", "0e000000-0000-4000-8000-0000000000f1"};
  static constexpr const char* kMail = "o@example.com";

  std::vector<std::string> Launcher() const override
  {
    return {"/usr/bin/setpriv", "--bounding-set", "-sys_time", "--inh-caps", "-sys_time"};
  }

  std::string OwnerBlob() const { return root_.base() + "/owner.key"; }

  void PrepareRoot() override
  {
    const std::string old = std::getenv("VORN_ROOT");
    const std::string folder = root_.base() + "/" + kOwner.folder;
    vorn_test::WriteFile(folder + "/id", std::string(kOwner.id) + "\n");
    std::filesystem::create_directories(folder + "/root/etc/vorn/certs");
    setenv("VORN_ROOT", (folder + "/root").c_str(), 1);
    cloud_test::MakeKeyPair(kOwner.id, ComKey_Size_1024, ComKey_KeyType_Device);
    setenv("VORN_ROOT", old.c_str(), 1);
    // The owner claimed with an unsigned Account key of that key pair.
    const std::string tool = std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py";
    const std::string plan = root_.base() + "/store.json";
    vorn_test::WriteFile(plan, std::string(R"({"version":3,"state":1,"sequence":1,"ownerId":")") + kOwner.id +
                                   R"(","key":")" + OwnerBlob() + R"("})");
    std::filesystem::create_directories(root_.device("/etc/vorn"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/usr/bin/python3", tool, "blob", "--from-blob",
                                   folder + "/root/etc/vorn/certs/" + kOwner.id + ".public", "--type", "3", "--mail",
                                   kMail, "--out", OwnerBlob()},
          std::vector<std::string>{"/usr/bin/python3", tool, "store-write", plan,
                                   root_.device("/etc/vorn/owner.trust")}}) {
      ChildProcess python;
      ASSERT_TRUE(python.Start(args));
      ASSERT_EQ(python.Wait(), 0) << args[2];
    }
  }

  // The "ownership" object of the core's "Discover", signed by the owner (a new reference).
  json_t* Ownership()
  {
    ChildProcess app;
    EXPECT_TRUE(app.Start(AppArgs("Core", "Discover", true, kOwner.folder)));
    const int status = app.Wait();
    app.Poll();
    json_error_t error;
    json_t* reply = json_loads(app.Output().c_str(), 0, &error);
    json_t* ownership =
        status == 0 ? json_incref(json_object_get(json_object_get(reply, "data"), "ownership")) : nullptr;
    json_decref(reply);
    return ownership;
  }

  void ConfirmTheClock()
  {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    standIns_.router.Send("utc " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  }
};

TEST_F(PendingControllerRouter, APendingOwnerBecomesVerifiedOnceTheKeyServerConfirmsIt)
{
  json_t* before = Ownership();
  ASSERT_NE(before, nullptr) << Log();
  EXPECT_STREQ(json_string_value(json_object_get(before, "state")), "pending");
  json_decref(before);

  // The account is confirmed before the device's first poll, 30 s after it saw its Pending
  // owner with the key server reachable.
  ConfirmTheClock();
  standIns_.server.Send("confirm "s + kOwner.id + " " + kMail + " 3 " + OwnerBlob());
  ASSERT_TRUE(standIns_.server.WaitFor("ok confirm", 10000)) << standIns_.server.Output();
  ConfirmTheClock();
  ASSERT_TRUE(standIns_.server.WaitFor("getpublickey "s + kOwner.id + " found", 90000))
      << standIns_.server.Output() << Log();

  json_t* ownership = nullptr;
  EXPECT_TRUE(vorn_test::WaitUntil(
      [&] {
        json_decref(ownership);
        ownership = Ownership();
        const char* state = json_string_value(json_object_get(ownership, "state"));
        return state != nullptr && std::string(state) == "verified";
      },
      30000))
      << Log();
  const json_t* owner = json_array_get(json_object_get(ownership, "owners"), 0);
  EXPECT_STREQ(json_string_value(json_object_get(owner, "uuid")), kOwner.id);
  EXPECT_STREQ(json_string_value(json_object_get(owner, "state")), "verified");
  EXPECT_EQ(json_integer_value(json_object_get(ownership, "deniedCerts")), 0);
  json_decref(ownership);
}

}  // namespace
