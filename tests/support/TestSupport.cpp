#include "TestSupport.h"

#include "Libs/Platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn_test {

TempRoot::TempRoot()
{
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  root_ = base_ + "/root";
  work_ = base_ + "/work";
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(work_);
  oldCwd_ = std::filesystem::current_path().string();
  if (const char* r = std::getenv("VORN_ROOT")) {
    hadRoot_ = true;
    oldRoot_ = r;
  }
  setenv("VORN_ROOT", root_.c_str(), 1);
  if (chdir(work_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

TempRoot::~TempRoot()
{
  if (chdir(oldCwd_.c_str()) != 0) {
    // the old folder may be gone; stay where we are
  }
  if (hadRoot_)
    setenv("VORN_ROOT", oldRoot_.c_str(), 1);
  else
    unsetenv("VORN_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

ManualClock::ManualClock(int64_t wallMS, int64_t monotonicMS) { Platform_UseManualClock(wallMS, monotonicMS); }
ManualClock::~ManualClock()
{
  Platform_UseSystemClock();
  // Tests never set the machine's clock: put the recording setter back.
  InstallTestClockSetter();
}
void ManualClock::advance(int64_t ms) { Platform_AdvanceManualClock(ms); }

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
  const auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

DescriptorsExhausted::DescriptorsExhausted(int spare)
{
  constexpr rlim_t kLimit = 256;
  getrlimit(RLIMIT_NOFILE, &old_);
  rlimit lowered = old_;
  lowered.rlim_cur = std::min(old_.rlim_cur, kLimit);
  setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0; fd = dup(taken_.front()))
    taken_.push_back(fd);
  for (; spare > 0 && !taken_.empty(); --spare) {
    close(taken_.back());
    taken_.pop_back();
  }
}

DescriptorsExhausted::~DescriptorsExhausted()
{
  for (const int fd : taken_)
    close(fd);
  setrlimit(RLIMIT_NOFILE, &old_);
}

bool Exists(const std::string& path)
{
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> OpenFolders()
{
  std::vector<std::string> folders;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target.string().rfind("/proc/", 0) == 0) continue;
    if (std::filesystem::is_directory(target, error)) folders.push_back(target.string());
  }
  return folders;
}

std::string BinaryPath(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/" + name; }

uint64_t RealMS()
{
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool WaitUntil(const std::function<bool()>& done, int ms, const std::function<void()>& pump)
{
  const uint64_t end = RealMS() + static_cast<uint64_t>(ms > 0 ? ms : 0);
  for (;;) {
    if (pump) pump();
    if (done()) return true;
    if (RealMS() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool WaitReadable(int fd, size_t bytes, int ms)
{
  const uint64_t end = RealMS() + static_cast<uint64_t>(ms > 0 ? ms : 0);
  for (;;) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) == 0 && static_cast<size_t>(waiting) >= bytes) return true;
    const uint64_t now = RealMS();
    if (now >= end) return false;
    if (waiting > 0) {
      // Part of it is there: poll would not wait for the rest.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<uint64_t>(end - now, 50)));
  }
}

}  // namespace vorn_test
namespace {
int64_t s_lastSetClock = 0;
int RecordingClockSetter(int64_t epochMS)
{
  s_lastSetClock = epochMS;
  return 0;
}
}  // namespace

namespace vorn_test {
void InstallTestClockSetter() { Platform_SetClockSetter(RecordingClockSetter); }
int64_t LastSetClockMS() { return s_lastSetClock; }
}  // namespace vorn_test
