// Small fixtures shared by the test suites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace vorn_test {

// A temporary folder tree for one test: "<tmp>/root" becomes VORN_ROOT and
// "<tmp>/work" the working folder. Both are restored and removed afterwards.
class TempRoot {
public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& base() const { return base_; }
  const std::string& root() const { return root_; }  // the device root
  const std::string& work() const { return work_; }  // the working folder
  // Path on disk of a device path such as "/etc/vorn/x".
  std::string device(const std::string& devicePath) const { return root_ + devicePath; }

private:
  std::string base_, root_, work_, oldCwd_, oldRoot_;
  bool hadRoot_ = false;
};

// Both clocks under the test's hand for its lifetime; the system clocks come back after.
class ManualClock {
public:
  explicit ManualClock(int64_t wallMS = 1767225600000 /* 2026-01-01T00:00:00Z */, int64_t monotonicMS = 1000000);
  ~ManualClock();
  void advance(int64_t ms);
};

// The clock setter every test program starts with: it records instead of setting.
void InstallTestClockSetter();
int64_t LastSetClockMS();

// The descriptor table full for the object's lifetime (the soft limit lowered, the rest
// taken by descriptors of /dev/null), `spare` descriptors left free; all given back afterwards.
class DescriptorsExhausted {
public:
  explicit DescriptorsExhausted(int spare = 0);
  ~DescriptorsExhausted();
  DescriptorsExhausted(const DescriptorsExhausted&) = delete;
  DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
  rlimit old_{};
  std::vector<int> taken_;
};

// Whole-file helpers for assertions.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// The real paths of the folders this process holds open: called from the file step hook at a
// folder sync, it tells which folder is synced.
std::vector<std::string> OpenFolders();

// Path of a built program in the build tree.
std::string BinaryPath(const std::string& name);

// Milliseconds of the system's monotonic clock: real time, whatever clock the test drives.
uint64_t RealMS();

// Waits for an event with a deadline instead of sleeping: calls pump (when given) and then
// done, a millisecond apart, until done holds or ms of real time passed; returns done().
bool WaitUntil(const std::function<bool()>& done, int ms, const std::function<void()>& pump = nullptr);

// Waits until at least `bytes` can be read from fd without blocking (FIONREAD), or ms passed.
bool WaitReadable(int fd, size_t bytes, int ms);

}  // namespace vorn_test
