// The byte buffer: appends, big-endian reads and writes, growth, cursors, search, files.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/MD5.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Written(const Buffer& b) { return Bytes(b.start, b.start + b.written); }

// An owned buffer freed at the end of the test.
struct Owned {
  Buffer b{};
  explicit Owned(uint32_t size, uint8_t grow = 1) { EXPECT_EQ(Buffer_Allocate(&b, size, grow), 0); }
  ~Owned() { Buffer_Free(&b); }
};

TEST(BufferSetUp, AllocateAndSetFields)
{
  Owned owned(16, 1);
  EXPECT_EQ(owned.b.capacity, 16u);
  EXPECT_EQ(owned.b.ownsMemory, 1);
  EXPECT_EQ(owned.b.autoGrow, 1);
  EXPECT_EQ(owned.b.expandStep, 64u);
  EXPECT_EQ(owned.b.littleEndian, 0);
  EXPECT_EQ(owned.b.readCursor, owned.b.start);
  EXPECT_EQ(owned.b.writeCursor, owned.b.start);

  uint8_t memory[8];
  Buffer fixed{};
  EXPECT_EQ(Buffer_Set(&fixed, nullptr, 8), -2);
  EXPECT_EQ(Buffer_Set(&fixed, memory, sizeof memory), 0);
  EXPECT_EQ(fixed.ownsMemory, 0);
  EXPECT_EQ(fixed.expandStep, 0u);
  EXPECT_EQ(Buffer_Expand(&fixed, 4), -2);
  Buffer_Free(&fixed);  // caller memory is left alone
  EXPECT_EQ(fixed.start, nullptr);
  EXPECT_EQ(fixed.capacity, 0u);
}

TEST(BufferGrowth, ByTheLargerOfTheStepAndTheAppend)
{
  Owned o(16);
  Bytes twenty(20, 1);
  ASSERT_EQ(Buffer_AddBuffer(&o.b, twenty.data(), 20), 0);
  EXPECT_EQ(o.b.capacity, 80u);
  Bytes fill(60, 2);
  ASSERT_EQ(Buffer_AddBuffer(&o.b, fill.data(), 60), 0);
  EXPECT_EQ(o.b.capacity, 80u);
  Bytes hundred(100, 3);
  ASSERT_EQ(Buffer_AddBuffer(&o.b, hundred.data(), 100), 0);
  EXPECT_EQ(o.b.capacity, 180u);
  EXPECT_EQ(o.b.written, 180u);
  EXPECT_EQ(o.b.start[19], 1);
  EXPECT_EQ(o.b.start[79], 2);
  EXPECT_EQ(o.b.start[179], 3);

  // The read cursor keeps its offset across growth.
  Owned r(4);
  Buffer_AddUInt32(&r.b, 0x01020304);
  uint8_t first = 0;
  Buffer_ReadUInt8(&r.b, &first);
  Buffer_AddUInt8(&r.b, 5);
  EXPECT_EQ(r.b.capacity, 68u);
  EXPECT_EQ(Buffer_GetReadAddress(&r.b), 1u);
  uint32_t rest = 0;
  EXPECT_EQ(Buffer_ReadUInt32(&r.b, &rest), 0);
  EXPECT_EQ(rest, 0x02030405u);

  EXPECT_EQ(Buffer_ExpandTo(&r.b, 10), 0);
  EXPECT_EQ(r.b.capacity, 68u);
  EXPECT_EQ(Buffer_ExpandTo(&r.b, 70), 0);
  EXPECT_EQ(r.b.capacity, 68u + 64u);
}

