// The booking server's "getNext" answer as the booking-server block reads it, with
// json-parser (kept apart: its names clash with Jansson's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Logics_TQBBokning_Answer {
  bool hasSuccess;  // "success" readable as a number
  int32_t success;
  bool hasTitle;
  std::string title;
  bool hasTimes;  // "start" and "end" both readable as unsigned
  uint32_t start;
  uint32_t end;
  int32_t heat;  // 0 when unreadable
};

// 0 and the answer; -1 not JSON, with the parser's message in error.
int Logics_TQBBokning_ParseAnswer(const char* text, size_t length, Logics_TQBBokning_Answer* answer,
                                  std::string* error);
