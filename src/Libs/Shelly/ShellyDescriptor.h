// ShellyDescriptor: the built-in catalog of Shelly device types (ShellyCatalog) and the rules
// that read it.
//
// The catalog is a JSON document compiled into the program,
//   {"version":1,"devices":[{"match":{...},"name":s,"image":s,"points":[point, ...]}, ...]}
// with 147 entries. "match" holds "gen" and some of "type", "app", "model", "profile". A
// point has a "name" and an optional settable output "out" {"type" (ComValue type, 9),
// "set" (URL template)} and an optional polled input "in" {"type" (9), "poll" (URL path and
// query), "path" (where the value sits in the JSON answer), "interval" (ms, 2000)}. Two
// generic entries (gen 1 and any other gen) stand in for devices no entry matches.
//
// Matching scores each entry whose "match" keys all equal the identity's fields: gen 1,
// type 4, app 3, model 8, profile 2; the highest score wins, the first of equal ones.
#pragma once

#include <jansson.h>

#include <cstddef>
#include <cstdint>

struct ComValue;

inline constexpr int ShellyIdentity_TYPE_MAX = 31;
inline constexpr int ShellyIdentity_APP_MAX = 31;
inline constexpr int ShellyIdentity_MODEL_MAX = 39;
inline constexpr int ShellyIdentity_PROFILE_MAX = 23;
inline constexpr int ShellyIdentity_MAC_MAX = 12;
// Longest placeholder name and replacement text of a URL template.
inline constexpr int ShellyDescriptor_PLACEHOLDER_MAX = 63;
inline constexpr int ShellyDescriptor_REPLACEMENT_MAX = 159;
inline constexpr uint32_t ShellyDescriptor_DEFAULT_INTERVAL_MS = 2000;
inline constexpr int ShellyDescriptor_DEFAULT_TYPE = 9;  // BOOL

// The compiled-in catalog text.
extern const char* const ShellyCatalog_JSON;
extern const char* const ShellyDescriptor_GENERIC_GEN1;
extern const char* const ShellyDescriptor_GENERIC_GEN2;

// The parsed answer of a device's "/shelly" request.
struct ShellyIdentity {
  int32_t gen;
  char type[ShellyIdentity_TYPE_MAX + 1];
  char app[ShellyIdentity_APP_MAX + 1];
  char model[ShellyIdentity_MODEL_MAX + 1];
  char profile[ShellyIdentity_PROFILE_MAX + 1];
  char mac[ShellyIdentity_MAC_MAX + 1];  // upper case
  uint8_t auth;
};

// Loads the built-in catalog (ShellyDescriptor_LoadString).
int ShellyDescriptor_Load();
// Disposes any loaded catalog, then parses the text: 0 (the generic entries parsed too);
// -1 not JSON; -2 no "devices" array (the document is released).
int ShellyDescriptor_LoadString(const char* text);
// Releases the catalog and the generic entries.
void ShellyDescriptor_Dispose();
// 1 while a catalog is loaded.
int ShellyDescriptor_IsLoaded();
// The best entry for an identity, else the generic entry of its generation; borrowed from
// the catalog (valid until it is disposed).
const json_t* ShellyDescriptor_Match(const ShellyIdentity* identity);
// Clears the identity and fills it from a "/shelly" answer: 0, or -1 when it is not JSON.
int ShellyIdentity_Parse(const char* text, ShellyIdentity* identity);
// Expands a URL template with a value into out (at most size - 1 characters and a NUL): 0.
// "{value}" gives the value's text (BOOL "true"/"false", reals "%g", STRING its text, other
// types "%lld"), percent-encoded but for unreserved characters; "{a:b}" gives a when the
// value is true, else b; other placeholders give nothing; a "{" without "}" stays.
int ShellyDescriptor_FormatURL(char* out, size_t size, const char* urlTemplate, const ComValue* value);
// The value at a "/"-separated path of a JSON answer as a value of the type: 0; -1 the JSON
// or the path is none; -2 the path leads nowhere; or ComValue_Parse's negative result.
int ShellyDescriptor_ExtractValue(const json_t* json, const char* path, int type, ComValue* out);
