// Args: the command-line arguments as a list of name and value, and the console key check.
//
// Each argument is split at its first "=", or, when it holds none, at its first ":"
// (rp-router=host:8080 gives rp-router and host:8080; level:WRN gives level and WRN; daemon
// gives daemon and an empty value). The first entry is always "app_path" with the program
// path; the program path itself follows as an entry of its own.
#pragma once

#include "Libs/LinkedList.h"

// Program path used when the argument vector names none.
constexpr const char* ARGS_DEFAULT_APP_PATH = "./VornController";

struct ArgsEntry {
  char* name;   // the argument up to the separator, or the whole argument
  char* value;  // the part after the separator; empty when there is none
};

struct Args {
  char empty[1];       // handed out for an absent argument
  LinkedList entries;  // of ArgsEntry, in command-line order
};

extern Args g_Args;

// Builds the list from the process's arguments (which stay unchanged); must run first.
void Args_Init(int argc, char** argv);
// Appends an entry with copies of the texts (value nullptr: empty); 0, or -1 out of memory.
int Args_Add(const char* name, const char* value);
// The value of the first entry with exactly that name; the empty text when there is none or
// it has no value. Never nullptr.
const char* Args_Read(const char* name);
// 1 when an entry with that name exists, else 0.
int Args_Exist(const char* name);
// The first entry with that name, or nullptr.
ArgsEntry* Args_Get(const char* name);
// Frees every entry and empties the list.
void Args_Dispose();

// 1 when a key is waiting on standard input, else 0; the key stays there for getchar. The
// console's mode is switched to single keys without echo only for the check itself. Standard
// input that is not a terminal is read as it is.
int kbhit();
