// TLSClient: TCPClient's twin with TLS (Mbed TLS) on top of the TCP socket.
//
// TLS 1.2 is the minimum; the server certificate must chain to the CA bundle and carry the
// host name, which is also sent for SNI. A record serves one connection. Connect: 0 ready
// (the handshake then runs inside the first reads and writes, which give 0 while it waits
// for the network), 2 in progress, 3 failed. Read and write: bytes moved, 0 nothing now,
// Mbed TLS's negative code on error (a failed verification shows here). Disconnect: 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "Libs/Settings.h"
#include "Libs/TCP/Socket.h"
#include "Libs/wString.h"

enum {
  TLSCLIENT_STATE_NEW = 0,
  TLSCLIENT_STATE_RESOLVING = 1,
  TLSCLIENT_STATE_READY = 3,  // session configured; the handshake follows in reads and writes
  TLSCLIENT_STATE_DISCONNECTED = 4,
  TLSCLIENT_STATE_TCP_CONNECTING = 5,
  TLSCLIENT_STATE_FAILED = -1,
};

constexpr uint32_t TLSCLIENT_HOST_CAPACITY = 8;
constexpr size_t TLSCLIENT_CA_PATH_SIZE = 256;
// The CA bundle the HTTP client verifies servers against by default (g_Settings.httpCABundle).
constexpr const char* TLSCLIENT_DEFAULT_CA_BUNDLE = Settings_DEFAULTS.httpCABundle;

struct TLSClient {
  wString host;  // name for SNI and the certificate check
  uint16_t port;
  int state;  // TLSCLIENT_STATE_*
  char caPath[TLSCLIENT_CA_PATH_SIZE];
  Socket* socket;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config config;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_x509_crt caChain;
  uint8_t drbgSeeded;
  uint8_t caLoaded;
  uint8_t peerClosed;  // the peer sent its close notification
};

// 0, or -1 when the host text cannot be allocated. host may be NULL.
int TLSClient_Initialize(TLSClient* client, const char* host, uint16_t port);
// Allocates a zero-filled client and initialises it; 0, -1 on any failure.
int TLSClient_InitializePtr(const char* host, uint16_t port, TLSClient** out);
// Keeps at most 255 characters of path.
void TLSClient_SetCABundle(TLSClient* client, const char* path);
int TLSClient_Connect(TLSClient* client);
int TLSClient_Read(TLSClient* client, void* buffer, size_t size);
int TLSClient_Write(TLSClient* client, const void* bytes, size_t length);
int TLSClient_Disconnect(TLSClient* client);
void TLSClient_Dispose(TLSClient* client);
void TLSClient_DisposePtr(TLSClient** client);
// 1 once the peer closed in order (close notification, or the TCP close underneath).
int TLSClient_PeerClosed(const TLSClient* client);
