// vorn-mcu: the I/O board's MCU on a pseudo-terminal, for tests and local runs. It prints
// "ready <slave path>" once the line is up; the controller's board port (the device path in
// the settings) is linked to that path. Commands come on standard input, one per line
// (McuBoard.h lists them); reports and answers go to standard output. End of input ends it.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../SimOptions.h"
#include "../SimSupport.h"
#include "Libs/StateMachineWorker.h"
#include "McuBoard.h"

namespace {

struct Program {
  sim::McuBoard board;
  std::string pending;  // input not yet ended by a line feed
  bool running = true;
};

void Say(const std::string& line)
{
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void ReadCommands(Program* program)
{
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof(chunk));
    if (n == 0) {
      program->running = false;  // the test is gone
      return;
    }
    if (n < 0) return;
    program->pending.append(chunk, size_t(n));
    for (size_t end; (end = program->pending.find('\n')) != std::string::npos;) {
      const std::string line = program->pending.substr(0, end);
      program->pending.erase(0, end + 1);
      if (!program->board.Command(line)) program->running = false;
    }
  }
}

void BoardTask(StateMachineTask* task, uint64_t now)
{
  auto* program = static_cast<Program*>(task->owner);
  ReadCommands(program);
  program->board.Work(now);
}

}  // namespace

constexpr const char* kUsage =
    "usage: vorn-mcu\n"
    "  The I/O board's MCU on a pseudo-terminal: prints \"ready <pty>\", then takes commands on\n"
    "  standard input, one per line: heartbeat, silent, unreadable, count, channel, sensor, loginterval,\n"
    "  touch, value, rtc, request, erasesilence, capture, dump, room, outdoor, roomstate, roomfile, btl, mode,\n"
    "  model, firmware, fault, quit.\n"
    "       vorn-mcu --help | --version\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int rc = sim::StandardOptions(argc, argv, "vorn-mcu", kUsage, &line); rc >= 0) return rc;
  if (line.argc > 1) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
  const char* slaveName = ptsname(master);
  if (!slaveName) return 1;
  const std::string slavePath = slaveName;
  // Held open so the line survives the controller closing and reopening its side; raw, so
  // nothing is echoed before the controller sets the line up itself.
  const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  termios raw{};
  if (slave < 0 || tcgetattr(slave, &raw) != 0) return 1;
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);

  StateMachineWorker_Initialize();
  Program program;
  program.board.Start(master, Say);
  if (!StateMachineWorker_CreateTask(&program, BoardTask, "McuBoard", nullptr)) return 1;
  Say("ready " + slavePath);
  while (program.running)
    sim::Pass();
  program.board.Stop();
  StateMachineWorker_Dispose();
  ::close(slave);
  ::close(master);
  return 0;
}
