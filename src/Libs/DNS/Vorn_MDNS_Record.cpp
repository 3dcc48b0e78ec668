#include "Libs/DNS/Vorn_MDNS_Record.h"

#include "Libs/Memory.h"

#include <cstring>
#include <algorithm>
#include <memory>
#include <string_view>
#include <strings.h>

// Header layout: id, flags, question, answer, authority, additional counts (u16 each).
enum { DNS_OFF_ID = 0, DNS_OFF_FLAGS = 2, DNS_OFF_QD = 4, DNS_OFF_AN = 6, DNS_OFF_NS = 8, DNS_OFF_AR = 10 };
constexpr uint16_t DNS_UNICAST_BIT = 0x8000;
constexpr uint8_t DNS_POINTER_BITS = 0xC0;
constexpr uint16_t DNS_POINTER_LIMIT = 0x4000;

static int Builder_Put(DNS_Builder* builder, const void* bytes, uint32_t count)
{
  if (builder->overflow || builder->capacity - builder->position < count) {
    builder->overflow = 1;
    return -2;
  }
  std::memcpy(builder->buffer + builder->position, bytes, count);
  builder->position += count;
  return 0;
}

static int Builder_PutU16(DNS_Builder* builder, uint16_t value)
{
  uint8_t bytes[2];
  Memory_UInt16ToBuffer(&value, bytes);
  return Builder_Put(builder, bytes, 2);
}

int DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id)
{
  if (builder == nullptr || buffer == nullptr || capacity < DNS_HEADER_SIZE) return -1;
  std::memset(builder, 0, sizeof(*builder));
  builder->buffer = buffer;
  builder->capacity = capacity;
  uint8_t header[DNS_HEADER_SIZE] = {};
  Memory_UInt16ToBuffer(&id, header + DNS_OFF_ID);
  return Builder_Put(builder, header, sizeof(header));
}

int DNS_Builder_WriteName(DNS_Builder* builder, const char* name)
{
  if (builder == nullptr || name == nullptr) return -1;
  if (builder->overflow) return -2;
  std::string_view rest = name;
  if (!rest.empty() && rest.back() == '.' && (rest.size() == 1 || rest[rest.size() - 2] != '.'))
    rest.remove_suffix(1);  // a single trailing dot, or "." alone: the root
  while (!rest.empty()) {
    for (int i = 0; i < builder->tableCount; i++) {
      const char* suffix = builder->table[i].suffix;
      if (std::strlen(suffix) == rest.size() && strncasecmp(suffix, rest.data(), rest.size()) == 0)
        return Builder_PutU16(builder, uint16_t(0xC000 | builder->table[i].offset));
    }
    if (builder->position < DNS_POINTER_LIMIT && builder->tableCount < DNS_COMPRESSION_ENTRIES &&
        rest.size() < DNS_COMPRESSION_SUFFIX_SIZE) {
      auto& entry = builder->table[builder->tableCount++];
      std::memcpy(entry.suffix, rest.data(), rest.size());
      entry.suffix[rest.size()] = '\0';
      entry.offset = uint16_t(builder->position);
    }
    size_t label = std::min(rest.find('.'), rest.size());
    if (label == 0) return -4;
    if (label > 63) return -3;
    uint8_t length = uint8_t(label);
    if (int r = Builder_Put(builder, &length, 1); r != 0) return r;
    if (int r = Builder_Put(builder, rest.data(), uint32_t(label)); r != 0) return r;
    rest.remove_prefix(label);
    if (!rest.empty()) {
      rest.remove_prefix(1);
      if (rest.empty()) return -4;  // "a." was cut above, so this is "a.." or similar
    }
  }
  uint8_t zero = 0;
  return Builder_Put(builder, &zero, 1);
}

int DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t rrclass, int unicast)
{
  if (builder == nullptr || name == nullptr) return -1;
  if (int r = DNS_Builder_WriteName(builder, name); r != 0) return r;
  if ((unicast & 0xFF) != 0) rrclass |= DNS_UNICAST_BIT;
  if (int r = Builder_PutU16(builder, type); r != 0) return r;
  if (int r = Builder_PutU16(builder, rrclass); r != 0) return r;
  builder->questions++;
  return 0;
}

int DNS_Builder_Finish(DNS_Builder* builder)
{
  if (builder == nullptr) return -1;
  if (builder->overflow) return -2;
  Memory_UInt16ToBuffer(&builder->questions, builder->buffer + DNS_OFF_QD);
  Memory_UInt16ToBuffer(&builder->answers, builder->buffer + DNS_OFF_AN);
  Memory_UInt16ToBuffer(&builder->additionals, builder->buffer + DNS_OFF_AR);
  return int(builder->position);
}

int DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length)
{
  if (reader == nullptr || message == nullptr) return -1;
  std::memset(reader, 0, sizeof(*reader));
  if (length < DNS_HEADER_SIZE) return -4;
  reader->message = message;
  reader->length = length;
  Memory_ParseUInt16(message + DNS_OFF_ID, &reader->id);
  Memory_ParseUInt16(message + DNS_OFF_QD, &reader->questionCount);
  Memory_ParseUInt16(message + DNS_OFF_AN, &reader->answerCount);
  Memory_ParseUInt16(message + DNS_OFF_NS, &reader->authorityCount);
  Memory_ParseUInt16(message + DNS_OFF_AR, &reader->additionalCount);
  reader->position = DNS_HEADER_SIZE;
  return 0;
}

int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t offset, char* text, size_t room)
{
  if (message == nullptr || text == nullptr || room == 0) return -1;
  uint32_t position = offset;
  int consumed = -1;  // fixed at the first pointer
  int pointers = 0;
  size_t used = 0;
  while (true) {
    if (position >= length) return -4;
    uint8_t byte = message[position];
    if ((byte & DNS_POINTER_BITS) == DNS_POINTER_BITS) {
      if (position + 1 >= length) return -4;
      uint32_t target = uint32_t((byte & 0x3F) << 8 | message[position + 1]);
      if (target >= length) return -4;
      if (++pointers > DNS_MAX_POINTERS) return -4;
      if (consumed < 0) consumed = int(position + 2 - offset);
      position = target;
      continue;
    }
    if (byte >= 64) return -4;
    if (byte == 0) {
      text[used] = '\0';
      return consumed >= 0 ? consumed : int(position + 1 - offset);
    }
    if (position + 1 + byte > length) return -4;
    size_t need = byte + (used > 0 ? 1 : 0);
    if (used + need + 1 > room) return -4;
    if (used > 0) text[used++] = '.';
    std::memcpy(text + used, message + position + 1, byte);
    used += byte;
    position += 1 + byte;
  }
}

static int Reader_SkipQuestions(DNS_Reader* reader)
{
  auto scratch = std::make_unique<char[]>(DNS_NAME_TEXT_SIZE);
  if (!scratch) return -1;
  for (uint32_t i = 0; i < reader->questionCount; i++) {
    int used = DNS_ParseName(reader->message, reader->length, reader->position, scratch.get(), DNS_NAME_TEXT_SIZE);
    if (used < 0) return -4;
    uint32_t end = reader->position + uint32_t(used) + 4;
    if (end > reader->length) return -4;
    reader->position = end;
    reader->questionsRead++;
  }
  reader->questionsSkipped = 1;
  return 0;
}

int DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record)
{
  if (reader == nullptr || record == nullptr || reader->message == nullptr) return -1;
  std::memset(record, 0, sizeof(*record));
  if (!reader->questionsSkipped) {
    if (int r = Reader_SkipQuestions(reader); r != 0) return r;
  }
  uint32_t total = uint32_t(reader->answerCount) + reader->authorityCount + reader->additionalCount;
  if (reader->recordsRead >= total) return 0;

  const uint8_t* message = reader->message;
  int used = DNS_ParseName(message, reader->length, reader->position, record->name, sizeof(record->name));
  if (used < 0) return -4;
  uint32_t fixed = reader->position + uint32_t(used);
  if (fixed + 10 > reader->length) return -4;
  uint16_t rrclass = 0, dataLength = 0;
  Memory_ParseUInt16(message + fixed, &record->type);
  Memory_ParseUInt16(message + fixed + 2, &rrclass);
  Memory_ParseUInt32(message + fixed + 4, &record->ttl);
  Memory_ParseUInt16(message + fixed + 8, &dataLength);
  uint32_t data = fixed + 10;
  if (data + dataLength > reader->length) return -4;
  record->rrclass = rrclass & 0x7FFF;
  record->cacheFlush = (rrclass & 0x8000) ? 1 : 0;

  switch (record->type) {
    case DNS_TYPE_A:
      if (dataLength < 4) return -4;
      std::memcpy(record->data.a, message + data, 4);
      break;
    case DNS_TYPE_AAAA:
      if (dataLength < 16) return -4;
      std::memcpy(record->data.aaaa, message + data, 16);
      break;
    case DNS_TYPE_PTR:
      if (int r = DNS_ParseName(message, reader->length, data, record->data.ptr, sizeof(record->data.ptr)); r < 0)
        return r;
      break;
    case DNS_TYPE_SRV:
      if (dataLength < 6) return -4;
      Memory_ParseUInt16(message + data, &record->data.srv.priority);
      Memory_ParseUInt16(message + data + 2, &record->data.srv.weight);
      Memory_ParseUInt16(message + data + 4, &record->data.srv.port);
      if (int r = DNS_ParseName(message, reader->length, data + 6, record->data.srv.target,
                                sizeof(record->data.srv.target));
          r < 0)
        return r;
      break;
    case DNS_TYPE_TXT:
      record->data.txt.data = message + data;
      record->data.txt.length = dataLength;
      break;
    default: break;
  }
  reader->position = data + dataLength;
  reader->recordsRead++;
  return 1;
}
