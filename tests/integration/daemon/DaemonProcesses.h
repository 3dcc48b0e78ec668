// Finding the daemon's processes under /proc and waiting for children, for the daemon tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <functional>
#include <string>
#include <vector>

namespace daemon_test {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Proc {
  pid_t pid;
  pid_t ppid;
  std::string name;
  char state;
};

// Every process of the machine; one that ends while being read is left out.
inline std::vector<Proc> Processes()
{
  std::vector<Proc> list;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return list;
  while (const dirent* entry = readdir(dir.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    const std::string text(buf, static_cast<size_t>(n));
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    Proc p{pid, 0, text.substr(open + 1, close - open - 1), text[close + 2]};
    p.ppid = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
    list.push_back(p);
  }
  return list;
}

// The live (not zombie) child of parent with that process name, or 0.
inline pid_t ChildNamed(pid_t parent, const std::string& name)
{
  for (const Proc& p : Processes())
    if (p.ppid == parent && p.name == name && p.state != 'Z') return p.pid;
  return 0;
}

// Polls until the check gives a non-zero pid, or 0 after the limit.
inline pid_t WaitFor(const std::function<pid_t()>& check, milliseconds limit)
{
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (const pid_t pid = check()) return pid;
    usleep(50000);
  }
  return 0;
}

// Exit status of a child, or -1 when it has not ended within the time.
inline int WaitExit(pid_t pid, milliseconds limit)
{
  const auto end = Clock::now() + limit;
  int status = 0;
  do {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(20000);
  } while (Clock::now() < end);
  return -1;
}

}  // namespace daemon_test
