// The growable text: growth rule, invariants of its fields, formatted append and file I/O.
#include "Libs/wString.h"

#include "Libs/Platform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// The record's invariants: one address in three fields, two equal lengths, NUL at length.
void ExpectSound(const wString& s)
{
  ASSERT_NE(s.storage, nullptr);
  EXPECT_EQ(static_cast<void*>(s.text), static_cast<void*>(s.storage));
  EXPECT_EQ(static_cast<void*>(s.bytes), static_cast<void*>(s.storage));
  EXPECT_EQ(s.length, s.lengthCopy);
  EXPECT_LE(s.length, s.capacity);
  EXPECT_EQ(s.storage[s.length], '\0');
}

struct Text {
  wString s{};
  explicit Text(uint32_t capacity) { EXPECT_EQ(wString_Initialize(&s, capacity), 0); }
  ~Text() { wString_Dispose(&s); }
  std::string str() const { return std::string(s.text, s.length); }
};

TEST(wString, InitializeSetsEmptyTextWithStepAndUntouchedExtras)
{
  Text t(8);
  ExpectSound(t.s);
  EXPECT_EQ(t.s.capacity, 8u);
  EXPECT_EQ(t.s.growthStep, 8u);
  EXPECT_EQ(t.s.length, 0u);
  EXPECT_EQ(t.s.lineFile, nullptr);
  EXPECT_EQ(t.s.sourceEncoding, 0);
}

TEST(wString, ZeroCapacityIsRefusedAndLeavesAnInertRecord)
{
  wString s{};
  EXPECT_EQ(wString_Initialize(&s, 0), -1);
  EXPECT_EQ(s.storage, nullptr);
  EXPECT_EQ(wString_Put(&s, "x"), -1);
  EXPECT_EQ(wString_sprintf(&s, "%d", 1), -1);
  wString_Dispose(&s);
}

TEST(wString, GrowsByStepOrByStepMultiples)
{
  struct Case {
    uint32_t capacity;
    std::string first;  // appended first
    uint32_t appended;  // then this many 'x'
    uint32_t capacityAfter;
  };
  const Case cases[] = {
      {8, "", 100, 112},    // 8 × (⌊100/8⌋ + 1) = 104 added
      {8, "", 6, 8},        // 8 − 0 ≥ 6 + 2: no growth
      {8, "", 7, 16},       // needs room for n + 2: one step
      {8, "abcde", 3, 16},  // n < step: one step
      {16, "", 16, 48},     // n = step: step × 2
      {1, "", 1, 3},        // step 1: 1 × 2
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + "+" + std::to_string(c.appended));
    Text t(c.capacity);
    ASSERT_EQ(wString_Put(&t.s, c.first.c_str()), 0);
    const std::string more(c.appended, 'x');
    ASSERT_EQ(wString_Append(&t.s, more.data(), c.appended), 0);
    ExpectSound(t.s);
    EXPECT_EQ(t.s.capacity, c.capacityAfter);
    EXPECT_EQ(t.str(), c.first + more);
  }
}

TEST(wString, AppendMissingBytesOrCountZero)
{
  Text t(8);
  ASSERT_EQ(wString_Set(&t.s, "ab"), 0);
  EXPECT_EQ(wString_Append(&t.s, nullptr, 5), 0);
  EXPECT_EQ(wString_Set(&t.s, nullptr), 0);
  EXPECT_EQ(t.str(), "ab");
  const char bytes[] = "cd\0ef";
  EXPECT_EQ(wString_Append(&t.s, bytes, 0), 0);  // up to the NUL
  EXPECT_EQ(t.str(), "abcd");
  EXPECT_EQ(wString_Append(&t.s, bytes, 5), 0);  // embedded NUL kept by count
  EXPECT_EQ(t.s.length, 9u);
  ExpectSound(t.s);
}

TEST(wString, SetReplacesAndClearZeroesTheWholeStorage)
{
  Text t(4);
  ASSERT_EQ(wString_Put(&t.s, "hello world"), 0);
  const uint32_t capacity = t.s.capacity;
  ASSERT_EQ(wString_Set(&t.s, "hi"), 0);
  EXPECT_EQ(t.str(), "hi");
  wString_Clear(&t.s);
  EXPECT_EQ(t.s.length, 0u);
  EXPECT_EQ(t.s.capacity, capacity);
  for (uint32_t i = 0; i <= t.s.capacity; ++i)
    ASSERT_EQ(t.s.storage[i], '\0') << i;
}

