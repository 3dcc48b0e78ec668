// The cloud client's records: the client and a cloud network, for the modules of the road
// that read the record of the one above them (a network its client's device id, a cloud
// session its network's device). Each record's operations are in its own header
// (CloudClient.h, CloudClientNetwork.h).
#pragma once

#include <jansson.h>

#include <cstdint>

#include "Libs/Communication/ComValue.h"
#include "Libs/LinkedList.h"

struct TCPClient;
struct DataLink;
struct wComNetwork;
struct wComDevice;
struct BridgeInterface;
struct StateMachineTask;
struct CloudClientNetwork;
struct CloudClientSession;

// Size of the MD5 digest of the central data.
inline constexpr uint32_t CloudClient_DIGEST_SIZE = 16;

struct CloudClient {
  uint8_t initialized;
  TCPClient* tcp;
  DataLink* link;
  wComNetwork* network;
  BridgeInterface* interface;
  ComValue deviceId;
  LinkedList networks;  // owned CloudClientNetwork records
  StateMachineTask* task;
  uint64_t nextStep;
  json_t* centralData;
  uint8_t centralDigest[CloudClient_DIGEST_SIZE];
  CloudClientNetwork* centralNetwork;
  CloudClientSession* centralSession;
  uint64_t nextHeartbeat;  // 0: not yet scheduled
  uint64_t lastHeartbeatReply;
  uint8_t dataRequested;
  uint64_t linkUpTime;
  uint64_t authOfflineSince;
  uint64_t nextReconnect;
  uint64_t backoff;
  uint64_t lastReconnect;
  uint32_t reconnectCount;
};

struct CloudClientNetwork {
  uint8_t initialized;
  CloudClient* client;
  ComValue id;
  wComDevice* device;
  LinkedList sessions;  // owned CloudClientSession records
};
