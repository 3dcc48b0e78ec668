// Small pseudo-random numbers for jitter and scheduling.
//
// One generator of the system library (nrand48 on a state of this module's own, which no other
// library reseeds), seeded once from the monotonic clock by the first integer draw. Not for
// keys, IVs or nonces: those come from arc4random_buf.
#pragma once

#include <cstdint>

// min + (next random number modulo (max - min)): a value from min to max - 1.
// min when max is not above min.
uint16_t getRandomUInt16(uint16_t min, uint16_t max);
uint8_t getRandomUInt8(uint8_t min, uint8_t max);
// A value from min up to but not including max; min when max equals min, 0 when max is
// below min.
float getRandomFloat(float min, float max);
// Fills the bytes with the low 8 bits of successive random numbers; 0.
int Random_Buffer(uint8_t* bytes, int count);
// Fills the bytes from fresh random version 4 UUIDs, 15 bytes of each.
void generateRandom(uint8_t* bytes, int count);
// 8 bytes: the high 32 bits of the monotonic milliseconds, two random 16-bit values
// (big-endian), then each byte i in turn multiplied by byte 7 - i (modulo 256).
void GenerateUniqueID(uint8_t* destination);
