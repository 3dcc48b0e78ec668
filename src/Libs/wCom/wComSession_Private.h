// Shared inside the session layer only: the helpers and steps that wComSession.cpp (sessions,
// messages, receive), wComSession_Crypto.cpp (encryption) and wComSession_Sign.cpp
// (signatures) call across their files.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"
#include "Libs/uuid.h"

struct wComDevice;
struct wComSession;

namespace wcomsession_detail {

inline constexpr const char* kTag = "wComSession";

inline bool IsNone(const ComValue& v) { return v.type == ComValue_Type_NONE; }
inline bool Equal(const ComValue& a, const ComValue& b) { return ComValue_Compare(&a, &b) == 0; }
inline bool MethodIs(const ComMessage* m, const char* name)
{
  return m->method.type == ComValue_Type_STRING &&
         std::strncmp(reinterpret_cast<const char*>(m->method.data), name, ComValue_StringMax) == 0;
}

inline std::string UuidText(const uint8_t* bytes)
{
  char text[37];
  uuid_ToString(bytes, text);
  return text;
}

// A received message replaced by its decrypted copy; the copy is released at the end.
struct Working {
  ComMessage* message;
  ComMessage* copy = nullptr;
  explicit Working(ComMessage* m) : message(m) {}
  ~Working() { ComMessage_DisposePtr(&copy); }
  void Replace(ComMessage* next)
  {
    ComMessage_DisposePtr(&copy);
    copy = next;
    message = next;
  }
  Working(const Working&) = delete;
  Working& operator=(const Working&) = delete;
};

inline void Unlink(LinkedList* list, wComSession* s) { LinkedList_Remove(list, s); }

// wComSession.cpp
void RaiseEvent(wComSession* s, int key, void* argument);

// wComSession_Sign.cpp: reads and checks the signature block at the head of the body. False
// when the block is malformed (the message is then dropped).
bool CheckSignature(Working& w);

// wComSession_Crypto.cpp
// Replaces the body by [IV][ciphertext]. 0, -1 no memory, -6 encryption failed, -7 no room.
int EncryptBody(wComSession* s, ComMessage* m);
// The encrypted session an answer to an encrypted request goes back through: a live one of
// the device in state 4 whose identity is the request's function and whose remote is the
// request's source.
wComSession* AnswerChild(const wComDevice* device, const ComValue& function, const ComValue& source);
// An answer to a Request that arrived decrypted must travel encrypted: true when this
// session cannot encrypt it itself.
bool NeedsAnswerChild(const wComSession* s, const ComMessage* m, uint32_t type);
void NoAnswerChild(const ComValue& source);
// Handles a received "Encrypt"; returns the session's receive result.
int ReceiveEncrypt(wComSession* s, ComMessage* m, uint64_t now);
void ReleaseChild(wComSession* s, wComSession* child);
void ReceiveEncryptRelease(wComSession* s, ComMessage* m);
void ReceivePubKey(wComSession* s, ComMessage* m);
void RequestEncryption(wComSession* s, uint64_t now);
// When the encryption request next acts (RequestEncryption), as wComSession_NextDue counts it.
uint64_t EncryptionDue(const wComSession* s);
// The session's device works its sessions at its next 100 ms work: what changed outside the
// device's own pass wakes the worker for it.
void WakeDevice(const wComSession* s);

}  // namespace wcomsession_detail
