// Serial ports on a pseudo-terminal reached through the device path "/dev/ttyUSB4".
#include "Libs/Platform.h"
#include "Libs/Serial.h"

#include "ChildProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

int OpenDescriptors()
{
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

class SerialPty : public ::testing::Test {
protected:
  vorn_test::TempRoot root;
  int master = -1, slave = -1;
  Serial serial{};

  void SetUp() override
  {
    char name[128];
    // Raw from the start, so nothing written before an open is echoed back.
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, name, &raw, nullptr), 0);
    std::filesystem::create_directories(root.device("/dev"));
    std::filesystem::create_symlink(name, root.device("/dev/ttyUSB4"));
  }
  void TearDown() override
  {
    Serial_Dispose(&serial);
    close(master);
    close(slave);
  }
  termios LineOf(const Serial& s)
  {
    termios t{};
    EXPECT_EQ(tcgetattr(s.fd, &t), 0);
    return t;
  }
};

TEST_F(SerialPty, SpeedsFromTheTableOthersGive38400)
{
  const std::pair<uint32_t, speed_t> cases[] = {
      {1200, B1200},     {2400, B2400},     {9600, B9600},  {19200, B19200}, {115200, B115200}, {230400, B230400},
      {460800, B460800}, {921600, B921600}, {4800, B38400}, {38400, B38400}, {57600, B38400},   {0, B38400},
  };
  for (const auto& [rate, speed] : cases) {
    Serial s{};
    ASSERT_EQ(Serial_Initialize(&s, "/dev/ttyUSB4", rate, 'n', 8, 1), 0);
    ASSERT_EQ(Serial_Open(&s), 0) << rate;
    const termios t = LineOf(s);
    EXPECT_EQ(cfgetispeed(&t), speed) << rate;
    EXPECT_EQ(cfgetospeed(&t), speed) << rate;
    EXPECT_EQ(Serial_GetBaudRate(&s), rate);
    Serial_Dispose(&s);
  }
}

TEST_F(SerialPty, LineIsRaw8N1WhateverTheRecordSays)
{
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'y', 7, 2), 0);
  ASSERT_EQ(Serial_Open(&serial), 0);
  const termios t = LineOf(serial);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CREAD, 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 1);
  EXPECT_NE(fcntl(serial.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(serial.parity, 'y');
  EXPECT_EQ(serial.dataBits, 7);
  EXPECT_EQ(serial.stopBits, 2);
}

TEST_F(SerialPty, BytesBothWaysAndPendingInputIsDroppedOnOpen)
{
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'n', 8, 1), 0);
  uint8_t buffer[64];
  EXPECT_EQ(Serial_Read(&serial, buffer, sizeof(buffer)), -1);  // closed
  ASSERT_EQ(write(master, "stale", 5), 5);
  ASSERT_EQ(Serial_Open(&serial), 0);
  EXPECT_EQ(Serial_Read(&serial, buffer, sizeof(buffer)), 0);  // open, nothing waiting

  ASSERT_EQ(write(master, "\x11\x0d\x0a\xff", 4), 4);
  ASSERT_TRUE(vorn_test::WaitReadable(serial.fd, 4, 5000));
  ASSERT_EQ(Serial_Read(&serial, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "\x11\x0d\x0a\xff");  // raw: no CR/LF mapping

  const uint8_t out[] = {0xAA, 0x0A, 0x00};
  EXPECT_EQ(Serial_Write(&serial, out, 3), 3);
  EXPECT_EQ(Serial_WriteByte(&serial, 0x13), 1);  // XOFF is data on a raw line
  ASSERT_TRUE(vorn_test::WaitReadable(master, 4, 5000));
  uint8_t got[8];
  ASSERT_EQ(read(master, got, sizeof(got)), 4);
  EXPECT_EQ(got[1], 0x0A);
  EXPECT_EQ(got[3], 0x13);

  ASSERT_EQ(write(master, "more", 4), 4);
  ASSERT_TRUE(vorn_test::WaitReadable(serial.fd, 4, 5000));  // there to be dropped
  EXPECT_EQ(Serial_FlushRX(&serial), 0);
  EXPECT_EQ(Serial_Read(&serial, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(Serial_FlushTX(&serial), 0);
}

TEST_F(SerialPty, AnOpenPortWakesTheWaitOnInput)
{
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'n', 8, 1), 0);
  ASSERT_EQ(Serial_Open(&serial), 0);
  EXPECT_EQ(Platform_Wait(0), 0);
  ASSERT_EQ(write(master, "in", 2), 2);
  EXPECT_EQ(Platform_Wait(2000), 1);
  EXPECT_EQ(Platform_Wait(0), 0) << "quiet until read";
  uint8_t buffer[8];
  EXPECT_EQ(Serial_Read(&serial, buffer, sizeof(buffer)), 2);
  ASSERT_EQ(write(master, "x", 1), 1);
  EXPECT_EQ(Platform_Wait(2000), 1) << "watched again after the read";
  Serial_Close(&serial);
  EXPECT_EQ(Platform_Wait(0), 0) << "a closed port is not watched";
}

