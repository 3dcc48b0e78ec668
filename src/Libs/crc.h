// Cyclic redundancy checks of the program's formats.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16 seeds of the formats that store one.
constexpr uint16_t CRC16_SEED_LINK = 0xFFFF;         // link frames, time-series headers (CRC-16/X-25)
constexpr uint16_t CRC16_SEED_PUBLIC_KEY = 0xAFAF;   // public key blobs
constexpr uint16_t CRC16_SEED_PRIVATE_KEY = 0xFAFA;  // private key blobs
constexpr uint16_t CRC16_SEED_VERIFIER = 0x5AC3;     // passcode verifier file
constexpr uint16_t CRC16_SEED_OWNER_TRUST = 0x5A5A;  // ownership store
constexpr uint16_t CRC16_SEED_SHARE_TABLE = 1;       // ownership share table
constexpr uint16_t CRC16_SEED_EEPROM = 1337;         // EEPROM image blocks

// CRC-16 over the table of CRC-16/X-25 (reflected polynomial 0x8408). The register starts
// at the seed and the result is seed AND NOT register, so with 0xFFFF this is CRC-16/X-25
// and with any other seed only the seed's bits can be set. Stored files and peers depend
// on this exact rule. Zero bytes give 0.
uint16_t crc16(uint16_t seed, const uint8_t* bytes, size_t count);

// CRC-16 with polynomial 0x1021, most significant bit first, no final XOR
// (start 0xFFFF: CRC-16/CCITT-FALSE, start 0: CRC-16/XMODEM).
uint16_t crc16_no_table(uint16_t start, const uint8_t* bytes, size_t count);

// Standard CRC-32 (reflected polynomial 0xEDB88320, register inverted before and after).
// previous 0 starts a new CRC; a previous result continues it over more bytes.
uint32_t crc32(uint32_t previous, const uint8_t* bytes, size_t count);
