// File checks by MD5 digest, over File_Hash.
#pragma once

#include <cstdint>

// Result of MD5_ValidateFile for a file that cannot be hashed.
constexpr int MD5_FILE_UNREADABLE = 255;

// Hashes the file (File_Hash): 1 when its digest equals expected, 0 when it differs,
// MD5_FILE_UNREADABLE when it cannot be hashed.
int MD5_ValidateFile(const char* path, const uint8_t* expected);
// Byte-wise comparison of the two files' digests, 0 when equal; a file that cannot be
// hashed counts as the all-zero digest.
int MD5_CompareFiles(const char* pathA, const char* pathB);
// The file's digest as hex text in g_StringBuffer (all zeros when it cannot be hashed).
const char* MD5_HashFileToString(const char* path);