TEST_F(SerialPty, ClosedAndHalfOpenRecords)
{
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB4", 9600, 'n', 8, 1), 0);
  const uint8_t byte = 1;
  EXPECT_EQ(Serial_Write(&serial, &byte, 1), -1);
  EXPECT_EQ(Serial_FlushTX(&serial), -1);
  EXPECT_EQ(Serial_FlushRX(&serial), -1);
  EXPECT_EQ(Serial_Close(&serial), 1);
  EXPECT_EQ(serial.fd, -1);
  serial.isOpen = 1;  // open, but without a descriptor
  EXPECT_EQ(Serial_Write(&serial, &byte, 1), 0);
  serial.isOpen = 0;
}

TEST_F(SerialPty, OpenFailuresLeaveNothingOpen)
{
  vorn_test::WriteFile(root.device("/dev/notatty"), "x");
  struct Case {
    const char* path;
    int result;
  };
  for (const Case c : {Case{"/dev/notatty", -2}, Case{"/dev/ttyUSB9", -1}}) {
    Serial s{};
    ASSERT_EQ(Serial_Initialize(&s, c.path, 115200, 'n', 8, 1), 0);
    const int before = OpenDescriptors();
    EXPECT_EQ(Serial_Open(&s), c.result) << c.path;
    EXPECT_EQ(OpenDescriptors(), before) << c.path;
    EXPECT_EQ(s.fd, -1);
    EXPECT_FALSE(s.isOpen);
    Serial_Dispose(&s);
  }
}

// The port as a link's carrier: every failed open is CARRIER_CONNECT_FAILED; bytes move
// through read and write as through the port's own calls.
TEST_F(SerialPty, AsACarrierOpenGivesTheConnectResultsAndBytesMoveBothWays)
{
  vorn_test::WriteFile(root.device("/dev/notatty"), "x");
  for (const char* path : {"/dev/notatty", "/dev/ttyUSB9"}) {
    Serial s{};
    ASSERT_EQ(Serial_Initialize(&s, path, 115200, 'n', 8, 1), 0);
    const Carrier carrier = Serial_Carrier(&s);
    EXPECT_EQ(carrier.open(carrier.user), CARRIER_CONNECT_FAILED) << path;
    Serial_Dispose(&s);
  }
  ASSERT_EQ(Serial_Initialize(&serial, "/dev/ttyUSB4", 115200, 'n', 8, 1), 0);
  const Carrier carrier = Serial_Carrier(&serial);
  EXPECT_EQ(carrier.user, &serial);
  EXPECT_EQ(carrier.tick, nullptr);
  ASSERT_EQ(carrier.open(carrier.user), CARRIER_CONNECT_READY);
  ASSERT_EQ(write(master, "in", 2), 2);
  ASSERT_TRUE(vorn_test::WaitReadable(serial.fd, 2, 5000));
  uint8_t buffer[8];
  ASSERT_EQ(carrier.read(carrier.user, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "in");
  const uint8_t out[] = {0xFF, 0x00};
  EXPECT_EQ(carrier.write(carrier.user, out, 2), 2);
  ASSERT_TRUE(vorn_test::WaitReadable(master, 2, 5000));
  ASSERT_EQ(read(master, buffer, sizeof(buffer)), 2);
  EXPECT_EQ(buffer[0], 0xFF);
  carrier.close(carrier.user);
  EXPECT_FALSE(serial.isOpen);
  EXPECT_EQ(carrier.read(carrier.user, buffer, sizeof(buffer)), -1);
}

TEST_F(SerialPty, PortNeverBecomesTheControllingTerminal)
{
  // A session leader without a terminal would take the first terminal it opens.
  const int status = vorn_test::RunInChild([] {
    setsid();
    Serial s{};
    Serial_Initialize(&s, "/dev/ttyUSB4", 115200, 'n', 8, 1);
    if (Serial_Open(&s) != 0) return 2;
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    return tty < 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(Serial, WriteToAVanishedReaderFailsWithoutSIGPIPE)
{
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  Serial s{};
  ASSERT_EQ(Serial_Initialize(&s, nullptr, 9600, 'n', 8, 1), 0);
  s.fd = fds[1];
  s.isOpen = 1;
  const uint8_t byte = 7;
  EXPECT_EQ(Serial_Write(&s, &byte, 1), -1);  // the process is still here
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  Serial_Dispose(&s);
}

TEST(Serial, InitializePtrAndDisposePtr)
{
  Serial* s = nullptr;
  ASSERT_EQ(Serial_InitializePtr("/dev/ttyUSB3", 115200, 'n', 8, 1, &s), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->path.text, "/dev/ttyUSB3");
  EXPECT_EQ(s->fd, -1);
  Serial_DisposePtr(&s);
  EXPECT_EQ(s, nullptr);
  Serial_DisposePtr(&s);
}

}  // namespace
