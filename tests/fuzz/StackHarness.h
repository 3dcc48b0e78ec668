// A whole receiving stack for the fuzz harnesses: network header layer, bus, transport,
// one device with a JSON session, a spawned child, a server session open to "Encrypt" and an
// encrypted child with a known key, plus a few requests waiting for answers. Input is a run
// of frames, each [u16 length][frame body with its network header]; every frame goes up
// through the network layer, then the stack works and everything it sends is drained.
#pragma once

#include <jansson.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "Libs/Auth/Auth_Client.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Platform.h"
#include "Libs/wCom/wComDevice.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComTransport.h"
#include "ScratchFolder.h"

namespace fuzz_stack {

inline ComValue Value(const char* text)
{
  ComValue v;
  ComValue_Clear(&v);
  ComValue_Parse(text, &v);
  return v;
}

inline int Json(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  *reply = json_string("r");
  return 1;
}

inline int Taker(void*, ComMessage* m, uint64_t)
{
  Buffer_ForwardRead(&m->body, m->body.unread);
  return 1;
}

inline void Once()
{
  static bool done = false;
  if (done) return;
  done = true;
  // Key lookups of unknown signers touch the key store: keep it in a folder of our own.
  static std::string root = fuzz_support::ScratchBase() / "vorn-fuzz-stack";
  std::filesystem::create_directories(root);
  setenv("VORN_ROOT", root.c_str(), 1);
  // "Discover" reads the core configuration, which is stored in the working folder: work in a
  // folder of our own (so corpus folders handed to libFuzzer must be absolute paths).
  static std::string work = fuzz_support::ScratchBase() / "vorn-fuzz-work-XXXXXX";
  if (mkdtemp(work.data()) != nullptr && chdir(work.c_str()) == 0)
    std::atexit([] { std::filesystem::remove_all(work); });
  Platform_UseManualClock(1767225600000, 1000000);
}

// Where parsed frames go: through the bus like any received frame, as segment pieces
// straight to the transport, or straight into the sessions' receive paths.
enum class Route { Bus, Segments, Sessions };

struct Harness {
  Route route;
  Bridge* bus = nullptr;
  BridgeInterface* link = nullptr;
  wComNetwork net{};  // sending side
  wComNetwork in{};   // receiving side
  wComDevice* device = nullptr;
  wComSession* sessions[4] = {};

  static int Up(void* user, ComMessage* m, uint64_t now)
  {
    auto* h = static_cast<Harness*>(user);
    switch (h->route) {
      case Route::Bus: return BridgeInterface_MessageReceived(h->link, m, now);
      case Route::Segments:
        if (m->type != ComMessage_Type_SegmentResponse && m->type != ComMessage_Type_ConfirmSegmentResponse)
          m->type = ComMessage_Type_SegmentRequest;
        return wComTransport_MessageReceived(h->bus->transport, m, now);
      case Route::Sessions: {
        uint32_t at = Buffer_GetReadAddress(&m->body);
        wComSession_MessageReceived(h->sessions[0], m, now);
        Buffer_SetReadAddress(&m->body, at);
        if (h->sessions[2] != nullptr && LinkedList_IndexOf(&h->device->sessions, h->sessions[2]) >= 0)
          wComSession_MessageReceived(h->sessions[2], m, now);
        return 1;
      }
    }
    return 0;
  }

