#include "Libs/Random.h"

#include "Libs/Memory.h"
#include "Libs/DateTimeMS.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kUuidBytesTaken = 15;
uint64_t s_seed = 0;

// The C library's 48-bit generator on a state of our own (nrand48: 0 to 2^31 - 1), so that no
// library reseeding random() moves it: libuuid reseeds that from its process id and the time
// at every UUID. The initial state is the C library's default one.
std::array<unsigned short, 3> s_state{0x330E, 0xABCD, 0x1234};

long Draw() { return nrand48(s_state.data()); }

long SeededDraw()
{
  if (s_seed == 0) {
    s_seed = SystemMonotonicMS(nullptr);
    const auto low = static_cast<uint32_t>(s_seed & 0xFFFFFFFF);
    s_state = {0x330E, static_cast<unsigned short>(low & 0xFFFF), static_cast<unsigned short>(low >> 16)};
  }
  return Draw();
}

}  // namespace

uint16_t getRandomUInt16(uint16_t min, uint16_t max)
{
  // Every caller passes max > min; anything else would divide by zero or wrap.
  if (max <= min) return min;
  return static_cast<uint16_t>(min + SeededDraw() % (max - min));
}

uint8_t getRandomUInt8(uint8_t min, uint8_t max)
{
  if (max <= min) return min;
  return static_cast<uint8_t>(min + SeededDraw() % (max - min));
}

float getRandomFloat(float min, float max)
{
  if (max == min) return min;
  if (max < min) return 0;
  const double r = static_cast<double>(Draw()) / 2147483648.0;  // [0, 1)
  const float value = static_cast<float>(min + r * (max - min));
  // Rounding to single precision can reach max itself; the range excludes it.
  return value < max ? value : std::nextafter(max, min);
}

int Random_Buffer(uint8_t* bytes, int count)
{
  for (int i = 0; i < count; ++i)
    bytes[i] = static_cast<uint8_t>(Draw() & 0xFF);
  return 0;
}

void generateRandom(uint8_t* bytes, int count)
{
  for (int at = 0; at < count; at += kUuidBytesTaken) {
    uuid_t fresh;
    uuid_generate_random(fresh);
    std::memcpy(bytes + at, fresh, static_cast<size_t>(std::min(kUuidBytesTaken, count - at)));
  }
}

void GenerateUniqueID(uint8_t* destination)
{
  const auto high = static_cast<uint32_t>(SystemMonotonicMS(nullptr) >> 32);
  const uint16_t first = getRandomUInt16(0, UINT16_MAX);
  const uint16_t second = getRandomUInt16(0, UINT16_MAX);
  int at = Memory_UInt32ToBuffer(&high, destination);
  at += Memory_UInt16ToBuffer(&first, destination + at);
  Memory_UInt16ToBuffer(&second, destination + at);
  for (int i = 0; i < 8; ++i)
    destination[i] = static_cast<uint8_t>(destination[i] * destination[7 - i]);
}
