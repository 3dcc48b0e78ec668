#include "ChildProcess.h"

#include "TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace vorn_test {

namespace {

int Decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A descriptor that becomes readable when the process ends, or -1 where the kernel has none.
int OpenPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void CloseFd(int& fd)
{
  if (fd >= 0) close(fd);
  fd = -1;
}

// Waits for the descriptors (those >= 0) to become readable, or ms.
void WaitReadableAny(std::initializer_list<int> fds, int ms)
{
  pollfd set[4];
  nfds_t n = 0;
  for (int fd : fds)
    if (fd >= 0 && n < 4) set[n++] = {fd, POLLIN, 0};
  poll(set, n, ms);
}

}  // namespace

int WaitExit(pid_t pid, int ms)
{
  const uint64_t end = RealMS() + static_cast<uint64_t>(std::max(ms, 0));
  int pidfd = pid > 0 ? OpenPidFd(pid) : -1;
  int result = -1;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done > 0) {
      result = Decode(status);
      break;
    }
    if (done < 0) break;  // not a child of ours (any more)
    const uint64_t now = RealMS();
    if (ms >= 0 && now >= end) break;
    const int wait = ms < 0 ? 50 : static_cast<int>(std::min<uint64_t>(end - now, 50));
    if (pidfd >= 0)
      WaitReadableAny({pidfd}, wait);
    else
      usleep(static_cast<useconds_t>(std::min(wait, 5)) * 1000);
  }
  CloseFd(pidfd);
  return result;
}

int RunInChild(const std::function<int()>& fn)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn() & 0xFF);
  return pid > 0 ? WaitExit(pid, -1) : -1;
}

std::vector<Proc> Processes()
{
  std::vector<Proc> list;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc"), closedir);
  if (!dir) return list;
  while (const dirent* entry = readdir(dir.get())) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) continue;
    const std::string text(buf, static_cast<size_t>(n));
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    Proc p{pid, 0, text.substr(open + 1, close - open - 1), text[close + 2]};
    p.ppid = static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
    list.push_back(p);
  }
  return list;
}

pid_t ChildNamed(pid_t parent, const std::string& name)
{
  for (const Proc& p : Processes())
    if (p.ppid == parent && p.name == name && p.state != 'Z') return p.pid;
  return 0;
}

int ChildProcess::OpenTerminal()
{
  if (slave_ >= 0) return slave_;
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return -1;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  return slave_;
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const Options& options)
{
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return Launch([&args] { execv(args[0], args.data()); }, options, true);
}

bool ChildProcess::Fork(const std::function<int()>& body, const Options& options)
{
  return Launch([&body] { _exit(body() & 0xFF); }, options, false);
}

