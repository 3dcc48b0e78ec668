// InlinePage (type 0): a nested logic, the page, carried in the block object's "pageData".
// The page is built on the first call while the block is enabled ("PageEnable", else the
// "Enabled" setting), worked inside the block's Work with the outer logic's time and cycle,
// and disposed when the block is disabled; after each build and disposal the outer logic is
// wired again (the connections naming the block) so they reach or leave the page's ports.
// The page's point blocks are its ports, mapped by type and "Name" when the page is built
// (the first block of a name serves). A failed build sets "PageError" and is retried.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Libs/Logics/LogicBlock.h"

struct Logic;

inline constexpr uint32_t Logics_InlinePage_TYPE = 0;
inline constexpr const char* Logics_InlinePage_ENABLE = "PageEnable";
inline constexpr const char* Logics_InlinePage_ENABLED = "PageEnabled";
inline constexpr const char* Logics_InlinePage_ERROR = "PageError";

// A port of the built page: a point block's instance by its type and "Name".
struct Logics_InlinePagePort {
  uint32_t type;
  std::string_view name;  // borrowed from the page document
  void* instance;
};

struct Logics_InlinePage {
  LogicBlock* block;
  void* enableInput;                         // "PageEnable"
  uint8_t enabled;                           // "PageEnabled"
  uint8_t error;                             // "PageError"
  Logic* page;                               // or none
  std::vector<Logics_InlinePagePort> ports;  // by type, then name
  uint8_t portsMapped;                       // else the page is searched
};

int Logics_InlinePage_Initialize(LogicBlock* block, void** instance);
