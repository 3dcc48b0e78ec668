// Bash: the remote shell. Only its existence is kept yet; no session is opened and no
// command is ever run until the shell's own access checks are built.
#pragma once

inline constexpr const char* Bash_SESSION_CHANNEL = "STRING(BASH)";
inline constexpr const char* Bash_SESSION_TYPE = "63023745-73b3-453b-9553-de0fc3a77901";

// 1 when it exists already; 0 created (-1, out of memory, once it holds state).
int Bash_Init();
// Forgets it; nothing when it does not exist.
void Bash_Dispose();
