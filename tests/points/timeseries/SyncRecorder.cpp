#include "SyncRecorder.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<sync_recorder::Listener> s_listener{nullptr};
std::atomic<void*> s_context{nullptr};
std::atomic<int> s_pipe{-1};
}  // namespace

namespace sync_recorder {

void Listen(Listener listener, void* context)
{
  s_context = context;
  s_listener = listener;
}

void ReportTo(int pipeFd) { s_pipe = pipeFd; }

}  // namespace sync_recorder

extern "C" int fsync(int fd)
{
  if (const int out = s_pipe.load(); out >= 0) (void)!write(out, &fd, sizeof(fd));
  if (const sync_recorder::Listener listener = s_listener.load()) listener(fd, s_context.load());
  return static_cast<int>(syscall(SYS_fsync, fd));
}
