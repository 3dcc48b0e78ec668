// Two message stacks in one process, each a bus with its transport and a link attachment
// whose network header layer is joined to the other stack's. Everything runs on the test's
// manual clock: Pump() advances it in steps and lets both stacks work and exchange frames.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComPrivateKey.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/wCom/DataLink.h"
#include "Libs/DateTimeMS.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "TestSupport.h"

namespace stack_test {

inline ComValue Str(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_SetString(&v, text, 1);
  return v;
}

inline ComValue Parse(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  EXPECT_GT(ComValue_Parse(text, &v), 0) << text;
  return v;
}

inline std::string Text(const ComValue& v) { return ComValue_ToString(&v); }

// A JSON value as compact text with sorted keys; "none" for no value.
inline std::string Compact(const json_t* v)
{
  if (v == nullptr) return "none";
  char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
  std::string s = text;
  free(text);
  return s;
}

// One event seen by a recording callback.
struct Seen {
  int event;
  std::string otherBody;   // the other message's unread body, as text (trailing NULs dropped)
  std::string otherBytes;  // the same body byte for byte, for binary answers
  std::string otherJson;   // its JSON body, compact with sorted keys, when it has one
  uint32_t otherType = 0;
  uint8_t otherAesDecrypted = 0;
};

// Records every event of the messages it is attached to; returns `result` for RESPONSE.
struct Recorder {
  std::vector<Seen> seen;
  int result = ComMessage_EventResult_PASS;
  static int Callback(void* user, int event, ComMessage*, ComMessage* other, uint64_t)
  {
    auto* r = static_cast<Recorder*>(user);
    Seen s;
    s.event = event;
    if (other != nullptr) {
      s.otherType = other->type;
      s.otherAesDecrypted = other->cryptography.AES_Decrypted;
      s.otherBytes.assign(reinterpret_cast<const char*>(Buffer_GetReadPtr(&other->body)), other->body.unread);
      s.otherBody = s.otherBytes;
      while (!s.otherBody.empty() && s.otherBody.back() == '\0')
        s.otherBody.pop_back();
      if (other->content == ComMessage_Content_JSON) {
        uint32_t at = Buffer_GetReadAddress(&other->body);
        if (json_t* v = ComMessage_ReadJSON(other); v != nullptr) {
          char* text = json_dumps(v, JSON_COMPACT | JSON_SORT_KEYS | JSON_ENCODE_ANY);
          s.otherJson = text;
          free(text);
          json_decref(v);
        }
        Buffer_SetReadAddress(&other->body, at);
      }
    }
    r->seen.push_back(s);
    return event == ComMessage_Event_RESPONSE ? r->result : ComMessage_EventResult_PASS;
  }
  std::vector<int> Events() const
  {
    std::vector<int> events;
    for (const Seen& s : seen)
      events.push_back(s.event);
    return events;
  }
  // The first event of that kind; an empty record when none came.
  const Seen& Find(int event) const
  {
    static const Seen none{};
    for (const Seen& s : seen)
      if (s.event == event) return s;
    return none;
  }
  int Count(int event) const
  {
    int n = 0;
    for (const Seen& s : seen)
      n += s.event == event;
    return n;
  }
};

// One stack: bus, transport, link attachment and network layer.
struct Stack {
  Bridge* bus = nullptr;
  BridgeInterface* link = nullptr;
  wComNetwork net{};
  int framesOut = 0;

