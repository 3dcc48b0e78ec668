// URL splitting for the HTTP and file-transfer clients.
//
// yuarel_init copies the URL text and cuts the copy in place into scheme, credentials,
// host, port, path, query and fragment; every text of the record points into that copy.
#pragma once

#include <cstdint>

// Result codes of yuarel_init.
enum {
  YUAREL_OK = 0,
  YUAREL_NO_TEXT = -1,
  YUAREL_TOO_SHORT = -2,  // fewer than YUAREL_MIN_LENGTH characters
  YUAREL_NO_MEMORY = -3,
  YUAREL_NOT_A_URL = -4,  // not of the accepted form, or a bad port
};

constexpr int YUAREL_MIN_LENGTH = 9;
constexpr int32_t YUAREL_PORT_HTTP = 80;
constexpr int32_t YUAREL_PORT_HTTPS = 443;
constexpr int32_t YUAREL_PORT_MAX = 65535;

struct yuarel {
  char* scheme;    // text before "://", e.g. "https"; none for a relative URL
  char* username;  // from "user:password@" before the host
  char* password;
  char* host;      // not empty when the URL has a scheme
  int32_t port;    // the explicit port (1 to 65535), else 443 for "https" and 80 otherwise
  char* path;      // after the first "/" that follows the host, without it
  char* query;     // after the first "?", without it
  char* fragment;  // after the first "#", without it
  char* copy;      // the private copy (allocation wrappers), owned by the record
};

// Clears the record, copies the text and parses the copy. Absent parts are none. A record
// that got as far as the copy (every result but -1, -2, -3) must be disposed, also after -4.
int yuarel_init(yuarel* url, const char* text);
// Frees the private copy; the record's texts are invalid afterwards.
void yuarel_dispose(yuarel* url);
