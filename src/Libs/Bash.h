// Bash: the remote shell. Owners run a command through the system shell on the session
// "STRING(BASH)" and get its standard output back. The command runs to its end inside the
// handler, bounded: in a process group of its own, with standard input from /dev/null, killed
// when it runs longer than g_Settings.shellTimeLimitMS or writes more than
// g_Settings.shellOutputMaxBytes.
#pragma once

#include <jansson.h>

#include <cstdint>

#include "core/ComponentSession.h"

struct ComMessage;

inline constexpr const char* Bash_SESSION_CHANNEL = "STRING(BASH)";
inline constexpr const char* Bash_SESSION_TYPE = "63023745-73b3-453b-9553-de0fc3a77901";
inline constexpr const char* Bash_SHELL = "/bin/sh";

struct Bash {
  ComponentSession session;  // not open when spawning failed
};

extern Bash* g_Bash;

// 1 when it exists already; 0 created (also when the session could not be spawned); -1 out
// of memory. The session admits only encrypted requests of owners (scope 1): "status" and
// "run"; a request in clear is printed and gets -1.
int Bash_Init();
// Releases nothing: the record and its session live until the program ends.
void Bash_Dispose();
// The command's standard output as a new NUL-terminated text (the caller frees it), or none
// when it could not be started, ran too long or wrote too much.
char* Bash_Run(const char* command);
// The session's checks and methods (user: the Bash record).
int Bash_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now);
