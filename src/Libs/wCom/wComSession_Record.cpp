#include "Libs/wCom/wComSession_Record.h"

namespace {

wComSessionSlots s_slots{};

}  // namespace

void wComSessionSlots_Install(const wComSessionSlots* slots) { s_slots = slots ? *slots : wComSessionSlots{}; }

int wComSessionSlots_NextMessage(wComSession* session, ComMessage* message, uint64_t now)
{
  return s_slots.nextMessage ? s_slots.nextMessage(session, message, now) : 0;
}

int wComSessionSlots_MessageReceived(wComSession* session, ComMessage* message, uint64_t now)
{
  return s_slots.messageReceived ? s_slots.messageReceived(session, message, now) : 0;
}

void wComSessionSlots_Work(wComSession* session, uint64_t now)
{
  if (s_slots.work) s_slots.work(session, now);
}

uint64_t wComSessionSlots_NextDue(const wComSession* session)
{
  return s_slots.nextDue ? s_slots.nextDue(session) : UINT64_MAX;
}
