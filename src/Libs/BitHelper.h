// Single bits of flag bytes and bit-packed 16-bit fields.
#pragma once

#include <cstdint>

// Longest text BitHelper_printfBits builds.
constexpr int BitHelper_MaxBitsText = 255;

// Bit n of the value (0 or 1); n is taken modulo 32.
int BitHelper_GetBit(uint32_t value, int bit);
// Sets bit n of *byte when bitValue is 1 and clears it for any other value. n is taken
// modulo 32; bits 8 to 31 leave the byte unchanged.
void BitHelper_SetBit(uint8_t* byte, int bit, int bitValue);
// Bit n (0 to 15) of the value (0 or 1).
int BitHelper_GetBit16(uint16_t value, int bit);
// Sets (bitValue 1) or clears (any other value) bit n (0 to 15) of *value in place:
// bits 0 to 7 live in its low byte, 8 to 15 in its high byte.
void BitHelper_SetBit16(uint16_t* value, int bit, int bitValue);
// Debug aid: builds the text of the bits ("1"/"0", bit 0 of each byte first, at most
// BitHelper_MaxBitsText characters) and discards it.
void BitHelper_printfBits(const uint8_t* bytes, int count);
