// The key store: the folder of key files and its creation, the sizes every key file shares,
// and the key types that records carry.
#pragma once

#include <cstddef>
#include <cstdint>

// The key store folder (device paths).
constexpr const char* ComKey_VornFolder = "/etc/vorn";
constexpr const char* ComKey_CertsFolder = "/etc/vorn/certs";

constexpr size_t ComKey_MailMax = 64;
constexpr size_t ComKey_SignatureMax = 256;
// Largest key file read and largest record serialised.
constexpr size_t ComKey_FileMax = 4096;

// Key types: 0 none (matches any expectation), 1 the device's own pair, 2 Owner,
// 3 Account, 4 Share, 5 Team.
enum ComKey_KeyType : uint8_t {
  ComKey_KeyType_None = 0,
  ComKey_KeyType_Device = 1,
  ComKey_KeyType_Owner = 2,
  ComKey_KeyType_Account = 3,
  ComKey_KeyType_Share = 4,
  ComKey_KeyType_Team = 5,
};

// Stored 0 takes the expected type (0); expected 0 or equal: 0; else -1.
int ComKey_KeyType_Reconcile(uint8_t* storedType, uint8_t expectedType);

// 1 when the path names a file in the key store folder.
int ComKey_IsInKeyStore(const char* path);
// Creates "/etc/vorn" and the key store folder in it with mode 0700 ("/etc" as usual), and
// tightens either to 0700 when it exists wider and belongs to this program's user, never
// following a link in its place; 0, or -1.
int ComKey_CreateKeyStore();