TEST(BufferGrowth, FixedOrNonGrowingBuffersRefuseAndStayUnchanged)
{
  uint8_t memory[4];
  Buffer b{};
  Buffer_Set(&b, memory, sizeof memory);
  EXPECT_EQ(Buffer_AddUInt32(&b, 0xdeadbeef), 0);
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"UInt8", Buffer_AddUInt8(&b, 1)},       {"Int16", Buffer_AddInt16(&b, 1)},
      {"UInt64", Buffer_AddUInt64(&b, 1)},     {"Double", Buffer_AddDouble(&b, 1)},
      {"Bool", Buffer_AddBool(&b, 1)},         {"Buffer", Buffer_AddBuffer(&b, "x", 1)},
      {"String", Buffer_AddString(&b, "")},    {"sprintf", Buffer_Addsprintf(&b, "%d", 1)},
      {"Push", Buffer_PushDataForward(&b, 1)},
  };
  const int expected[] = {-1, -1, -1, -1, -1, -1, -1, -2, -1};
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].result, expected[i]) << cases[i].name;
  EXPECT_EQ(Written(b), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_AddBuffer(&b, nullptr, 0), 0);

  Owned noGrow(2, 0);
  EXPECT_EQ(Buffer_AddUInt32(&noGrow.b, 1), -1);
  EXPECT_EQ(Buffer_AddBuffer(&noGrow.b, "abc", 3), -1);
  EXPECT_EQ(noGrow.b.capacity, 2u);
  EXPECT_EQ(noGrow.b.written, 0u);
}

TEST(BufferNumbers, BigEndianAppendsAndReads)
{
  Owned o(1);
  Buffer& b = o.b;
  ASSERT_EQ(Buffer_AddUInt8(&b, 0xab), 0);
  ASSERT_EQ(Buffer_AddInt8(&b, -2), 0);
  ASSERT_EQ(Buffer_AddUInt16(&b, 0x1234), 0);
  ASSERT_EQ(Buffer_AddInt16(&b, -2), 0);
  ASSERT_EQ(Buffer_AddUInt32(&b, 0x12345678), 0);
  ASSERT_EQ(Buffer_AddInt32(&b, -2), 0);
  ASSERT_EQ(Buffer_AddUInt64(&b, 0x0102030405060708ull), 0);
  ASSERT_EQ(Buffer_AddInt64(&b, -2), 0);
  ASSERT_EQ(Buffer_AddFloat(&b, 1.0f), 0);
  ASSERT_EQ(Buffer_AddDouble(&b, 1.0), 0);
  ASSERT_EQ(Buffer_AddBool(&b, 2), 0);
  ASSERT_EQ(Buffer_AddChar(&b, 'z'), 0);
  ASSERT_EQ(Buffer_AddUChar(&b, 0xff), 0);
  Bytes expected = {0xab, 0xfe, 0x12, 0x34, 0xff, 0xfe, 0x12, 0x34, 0x56, 0x78, 0xff, 0xff, 0xff, 0xfe, 1,
                    2,    3,    4,    5,    6,    7,    8,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                    0x3f, 0x80, 0,    0,    0x3f, 0xf0, 0,    0,    0,    0,    0,    0,    0,    'z',  0xff};
  EXPECT_EQ(Written(b), expected);
  EXPECT_EQ(b.unread, expected.size());

  uint8_t u8;
  int8_t i8;
  uint16_t u16;
  int16_t i16;
  uint32_t u32;
  int32_t i32;
  uint64_t u64;
  int64_t i64;
  float f;
  double d;
  uint8_t flag;
  EXPECT_EQ(Buffer_ReadUInt8(&b, &u8), 0);
  EXPECT_EQ(Buffer_ReadInt8(&b, &i8), 0);
  EXPECT_EQ(Buffer_ReadUInt16(&b, &u16), 0);
  EXPECT_EQ(Buffer_ReadInt16(&b, &i16), 0);
  EXPECT_EQ(Buffer_ReadUInt32(&b, &u32), 0);
  EXPECT_EQ(Buffer_ReadInt32(&b, &i32), 0);
  EXPECT_EQ(Buffer_ReadUInt64(&b, &u64), 0);
  EXPECT_EQ(Buffer_ReadInt64(&b, &i64), 0);
  EXPECT_EQ(Buffer_ReadFloat(&b, &f), 0);
  EXPECT_EQ(Buffer_ReadDouble(&b, &d), 0);
  EXPECT_EQ(Buffer_ReadBool(&b, &flag), 0);
  EXPECT_EQ(u8, 0xab);
  EXPECT_EQ(i8, -2);
  EXPECT_EQ(u16, 0x1234);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u32, 0x12345678u);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(i64, -2);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(flag, 0);  // AddBool(2) wrote 0
  EXPECT_EQ(b.unread, 2u);
}

