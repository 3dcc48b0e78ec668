#include "Libs/Linux/SysfsGpio.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kTag = "SysfsGpio";

bool s_readFailureLogged = false;
bool s_writeFailureLogged = false;

int ErrnoResult() { return errno != 0 ? -errno : -EIO; }

// The result of a one-byte transfer that moved n bytes: 0, or the failure (a short
// transfer counts as errno 5), logged once per process and direction.
int TransferResult(ssize_t n, int fd, const char* what, bool* logged)
{
  if (n == 1) return 0;
  const int rc = n < 0 ? ErrnoResult() : -EIO;
  if (!*logged) {
    *logged = true;
    VLOG(VLOG_LEVEL_ERR, kTag, "fd %d: value %s failed errno=%d (further %s failures silenced)", fd, what, -rc, what);
  }
  return rc;
}

}  // namespace

int SysfsGpio_WriteAttr(const char* path, const char* text)
{
  const int fd = open(Platform_Path(path).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return ErrnoResult();
  const size_t length = std::strlen(text);
  const ssize_t written = write(fd, text, length);
  const int result = written < 0 ? ErrnoResult() : (static_cast<size_t>(written) != length ? -EIO : 0);
  close(fd);
  return result;
}

int SysfsGpio_Export(int gpio, int output, int activeLow)
{
  if (gpio < 0) return -EINVAL;
  char path[64];
  char text[16];
  std::snprintf(text, sizeof text, "%d", gpio);
  int rc = SysfsGpio_WriteAttr("/sys/class/gpio/export", text);
  if (rc != 0 && rc != -EBUSY) {
    VLOG(VLOG_LEVEL_ERR, kTag, "gpio%d: export failed errno=%d", gpio, -rc);
    return rc;
  }

  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/direction", gpio);
  for (int tries = 1;; ++tries) {
    rc = SysfsGpio_WriteAttr(path, output ? "out" : "in");
    if (rc != -ENOENT || tries >= SYSFSGPIO_DIRECTION_TRIES) break;
    usleep(SYSFSGPIO_DIRECTION_WAIT_MS * 1000);
  }
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "gpio%d: direction write failed errno=%d", gpio, -rc);
    return rc;
  }

  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/active_low", gpio);
  rc = SysfsGpio_WriteAttr(path, activeLow ? "1" : "0");
  if (rc != 0) {
    VLOG(VLOG_LEVEL_ERR, kTag, "gpio%d: active_low write failed errno=%d", gpio, -rc);
    return rc;
  }
  return 0;
}

int SysfsGpio_Open(int gpio)
{
  if (gpio < 0) return -EINVAL;
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/gpio/gpio%d/value", gpio);
  const int fd = open(Platform_Path(path).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    const int rc = ErrnoResult();
    VLOG(VLOG_LEVEL_ERR, kTag, "gpio%d: open value failed errno=%d", gpio, -rc);
    return rc;
  }
  return fd;
}

int SysfsGpio_Read(int fd)
{
  if (fd < 0) return -EBADF;
  char c = 0;
  ssize_t n;
  do
    n = pread(fd, &c, 1, 0);
  while (n < 0 && errno == EINTR);
  const int rc = TransferResult(n, fd, "read", &s_readFailureLogged);
  return rc != 0 ? rc : (c == '0' ? 0 : 1);
}

int SysfsGpio_Write(int fd, int level)
{
  if (fd < 0) return -EBADF;
  const char c = level ? '1' : '0';
  ssize_t n;
  do
    n = pwrite(fd, &c, 1, 0);
  while (n < 0 && errno == EINTR);
  return TransferResult(n, fd, "write", &s_writeFailureLogged);
}

void SysfsGpio_Close(int fd)
{
  if (fd >= 0) close(fd);
}