  explicit Harness(Route r) : route(r)
  {
    Once();
    ComValue name = Value("STRING(MainBus)");
    Bridge_InitializePtr(&name, &bus);
    Bridge_CreateInterface(bus, "Link", 0, &link);
    wComNetwork_Initialize(&net);
    wComNetwork_Initialize(&in);
    net.upper.user = link;
    net.upper.next_message = BridgeInterface_NextMessage;
    // Received frames come up through Up(); sent ones leave through the link.
    in.upper.user = this;
    in.upper.message_received = Up;
    link->maxSizeUser = &net;
    link->maxSize = wComNetwork_GetMaxSize;

    ComValue own = Value("UI8(1)"), network = Value("UI8(9)");
    wComTransport_CreateDevice(bus->transport, &own, &network, &device);
    device->upper.message_received = Taker;
    ComValue core = Value("STRING(Core)"), ch0 = Value("UI8(0)"), ch5 = Value("UI8(5)");
    wComDevice_CreateSession(device, nullptr, &core, &ch0, nullptr, &sessions[0]);
    sessions[0]->jsonHandler = Json;
    wComSession_Spawn(sessions[0], nullptr, nullptr, &ch5, nullptr, &sessions[1]);
    sessions[1]->jsonHandler = Json;
    // An encrypted child as the "Encrypt" handshake leaves it, with a fixed key.
    ComValue child = Value("UUID(11111111-2222-4333-8444-555555555555)");
    wComDevice_CreateSession(device, nullptr, &child, nullptr, nullptr, &sessions[2]);
    uint8_t key[32];
    for (int i = 0; i < 32; ++i)
      key[i] = static_cast<uint8_t>(i);
    wComSession_SetEncryptionKey(sessions[2], key);
    sessions[2]->binaryHandler = wComSession_MessageReceived;
    sessions[2]->user = sessions[0];
    LinkedList_AddLast(&sessions[0]->encryptedChildren, sessions[2]);

    // Requests waiting for answers: ids UI16(0) to UI16(2), to node 2.
    const uint32_t types[] = {ComMessage_Type_Request, ComMessage_Type_ServiceRequest, ComMessage_Type_Ack};
    for (uint32_t type : types) {
      ComMessage* m = nullptr;
      if (wComDevice_CreateMessage(device, type, -1, &m) != 0) continue;
      m->dst = Value("UI8(2)");
      Buffer_AddString(&m->body, "waiting");
      wComDevice_SendMessage(device, m, 5000, 2);
    }
    Drain();
  }

  ~Harness()
  {
    for (wComSession* s : {sessions[1], sessions[0]})
      if (s != nullptr) wComSession_Dispose(s);
    while (device != nullptr && device->sessions.count > 0)
      wComSession_Dispose(static_cast<wComSession*>(device->sessions.first->item));
    Bridge_DisposePtr(&bus);
    Auth_Client_DisposeGlobal();
  }

  uint64_t Now() { return static_cast<uint64_t>(Platform_MonotonicMS()); }

  void Drain()
  {
    for (int i = 0; i < 64; ++i) {
      Bridge_Work(bus, Now());
      std::array<uint8_t, ComMessage_MAX_SIZE> storage{};
      ComMessage out;
      ComMessage_Clear(&out);
      Buffer_Set(&out.body, storage.data(), storage.size());
      bool any = false;
      while (wComNetwork_NextMessage(&net, &out, Now()) == 1) {
        any = true;
        ComMessage_Clear(&out);
        Buffer_Set(&out.body, storage.data(), storage.size());
      }
      if (!any && link->queue.count == 0) break;
    }
  }

  void Frame(const uint8_t* data, size_t size)
  {
    std::array<uint8_t, ComMessage_MAX_SIZE> storage{};
    if (size > storage.size()) size = storage.size();
    if (size > 0) std::memcpy(storage.data(), data, size);
    ComMessage m;
    ComMessage_Clear(&m);
    Buffer_Set(&m.body, storage.data(), storage.size());
    Buffer_ForwardWrite(&m.body, static_cast<uint32_t>(size));
    m.proto = ComMessage_ProtoType_WCOM;
    m.state = ComMessage_State_RECEIVED;
    wComNetwork_MessageReceived(&in, &m, Now());
  }

  // Runs every length-prefixed frame of the input, then lets time pass.
  void Run(const uint8_t* data, size_t size)
  {
    size_t at = 0;
    while (at + 2 <= size) {
      size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
      at += 2;
      if (length > size - at) length = size - at;
      Frame(data + at, length);
      at += length;
      Drain();
      Platform_AdvanceManualClock(150);
    }
    for (int i = 0; i < 5; ++i) {
      Platform_AdvanceManualClock(3000);
      Drain();
    }
  }
};

}  // namespace fuzz_stack
