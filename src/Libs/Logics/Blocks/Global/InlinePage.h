// InlinePage (type 0): a nested logic, the page, carried in the block object's "pageData".
// The page is built on the first call while the block is enabled ("PageEnable", else the
// "Enabled" setting), worked inside the block's Work with the outer logic's time and cycle,
// and disposed when the block is disabled; after each build and disposal the outer logic is
// wired again so its connections reach (or leave) the page's ports. The page's point blocks
// are its ports, found by type and "Name". A failed build sets "PageError" and is retried.
#pragma once

#include <cstdint>

#include "Libs/Logics/LogicBlock.h"

struct Logic;

inline constexpr uint32_t Logics_InlinePage_TYPE = 0;
inline constexpr const char* Logics_InlinePage_ENABLE = "PageEnable";
inline constexpr const char* Logics_InlinePage_ENABLED = "PageEnabled";
inline constexpr const char* Logics_InlinePage_ERROR = "PageError";

struct Logics_InlinePage {
  LogicBlock* block;
  void* enableInput;  // "PageEnable"
  uint8_t enabled;    // "PageEnabled"
  uint8_t error;      // "PageError"
  Logic* page;        // or none
};

int Logics_InlinePage_Initialize(LogicBlock* block, void** instance);
