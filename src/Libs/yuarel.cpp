#include "Libs/yuarel.h"

#include "Libs/WAllocator.h"

#include <cstring>
#include <string_view>

namespace {

// Cuts text at the first c: returns the text after it, or none when c is absent.
char* CutAt(char* text, char c)
{
  char* at = std::strchr(text, c);
  if (!at) return nullptr;
  *at = '\0';
  return at + 1;
}

// A port is 1 to 5 decimal digits naming 1 to 65535; anything else is refused.
bool ParsePort(std::string_view text, int32_t* port)
{
  if (text.empty() || text.size() > 5) return false;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > YUAREL_PORT_MAX) return false;
  *port = value;
  return true;
}

int Parse(yuarel* url)
{
  char* text = url->copy;
  url->fragment = CutAt(text, '#');
  url->query = CutAt(text, '?');

  if (text[0] == '/') {
    url->path = text + 1;
    return YUAREL_OK;
  }

  char* colon = std::strchr(text, ':');
  if (!colon || colon == text || std::strncmp(colon + 1, "//", 2) != 0) return YUAREL_NOT_A_URL;
  *colon = '\0';
  url->scheme = text;
  char* hostPart = colon + 3;
  if (*hostPart == '\0') return YUAREL_NOT_A_URL;

  url->path = CutAt(hostPart, '/');

  if (char* at = std::strchr(hostPart, '@')) {
    if (at == hostPart) return YUAREL_NOT_A_URL;
    *at = '\0';
    url->username = hostPart;
    url->password = CutAt(hostPart, ':');
    if (!url->password) return YUAREL_NOT_A_URL;
    hostPart = at + 1;
  }
  url->host = hostPart;
  if (*url->host == '\0') return YUAREL_NOT_A_URL;

  if (char* port = CutAt(url->host, ':')) {
    if (!ParsePort(port, &url->port)) return YUAREL_NOT_A_URL;
  }
  return *url->host != '\0' ? YUAREL_OK : YUAREL_NOT_A_URL;
}

}  // namespace

int yuarel_init(yuarel* url, const char* text)
{
  *url = yuarel{};
  if (!text) return YUAREL_NO_TEXT;
  const size_t length = std::strlen(text);
  if (length < YUAREL_MIN_LENGTH) return YUAREL_TOO_SHORT;
  url->copy = static_cast<char*>(WAllocator_Alloc(length + 1));
  if (!url->copy) return YUAREL_NO_MEMORY;
  std::memcpy(url->copy, text, length + 1);

  const int result = Parse(url);
  if (result == YUAREL_OK && url->port == 0)
    url->port = url->scheme && std::strcmp(url->scheme, "https") == 0 ? YUAREL_PORT_HTTPS : YUAREL_PORT_HTTP;
  return result;
}

void yuarel_dispose(yuarel* url)
{
  WAllocator_Free(url->copy);
  url->copy = nullptr;
}
