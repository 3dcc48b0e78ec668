// Every fsync of this test program passes through here before it reaches the system: the
// program's own definition of fsync comes before the C library's, so the code under test
// reports each sync to whoever listens.
#pragma once

namespace sync_recorder {

// Called with the descriptor before each fsync; nullptr stops listening.
using Listener = void (*)(int fd, void* context);
void Listen(Listener listener, void* context);
// Writes each synced descriptor as an int to the pipe (-1 stops); only system calls, so
// it works from a signal handler.
void ReportTo(int pipeFd);

}  // namespace sync_recorder
