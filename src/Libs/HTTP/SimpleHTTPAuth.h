// SimpleHTTPAuth: values of the HTTP "Authorization" header.
//
// Basic (RFC 7617) and Digest (RFC 2617; MD5 or MD5-sess, quality of protection "auth").
// Pure functions over texts: results are NUL-terminated and cut to the given size.
// Results: 0 built; -1 Basic does not fit / Digest challenge without realm; -2 challenge
// without nonce; -3 the challenge asks for an algorithm this client does not support.
#pragma once

#include <cstddef>

constexpr size_t SIMPLEHTTPAUTH_CREDENTIALS_SIZE = 160;  // "user:password" before encoding
constexpr size_t SIMPLEHTTPAUTH_BASE64_SIZE = 256;
constexpr size_t SIMPLEHTTPAUTH_REALM_SIZE = 160;
constexpr size_t SIMPLEHTTPAUTH_NONCE_SIZE = 300;
constexpr size_t SIMPLEHTTPAUTH_QOP_SIZE = 48;
constexpr size_t SIMPLEHTTPAUTH_OPAQUE_SIZE = 300;
constexpr size_t SIMPLEHTTPAUTH_ALGORITHM_SIZE = 32;
constexpr size_t SIMPLEHTTPAUTH_CNONCE_SOURCE_SIZE = 400;

enum {
  SIMPLEHTTPAUTH_NO_REALM = -1,
  SIMPLEHTTPAUTH_NO_NONCE = -2,
  SIMPLEHTTPAUTH_UNSUPPORTED_ALGORITHM = -3,
};

// out = "Basic " + Base64("user:password"); NULL counts as empty.
int SimpleHTTPAuth_BuildBasic(const char* user, const char* password, char* out, size_t size);
// Digest value with a client nonce derived from the challenge and the nonce count.
int SimpleHTTPAuth_BuildDigest(const char* user, const char* password, const char* method, const char* uri,
                               const char* challenge, unsigned nonceCount, char* out, size_t size);
// Digest value with the given client nonce.
int SimpleHTTPAuth_BuildDigestEx(const char* user, const char* password, const char* method, const char* uri,
                                 const char* challenge, unsigned nonceCount, const char* cnonce, char* out,
                                 size_t size);