TEST(BufferNumbers, ShortReadsConsumeNothing)
{
  Owned o(8);
  Buffer_AddBuffer(&o.b, "\x01\x02\x03", 3);
  uint32_t u32 = 7;
  uint64_t u64 = 7;
  double d = 7;
  EXPECT_EQ(Buffer_ReadUInt32(&o.b, &u32), 1);
  EXPECT_EQ(Buffer_ReadUInt64(&o.b, &u64), 1);
  EXPECT_EQ(Buffer_ReadDouble(&o.b, &d), 1);
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(o.b.unread, 3u);
  uint16_t u16;
  EXPECT_EQ(Buffer_ReadUInt16(&o.b, &u16), 0);
  EXPECT_EQ(u16, 0x0102);
  uint8_t two[] = {2};
  Buffer_AddBuffer(&o.b, two, 1);
  uint8_t flag = 9, byte;
  EXPECT_EQ(Buffer_ReadUInt8(&o.b, &byte), 0);
  EXPECT_EQ(Buffer_ReadBool(&o.b, &flag), 0);
  EXPECT_EQ(flag, 0);  // only the byte 1 is true
  EXPECT_EQ(Buffer_ReadBool(&o.b, &flag), 1);
  EXPECT_EQ(Buffer_ReadUInt8(&o.b, &byte), 1);
}

TEST(BufferWrite, AtAnOffsetWithoutMovingCursors)
{
  Owned o(4, 0);
  Buffer& b = o.b;
  Buffer_AddUInt8(&b, 0xaa);
  struct Case {
    int result;
    int expected;
  } cases[] = {
      {Buffer_WriteUInt16(&b, 1, 0x1234), 2}, {Buffer_WriteUInt8(&b, 3, 0x56), 1},
      {Buffer_WriteUInt32(&b, 1, 1), -1},  // 1 + 4 > 4
      {Buffer_WriteInt8(&b, 4, 1), -1},       {Buffer_WriteBool(&b, 0, 5), 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.result, c.expected);
  EXPECT_EQ(b.written, 1u);
  EXPECT_EQ(b.unread, 1u);
  EXPECT_EQ(Buffer_ForwardWrite(&b, 3), 0);
  EXPECT_EQ(Written(b), (Bytes{0, 0x12, 0x34, 0x56}));
  EXPECT_EQ(Buffer_ForwardWrite(&b, 1), -1);

  Owned g(2, 1);
  EXPECT_EQ(Buffer_WriteUInt64(&g.b, 4, 0x0102030405060708ull), 8);
  EXPECT_EQ(g.b.capacity, 2u + 64u);
  EXPECT_EQ(Buffer_WriteString(&g.b, 20, "hi"), 3);
  EXPECT_EQ(Buffer_WriteBuffer(&g.b, 30, "xyz", 3), 3);
  EXPECT_EQ(Buffer_WriteFloat(&g.b, 40, 1.0f), 4);
  EXPECT_EQ(Buffer_WriteDouble(&g.b, 44, 1.0), 8);
  EXPECT_EQ(Buffer_WriteInt16(&g.b, 52, -2), 2);
  EXPECT_EQ(Buffer_WriteInt32(&g.b, 54, -2), 4);
  EXPECT_EQ(Buffer_WriteInt64(&g.b, 58, -2), 8);
  EXPECT_EQ(g.b.written, 0u);
  EXPECT_EQ(Buffer_ForwardWrite(&g.b, 66), 0);
  EXPECT_EQ(g.b.start[4], 1);
  EXPECT_EQ(g.b.start[11], 8);
  EXPECT_STREQ(reinterpret_cast<char*>(g.b.start + 20), "hi");
  EXPECT_EQ(g.b.start[40], 0x3f);
  EXPECT_EQ(g.b.start[65], 0xfe);
  // Bytes patched into the room survive a later growth.
  EXPECT_EQ(Buffer_WriteUInt8(&g.b, 100, 9), 1);
  EXPECT_EQ(g.b.start[4], 1);
  EXPECT_EQ(g.b.start[100], 9);

  Owned v(4, 0);
  EXPECT_EQ(Buffer_ValidateSize(&v.b, 2, 2), 0);
  EXPECT_EQ(Buffer_ValidateSize(&v.b, 2, 3), -1);
  v.b.autoGrow = 1;
  EXPECT_EQ(Buffer_ValidateSize(&v.b, 2, 3), 0);
  EXPECT_EQ(v.b.capacity, 68u);
}

TEST(BufferCursors, ReadPointerAndAddress)
{
  Owned o(8);
  Buffer& b = o.b;
  uint8_t* start = b.start;
  EXPECT_EQ(Buffer_SetReadPtr(&b, start), 0);
  EXPECT_EQ(Buffer_SetReadPtr(&b, start + 1), -2);
  Buffer_AddBuffer(&b, "abcd", 4);
  EXPECT_EQ(Buffer_SetReadPtr(&b, start - 1), -1);
  EXPECT_EQ(Buffer_SetReadPtr(&b, start + 5), -2);
  EXPECT_EQ(Buffer_GetReadPtr(&b), start);
  EXPECT_EQ(Buffer_SetReadPtr(&b, start + 4), 0);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_EQ(Buffer_SetReadPtr(&b, start + 1), 0);
  EXPECT_EQ(b.unread, 3u);

  EXPECT_EQ(Buffer_SetReadAddress(&b, 2), 0);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 2u);
  EXPECT_EQ(b.unread, 2u);
  EXPECT_EQ(Buffer_SetReadAddress(&b, 4), 0);
  EXPECT_EQ(b.unread, 0u);
  // Beyond the written bytes: refused, nothing changes.
  EXPECT_EQ(Buffer_SetReadAddress(&b, 5), -1);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 4u);
  EXPECT_EQ(b.unread, 0u);

  Buffer_ResetRead(&b);
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_ForwardRead(&b, 5), 1);
  EXPECT_EQ(Buffer_ForwardRead(&b, 3), 0);
  EXPECT_EQ(b.unread, 1u);
  EXPECT_EQ(Buffer_ReverseRead(&b, 1), 0);
  EXPECT_EQ(b.unread, 2u);
  EXPECT_EQ(Buffer_ReverseRead(&b, 100), 0);
  EXPECT_EQ(b.readCursor, b.start);
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_GetWriteAddress(&b), 4u);

  Buffer_Reset(&b);
  EXPECT_EQ(b.written, 0u);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_EQ(b.writeCursor, b.start);
}

