// Remote shell: the session handler and the bounded command run.
#include "Libs/Bash.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Libs/Communication/ComMessage.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/Gate.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/VLog/VLog.h"
#include "Libs/wCom/wComSession.h"
#include "core/VornCore.h"

extern char** environ;

Bash* g_Bash = nullptr;

namespace {

constexpr const char* kTag = "Bash";
constexpr size_t kFirstBufferSize = 1024;

// The command's standard output read so far; grows by doubling.
struct Output {
  char* text = nullptr;
  size_t length = 0;
  size_t size = 0;

  bool Append(const char* bytes, size_t count)
  {
    if (length + count + 1 > size) {
      size_t grown = size ? size : kFirstBufferSize;
      while (length + count + 1 > grown)
        grown *= 2;
      auto* bigger = static_cast<char*>(std::realloc(text, grown));
      if (!bigger) return false;
      text = bigger;
      size = grown;
    }
    std::memcpy(text + length, bytes, count);
    length += count;
    text[length] = '\0';
    return true;
  }
};

// Starts "sh -c command" in a process group of its own, standard input from /dev/null and
// standard output into the pipe's write end; the child's pid, or -1.
pid_t Spawn(const char* command, int out)
{
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, Bash_SHELL, &actions, &attributes, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads the pipe until the command has closed its output and ended, at most until deadline
// and cap bytes; true when it did so in bounds.
bool Collect(pid_t pid, int in, Output* output, int64_t deadline, size_t cap)
{
  const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  pollfd watched[2] = {{in, POLLIN, 0}, {exited, POLLIN, 0}};
  bool open = true, running = exited >= 0;
  char piece[4096];
  // Waits that ran out count too: a driven clock does not move while the command runs.
  int64_t waited = 0;
  const int64_t limit = deadline - Platform_MonotonicMS();
  while (open || running) {
    const int64_t left = std::min(deadline - Platform_MonotonicMS(), limit - waited);
    if (left <= 0) break;
    watched[0].fd = open ? in : -1;
    watched[1].fd = running ? exited : -1;
    const int ready = poll(watched, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0) waited += left;
    if (open && watched[0].revents) {
      const ssize_t n = read(in, piece, sizeof piece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open = false;
      } else if (output->length + size_t(n) > cap || !output->Append(piece, size_t(n))) {
        break;
      }
    }
    if (running && watched[1].revents) running = false;
  }
  if (exited >= 0) close(exited);
  // Without a process descriptor the end is waited for once the output closed.
  return !open && (exited >= 0 ? !running : true);
}

// Bytes that do not form UTF-8 become '?', so that any output can be answered as a JSON text.
void MakeUtf8(char* text, size_t length)
{
  auto* bytes = reinterpret_cast<unsigned char*>(text);
  for (size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    bool valid = extra < 4 && i + extra < length && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
    for (size_t k = 1; valid && k <= extra; ++k)
      valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && extra == 2) {
      const unsigned second = bytes[i + 1];
      valid = !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second >= 0xA0);
    } else if (valid && extra == 3) {
      const unsigned second = bytes[i + 1];
      valid = !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second >= 0x90);
    }
    if (!valid || c == 0) {
      bytes[i++] = '?';
      continue;
    }
    i += extra + 1;
  }
}

int Answer(json_t** reply, int code, json_t* data)
{
  *reply = data;
  return code;
}

int Status(void*, ComMessage*, json_t*, json_t** reply, uint64_t)
{
  return Answer(reply, 1, json_pack("{s:s}", "status", "ok"));
}

int Run(void*, ComMessage*, json_t* body, json_t** reply, uint64_t)
{
  const char* command = json_string_value(json_object_get(body, "cmd"));
  if (!command) return Answer(reply, 1, json_pack("{s:s}", "error", "Missing 'cmd' parameter"));
  char* output = Bash_Run(command);
  if (!output) return Answer(reply, 1, json_pack("{s:s}", "error", "Failed to run command"));
  json_t* answer = json_pack("{s:s, s:s}", "status", "ok", "output", output);
  std::free(output);
  return Answer(reply, 0, answer);
}

constexpr ComponentSession_Method kMethods[] = {
    {"status", Gate_Scope_OWNER, Status},
    {"run", Gate_Scope_OWNER, Run},
};

constexpr ComponentSession_Table kSession{
    Bash_SESSION_CHANNEL, Bash_SESSION_TYPE, true, -1, kMethods, "Bash: Received message not decrypted!"};

}  // namespace

int Bash_Init()
{
  if (g_Bash) return 1;
  auto* bash = static_cast<Bash*>(std::calloc(1, sizeof(Bash)));
  if (!bash) return -1;
  ComponentSession_Open(&bash->session, ComponentSession_Core(), &kSession, bash);
  g_Bash = bash;
  return 0;
}

void Bash_Dispose()
{
  if (!g_Bash) return;
  ComponentSession_Close(&g_Bash->session);
  std::free(g_Bash);
  g_Bash = nullptr;
}

char* Bash_Run(const char* command)
{
  if (!command) return nullptr;
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = Spawn(command, pipeEnds[1]);
  close(pipeEnds[1]);
  if (pid < 0) {
    close(pipeEnds[0]);
    return nullptr;
  }
  Output output;
  const bool done =
      output.Append("", 0) &&
      Collect(pid, pipeEnds[0], &output, Platform_MonotonicMS() + static_cast<int64_t>(g_Settings.shellTimeLimitMS),
              g_Settings.shellOutputMaxBytes);
  close(pipeEnds[0]);
  // Whatever of the group is left (a command cut short, or its background children) goes.
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!done) {
    std::free(output.text);
    return nullptr;
  }
  MakeUtf8(output.text, output.length);
  return output.text;
}

int Bash_JSONMessageReceived(void* user, ComMessage* message, json_t* body, json_t** reply, uint64_t now)
{
  return ComponentSession_Answer(&kSession, user, message, body, reply, now);
}
