// Two stacks around the core session: the device (stack B) with its core session
// "STRING(Core)" in the core's record, from which components spawn their sessions, and a
// client (stack A) that reaches them by channel, plain or encrypted. Both nodes have device
// keys in the key store. Step() moves the stacks on; a test that needs the worker too
// overrides it.
#pragma once

#include <filesystem>
#include <string>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Gate.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Authorize.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "core/VornCore.h"
#include "StackFixture.h"

namespace stack_test {

class CoreStackPair : public StackPair {
protected:
  static constexpr const char* kNetwork = "UUID(0511f1e8-1169-4bcb-a59b-a6ef7c3eeb38)";
  static constexpr const char* kClient = "aaaaaaaa-0000-4000-8000-00000000000a";
  static constexpr const char* kDevice = "bbbbbbbb-0000-4000-8000-00000000000b";
  vorn_test::TempRoot root_;
  wComDevice* devA_ = nullptr;
  wComDevice* devB_ = nullptr;
  wComSession* core_ = nullptr;
  CloudClientSession coreRecord_{};

  static ComValue Uuid(const char* text) { return Parse((std::string("UUID(") + text + ")").c_str()); }

  void SetUp() override
  {
    StackPair::SetUp();
    VLog_Initialize();
    VornCore_ResetRecord(nullptr);
    // An unowned device with ownership's gate: ordinary requests are admitted.
    OwnerTrust_InstallGate();
    StateMachineWorker_Initialize();
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    MakeKeyPair(kClient, ComKey_Size_1024, true);
    MakeKeyPair(kDevice, ComKey_Size_1024, true);
    ComValue network = Parse(kNetwork), a = Uuid(kClient), b = Uuid(kDevice);
    ASSERT_EQ(wComTransport_CreateDevice(a_.transport(), &a, &network, &devA_), 0);
    ASSERT_EQ(wComTransport_CreateDevice(b_.transport(), &b, &network, &devB_), 0);
    ComValue core = Str("Core");
    ASSERT_EQ(wComDevice_CreateSession(devB_, nullptr, &core, nullptr, nullptr, &core_), 0);
    coreRecord_.session = core_;
    g_VornCore.coreSession = &coreRecord_;
    ASSERT_EQ(Auth_Client_AddKey(kClient, 1, nullptr), 0);
    ASSERT_EQ(Auth_Client_AddKey(kDevice, 1, nullptr), 0);
  }
  // Components spawned from the core session are gone before this runs.
  void TearDown() override
  {
    g_VornCore.coreSession = nullptr;
    StackPair::TearDown();
    // The auth client's task belongs to the worker: the client goes first.
    Auth_Client_DisposeGlobal();
    StateMachineWorker_Dispose();
    OwnerTrust_Dispose();
    Gate_Install(nullptr);
    VornCore_ResetRecord(nullptr);
    VLog_Shutdown();
  }

  virtual void Step(uint64_t ms) { Pass(ms); }

  // A client session on stack A addressed to the device's channel, encrypted when asked.
  wComSession* Client(const ComValue& channel, bool encrypt)
  {
    ComValue core = Str("Core"), b = Uuid(kDevice);
    wComSession* s = nullptr;
    EXPECT_EQ(wComDevice_CreateSession(devA_, nullptr, &core, &channel, &b, &s), 0);
    if (encrypt) {
      EXPECT_EQ(wComSession_Encrypt(s), 0);
      for (int i = 0; i < 50; ++i)
        Step(10);
      EXPECT_EQ(s->encryptionState, wComSession_Crypt_HAS_CHILD);
    }
    return s;
  }

  // Sends a request (body taken over; none: {}) and moves the stacks on until it is
  // answered, at most a second: the response body with sorted keys, or "" for none.
  std::string Ask(wComSession* s, const char* method, json_t* body = nullptr)
  {
    Recorder r;
    ComMessage* m = nullptr;
    json_t* value = body ? body : json_object();
    EXPECT_EQ(wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, value, &m), 0);
    json_decref(value);
    EXPECT_EQ(wComSession_SendMessage(s, m, 3000, 1, Recorder::Callback, &r), 0);
    for (int i = 0; i < 100 && r.Count(ComMessage_Event_RESPONSE) == 0; ++i)
      Step(10);
    wComSession_RemoveCallbacks(s, &r);  // the request may outlive the recorder
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }

  // The same with a JSON body text, signed with the client's key as an app signs it.
  std::string AskSigned(wComSession* s, const char* method, const std::string& body)
  {
    ComPrivateKey* key = nullptr;
    EXPECT_EQ(ComPrivateKey_InitializePtr(kClient, 0, &key), 1);
    ComPrivateKey_SoftUnlock(key);
    Recorder r;
    ComMessage* m = nullptr;
    json_error_t error;
    json_t* value = json_loads(body.c_str(), 0, &error);
    EXPECT_NE(value, nullptr) << body;
    EXPECT_EQ(wComSession_CreateJSONMessage(s, nullptr, ComMessage_Type_Request, method, value, &m), 0);
    json_decref(value);
    EXPECT_EQ(wComSession_SendSignedMessage(s, key, m, 3000, 1, Recorder::Callback, &r), 0);
    for (int i = 0; i < 100 && r.Count(ComMessage_Event_RESPONSE) == 0; ++i)
      Step(10);
    wComSession_RemoveCallbacks(s, &r);
    ComPrivateKey_DisposePtr(&key);
    return r.Find(ComMessage_Event_RESPONSE).otherJson;
  }
};

}  // namespace stack_test
