#include "Libs/HTTP/SimpleHTTPClient.h"
#include "Libs/HTTP/SimpleHTTPClientSteps.h"
#include "Libs/Settings.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Reads until the blank line has arrived or the carrier has nothing more; bytes after the
// blank line stay in the response buffer as the start of the body.
void SimpleHTTPClient_ReadHeader(SimpleHTTPClient* client, uint64_t now)
{
  uint8_t bytes[SIMPLEHTTP_HEADER_READ];
  int n = 0;
  while (true) {
    n = client->ops.read(client->carrier, bytes, sizeof(bytes));
    if (n < 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);
      return;
    }
    if (n == 0) break;
    if (Buffer_AddBuffer(&client->response, bytes, uint32_t(n)) != 0) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
      return;
    }
    client->lastActivity = now;
    std::string_view received(reinterpret_cast<const char*>(client->response.start), client->response.written);
    // Only the bytes of this read (and the 3 before them) can complete the blank line.
    const size_t fresh = size_t(n) + 3;
    const size_t end = received.find("\r\n\r\n", received.size() > fresh ? received.size() - fresh : 0);
    if (end != std::string_view::npos && end + 4 <= SIMPLEHTTP_MAX_HEADER_BLOCK) {
      Buffer_ResetRead(&client->response);
      client->state = SIMPLEHTTP_STATE_PARSE_HEADER;
      return;
    }
    if (received.size() >= SIMPLEHTTP_MAX_HEADER_BLOCK) {
      SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_HEADER);
      return;
    }
  }
  if (client->ops.peerClosed(client->carrier))
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_READ);  // closed before the header block ended
}

// Decimal Content-Length: digits only, fitting 32 bits; -1 otherwise.
static int64_t SimpleHTTPClient_ParseLength(std::string_view text)
{
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty() || text.size() > 10) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value > int64_t(UINT32_MAX) ? -1 : value;
}

void SimpleHTTPClient_ParseHeader(SimpleHTTPClient* client)
{
  Buffer& response = client->response;
  // A NUL after the received bytes, not counted as written.
  if (Buffer_ValidateSize(&response, response.written, 1) != 0) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
    return;
  }
  response.start[response.written] = '\0';
  char* text = reinterpret_cast<char*>(response.start);

  char* space = std::strchr(text, ' ');
  char* lineEnd = std::strstr(text, "\r\n");
  if (space == nullptr || lineEnd == nullptr || space > lineEnd) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_HEADER);
    return;
  }
  *space = '\0';
  client->protocolText = text;
  client->error = std::atoi(space + 1);
  if (!SimpleHTTPClient_HTTPStatusValidateCode(client->error)) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_CODE);
    return;
  }
  client->statusCode = client->error;
  char* reason = std::strchr(space + 1, ' ');
  if (reason == nullptr || reason > lineEnd) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_HEADER);
    return;
  }
  *lineEnd = '\0';
  client->reasonText = reason + 1;

  client->contentLength = 0;
  client->hasContentLength = 0;
  client->chunked = 0;
  int stored = 0;
  char* line = lineEnd + 2;
  char* body = nullptr;
  while (true) {
    if (line[0] == '\r' && line[1] == '\n') {
      body = line + 2;
      break;
    }
    char* colon = std::strchr(line, ':');
    char* end = std::strstr(line, "\r\n");
    if (colon == nullptr || end == nullptr || colon > end || colon == line) {
      body = line + 2;
      break;
    }
    *colon = '\0';
    *end = '\0';
    for (char* c = line; *c; c++)
      *c = char(std::tolower((unsigned char)*c));
    char* value = colon + 1;
    while (*value == ' ')
      value++;
    if (stored < SIMPLEHTTP_MAX_HEADERS) {
      if (std::strcmp(line, "content-length") == 0) {
        int64_t length = SimpleHTTPClient_ParseLength(value);
        if (length < 0 || (client->hasContentLength && uint32_t(length) != client->contentLength)) {
          SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_INVALID_HEADER);
          return;
        }
        client->contentLength = uint32_t(length);
        client->hasContentLength = 1;
      } else if (std::strcmp(line, "transfer-encoding") == 0 && std::strcmp(value, "chunked") == 0) {
        client->chunked = 1;
      }
      client->headers[stored++] = {line, value};
    }
    line = end + 2;
  }
  if (body > reinterpret_cast<char*>(response.start) + response.written)
    body = reinterpret_cast<char*>(response.start) + response.written;
  Buffer_SetReadPtr(&response, reinterpret_cast<uint8_t*>(body));
  client->bytesMoved = 0;

  // Without a length and without chunks the body runs to the peer's close, except where
  // the status has none.
  int code = client->statusCode;
  client->untilClose = !client->chunked && !client->hasContentLength && code >= 200 && code != 204 && code != 304;
  if (client->chunked) {
    client->hasContentLength = 0;
    client->contentLength = 0;
  }
  bool collects =
      !(client->filePath != nullptr && SimpleHTTPClient_Is2xx(client)) && !SimpleHTTPClient_Delivers(client);
  if (collects && client->hasContentLength && client->contentLength > g_Settings.httpMaxBodyBytes) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_MEMORY);
    return;
  }
  if (client->filePath != nullptr && client->sendsBody == 0 && SimpleHTTPClient_Is2xx(client) &&
      client->maxFileBytes != 0 && client->hasContentLength && client->contentLength > client->maxFileBytes) {
    SimpleHTTPClient_Fail(client, SIMPLEHTTP_ERROR_TOO_LARGE);
    return;
  }
  if (client->filePath != nullptr && client->sendsBody == 0 && SimpleHTTPClient_Is2xx(client))
    client->state = SIMPLEHTTP_STATE_OPEN_FILE;
  else
    client->state = client->chunked ? SIMPLEHTTP_STATE_CHUNKED : SIMPLEHTTP_STATE_BODY;
}
