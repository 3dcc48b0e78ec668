#include "Libs/HTTP/SimpleHTTPAuth.h"

#include "Libs/MD5.h"
#include "Libs/wString.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, size_t size)
{
  char credentials[SIMPLEHTTPAUTH_CREDENTIALS_SIZE];
  std::snprintf(credentials, sizeof(credentials), "%s:%s", user ? user : "", password ? password : "");
  char encoded[SIMPLEHTTPAUTH_BASE64_SIZE];
  if (base64_encode_s(credentials, int(std::strlen(credentials)), encoded, int(sizeof(encoded))) < 0) return -1;
  if (out != nullptr && size > 0) std::snprintf(out, size, "Basic %s", encoded);
  return 0;
}

// Finds a challenge parameter: its name at the start or after a space or comma, then '='.
// A quoted value runs to the next '"' (unclosed: not found); an unquoted one to a space,
// comma, CR, LF or the end. The value is cut to room. Returns 1 when found.
static int Auth_Parameter(std::string_view challenge, std::string_view name, char* value, size_t room)
{
  for (size_t at = 0; (at = challenge.find(name, at)) != std::string_view::npos; at++) {
    if (at > 0 && challenge[at - 1] != ' ' && challenge[at - 1] != ',') continue;
    size_t p = at + name.size();
    while (p < challenge.size() && challenge[p] == ' ')
      p++;
    if (p >= challenge.size() || challenge[p] != '=') continue;
    p++;
    while (p < challenge.size() && challenge[p] == ' ')
      p++;
    std::string_view text;
    if (p < challenge.size() && challenge[p] == '"') {
      size_t close = challenge.find('"', p + 1);
      if (close == std::string_view::npos) return 0;
      text = challenge.substr(p + 1, close - p - 1);
    } else {
      size_t end = challenge.find_first_of(" ,\r\n", p);
      text = challenge.substr(p, end == std::string_view::npos ? std::string_view::npos : end - p);
    }
    size_t n = std::min(text.size(), room - 1);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
    return 1;
  }
  return 0;
}

// MD5 of a text as 32 lower-case hex digits; empty when it cannot be produced.
static std::string Auth_MD5(const std::string& text)
{
  const char* hex = MD5_HashToString(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
  return hex ? std::string(hex) : std::string();
}

int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                 const char* challenge, unsigned nonceCount, const char* cnonce, char* out, size_t size)
{
  std::string_view text = challenge ? challenge : "";
  if (text.starts_with("Digest") || text.starts_with("digest")) {
    size_t space = text.find(' ');
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  }
  char realm[SIMPLEHTTPAUTH_REALM_SIZE], nonce[SIMPLEHTTPAUTH_NONCE_SIZE], qop[SIMPLEHTTPAUTH_QOP_SIZE];
  char opaque[SIMPLEHTTPAUTH_OPAQUE_SIZE], algorithm[SIMPLEHTTPAUTH_ALGORITHM_SIZE];
  if (!Auth_Parameter(text, "realm", realm, sizeof(realm))) return SIMPLEHTTPAUTH_NO_REALM;
  if (!Auth_Parameter(text, "nonce", nonce, sizeof(nonce))) return SIMPLEHTTPAUTH_NO_NONCE;
  bool hasQop = Auth_Parameter(text, "qop", qop, sizeof(qop));
  bool hasOpaque = Auth_Parameter(text, "opaque", opaque, sizeof(opaque));
  bool hasAlgorithm = Auth_Parameter(text, "algorithm", algorithm, sizeof(algorithm));
  bool session = false;
  if (hasAlgorithm) {
    if (strcasecmp(algorithm, "MD5-sess") == 0)
      session = true;
    else if (strcasecmp(algorithm, "MD5") != 0)
      return SIMPLEHTTPAUTH_UNSUPPORTED_ALGORITHM;  // never answer with a digest the server did not ask for
  }
  if (cnonce == nullptr) cnonce = "";

  char nc[9];
  std::snprintf(nc, sizeof(nc), "%08x", nonceCount == 0 ? 1u : nonceCount);
  std::string ha1 = Auth_MD5(std::string(user ? user : "") + ":" + realm + ":" + (password ? password : ""));
  if (session) ha1 = Auth_MD5(ha1 + ":" + nonce + ":" + cnonce);
  std::string ha2 = Auth_MD5(std::string(method ? method : "") + ":" + (uri ? uri : ""));
  std::string response = hasQop ? Auth_MD5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                                : Auth_MD5(ha1 + ":" + nonce + ":" + ha2);

  std::string value = "Digest username=\"" + std::string(user ? user : "") + "\", realm=\"" + realm + "\", nonce=\"" +
                      nonce + "\", uri=\"" + (uri ? uri : "") + "\", response=\"" + response + "\"";
  auto append = [&](const std::string& part) {
    if (value.size() + part.size() < size) value += part;
  };
  if (hasQop)
    append(std::string(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"");
  else if (session)
    append(std::string(", cnonce=\"") + cnonce + "\"");
  if (hasOpaque) append(std::string(", opaque=\"") + opaque + "\"");
  if (hasAlgorithm) append(std::string(", algorithm=") + algorithm);
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", value.c_str());
  return 0;
}

int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                               const char* challenge, unsigned nonceCount, char* out, size_t size)
{
  char nc[9];
  std::snprintf(nc, sizeof(nc), "%08x", nonceCount == 0 ? 1u : nonceCount);
  char source[SIMPLEHTTPAUTH_CNONCE_SOURCE_SIZE];
  std::snprintf(source, sizeof(source), "%s:%s:vorncnonce", challenge ? challenge : "", nc);
  char cnonce[17] = {};
  const char* hex = MD5_HashToString(reinterpret_cast<const uint8_t*>(source), int(std::strlen(source)));
  if (hex != nullptr) std::memcpy(cnonce, hex, 16);
  return SimpleHTTPAuth_BuildDigestEx(user, password, method, uri, challenge, nonceCount, cnonce, out, size);
}