  void Open()
  {
    ComValue name = Str("MainBus");
    ASSERT_EQ(Bridge_InitializePtr(&name, &bus), 0);
    ASSERT_EQ(Bridge_CreateInterface(bus, "Link", 0, &link), 0);
    wComNetwork_Initialize(&net);
    net.upper.user = link;
    net.upper.next_message = BridgeInterface_NextMessage;
    net.upper.message_received = BridgeInterface_MessageReceived;
    link->maxSizeUser = &net;
    link->maxSize = wComNetwork_GetMaxSize;
  }
  // Sessions belong to their owners, not to the device: dispose them first.
  void Close()
  {
    for (LinkedListNode* n = bus->transport->devices.first; n != nullptr; n = n->next) {
      auto* device = static_cast<wComDevice*>(n->item);
      while (device->sessions.count > 0)
        wComSession_Dispose(static_cast<wComSession*>(device->sessions.first->item));
    }
    Bridge_DisposePtr(&bus);
  }
  wComTransport* transport() { return bus->transport; }
};

// Carrier operations over a socket descriptor (user: pointer to the descriptor).
inline int ReadFd(void* user, uint8_t* buffer, int size)
{
  ssize_t n = ::read(*static_cast<int*>(user), buffer, static_cast<size_t>(size));
  return n > 0 ? static_cast<int>(n) : 0;
}
inline int WriteFd(void* user, const uint8_t* bytes, int count)
{
  ssize_t n = ::send(*static_cast<int*>(user), bytes, static_cast<size_t>(count), MSG_NOSIGNAL);
  return n > 0 ? static_cast<int>(n) : 0;
}

// Puts a stream data link over the descriptor below the stack's network layer.
inline void JoinDataLink(Stack& s, DataLink& link, int* fd)
{
  DataLink_Initialize(&link);
  const Carrier carrier{fd, nullptr, ReadFd, WriteFd, nullptr, nullptr, nullptr};
  DataLink_Setup(&link, &carrier);
  link.upper.user = &s.net;
  link.upper.next_message = wComNetwork_NextMessage;
  link.upper.message_received = wComNetwork_MessageReceived;
  s.net.lower.lower = &link;
  s.net.lower.max_size = DataLink_GetMaxSize;
}

// A device key pair in the key store (the public record only when asked); the DER form of
// one half (form public or private) goes to `der` when given.
inline void MakeKeyPair(const char* id, int sizeCode, bool savePublic, int form = ComKey_Form_Public,
                        std::vector<uint8_t>* der = nullptr)
{
  ComPrivateKey* priv = nullptr;
  ASSERT_GE(ComPrivateKey_InitializePtr(nullptr, 0, &priv), 0);
  ASSERT_EQ(ComPrivateKey_Generate(priv, sizeCode, id, 1), 0);
  ASSERT_EQ(ComPrivateKey_Save(priv), 0);
  ComPublicKey* pub = nullptr;
  ASSERT_GE(ComPublicKey_InitializePtr(nullptr, 0, &pub), 0);
  ASSERT_EQ(ComPrivateKey_ExportPublicKey(priv, pub), 0);
  if (savePublic) {
    ASSERT_EQ(ComPublicKey_Save(pub), 0);
  }
  if (der != nullptr) {
    der->resize(2048);
    size_t length = 0;
    ComKey* key = form == ComKey_Form_Private ? ComPrivateKey_SoftUnlock(priv) : ComPublicKey_GetKey(pub);
    ASSERT_EQ(ComKey_ToBytes(key, form, der->data(), der->size(), &length), 0);
    der->resize(length);
  }
  ComPublicKey_DisposePtr(&pub);
  ComPrivateKey_DisposePtr(&priv);
}

class StackPair : public ::testing::Test {
protected:
  vorn_test::ManualClock clock_{1767225600000, 1000000};
  Stack a_, b_;
  bool linkUp_ = true;
  // Frames each way; a test may drop or alter them.
  std::function<bool(std::vector<uint8_t>&, bool aToB)> filter_;

  void SetUp() override
  {
    a_.Open();
    b_.Open();
  }
  void TearDown() override
  {
    a_.Close();
    b_.Close();
  }

  uint64_t Now() { return SystemMonotonicMS(nullptr); }

  // Moves every frame the sending stack produces now into the receiving stack.
  void Shuttle(Stack& from, Stack& to, bool aToB)
  {
    for (int guard = 0; guard < 1000; ++guard) {
      std::array<uint8_t, ComMessage_MAX_SIZE> storage{};
      ComMessage frame;
      ComMessage_Clear(&frame);
      Buffer_Set(&frame.body, storage.data(), storage.size());
      frame.proto = ComMessage_ProtoType_WCOM;
      if (wComNetwork_NextMessage(&from.net, &frame, Now()) != 1) return;
      from.framesOut++;
      std::vector<uint8_t> bytes(frame.body.start, frame.body.start + frame.body.written);
      if (!linkUp_ || (filter_ && !filter_(bytes, aToB))) continue;
      std::array<uint8_t, ComMessage_MAX_SIZE> in{};
      std::memcpy(in.data(), bytes.data(), bytes.size());
      ComMessage received;
      ComMessage_Clear(&received);
      Buffer_Set(&received.body, in.data(), in.size());
      Buffer_ForwardWrite(&received.body, static_cast<uint32_t>(bytes.size()));
      received.state = ComMessage_State_RECEIVED;
      wComNetwork_MessageReceived(&to.net, &received, Now());
    }
  }

  // One pass of both stacks and the link, then the clock moves on by `step` ms.
  void Pass(uint64_t step = 10)
  {
    for (int i = 0; i < 4; ++i) {
      Bridge_Work(a_.bus, Now());
      Bridge_Work(b_.bus, Now());
      Shuttle(a_, b_, true);
      Shuttle(b_, a_, false);
    }
    clock_.advance(static_cast<int64_t>(step));
  }
  void Pump(uint64_t ms, uint64_t step = 10)
  {
    for (uint64_t t = 0; t < ms; t += step)
      Pass(step);
  }
};

}  // namespace stack_test
