#include "core/ComponentSession.h"

#include <jansson.h>

#include <cstring>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Gate.h"
#include "Libs/wCom/wComSession.h"
#include "Libs/wCom/wComSession_Record.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "core/VornCore.h"

namespace {

const ComponentSession_Method* Find(const ComponentSession_Table* table, const ComMessage* message)
{
  const char* name = reinterpret_cast<const char*>(message->method.data);
  for (const ComponentSession_Method& method : table->methods)
    if (std::strcmp(method.name, name) == 0) return &method;
  return nullptr;
}

}  // namespace

wComSession* ComponentSession_Core() { return g_VornCore.coreSession ? g_VornCore.coreSession->session : nullptr; }

int ComponentSession_Open(ComponentSession* record, wComSession* core, const ComponentSession_Table* table, void* user)
{
  if (record->session) return 1;
  if (!core) return -1;
  ComValue identity{};
  ComValue_Clear(&identity);
  if (ComValue_Parse(table->identity, &identity) < 0) return -2;
  wComSession* session = nullptr;
  const int spawned = wComSession_Spawn(core, table->sessionType, nullptr, &identity, nullptr, &session);
  if (spawned != 0 || !session) return spawned != 0 ? spawned : -1;
  *record = {session, core, table, user};
  session->user = record;
  session->nextMessage = nullptr;
  session->binaryHandler = nullptr;
  session->jsonHandler = ComponentSession_Received;
  return 0;
}

void ComponentSession_Close(ComponentSession* record)
{
  if (!record->session) return;
  // A core session torn down first took its device and the sessions spawned on it along.
  if (record->core == ComponentSession_Core()) wComSession_Unspawn(record->core, record->session);
  record->session = nullptr;
  record->core = nullptr;
}

int ComponentSession_Answer(const ComponentSession_Table* table, void* user, ComMessage* message, json_t* body,
                            json_t** reply, uint64_t now)
{
  if (!message) return -1;
  if (table->encrypted && !(message->cryptography.RSA_Decrypted || message->cryptography.AES_Decrypted)) {
    if (table->clearNotice) ComMessage_Print(table->clearNotice, message);
    return table->clearRefusal;
  }
  if (table->requestsOnly && message->type != ComMessage_Type_Request) return 0;
  if (message->method.type != ComValue_Type_STRING) return -1;
  const ComponentSession_Method* method = Find(table, message);
  if (!method) {
    if (reply) *reply = json_string(ComponentSession_UNKNOWN_METHOD);
    return -1;
  }
  if (Gate_AuthorizeMessage(message, method->scope) != 1) return -403;
  return method->handler(user, message, body, reply, now);
}

int ComponentSession_Received(void* record, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  const auto* open = static_cast<const ComponentSession*>(record);
  return ComponentSession_Answer(open->table, open->user, message, body, reply, now);
}
