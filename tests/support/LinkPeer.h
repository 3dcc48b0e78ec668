// The link-frame peer tests/comm/link/link_peer.py, spoken to through its stdin and stdout:
// on a pseudo-terminal, or with TCP on loopback. It runs in real time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace vorn_test {

class LinkPeer {
public:
  // mode "" for a pseudo-terminal, "tcp" for a loopback listener.
  explicit LinkPeer(const std::string& mode = "")
  {
    std::vector<std::string> command{"/usr/bin/python3",
                                     std::string(VORN_SOURCE_DIR) + "/tests/comm/link/link_peer.py"};
    if (!mode.empty()) command.push_back(mode);
    process_.Start(command);
  }

  // A command whose "ok" is not waited for.
  void Send(const std::string& line) { process_.Send(line); }
  void Command(const std::string& line)
  {
    process_.Send(line);
    ASSERT_TRUE(WaitFor("ok")) << line;
  }
  // Waits (real time) for a line; lines read on the way are kept.
  bool WaitFor(const std::string& wanted, int timeoutMs = 5000)
  {
    const auto taken = std::find(lines_.begin(), lines_.end(), wanted);
    if (taken != lines_.end()) {
      lines_.erase(taken);
      return true;
    }
    const uint64_t until = RealMS() + static_cast<uint64_t>(timeoutMs);
    for (std::string line; ReadLine(&line, until);) {
      if (line == wanted) return true;
      lines_.push_back(line);
    }
    return false;
  }
  // Waits for a line like WaitFor; what the peer reported before it goes to *before.
  bool Until(const std::string& wanted, std::vector<std::string>* before, int timeoutMs = 5000)
  {
    before->assign(lines_.begin(), lines_.end());
    lines_.clear();
    const uint64_t until = RealMS() + static_cast<uint64_t>(timeoutMs);
    for (std::string line; ReadLine(&line, until);) {
      if (line == wanted) return true;
      before->push_back(line);
    }
    return false;
  }
  // Forgets what the peer reported so far.
  void Forget()
  {
    lines_.clear();
    for (std::string line; process_.ReadLine(&line, 0);) {}
  }
  // What the peer reported so far and has not been taken, read without waiting.
  std::vector<std::string> Reported()
  {
    for (std::string line; process_.ReadLine(&line, 0);)
      lines_.push_back(line);
    return {lines_.begin(), lines_.end()};
  }
  // The pseudo-terminal's path, or the TCP port as text.
  std::string Ready()
  {
    const uint64_t until = RealMS() + 20000;
    for (std::string line; ReadLine(&line, until);) {
      if (line.rfind("ready ", 0) == 0) return line.substr(6);
      lines_.push_back(line);
    }
    return "";
  }

private:
  bool ReadLine(std::string* line, uint64_t until)
  {
    const uint64_t now = RealMS();
    return process_.ReadLine(line, now < until ? static_cast<int>(until - now) : 0);
  }

  ChildProcess process_;
  std::deque<std::string> lines_;
};

}  // namespace vorn_test
