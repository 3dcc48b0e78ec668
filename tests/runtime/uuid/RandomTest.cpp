#include "Libs/Random.h"

#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "Libs/Platform.h"

TEST(Random, IntegerDrawsStayInsideMinToMaxMinusOne)
{
  std::set<uint16_t> seen;
  for (int i = 0; i < 5000; ++i) {
    const uint16_t v = getRandomUInt16(0, 10000);
    ASSERT_LT(v, 10000);
    seen.insert(v);
    const uint8_t b = getRandomUInt8(10, 13);
    ASSERT_GE(b, 10);
    ASSERT_LE(b, 12);
  }
  EXPECT_GT(seen.size(), 3000u);
}

TEST(Random, EmptyOrInvertedRangeGivesMinInsteadOfDividingByZero)
{
  EXPECT_EQ(getRandomUInt16(7, 7), 7);
  EXPECT_EQ(getRandomUInt8(200, 200), 200);
  EXPECT_EQ(getRandomUInt16(9, 3), 9);
  EXPECT_EQ(getRandomUInt8(9, 3), 9);
}

TEST(Random, FloatDrawsStayInHalfOpenRange)
{
  for (int i = 0; i < 5000; ++i) {
    const float v = getRandomFloat(30, 90);
    ASSERT_GE(v, 30.0f);
    ASSERT_LT(v, 90.0f);
  }
  EXPECT_EQ(getRandomFloat(5, 5), 5.0f);
  EXPECT_EQ(getRandomFloat(5, 4), 0.0f);
}

TEST(Random, BufferFillersWriteExactlyTheCount)
{
  for (int count : {0, 1, 15, 16, 31, 45}) {
    std::vector<uint8_t> bytes(count + 1, 0xEE);
    generateRandom(bytes.data(), count);
    EXPECT_EQ(bytes[count], 0xEE) << count;
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    EXPECT_EQ(Random_Buffer(bytes.data(), count), 0);
    EXPECT_EQ(bytes[count], 0xEE) << count;
  }
}

// The draws are the same whatever else in the process uses the C library's random(): libuuid
// reseeds that from its process id and the time at every UUID. Each sequence is drawn in a
// child of its own (the generator is seeded once per process) on the same driven clock.
TEST(Random, DrawsDoNotMoveWithOtherUsersOfTheLibrarysRandom)
{
  constexpr int kDraws = 16;
  auto draws = [](bool disturbed) {
    int pipeEnds[2];
    EXPECT_EQ(pipe(pipeEnds), 0);
    const pid_t child = fork();
    if (child == 0) {
      Platform_SetMonotonicClock([] { return int64_t(4242); });
      std::vector<uint32_t> values;
      for (int i = 0; i < kDraws; ++i) {
        if (disturbed) {
          uuid_t fresh;
          uuid_generate_random(fresh);
          srandom(static_cast<unsigned>(getpid()));
          (void)random();
        }
        values.push_back(i % 2 ? getRandomUInt16(0, 60000) : static_cast<uint32_t>(getRandomFloat(0, 1e6f)));
      }
      const ssize_t size = static_cast<ssize_t>(values.size() * sizeof values[0]);
      _exit(write(pipeEnds[1], values.data(), size_t(size)) == size ? 0 : 1);
    }
    close(pipeEnds[1]);
    std::vector<uint32_t> values(kDraws);
    const ssize_t size = static_cast<ssize_t>(values.size() * sizeof values[0]);
    EXPECT_EQ(read(pipeEnds[0], values.data(), size_t(size)), size);
    close(pipeEnds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    return values;
  };
  EXPECT_EQ(draws(false), draws(true));
}
