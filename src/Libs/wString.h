// Growable text and string helpers.
#pragma once

// Size of the shared scratch text buffer.
constexpr int STRING_BUFFER_SIZE = 4096;

// Shared scratch text of hex and MD5 texts, typed-value texts and JSON path segments.
// A result kept here is valid until the next use of the buffer.
extern char g_StringBuffer[STRING_BUFFER_SIZE];
