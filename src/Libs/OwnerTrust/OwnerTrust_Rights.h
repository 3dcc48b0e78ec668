// Rights lists: a short text in the ownership record that gives identities permissions.
//
// Entries "%s#%s;": an id (a uuid text, optionally prefixed "A-", "G-", "N-" or "U-", at most
// 38 characters; the all-zero uuid stands for every signer), '#', five permission characters
// and ';'. Position i holds "LRWCD"[i] (granted), 'X' (denied) or '!' (neither). The stored
// form has canonical lower-case uuids, no prefixes, one entry per uuid and a NUL, at most
// 1024 bytes. No permission is tied to a method: any granted letter admits the signer to
// ordinary (scope 0) requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Libs/uuid.h"

constexpr size_t OwnerTrust_RIGHTS_MAX = 1024;  // stored text with its NUL
constexpr size_t OwnerTrust_RIGHTS_ID_MAX = 38;
constexpr int OwnerTrust_RIGHTS_PERMS = 5;
constexpr const char* OwnerTrust_RIGHTS_LETTERS = "LRWCD";

// Results of Rights_Match.
enum : int {
  Rights_DENIED = 0,
  Rights_UNDECIDED = 1,
  Rights_GRANTED = 2,
};

// Reads the next entry whose id parses as a uuid: the position after it, with the uuid and
// the five permission characters and a NUL (perms holds 6 bytes); null when none is left.
const char* Rights_GetNext(const char* text, uuid* id, char* perms);
// Decides permission index 0..4 for the uuid over the whole text: a matching 'X' denies at
// once, a matching letter grants, else undecided.
int Rights_Match(const uuid* id, const char* text, int index);
// Removes in place every entry whose id is exactly idText followed by '#': the count.
int Rights_Remove(char* text, const char* idText);
// Removes idText's entries, then appends "%s#%s;": 0; -1 null arguments or it does not fit
// (capacity counts the NUL).
int Rights_Set(char* text, size_t capacity, const char* idText, const char* perms);

// Validates, normalises and stores a rights text (null or empty clears it). 0; -1 a
// permission character is wrong; -2 1024 characters or more, or the normal form does not
// fit; -3 no memory or not written.
int OwnerTrust_Rights_SetString(const char* text);
// Copies the stored text (empty when none): 0; -1 null output or capacity <= 0; -2 it does
// not fit (output emptied).
int OwnerTrust_Rights_GetString(char* out, int capacity);
// 1 when the stored text grants the 16-byte signer at least one permission; 0 for any scope
// but 0 and for the unsigned (all-zero) signer.
int OwnerTrust_Rights_Authorizes(const uint8_t* signer, int scope);
