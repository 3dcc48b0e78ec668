// The building harness's board tape (sim/building/BoardTape.h), used as the harness uses it: a
// board started and then forked, the child's copy working on a pseudo-terminal against a peer
// board with its passes recorded, and at each exchange the parent's copy making those passes
// again from the tape before both take the same command. The parent's copy says what the child's
// said; given another command, or working off the passes' times, it goes apart.
#include "../../../sim/building/BoardTape.h"
#include "../../../sim/vorn-mcu/McuBoard.h"
#include "Libs/Platform.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr int64_t kWall = 1792879200000, kMonotonic = 1000000;
constexpr int64_t kExchangeMs = 10000, kRunMs = 120000;
constexpr int64_t kPeriods[] = {230, 250, 270};  // the board's passes, as uneven as the child's waits make them

// What the parent and its child share.
struct Shared {
  std::atomic<uint32_t> used;
  uint8_t tape[1 << 16];
  std::atomic<uint32_t> saidBytes;
  char said[1 << 14];  // the child's board's says, each line ended by '\n'
  std::atomic<int> peerGot;
};

// A pseudo-terminal, raw and non-blocking on both sides.
struct Pty {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  int slave = -1;
  Pty()
  {
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
  }
  ~Pty()
  {
    ::close(slave);
    ::close(master);
  }
};

enum class Copy { Alike, OtherCommand, OffTime };

struct Outcome {
  std::vector<std::string> said, copySaid;
  int exchanges = 0, apartAt = -1;  // the first exchange whose passes went apart
  int peerGot = 0;                  // values the peer had from the recorded board
};

std::string SensorCommand(int64_t now) { return "value 8 FLOAT(" + std::to_string(17.0 + double(now) / 60000.0) + ")"; }

// The child: the peer every 10 ms, the board at its uneven period, and at each exchange the
// parent asked (one byte each way) and its command taken. Never returns.
[[noreturn]] void Child(Shared* shared, sim::BoardTape* tape, sim::McuBoard* board, const Pty& pty, int socket)
{
  tape->Record(pty.master);
  sim::McuBoard peer;
  peer.Start(pty.slave, [shared](const std::string& line) { shared->peerGot += line.rfind("got value", 0) == 0; });
  int64_t nextPass = 0;
  for (int64_t now = 0, period = 0; now <= kRunMs; now += 10, Platform_AdvanceManualClock(10)) {
    peer.Work(uint64_t(kMonotonic + now));
    if (now >= nextPass) {
      if (!tape->BeginPass({kWall + now, kMonotonic + now, kPeriods[period % 3]})) std::_Exit(2);
      board->Work(uint64_t(kMonotonic + now));
      nextPass = now + kPeriods[period++ % 3];
    }
    if (now % kExchangeMs != 0) continue;
    char byte = 1;
    if (::write(socket, &byte, 1) != 1 || ::read(socket, &byte, 1) != 1) std::_Exit(3);
    board->Command(SensorCommand(now));
    peer.Command("value 10 FLOAT(" + std::to_string(double(now / kExchangeMs % 5) * 25.0) + ")");
  }
  std::_Exit(0);
}

Outcome Exercise(Copy copy)
{
  vorn_test::ManualClock clock(kWall, kMonotonic);
  Pty pty;
  Outcome outcome;
  void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return outcome;
  auto* shared = new (memory) Shared{};
  sim::BoardTape tape(shared->tape, uint32_t(sizeof shared->tape), &shared->used);
  sim::McuBoard board;
  std::vector<std::string>* said = &outcome.copySaid;
  board.Start(
      pty.master,
      [&said, shared](const std::string& line) {
        if (line == "ok") return;
        if (said) {
          said->push_back(line);
          return;
        }
        // The child's copy: its says go to the parent.
        const uint32_t at = shared->saidBytes.load();
        if (at + line.size() + 1 > sizeof shared->said) return;
        std::memcpy(shared->said + at, line.data(), line.size());
        shared->said[at + line.size()] = '\n';
        shared->saidBytes = uint32_t(at + line.size() + 1);
      },
      tape.Line());
  board.Command("sensor 8 Zone 1");
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return outcome;
  const pid_t child = fork();
  if (child == 0) {
    said = nullptr;
    ::close(pair[0]);
    Child(shared, &tape, &board, pty, pair[1]);
  }
  ::close(pair[1]);
  for (char byte = 0; ::read(pair[0], &byte, 1) == 1; ++outcome.exchanges) {
    const bool alike = tape.Replay([&](const sim::BoardTape::Pass& pass) {
      if (copy != Copy::OffTime) Platform_UseManualClock(pass.wall, pass.monotonic);
      board.Work(uint64_t(pass.monotonic));
    });
    const int64_t at = outcome.exchanges * kExchangeMs;
    Platform_UseManualClock(kWall + at, kMonotonic + at);
    if (!alike && outcome.apartAt < 0) outcome.apartAt = outcome.exchanges;
    board.Command(copy == Copy::OtherCommand && at == 3 * kExchangeMs ? "value 8 FLOAT(-50.0)" : SensorCommand(at));
    if (::write(pair[0], &byte, 1) != 1) break;
  }
  ::close(pair[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string text(shared->said, shared->saidBytes.load());
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    outcome.said.push_back(text.substr(start, end - start));
  outcome.peerGot = shared->peerGot.load();
  board.Stop();
  munmap(memory, sizeof(Shared));
  return outcome;
}

TEST(BoardTapeTest, CopyMakesTheRecordedPassesAgain)
{
  const Outcome outcome = Exercise(Copy::Alike);
  EXPECT_EQ(outcome.exchanges, kRunMs / kExchangeMs + 1);
  EXPECT_EQ(outcome.apartAt, -1);
  // Both directions carried values: the peer's heater to the board, the board's sensor to the peer.
  EXPECT_GE(std::count_if(outcome.said.begin(), outcome.said.end(),
                          [](const std::string& s) { return s.rfind("got value 10 ", 0) == 0; }),
            5);
  EXPECT_GE(outcome.peerGot, 5);
  EXPECT_EQ(outcome.copySaid, outcome.said);
}

TEST(BoardTapeTest, CopyThatWentAnotherWayIsApart)
{
  const struct {
    const char* name;
    Copy copy;
    int apartAt;  // the first exchange whose passes go apart
  } kCases[] = {
      // Taken at the third exchange, the other value goes out at a pass replayed at the fourth.
      {"a command only the copy took", Copy::OtherCommand, 4},
      // The board times its messages by the clock: read off the passes' times, they go out otherwise.
      {"the copy's clock off the passes' times", Copy::OffTime, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exercise(c.copy).apartAt, c.apartAt);
  }
}

}  // namespace