bool ChildProcess::Launch(const std::function<void()>& inChild, const Options& options, bool exec)
{
  // A terminal the test opened (or an earlier run used) stays for this run.
  const int master = master_, slave = slave_;
  master_ = slave_ = -1;
  Stop();
  master_ = master;
  slave_ = slave;
  output_.clear();
  lineAt_ = 0;
  status_ = -1;

  // The child's three descriptors (-1: left as they are); those opened here are closed
  // again in the parent after the fork.
  int fds[3] = {-1, -1, -1};
  std::vector<int> opened;
  auto open = [&opened](const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0644);
    if (fd >= 0) opened.push_back(fd);
    return fd;
  };
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (options.terminal) {
    if (OpenTerminal() < 0) return false;
    fds[0] = fds[1] = fds[2] = slave_;
  } else {
    if (options.in == kPipe && pipe2(inPipe, O_CLOEXEC) == 0) {
      fds[0] = inPipe[0];
      opened.push_back(inPipe[0]);
    } else if (options.in == kNull) {
      fds[0] = open("/dev/null", O_RDONLY);
    } else if (options.in >= 0) {
      fds[0] = options.in;
    }
    if (!options.outFile.empty()) {
      fds[1] = open(options.outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND);
    } else if (options.out == kPipe && pipe2(outPipe, O_CLOEXEC) == 0) {
      fds[1] = outPipe[1];
      opened.push_back(outPipe[1]);
    } else if (options.out == kNull) {
      fds[1] = open("/dev/null", O_WRONLY);
    } else if (options.out >= 0) {
      fds[1] = options.out;
    }
    if (options.err == kOut)
      fds[2] = fds[1];
    else if (options.err == kNull)
      fds[2] = open("/dev/null", O_WRONLY);
    else if (options.err >= 0)
      fds[2] = options.err;
  }
  // Tells the parent whether execv failed: closed unread on success.
  int execPipe[2] = {-1, -1};
  if (exec && pipe2(execPipe, O_CLOEXEC) != 0) {
    for (int fd : opened)
      close(fd);
    CloseFd(inPipe[1]);
    CloseFd(outPipe[0]);
    return false;
  }

  std::fflush(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test program, should that die before it could stop the child.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (options.terminal) {
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
    }
    // dup2 clears close-on-exec on the copy.
    for (int target = 0; target < 3; ++target)
      if (fds[target] >= 0) dup2(fds[target], target);
    for (const std::string& pair : options.env) {
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) setenv(pair.substr(0, eq).c_str(), pair.c_str() + eq + 1, 1);
    }
    if (options.dir.empty() || chdir(options.dir.c_str()) == 0) inChild();
    const int error = errno;
    if (write(execPipe[1], &error, sizeof error) < 0) {
      // the parent sees no report and the exit status 127
    }
    _exit(127);
  }
  for (int fd : opened)
    close(fd);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (out_ >= 0) fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  if (pid_ < 0) {
    CloseFd(execPipe[0]);
    CloseFd(execPipe[1]);
    Close();
    return false;
  }
  pidfd_ = OpenPidFd(pid_);
  if (exec) {
    close(execPipe[1]);
    int error = 0;
    ssize_t n;
    do {
      n = read(execPipe[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(execPipe[0]);
    if (n > 0) {
      WaitExit(-1);
      return false;
    }
  }
  return true;
}

void ChildProcess::Send(const std::string& line) { Type(line + "\n"); }

void ChildProcess::Type(std::string_view keys)
{
  const int fd = inputFd();
  while (fd >= 0 && !keys.empty()) {
    const ssize_t n = write(fd, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keys.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::Poll()
{
  const int fd = outputFd();
  if (fd < 0) return;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      output_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The pipe's end: every writer closed it.
    if (n == 0 && fd == out_) CloseFd(out_);
    return;
  }
}

const std::string& ChildProcess::Output()
{
  Poll();
  return output_;
}

void ChildProcess::Idle(int ms) { WaitReadableAny({outputFd(), pid_ > 0 ? pidfd_ : -1}, ms); }

bool ChildProcess::WaitFor(const std::string& text, int ms, const std::function<void()>& pump, size_t from)
{
  const uint64_t end = RealMS() + static_cast<uint64_t>(std::max(ms, 0));
  for (;;) {
    Poll();
    if (from <= output_.size() && output_.find(text, from) != std::string::npos) return true;
    const uint64_t now = RealMS();
    if (now >= end) return false;
    if (pump) pump();
    Idle(pump ? 1 : static_cast<int>(std::min<uint64_t>(end - now, 50)));
  }
}

bool ChildProcess::ReadLine(std::string* line, int ms)
{
  const uint64_t end = RealMS() + static_cast<uint64_t>(std::max(ms, 0));
  for (;;) {
    Poll();
    const size_t feed = output_.find('\n', lineAt_);
    if (feed != std::string::npos) {
      *line = output_.substr(lineAt_, feed - lineAt_);
      lineAt_ = feed + 1;
      return true;
    }
    const uint64_t now = RealMS();
    if (now >= end) return false;
    Idle(static_cast<int>(std::min<uint64_t>(end - now, 50)));
  }
}

size_t ChildProcess::Count(const std::string& text)
{
  Poll();
  size_t count = 0;
  for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1))
    ++count;
  return count;
}

bool ChildProcess::Running() { return WaitExit(0) == -1 && pid_ > 0; }

int ChildProcess::WaitExit(int ms, const std::function<void()>& pump)
{
  if (pid_ <= 0) return status_;
  const uint64_t end = RealMS() + static_cast<uint64_t>(std::max(ms, 0));
  for (;;) {
    Poll();
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = Decode(status);
      pid_ = -1;
      CloseFd(pidfd_);
      Poll();
      return status_;
    }
    const uint64_t now = RealMS();
    if (ms >= 0 && now >= end) return -1;
    if (pump) pump();
    Idle(pump ? 1 : ms < 0 ? 50 : static_cast<int>(std::min<uint64_t>(end - now, 50)));
  }
}

void ChildProcess::Signal(int signo)
{
  if (pid_ > 0) kill(pid_, signo);
}

void ChildProcess::Stop(int signo, int graceMs)
{
  if (pid_ > 0) {
    kill(pid_, signo);
    if (WaitExit(graceMs) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitExit(-1);
    }
  }
  Close();
}

void ChildProcess::Close()
{
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(master_);
  CloseFd(slave_);
  CloseFd(pidfd_);
}

}  // namespace vorn_test