TEST(wString, SprintfAppendsAndGrowsForLongOutput)
{
  Text t(4);
  ASSERT_EQ(wString_sprintf(&t.s, "%d-%s", 42, "ab"), 0);
  EXPECT_EQ(t.str(), "42-ab");
  const std::string long_(500, 'z');
  ASSERT_EQ(wString_sprintf(&t.s, "[%s]", long_.c_str()), 0);
  EXPECT_EQ(t.str(), "42-ab[" + long_ + "]");
  ExpectSound(t.s);
  ASSERT_EQ(wString_sprintf(&t.s, "%s", ""), 0);
  EXPECT_EQ(t.s.length, 507u);
}

TEST(wString, DisposeClearsTheStorage)
{
  wString s{};
  ASSERT_EQ(wString_Initialize(&s, 8), 0);
  wString_Dispose(&s);
  EXPECT_EQ(s.storage, nullptr);
  EXPECT_EQ(s.text, nullptr);
  EXPECT_EQ(s.bytes, nullptr);
}

class wStringFiles : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
};

TEST_F(wStringFiles, SaveAppendAndReadBack)
{
  Text t(8);
  ASSERT_EQ(wString_Set(&t.s, "first"), 0);
  EXPECT_EQ(wString_SaveToFile(&t.s, "out.txt", 0), 0);
  EXPECT_EQ(wString_SaveToFile(&t.s, "out.txt", 0), 0);  // replaces
  ASSERT_EQ(wString_Set(&t.s, "+second"), 0);
  EXPECT_EQ(wString_AppendToFile(&t.s, "out.txt", 0), 0);
  EXPECT_EQ(vorn_test::ReadFile("out.txt"), "first+second");

  Text in(8);
  EXPECT_EQ(wString_ReadFromFile(&in.s, "out.txt", 0), 0);
  EXPECT_EQ(in.str(), "first+second");
  ExpectSound(in.s);
}

TEST_F(wStringFiles, DevicePathsGoUnderTheRoot)
{
  Text t(8);
  ASSERT_EQ(wString_Set(&t.s, "device"), 0);
  vorn_test::WriteFile(root.device("/etc/vorn/.keep"), "");
  EXPECT_EQ(wString_SaveToFile(&t.s, "/etc//vorn/x.txt", 0), 0);
  EXPECT_EQ(vorn_test::ReadFile(root.device("/etc/vorn/x.txt")), "device");
}

struct ReadCase {
  const char* name;
  const char* content;  // none: no file
  int result;
  uint32_t length;
};

TEST_F(wStringFiles, ReadFromFileCases)
{
  const ReadCase cases[] = {
      {"missing", nullptr, -1, 0},
      {"empty", "", -2, 0},
      {"ten", "0123456789", 0, 10},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content) vorn_test::WriteFile(c.name, c.content);
    Text t(4);
    EXPECT_EQ(wString_ReadFromFile(&t.s, c.name, 0), c.result);
    EXPECT_EQ(t.s.length, c.length);
    ExpectSound(t.s);
  }
}

TEST_F(wStringFiles, ReadOnlyFileCanBeRead)
{
  vorn_test::WriteFile("ro.txt", "locked");
  ASSERT_EQ(chmod("ro.txt", 0444), 0);
  // Root may open any file for writing: read as an ordinary user to see the open mode.
  ASSERT_EQ(chmod(root.base().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.work().c_str(), 0755), 0);
  const bool dropped = geteuid() == 0 && seteuid(65534) == 0;
  Text t(4);
  const int result = wString_ReadFromFile(&t.s, "ro.txt", 0);
  if (dropped) {
    ASSERT_EQ(seteuid(0), 0);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(t.str(), "locked");
}

TEST_F(wStringFiles, OpenFailures)
{
  Text t(4);
  ASSERT_EQ(wString_Set(&t.s, "x"), 0);
  EXPECT_EQ(wString_SaveToFile(&t.s, "no/such/folder/x", 0), -2);
  EXPECT_EQ(wString_AppendToFile(&t.s, "no/such/folder/x", 0), -2);
}

TEST_F(wStringFiles, TimeLimitReachedBeforeWriting)
{
  // A clock that jumps a minute on every read puts the deadline behind the first write.
  static int64_t s_now = 0;
  Platform_SetMonotonicClock([] { return s_now += 60000; });
  Text t(4);
  ASSERT_EQ(wString_Set(&t.s, "late"), 0);
  EXPECT_EQ(wString_SaveToFile(&t.s, "late.txt", 5), -4);
  vorn_test::WriteFile("in.txt", "abc");
  Text in(4);
  EXPECT_EQ(wString_ReadFromFile(&in.s, "in.txt", 5), -4);
  Platform_SetMonotonicClock(nullptr);
}

}  // namespace
