#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/HTTP/SimpleHTTPClientSteps.h"

#include <algorithm>
#include <cctype>
#include <string_view>

// Chunk size line: hex digits, then optional extensions after ';'. -1 when malformed.
static int64_t SimpleHTTPClient_ParseChunkSize(std::string_view line)
{
  size_t semicolon = line.find(';');
  if (semicolon != std::string_view::npos) line = line.substr(0, semicolon);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  if (line.empty() || line.size() > 8) return -1;
  int64_t value = 0;
  for (char c : line) {
    int digit = std::isdigit((unsigned char)c) ? c - '0'
                : (c >= 'a' && c <= 'f')       ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')       ? c - 'A' + 10
                                               : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void SimpleHTTPClient_Chunked(SimpleHTTPClient* client, uint64_t now)
{
  Buffer& chunks = client->chunkBuffer;
  if (!client->chunkBufferReady) {
    if (Buffer_Allocate(&chunks, SIMPLEHTTP_CHUNK_BUFFER_START, 1) != 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      return;
    }
    client->chunkBufferReady = 1;
    if (client->response.unread > 0) {
      if (Buffer_AddBuffer(&chunks, client->response.readCursor, client->response.unread) != 0) {
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
        return;
      }
      Buffer_ReverseWrite(&client->response, client->response.unread);
    }
    client->chunkStep = 0;
  }
  if (!SimpleHTTPClient_EnsureIOBuffer(client)) return;
  const uint64_t until = SimpleHTTPClient_TurnEnd();
  int n = 0;
  do {
    n = client->ops.read(client->carrier, client->ioBuffer, client->ioBufferSize);
    if (n > 0) {
      if (Buffer_AddBuffer(&chunks, client->ioBuffer, uint32_t(n)) != 0) {
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
        return;
      }
      client->lastActivity = now;
    } else if (n < 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
      return;
    }
  } while (n > 0 && SimpleHTTPClient_TurnLeft(client, until));

  bool delivers = SimpleHTTPClient_Delivers(client);
  while (chunks.unread > 0 && client->state == SIMPLEHTTP_STATE_CHUNKED) {
    if (client->chunkStep == 0) {
      std::string_view held(reinterpret_cast<const char*>(chunks.readCursor), chunks.unread);
      size_t end = held.find("\r\n");
      if (end == std::string_view::npos) {
        if (held.size() > SIMPLEHTTP_MAX_CHUNK_LINE) SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
        break;
      }
      int64_t size = SimpleHTTPClient_ParseChunkSize(held.substr(0, end));
      if (size < 0) {
        SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
        break;
      }
      Buffer_ForwardRead(&chunks, uint32_t(end + 2));
      if (size == 0) {
        if (delivers)
          client->state = SIMPLEHTTP_STATE_CHECK;
        else
          SimpleHTTPClient_BodyComplete(client);
        break;
      }
      client->chunkSize = uint32_t(size);
      client->chunkDone = 0;
      client->chunkStep = 1;
    } else if (client->chunkStep == 1) {
      uint32_t take = std::min(chunks.unread, client->chunkSize - client->chunkDone);
      if (delivers) {
        if (client->ioChunkSize) take = std::min(take, client->ioChunkSize);
        if (!SimpleHTTPClient_Deliver(client, chunks.readCursor, take, now)) break;
      } else {
        if (!SimpleHTTPClient_Collect(client, chunks.readCursor, take)) break;
      }
      Buffer_ForwardRead(&chunks, take);
      client->chunkDone += take;
      if (client->chunkDone >= client->chunkSize) {
        client->chunkStep = 2;
      } else if (!delivers) {
        break;
      }
    } else {
      if (chunks.unread < 2) break;
      Buffer_ForwardRead(&chunks, 2);
      client->chunkStep = 0;
    }
  }
  if (chunks.unread == 0) Buffer_Reset(&chunks);
  if (client->state == SIMPLEHTTP_STATE_CHUNKED && n == 0 && client->ops.peerClosed(client->carrier))
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);  // closed before the last chunk
}