TEST(BufferCursors, ReverseWriteTakesBackOnlyUnreadBytes)
{
  Owned o(8);
  Buffer& b = o.b;
  Buffer_AddBuffer(&b, "abcdef", 6);
  Buffer_ForwardRead(&b, 4);
  EXPECT_EQ(Buffer_ReverseWrite(&b, 3), -1);  // one of them was read
  EXPECT_EQ(b.written, 6u);
  EXPECT_EQ(b.unread, 2u);
  EXPECT_EQ(Buffer_ReverseWrite(&b, 2), 0);
  EXPECT_EQ(b.written, 4u);
  EXPECT_EQ(b.unread, 0u);
  EXPECT_EQ(b.writeCursor, b.start + 4);
  EXPECT_EQ(Buffer_ReverseWrite(&b, 1), -1);
}

TEST(BufferCursors, PushDataForwardMakesRoomInFront)
{
  Owned o(2);
  Buffer& b = o.b;
  Buffer_AddUInt8(&b, 0xaa);
  Buffer_AddUInt8(&b, 0xbb);
  uint8_t first;
  Buffer_ReadUInt8(&b, &first);
  EXPECT_EQ(Buffer_PushDataForward(&b, 3), 0);
  EXPECT_EQ(Written(b), (Bytes{0, 0, 0, 0xaa, 0xbb}));
  EXPECT_EQ(b.unread, 4u);
  EXPECT_EQ(Buffer_GetReadAddress(&b), 1u);
}

