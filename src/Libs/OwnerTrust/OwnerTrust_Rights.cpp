#include "Libs/OwnerTrust/OwnerTrust_Rights.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

namespace {

constexpr const char* kTag = "OwnerTrust";
constexpr std::string_view kEveryone = "00000000-0000-0000-0000-000000000000";
constexpr std::string_view kPrefixes = "AGNU";

// One entry as the reader closes it.
struct Entry {
  std::array<char, OwnerTrust_RIGHTS_ID_MAX + 1> id{};
  size_t idLength = 0;
  std::array<char, OwnerTrust_RIGHTS_PERMS + 1> perms{};
  size_t permsLength = 0;

  std::string_view Id() const { return {id.data(), idLength}; }
  void Clear() { *this = Entry{}; }
};

// Reads entries character by character; Next gives the next closed entry with five
// permission characters (its id's prefix removed), or false at the end of what can be read.
class Reader {
public:
  explicit Reader(const char* text) : at_(text) {}
  const char* Position() const { return at_; }

  bool Next(Entry* e)
  {
    e->Clear();
    bool inPerms = false;
    while (*at_ != '\0') {
      const char c = *at_++;
      if (!inPerms) {
        if (c == '#') {
          inPerms = true;
        } else if (c == ';') {
          continue;
        } else if (e->idLength < OwnerTrust_RIGHTS_ID_MAX) {
          e->id[e->idLength++] = c;
        } else if (*at_ != '#') {
          at_ += std::strlen(at_);  // an over-long id ends the reading
          return false;
        }
        continue;
      }
      if (c != ';' && e->permsLength < OwnerTrust_RIGHTS_PERMS) {
        e->perms[e->permsLength++] = c;
        continue;
      }
      // A ';' or a sixth character closes the entry.
      if (e->idLength >= 2 && e->id[1] == '-' && kPrefixes.find(e->id[0]) != std::string_view::npos) {
        std::memmove(e->id.data(), e->id.data() + 2, e->idLength - 2);
        e->idLength -= 2;
      }
      e->id[e->idLength] = '\0';
      if (e->permsLength == OwnerTrust_RIGHTS_PERMS) return true;
      e->Clear();
      inPerms = false;
    }
    return false;
  }

private:
  const char* at_;
};

bool AllowedPerms(const char* perms)
{
  for (int i = 0; i < OwnerTrust_RIGHTS_PERMS; ++i)
    if (perms[i] != OwnerTrust_RIGHTS_LETTERS[i] && perms[i] != 'X' && perms[i] != '!') return false;
  return true;
}

struct FreeText {
  void operator()(char* text) const { WAllocator_Free(text); }
};

}  // namespace

const char* Rights_GetNext(const char* text, uuid* id, char* perms)
{
  if (!text || !id || !perms) return nullptr;
  Reader reader(text);
  Entry e;
  while (reader.Next(&e)) {
    if (uuid_Parse(id, e.id.data()) != 0) continue;
    std::memcpy(perms, e.perms.data(), OwnerTrust_RIGHTS_PERMS + 1);
    return reader.Position();
  }
  return nullptr;
}

int Rights_Match(const uuid* id, const char* text, int index)
{
  if (!id || !text || index < 0 || index >= OwnerTrust_RIGHTS_PERMS) return Rights_UNDECIDED;
  const std::string_view own(id->text, UUID_TEXT_LENGTH);
  int result = Rights_UNDECIDED;
  Reader reader(text);
  Entry e;
  while (reader.Next(&e)) {
    if (e.Id() != kEveryone && e.Id() != own) continue;
    if (e.perms[size_t(index)] == 'X') return Rights_DENIED;
    if (e.perms[size_t(index)] == OwnerTrust_RIGHTS_LETTERS[index]) result = Rights_GRANTED;
  }
  return result;
}

int Rights_Remove(char* text, const char* idText)
{
  if (!text || !idText) return 0;
  const size_t idLength = std::strlen(idText);
  int removed = 0;
  char* entry = text;
  while (*entry != '\0') {
    char* semicolon = std::strchr(entry, ';');
    char* next = semicolon ? semicolon + 1 : entry + std::strlen(entry);
    if (std::strncmp(entry, idText, idLength) == 0 && entry[idLength] == '#') {
      std::memmove(entry, next, std::strlen(next) + 1);
      ++removed;
    } else {
      entry = next;
    }
  }
  return removed;
}

int Rights_Set(char* text, size_t capacity, const char* idText, const char* perms)
{
  if (!text || !idText || !perms) return -1;
  Rights_Remove(text, idText);
  const size_t used = std::strlen(text);
  const size_t needed = std::strlen(idText) + 1 + std::strlen(perms) + 1;
  if (used + needed + 1 > capacity) return -1;
  std::snprintf(text + used, capacity - used, "%s#%s;", idText, perms);
  return 0;
}

int OwnerTrust_Rights_SetString(const char* text)
{
  if (!text || *text == '\0') return OwnerTrust_SetRightsRegion(nullptr, 0) == 0 ? 0 : -3;
  if (std::strlen(text) >= OwnerTrust_RIGHTS_MAX) return -2;
  std::unique_ptr<char, FreeText> work(static_cast<char*>(WAllocator_Alloc(OwnerTrust_RIGHTS_MAX)));
  if (!work) return -3;
  work.get()[0] = '\0';
  uuid id;
  char perms[OwnerTrust_RIGHTS_PERMS + 1];
  for (const char* at = Rights_GetNext(text, &id, perms); at; at = Rights_GetNext(at, &id, perms)) {
    if (!AllowedPerms(perms)) {
      VLOG(VLOG_LEVEL_WRN, kTag, "SetRights refused: malformed permission slot in the ACL");
      return -1;
    }
    if (Rights_Set(work.get(), OwnerTrust_RIGHTS_MAX, id.text, perms) != 0) return -2;
  }
  const size_t length = std::strlen(work.get());
  const int rc = length == 0 ? OwnerTrust_SetRightsRegion(nullptr, 0)
                             : OwnerTrust_SetRightsRegion(reinterpret_cast<const uint8_t*>(work.get()),
                                                          static_cast<uint16_t>(length + 1));
  return rc == 0 ? 0 : -3;
}

int OwnerTrust_Rights_GetString(char* out, int capacity)
{
  if (!out || capacity <= 0) return -1;
  out[0] = '\0';
  const char* text = nullptr;
  uint16_t length = 0;
  OwnerTrust_GetRights(&text, &length);
  if (!text || length == 0) return 0;
  const size_t textLength = strnlen(text, length);
  if (textLength + 1 > size_t(capacity)) return -2;
  std::memcpy(out, text, textLength);
  out[textLength] = '\0';
  return 0;
}

int OwnerTrust_Rights_Authorizes(const uint8_t* signer, int scope)
{
  if (scope != 0 || !signer) return 0;
  uuid id;
  uuid_Set(&id, signer);
  if (uuid_IsEmpty(&id)) return 0;
  const char* text = nullptr;
  uint16_t length = 0;
  OwnerTrust_GetRights(&text, &length);
  if (!text || length == 0 || text[length - 1] != '\0') return 0;
  for (int index = 0; index < OwnerTrust_RIGHTS_PERMS; ++index)
    if (Rights_Match(&id, text, index) == Rights_GRANTED) return 1;
  return 0;
}
