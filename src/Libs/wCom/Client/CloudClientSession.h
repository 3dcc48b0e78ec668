// Cloud session: a wComSession on a cloud network's device.
//
// Stand-in until the cloud link is built: only the record, which the core reads. The
// cloud link replaces this module whole.
#pragma once

#include "Libs/wCom/wComSession.h"

struct CloudClientNetwork;

struct CloudClientSession {
  uint8_t initialized;
  CloudClientNetwork* network;
  wComSession* session;
};
