// DNS messages in the RFC 1035 wire format, with the two multicast-DNS class bits of
// RFC 6762 (question: unicast response wanted; record: cache flush).
//
// Results: 0 or a count on success; -1 bad arguments; -2 the builder overflowed (sticky
// until the next DNS_Builder_BeginQuery); -3 a label longer than 63 bytes; -4 an empty
// label, or a malformed message; -5 record data longer than 65535 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int DNS_HEADER_SIZE = 12;
constexpr int DNS_NAME_TEXT_SIZE = 256;  // a name in text form, with its NUL
constexpr int DNS_COMPRESSION_ENTRIES = 40;
constexpr int DNS_COMPRESSION_SUFFIX_SIZE = 256;
constexpr int DNS_MAX_POINTERS = 16;  // compression pointers followed per name

constexpr uint16_t DNS_TYPE_A = 1;
constexpr uint16_t DNS_TYPE_CNAME = 5;
constexpr uint16_t DNS_TYPE_PTR = 12;
constexpr uint16_t DNS_TYPE_TXT = 16;
constexpr uint16_t DNS_TYPE_AAAA = 28;
constexpr uint16_t DNS_TYPE_SRV = 33;
constexpr uint16_t DNS_CLASS_IN = 1;

struct DNS_Builder {
  uint8_t* buffer;
  uint32_t capacity;
  uint32_t position;
  uint8_t overflow;
  struct {
    char suffix[DNS_COMPRESSION_SUFFIX_SIZE];
    uint16_t offset;
  } table[DNS_COMPRESSION_ENTRIES];
  int tableCount;
  uint16_t questions;
  uint16_t answers;
  uint16_t additionals;
};

struct DNS_Reader {
  const uint8_t* message;
  uint32_t length;
  uint32_t position;
  uint16_t id;
  uint16_t questionCount;
  uint16_t answerCount;
  uint16_t authorityCount;
  uint16_t additionalCount;
  uint32_t questionsRead;
  uint32_t recordsRead;
  uint8_t questionsSkipped;
};

struct DNS_Record {
  char name[DNS_NAME_TEXT_SIZE];
  uint16_t type;
  uint16_t rrclass;    // bits 0-14 of the class
  uint8_t cacheFlush;  // bit 15 of the class
  uint32_t ttl;
  union {
    uint8_t a[4];  // as received
    char ptr[DNS_NAME_TEXT_SIZE];
    struct {
      const uint8_t* data;
      uint32_t length;
    } txt;  // points into the message
    uint8_t aaaa[16];
    struct {
      uint16_t priority, weight, port;
      char target[DNS_NAME_TEXT_SIZE];
    } srv;
  } data;
};

// Starts a query: clears the builder, writes a header with the id, flags 0, counts 0.
int DNS_Builder_BeginQuery(DNS_Builder* builder, uint8_t* buffer, uint32_t capacity, uint16_t id);
// Appends a question; bit 15 of the class set when the unicast flag's low byte is set.
int DNS_AppendQuestion(DNS_Builder* builder, const char* name, uint16_t type, uint16_t rrclass, int unicast);
// Writes a name, compressed against the suffixes written before.
int DNS_Builder_WriteName(DNS_Builder* builder, const char* name);
// Writes the counts into the header; the message length, -2 after an overflow, -1 NULL.
int DNS_Builder_Finish(DNS_Builder* builder);

// Starts reading a message; 0, -1 NULL, -4 shorter than a header.
int DNS_Query_Begin(DNS_Reader* reader, const uint8_t* message, uint32_t length);
// The next answer, authority or additional record: 1, 0 after the last, -4 malformed, -1 NULL.
int DNS_Reader_NextRecord(DNS_Reader* reader, DNS_Record* record);
// Decodes the name at offset; the bytes it occupies there, -4 malformed or too long, -1 NULL.
int DNS_ParseName(const uint8_t* message, uint32_t length, uint32_t offset, char* text, size_t room);