TEST(BufferText, StringsAndFormattedText)
{
  Owned o(4);
  Buffer& b = o.b;
  ASSERT_EQ(Buffer_AddString(&b, "ab"), 0);
  ASSERT_EQ(Buffer_AddString_Debug(&b, "", "here"), 0);
  ASSERT_EQ(Buffer_AddBuffer_Debug(&b, "cd", 2, "there"), 0);
  char* text = nullptr;
  EXPECT_EQ(Buffer_ReadString(&b, &text), 0);
  EXPECT_STREQ(text, "ab");
  EXPECT_EQ(Buffer_ReadString(&b, &text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(Buffer_ReadString(&b, &text), 1);  // "cd" without a NUL
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(b.unread, 0u);

  Owned s(8);
  uint8_t* room = s.b.start;
  EXPECT_EQ(Buffer_Addsprintf(&s.b, "%s", "1234567"), 7);  // text and NUL fit exactly
  EXPECT_EQ(s.b.capacity, 8u);
  EXPECT_EQ(s.b.start, room);
  EXPECT_EQ(Buffer_Addsprintf(&s.b, "%c", 'x'), 1);  // fills the room: grows for the NUL
  EXPECT_EQ(s.b.capacity, 8u + 64u);
  EXPECT_EQ(s.b.written, 8u);
  EXPECT_STREQ(reinterpret_cast<char*>(s.b.start), "1234567x");

  uint8_t memory[6];
  Buffer f{};
  Buffer_Set(&f, memory, sizeof memory);
  EXPECT_EQ(Buffer_Addsprintf(&f, "%d", 12345), 5);
  EXPECT_EQ(Buffer_Addsprintf(&f, "%d", 1), -2);
  EXPECT_EQ(f.written, 5u);
  EXPECT_EQ(Buffer_AddBufferFill(&f, "xyz", 3), 1u);
  EXPECT_EQ(Buffer_AddBufferFill(&f, "xyz", 3), 0u);
}

TEST(BufferText, ReadStringBufferStopsAtTheArraySize)
{
  struct Case {
    const char* name;
    Bytes input;
    uint32_t size;
    int result;
    std::string text;
    uint32_t unreadAfter;
  } cases[] = {
      {"text and NUL", {'a', 'b', 0, 'z'}, 8, 0, "ab", 1},
      {"exactly size-1 characters", {'a', 'b', 'c', 0}, 4, 1, "abc", 1},
      {"longer than the array", {'a', 'b', 'c', 'd', 'e', 0}, 3, 1, "ab", 4},
      {"no NUL left", {'a', 'b'}, 8, 1, "ab", 0},
      {"nothing unread", {}, 8, 1, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned o(8);
    Buffer_AddBuffer(&o.b, c.input.data(), uint32_t(c.input.size()));
    char dest[8];
    std::memset(dest, 'X', sizeof dest);
    EXPECT_EQ(Buffer_ReadStringBuffer(&o.b, dest, c.size), c.result);
    EXPECT_EQ(std::string(dest), c.text);
    EXPECT_EQ(o.b.unread, c.unreadAfter);
  }
}

TEST(BufferText, ReadBufferAndPeek)
{
  Owned o(8);
  Buffer_AddBuffer(&o.b, "abcdef", 6);
  char out[8] = {};
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&o.b, out, 4), 4u);
  EXPECT_EQ(o.b.unread, 6u);
  EXPECT_EQ(Buffer_ReadBuffer(&o.b, out, 4), 4u);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_EQ(Buffer_ReadBuffer(&o.b, out, 10), 2u);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(Buffer_ReadBuffer(&o.b, out, 10), 0u);
  EXPECT_EQ(Buffer_ReadBuffer_Peek(&o.b, out, 10), 0u);
}

TEST(BufferSearch, FindStringAndEndsWith)
{
  struct Case {
    const char* name;
    std::string unread;
    const char* text;
    int at;  // offset from the read cursor, -1 when absent
  } cases[] = {
      {"at the last possible position", "HTTP/1.1 200 OK\r\n\r\n", "\r\n\r\n", 15},
      {"exactly the text", "\r\n\r\n", "\r\n\r\n", 0},
      {"first of two", "xxabab", "ab", 2},
      {"absent", "HTTP/1.1 200 OK\r\n\r", "\r\n\r\n", -1},
      {"longer than unread", "ab", "abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owned o(4);
    Buffer_AddUInt8(&o.b, 'q');
    Buffer_AddBuffer(&o.b, c.unread.data(), uint32_t(c.unread.size()));
    Buffer_ForwardRead(&o.b, 1);
    uint8_t* found = Buffer_FindString(&o.b, c.text);
    if (c.at < 0) {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(Buffer_GetReadAddress(&o.b), 1u);
    } else {
      EXPECT_EQ(found, o.b.start + 1 + c.at);
      EXPECT_EQ(o.b.readCursor, found);
      EXPECT_EQ(o.b.unread, c.unread.size() - c.at);
    }
  }
  Owned e(4);
  Buffer_AddBuffer(&e.b, "abc", 3);
  EXPECT_EQ(Buffer_EndsWith(&e.b, reinterpret_cast<const uint8_t*>("bc"), 2), 1);
  EXPECT_EQ(Buffer_EndsWith(&e.b, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  EXPECT_EQ(Buffer_EndsWith(&e.b, reinterpret_cast<const uint8_t*>("xabc"), 4), 0);
  EXPECT_EQ(Buffer_EndsWith(&e.b, nullptr, 0), 1);
}

TEST(BufferHash, MD5OfTheWrittenBytes)
{
  Owned o(4);
  Buffer_AddBuffer(&o.b, "abc", 3);
  uint8_t hash[16];
  Buffer_GetHash(&o.b, hash);
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(std::memcmp(hash, expected, 16), 0);
  Buffer_Print(&o.b);
}

TEST(BufferFile, LoadAndWriteFiles)
{
  vorn_test::TempRoot root;
  std::string content;
  for (int i = 0; i < 600; ++i)
    content += char('a' + i % 26);
  vorn_test::WriteFile(root.work() + "/data.bin", content);
  Owned o(4);
  Buffer_AddUInt8(&o.b, '>');
  EXPECT_EQ(Buffer_ReadFromFile(&o.b, "data.bin"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(o.b.start), o.b.written), ">" + content);
  EXPECT_EQ(Buffer_ReadFromFile(&o.b, "missing.bin"), -1);

  // Read-only files load: the file is opened for reading only. The permission alone proves
  // nothing to root, so the close events tell: a descriptor opened for writing closes with
  // IN_CLOSE_WRITE, whoever holds it.
  ASSERT_EQ(chmod("data.bin", 0444), 0);
  auto closeEvents = [](const std::function<void()>& use) {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    uint32_t mask = 0;
    if (watch >= 0 && inotify_add_watch(watch, "data.bin", IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0) {
      use();
      alignas(inotify_event) char events[4096];
      for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n;
             at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
          mask |= reinterpret_cast<inotify_event*>(at)->mask;
    }
    if (watch >= 0) close(watch);
    return mask;
  };
  if (geteuid() == 0) {  // the probe tells the modes apart
    const uint32_t written = closeEvents([] { std::fclose(std::fopen("data.bin", "r+b")); });
    EXPECT_TRUE(written & IN_CLOSE_WRITE);
  }
  Owned ro(4);
  const uint32_t mask = closeEvents([&ro] { EXPECT_EQ(Buffer_ReadFromFile(&ro.b, "data.bin"), 0); });
  EXPECT_EQ(mask, uint32_t{IN_CLOSE_NOWRITE});
  EXPECT_EQ(ro.b.written, 600u);

  // A buffer that refuses the bytes.
  uint8_t memory[100];
  Buffer small{};
  Buffer_Set(&small, memory, sizeof memory);
  EXPECT_EQ(Buffer_ReadFromFile(&small, "data.bin"), -3);

  // Device paths go under the device root.
  vorn_test::WriteFile(root.device("/etc/vorn/blob"), "xyz");
  Owned d(4);
  EXPECT_EQ(Buffer_ReadFromFile(&d.b, "/etc/vorn/blob"), 0);
  EXPECT_EQ(d.b.written, 3u);

  EXPECT_EQ(Buffer_WriteToFile(&o.b, "copy.bin"), 0);
  EXPECT_EQ(vorn_test::ReadFile(root.work() + "/copy.bin"), ">" + content);
  EXPECT_EQ(Buffer_WriteToFile(&o.b, "no/such/folder/x"), -1);
}

}  // namespace
