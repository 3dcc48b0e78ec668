#include "Libs/Serial.h"

#include "Libs/Platform.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char* kTag = "Serial";

speed_t SpeedOf(uint32_t baudRate)
{
  switch (baudRate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: return B38400;
  }
}

int FailOpen(Serial* serial, int fd, int code)
{
  close(fd);
  serial->fd = -1;
  serial->isOpen = 0;
  return code;
}

// One write with SIGPIPE blocked; a SIGPIPE this write raised is taken before unblocking.
ssize_t SafeWrite(int fd, const uint8_t* bytes, size_t length)
{
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return -1;
  if (sigpending(&pending) != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return -1;
  }
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t result = write(fd, bytes, length);
  if (result < 0 && errno == EPIPE && !wasPending) {
    const int saved = errno;
    const timespec zero{};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) == -1 && errno == EINTR) {}
    errno = saved;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

}  // namespace

int Serial_Initialize(Serial* serial, const char* path, uint32_t baudRate, char parity, uint8_t dataBits,
                      uint8_t stopBits)
{
  std::memset(serial, 0, sizeof(*serial));
  serial->fd = -1;
  if (wString_Initialize(&serial->path, 16) != 0) return -1;
  if (path) wString_Set(&serial->path, path);
  serial->baudRate = baudRate;
  serial->parity = parity;
  serial->dataBits = dataBits;
  serial->stopBits = stopBits;
  return 0;
}

int Serial_InitializePtr(const char* path, uint32_t baudRate, char parity, uint8_t dataBits, uint8_t stopBits,
                         Serial** out)
{
  auto* serial = static_cast<Serial*>(WAllocator_Alloc(sizeof(Serial)));
  if (!serial) return -1;
  const int rc = Serial_Initialize(serial, path, baudRate, parity, dataBits, stopBits);
  if (rc != 0) {
    WAllocator_Free(serial);
    return rc;
  }
  *out = serial;
  return 0;
}

int Serial_Open(Serial* serial)
{
  if (serial->isOpen) Serial_Close(serial);
  const char* devicePath = serial->path.text ? serial->path.text : "";
  // Non-blocking and no controlling terminal from the start: opening never waits for the
  // line, and the port never becomes the program's terminal.
  const int fd = open(Platform_Path(devicePath).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Absent hardware is retried every few seconds: its line is paced.
    VLOG_PACED(VLOG_RETRY_INTERVAL_MS, VLOG_LEVEL_ERR, kTag, "Opening of the serialport \"%s\" failed!", devicePath);
    serial->fd = -1;
    serial->isOpen = 0;
    return -1;
  }
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return FailOpen(serial, fd, -2);
  const speed_t speed = SpeedOf(serial->baudRate);
  if (cfsetispeed(&settings, speed) != 0 || cfsetospeed(&settings, speed) != 0) return FailOpen(serial, fd, -3);

  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF);
  settings.c_oflag = 0;
  settings.c_lflag = 0;
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 1;
  tcsetattr(fd, TCSAFLUSH, &settings);

  serial->fd = fd;
  serial->isOpen = 1;
  Platform_WatchDescriptor(fd, 0);
  Serial_FlushRX(serial);
  return 0;
}

int Serial_Read(Serial* serial, uint8_t* buffer, int size)
{
  if (!serial->isOpen || serial->fd < 0) return -1;
  if (size <= 0) return 0;
  const ssize_t count = read(serial->fd, buffer, static_cast<size_t>(size));
  // The end of the device (a hung-up line) stays readable: it does not wake the worker again.
  if (count > 0) Platform_DescriptorUsed(serial->fd, 0);
  if (count >= 0) return static_cast<int>(count);
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  Platform_DescriptorUsed(serial->fd, 0);
  return 0;
}

int Serial_InputPending(Serial* serial)
{
  return serial->isOpen && serial->fd >= 0 && Platform_DescriptorPending(serial->fd) ? 1 : 0;
}

int Serial_Write(Serial* serial, const uint8_t* bytes, int length)
{
  if (!serial->isOpen) return -1;
  if (serial->fd < 0) return 0;
  if (length <= 0) return 0;
  const ssize_t count = SafeWrite(serial->fd, bytes, static_cast<size_t>(length));
  if (count < 0) return -1;
  Platform_DescriptorUsed(serial->fd, 0);
  return static_cast<int>(count);
}

int Serial_WriteByte(Serial* serial, uint8_t byte) { return Serial_Write(serial, &byte, 1); }

int Serial_FlushTX(Serial* serial)
{
  if (!serial->isOpen) return -1;
  tcflush(serial->fd, TCIOFLUSH);
  return 0;
}

int Serial_FlushRX(Serial* serial)
{
  if (!serial->isOpen) return -1;
  tcflush(serial->fd, TCIOFLUSH);
  uint8_t scratch[Serial_FLUSH_CHUNK];
  while (Serial_Read(serial, scratch, sizeof(scratch)) > 0) {}
  return 0;
}

uint32_t Serial_GetBaudRate(const Serial* serial) { return serial->baudRate; }

int Serial_Close(Serial* serial)
{
  if (serial->isOpen && serial->fd >= 0) {
    Platform_UnwatchDescriptor(serial->fd);
    close(serial->fd);
  }
  serial->fd = -1;
  serial->isOpen = 0;
  return 1;
}

void Serial_Dispose(Serial* serial)
{
  Serial_Close(serial);
  wString_Dispose(&serial->path);
}

void Serial_DisposePtr(Serial** serial)
{
  if (!serial || !*serial) return;
  Serial_Dispose(*serial);
  WAllocator_Free(*serial);
  *serial = nullptr;
}

namespace {

int CarrierOpen(void* serial)
{
  return Serial_Open(static_cast<Serial*>(serial)) == 0 ? CARRIER_CONNECT_READY : CARRIER_CONNECT_FAILED;
}
int CarrierRead(void* serial, uint8_t* buffer, int size)
{
  return Serial_Read(static_cast<Serial*>(serial), buffer, size);
}
int CarrierWrite(void* serial, const uint8_t* bytes, int count)
{
  return Serial_Write(static_cast<Serial*>(serial), bytes, count);
}
int CarrierClose(void* serial) { return Serial_Close(static_cast<Serial*>(serial)); }
int CarrierPending(void* serial) { return Serial_InputPending(static_cast<Serial*>(serial)); }

}  // namespace

Carrier Serial_Carrier(Serial* serial)
{
  return Carrier{serial, CarrierOpen, CarrierRead, CarrierWrite, CarrierClose, nullptr, CarrierPending};
}
