// A stand-in program started by a test: standard input to write commands, standard output
// read line by line without blocking; stopped by its process id.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "Libs/DateTimeMS.h"

namespace cloud_test {

// A loopback port that was free a moment ago.
inline uint16_t FreePort()
{
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

class ChildProcess {
public:
  ~ChildProcess() { Stop(); }

  bool Start(const std::vector<std::string>& argv)
  {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    return pid_ > 0;
  }

  void Send(const std::string& line)
  {
    std::string text = line + "\n";
    if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
  }

  // Reads what is there; the text seen so far stays in Output().
  void Poll()
  {
    char chunk[4096];
    ssize_t n;
    while (out_ >= 0 && (n = ::read(out_, chunk, sizeof(chunk))) > 0)
      output_.append(chunk, static_cast<size_t>(n));
  }

  // Waits up to ms (real time) for the text to appear after `from`, running pump meanwhile.
  bool WaitFor(const std::string& text, uint64_t ms, const std::function<void()>& pump, size_t from = 0)
  {
    uint64_t end = RealNow() + ms;
    while (RealNow() < end) {
      Poll();
      if (output_.find(text, from) != std::string::npos) return true;
      if (pump) pump();
      ::usleep(1000);
    }
    return false;
  }

  size_t Count(const std::string& text)
  {
    Poll();
    size_t count = 0;
    for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1))
      ++count;
    return count;
  }

  const std::string& Output() { return output_; }
  pid_t Pid() const { return pid_; }

  // Waits for the program to end by itself; its exit status, or -1.
  int Wait()
  {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop()
  {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
  }

  static uint64_t RealNow()
  {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string output_;
};

// Runs pump every millisecond (real time) until done answers true or ms passed.
inline bool PumpUntil(const std::function<void()>& pump, const std::function<bool()>& done, uint64_t ms)
{
  uint64_t end = ChildProcess::RealNow() + ms;
  while (ChildProcess::RealNow() < end) {
    pump();
    if (done()) return true;
    ::usleep(1000);
  }
  return false;
}

}  // namespace cloud_test
