// The lab harness of the remote points module, run from its work pass and configured by the
// program's "rp-*" arguments: a lab device of the model "RPLAB" with driven outputs and
// connections to a peer's, pings, resolves and bursts of malformed messages to a peer.
// Also what the module's body shares with it.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComMessage.h"
#include "Libs/VirtualDevice/RemotePoints.h"

// Reads the "rp-*" arguments into the lab record (at the module's first work pass).
void RemotePointsLab_ReadArguments(RemotePointsLab& lab);
// Every work pass: reads the watched lab points and sends the due burst of malformed messages.
void RemotePointsLab_Pass(RemotePointsState* state, uint64_t now);
// Once a second: makes the lab device, drives its outputs, drops the pull connection when
// due, pings the peer and resolves the argument's device.
void RemotePointsLab_Tick(RemotePointsState* state, uint64_t now);

// {"v": 1, "cmd": cmd}.
json_t* RemotePoints_Body(const char* cmd);
// Sends an "rpoint" body (taken over) to a node, or to the network when to is none:
// 0 queued; -1 not created; -2 not sent.
int RemotePoints_SendBody(RemotePointsState* state, json_t* body, const uuid* to, uint32_t type, uint64_t timeout,
                          ComMessage_EventCallbackFn callback);
