// building: the controller run against a simulated building on a driven clock.
//
// The harness holds the simulated time (wall and monotonic, in memory shared with the child),
// the I/O board's MCU (sim::McuBoard on a pseudo-terminal linked at the controller's board
// port) and the building model (building.py in lockstep over a pipe: one step, one answer).
// The controller's library runs in a child forked before anything of it is initialised; the
// child's clocks read the shared time and its wait moves it by the time it would sleep (at
// most to the board's, the model's or an event's next time). The board works there in the
// child, on the child's copy of it, and the harness is asked only where its own work is due:
// it makes the board's passes again on its copy, works the model and answers.
//
// What the controller does is not to depend on how long anything took in real time, so that
// the same options give the same run at any load (the README says what is left).
// While a stand-in (forecast, prices, bookings) has a connection of the controller's open, the
// clock stands, and the controller reads what the stand-in sent only once the stand-in is quiet.
// With --cloud the harness starts the cloud router and the key server, which follow the
// simulated time from its clock file (sim/SharedClock.h, which tells how): the controller is
// online through them, what it sends them leaves at its next wait, it reads what they sent only
// once they are quiet (in one order of senders), the clock never passes their timed work, and
// they do that work before the controller's at the same time. The randomness of the child and
// of the cloud is the simulation's (sim/SimEntropy.h), and what either end writes on the
// board's line is at the other end before the write returns, where it is read whole
// (BoardTape.h). Nothing here sets the machine's clock: every clock setter refuses.
//
// Every process the harness starts ends with it (a parent-death signal, and on every way the
// harness itself ends), and the board's device path names a descriptor the harness holds, so
// that nothing reaches a terminal the system later gives another run.
//
// With --controller baseline no child runs: a plain programmable thermostat drives the same
// model (21 degC 06:00-18:00 on weekdays, 17 degC otherwise, modulating, and the store's own
// thermostat). --controller programmed is the same thermostat programmed by hand for the week:
// the day given by --holiday set back, and the booking given by --booking heated from the same
// hour before its start as the weekdays are.
//
// The trace (trace.csv, one line per model step) and the functional record (record.log) go to
// the output folder, with the controller its scenario (scenario.json); judge.py turns them into
// the table and the picture.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../SharedClock.h"
#include "../SimEntropy.h"
#include "../SimOptions.h"
#include "../vorn-mcu/McuBoard.h"
#include "../vorn-mcu/RoomModel.h"
#include "BoardTape.h"
#include "Libs/Args.h"
#include "Libs/Bridge/BridgeHandler.h"
#include "Libs/Bridge/BridgeInterface.h"
#include "Libs/Platform.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemClock.h"
#include "Libs/VLog/VLog.h"
#include "Libs/VLog/VLog_Sink_File.h"
#include "Libs/VLog/VLog_Sink_Stdout.h"
#include "Libs/wCom/wComLink.h"
#include "Libs/wCom/wComNetwork.h"
#include "Libs/wCom/wComTransport.h"
#include "VornController.h"
#include "core/VornCore.h"
#include "core/VornCoreRuntime.h"

#include <jansson.h>

namespace fs = std::filesystem;

namespace {

// The board's channels as the logic uses them.
constexpr uint16_t kZoneInput = 8;       // AI1: zone air temperature
constexpr uint16_t kOutdoorInput = 9;    // AI2: outdoor temperature
constexpr uint16_t kHeaterOutput = 10;   // AO1: heater, percent
constexpr uint16_t kStoreOutput = 4;     // DO1: hot-water store element enabled
constexpr uint16_t kPreheatOutput = 5;   // DO2: the optimum start's "heat now"
constexpr uint16_t kOccupiedOutput = 6;  // DO3: the logic's occupied state
constexpr uint16_t kAlarmOutput = 7;     // DO4: the zone alarm

// The simulated time, in a file that the cloud stand-ins follow too (sim/SharedClock.h).
sim::SharedClock* g_shared = nullptr;

// While the harness makes one of the board's passes again, its clocks read the pass's time.
struct {
  int64_t wall = -1, monotonic = -1;
} g_replaying;

int64_t SharedWall()
{
  return g_replaying.wall >= 0 ? g_replaying.wall : g_shared->wall.load(std::memory_order_acquire);
}
int64_t SharedMonotonic()
{
  return g_replaying.monotonic >= 0 ? g_replaying.monotonic : g_shared->monotonic.load(std::memory_order_acquire);
}
std::atomic<int> g_clockSets{0};
int RefuseClockSet(int64_t)
{
  ++g_clockSets;
  return -1;
}
bool g_inChild = false;

// ---- every process the harness starts ends with it ----
//
// The controller's child and the helper programs (the model, the router, the key server) die
// with the harness: by a parent-death signal when the harness is killed outright, and stopped by
// it on every other way it ends (its return, an exit from deep inside, SIGTERM, SIGINT, SIGHUP).
// The board's link in the controller's device root goes with them, so that nothing follows it
// later to a pseudo-terminal the system has given another run since.
struct Started {
  pid_t harness = 0;
  std::array<std::atomic<pid_t>, 16> pids{};
  char boardLink[4096] = {};
};
Started g_started;

void Track(pid_t pid)
{
  for (auto& slot : g_started.pids)
    if (pid_t none = 0; slot.compare_exchange_strong(none, pid)) return;
  std::abort();  // more helpers than slots: a harness fault
}

void Untrack(pid_t pid)
{
  for (auto& slot : g_started.pids)
    if (pid_t p = pid; slot.compare_exchange_strong(p, 0)) return;
}

// Kills and reaps what is still running, removes the board's link; async-signal-safe, and
// nothing in a child of the harness.
void StopStarted()
{
  if (getpid() != g_started.harness) return;
  for (auto& slot : g_started.pids)
    if (const pid_t pid = slot.exchange(0); pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  if (g_started.boardLink[0] != '\0') unlink(g_started.boardLink);
}

void StopOnSignal(int signal)
{
  StopStarted();
  _exit(128 + signal);
}

// In a child just forked: it ends with the harness, also when the harness is killed outright.
void DieWithHarness()
{
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != g_started.harness) std::_Exit(1);
}

// ---- the board: worked by the child, made again by the harness ----
//
// The board works where an exchange between the harness and its child moves the clock: at the
// first wait of the child's that reaches past the horizon, at most kBoardMs after the last. The
// child works it there itself (its copy of the harness's board, forked with it) and records on
// a tape what the board's link read and wrote; it asks the harness only where the harness's own
// work is due (the model's step, the kill, the end), and the harness then makes the same passes
// on its copy from the tape, noting what the board says at each pass's time. So the board works
// at the same simulated times as when each exchange was a round trip, and a restarted child
// forks from a board as far on as the killed one's.

constexpr int64_t kBoardMs = 250;  // the board works at least this often
// Real time the harness waits for its child at an exchange: past it the controller has stopped
// answering, and the run ends.
constexpr int kAnswerMs = 60000;

// What the harness and its child share beside the clock (anonymous memory, over the fork).
struct Exchange {
  // Wall ms: the model's next step, the kill (INT64_MAX once done or without one), the sensor
  // fault's start and end (INT64_MAX without one), the run's end.
  std::atomic<int64_t> nextModel, killAt;
  int64_t faultAt, faultEnd, end;
  // The commands the harness gave the board at the last exchange, each line ended by '\n'.
  std::atomic<uint32_t> commandBytes;
  char commands[1024];
  // The board's passes the child made since the last exchange (BoardTape.h).
  std::atomic<uint32_t> tapeBytes;
  // Real time the child waited, the clock standing: for the cloud and for the stand-ins to be
  // quiet (ns).
  std::atomic<int64_t> cloudWait, standInWait;
  uint8_t tape[1 << 20];
};

Exchange* g_exchange = nullptr;
sim::BoardTape* g_tape = nullptr;
sim::McuBoard* g_board = nullptr;

// Where an exchange at `now` moves the clock for the child's ask: by the ask, at most a board
// period, never past the model's step or the end, to the kill (at least a millisecond on).
int64_t ExchangeTarget(int64_t now, int64_t ask)
{
  const Exchange& x = *g_exchange;
  return std::min({now + ask, now + kBoardMs, x.nextModel.load(), x.end, std::max(x.killAt.load(), now + 1)});
}

// Up to where the child then moves the clock alone: the board's next period, the model's step, the
// kill, the sensor fault's start or end, the end.
int64_t Horizon(int64_t now)
{
  const Exchange& x = *g_exchange;
  const int64_t fault = now < x.faultAt ? x.faultAt : now < x.faultEnd ? x.faultEnd : x.end;
  return std::min({now + kBoardMs, x.nextModel.load(), x.killAt.load(), fault, x.end});
}

bool HarnessDue(int64_t now)
{
  return now >= g_exchange->nextModel.load() || now >= g_exchange->killAt.load() || now >= g_exchange->end;
}

// Adds the real time from its making to its end to a counter of the exchange.
class Waited {
public:
  explicit Waited(std::atomic<int64_t>& total) : total_(total) {}
  Waited(const Waited&) = delete;
  Waited& operator=(const Waited&) = delete;
  ~Waited()
  {
    total_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began_).count();
  }

private:
  std::atomic<int64_t>& total_;
  const std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

// ---- the child: the controller on the shared clock ----

int g_stepSocket = -1;  // the child's end of the step handshake
std::vector<uint16_t> g_standInPorts;

// Sockets the controller opened to a stand-in: the clock holds while one is connecting or
// connected (the stand-ins close each connection once they have answered), for at most kHoldMs
// of real time each: a stand-in that holds one longer has hung, and is let go well before the
// harness's wait for an answer ends the run. What the stand-in sends reaches the controller only
// once the stand-in is quiet (StandInQuiet): the controller reads a whole answer at once,
// however the stand-in's writes came in real time. A stand-in may go on with one connection
// once another ended (it serves them one at a time), so each change to any of its connections
// (a connect, a write, an end) makes it looked at again.
std::set<uint16_t> g_spokenTo;

struct InFlight {
  int fd;
  ino_t inode;
  uint16_t port;
  std::chrono::steady_clock::time_point since;
  uint64_t deliverable = 0;  // what the controller may read until its next wait
};
std::vector<InFlight> g_inFlight;
constexpr int64_t kHoldMs = 30000;
static_assert(kHoldMs <= kAnswerMs / 2, "a hung stand-in is let go while the harness still waits for the child");
// Real time the harness waits after a kill for the cloud to settle (then it says so and goes on).
constexpr int64_t kSettleMs = 120000;

InFlight* InFlightOf(int fd)
{
  const auto it = std::find_if(g_inFlight.begin(), g_inFlight.end(), [fd](const InFlight& f) { return f.fd == fd; });
  return it == g_inFlight.end() ? nullptr : &*it;
}

// The stand-in processes by their ports (the one that listens there), found once.
std::map<uint16_t, pid_t> g_standInPids;

// A small file of /proc whole (empty when it cannot be read: its process or thread may be gone).
std::string ProcText(const std::string& path)
{
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, size_t(n));
  ::close(fd);
  return text;
}

// The TCP sockets of this network namespace (the kernel's table): for each, its ports, its
// state, the bytes it sent that its peer's kernel has not taken yet, the bytes it holds unread
// and its inode.
struct TcpSocket {
  unsigned local, remote, state, unsent, unread;
  ino_t inode;
};
constexpr unsigned kListen = 0x0A;  // the kernel's state of a listening socket

std::vector<TcpSocket> TcpSockets()
{
  std::vector<TcpSocket> found;
  std::istringstream table(ProcText("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    TcpSocket socket{};
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %x:%x %*x:%*x %*x %*u %*u %lu", &socket.local, &socket.remote,
                    &socket.state, &socket.unsent, &socket.unread, &inode) == 6) {
      socket.inode = ino_t(inode);
      found.push_back(socket);
    }
  }
  return found;
}

// Each entry of a folder of /proc, whose entries come and go while it is read.
template <typename Visit>
void EachEntry(const fs::path& folder, Visit visit)
{
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    if (!visit(*it)) return;
}

pid_t ListenerOf(uint16_t port)
{
  if (const auto known = g_standInPids.find(port); known != g_standInPids.end()) return known->second;
  ino_t listener = 0;
  for (const TcpSocket& socket : TcpSockets())
    if (socket.local == port && socket.state == kListen) listener = socket.inode;
  if (listener == 0) return -1;
  const std::string wanted = "socket:[" + std::to_string(listener) + "]";
  pid_t found = -1;
  EachEntry("/proc", [&](const fs::directory_entry& process) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) return true;
    EachEntry(process.path() / "fd", [&](const fs::directory_entry& fd) {
      std::error_code error;
      if (fs::read_symlink(fd.path(), error) == wanted) found = pid_t(std::stol(name));
      return found < 0;
    });
    return found < 0;
  });
  if (found > 0) g_standInPids[port] = found;
  return found;
}

// Where in the kernel a thread sleeps that waits for input: on a socket, in poll, select or
// epoll, or for a connection. Any other sleep (a lock, the interpreter's, the disk) is work
// under way.
constexpr std::string_view kInputWaits[] = {"wait_woken",  "sk_wait_data",  "poll_schedule_timeout", "do_select",
                                            "do_sys_poll", "do_epoll_wait", "inet_csk_accept"};

// The threads of a process, each by its id with the times it ran, or empty unless every one of
// them sleeps waiting for input (or the process is gone).
std::map<long, uint64_t> WaitingThreads(pid_t pid)
{
  std::map<long, uint64_t> threads;
  bool waiting = true;
  EachEntry("/proc/" + std::to_string(pid) + "/task", [&](const fs::directory_entry& thread) {
    const std::string text = ProcText(thread.path() / "stat");
    std::istringstream schedule(ProcText(thread.path() / "schedstat"));
    const size_t end = text.rfind(')');
    uint64_t onCpu = 0, waited = 0, runs = 0;
    if (end == std::string::npos || end + 2 >= text.size() || !(schedule >> onCpu >> waited >> runs)) return true;
    const char state = text[end + 2];
    if (state == 'Z' || state == 'X') return true;  // ending
    const std::string where = ProcText(thread.path() / "wchan");
    waiting = state == 'S' && std::any_of(std::begin(kInputWaits), std::end(kInputWaits), [&](std::string_view wait) {
                return std::string_view(where).substr(0, wait.size()) == wait;
              });
    threads[std::atol(thread.path().filename().c_str())] = runs;
    return waiting;
  });
  if (!waiting) threads.clear();
  return threads;
}

// A stand-in is quiet when what the controller sent it has reached it, what it sent has reached
// the controller, and none of its threads ran across a short look (all wait for input, the same
// ones, none scheduled in between). It then does nothing until the controller speaks again.
bool StandInQuiet(uint16_t port)
{
  for (const InFlight& f : g_inFlight) {
    if (f.port != port) continue;
    tcp_info info{};
    socklen_t length = sizeof info;
    constexpr uint8_t kSynSent = 2;
    if (getsockopt(f.fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == kSynSent) return false;
    int unsent = 0;
    if (ioctl(f.fd, TIOCOUTQ, &unsent) == 0 && unsent > 0) return false;
  }
  const pid_t pid = ListenerOf(port);
  const auto before = pid > 0 ? WaitingThreads(pid) : std::map<long, uint64_t>{};
  if (pid > 0 && before.empty()) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  for (const TcpSocket& socket : TcpSockets())
    if (socket.local == port && socket.unsent != 0) return false;
  return pid <= 0 || WaitingThreads(pid) == before;
}

// Waits (real time, the clock standing) until each stand-in the controller spoke to is quiet,
// then lets the controller read what each of its connections there was sent.
void AwaitQuietStandIns()
{
  if (g_spokenTo.empty()) return;
  const Waited waited(g_exchange->standInWait);
  for (const uint16_t port : g_spokenTo) {
    while (!StandInQuiet(port)) {}
    for (InFlight& f : g_inFlight) {
      if (f.port != port) continue;
      int unread = 0;
      f.deliverable = ioctl(f.fd, FIONREAD, &unread) == 0 && unread > 0 ? uint64_t(unread) : 0;
    }
  }
  g_spokenTo.clear();
}

bool Gone(const InFlight& f)
{
  struct stat st {};
  if (fstat(f.fd, &st) != 0 || st.st_ino != f.inode) return true;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(f.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  constexpr uint8_t kEstablished = 1, kSynSent = 2;  // the kernel's TCP states
  if (info.tcpi_state != kEstablished && info.tcpi_state != kSynSent) return true;
  if (std::chrono::steady_clock::now() - f.since <= std::chrono::milliseconds(kHoldMs)) return false;
  // A stand-in that keeps a connection this long has hung: the run goes on, but not as others.
  std::fprintf(stderr, "building: a stand-in on port %u held the clock for %lld s of real time; let go\n",
               unsigned(f.port), static_cast<long long>(kHoldMs / 1000));
  return true;
}

// The controller's connection to the cloud router. The cloud (the router and the key server,
// which follow the simulated clock) is awaited, the clock standing, until it is quiet: every
// byte that went into it or came out of it read (but what waits for the controller), none of its
// programs still at work and none of their timed work due (sim/SharedClock.h). The clock moves
// no further than their next timed work, and they are woken there. So what the cloud sends
// reaches the controller at the same simulated time, however long the cloud took in real time.
// A cloud that never becomes quiet holds the clock until the harness gives the run up.
uint16_t g_routerPort = 0;
std::vector<int> g_wakes;  // the followers' wake-ups (sim::kSharedClockWakeVariable)

void WakeFollowers()
{
  for (const int fd : g_wakes) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
  }
}
int g_routerFd = -1;
sim::Traffic g_cloud;  // the controller's side of the cloud's traffic
// What the controller may read from the router until the next wait: what the cloud had sent
// when it was last quiet, not what came while the controller worked (its timing is real time).
uint64_t g_cloudDeliverable = 0;
// What the controller reads from the router comes from here: at each quiet point the cloud's
// new frames in one order, whatever order its programs' answers came in in real time (the
// router's own first, as the router answers at once, then each sender's in the order it sent
// them, the senders in the order of their ids). As many bytes leave the socket as are read here.
std::string g_cloudInbox;
wComNetwork g_cloudParser;  // reads a frame's network header, to know its sender
std::string g_parsedSender;

int TakeSender(void*, ComMessage* message, uint64_t)
{
  g_parsedSender = ComValue_ToString(&message->src);
  return 1;
}

// The frames in `bytes` (whole ones, as the router writes them) in the fixed order; the bytes
// unchanged when they are not whole frames.
std::string InFixedOrder(const std::string& bytes)
{
  struct Frame {
    std::string sender;  // empty: a frame of the link itself (a keepalive), which comes first
    size_t at, size;
  };
  std::vector<Frame> frames;
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < LinkFrame_HEADER_SIZE) return bytes;
    const auto* frame = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const size_t length = size_t(frame[1]) << 8 | frame[2];
    const size_t size = LinkFrame_HEADER_SIZE + (length ? length + 2 : 0);
    if (bytes.size() - at < size) return bytes;
    std::string sender;
    if (frame[0] == LinkFrame_MARKER_DATA && length > 0) {
      uint8_t body[ComMessage_MAX_SIZE];
      std::memcpy(body, frame + LinkFrame_HEADER_SIZE, std::min<size_t>(length, sizeof body));
      ComMessage message;
      ComMessage_Clear(&message);
      message.state = ComMessage_State_RECEIVED;
      Buffer_Set(&message.body, body, ComMessage_MAX_SIZE);
      Buffer_ForwardWrite(&message.body, uint32_t(std::min<size_t>(length, sizeof body)));
      g_parsedSender = "?";
      wComNetwork_MessageReceived(&g_cloudParser, &message, 0);
      sender = g_parsedSender;
    }
    frames.push_back({sender, at, size});
    at += size;
  }
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.sender < b.sender; });
  std::string ordered;
  ordered.reserve(bytes.size());
  for (const Frame& f : frames)
    ordered.append(bytes, f.at, f.size);
  return ordered;
}

// What the controller sends the router leaves at its next wait, all at once, so that the router
// reads it whole however the controller's passes went in real time.
std::string g_cloudOutbox;

void FlushCloud()
{
  if (g_cloudOutbox.empty()) return;
  size_t at = 0;
  g_cloud.Writing(g_cloudOutbox.size());
  while (at < g_cloudOutbox.size()) {
    const auto n = ssize_t(syscall(SYS_sendto, g_routerFd, g_cloudOutbox.data() + at, g_cloudOutbox.size() - at,
                                   MSG_NOSIGNAL, nullptr, 0));
    if (n > 0) {
      at += size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{g_routerFd, POLLOUT, 0};
      poll(&room, 1, 100);
    } else {
      break;  // the connection is gone, and what it held with it
    }
  }
  g_cloud.Wrote(g_cloudOutbox.size(), ssize_t(at));
  g_cloudOutbox.clear();
}

int ChildWait(int64_t timeoutMS);

// The watched descriptors looked at without waiting (the library's own wait under a replaced,
// not manual, monotonic clock).
int PollNow()
{
  Platform_SetWait(nullptr);
  const int ready = Platform_Wait(0);
  Platform_SetWait(ChildWait);
  return ready;
}

// The board's calls into the library leave the controller's worker as it was: they wake no task
// of the controller's.
template <typename Work>
void OnBoard(Work work)
{
  const uint64_t wake = g_StateMachineWorker.wake_at;
  work();
  g_StateMachineWorker.wake_at = wake;
}

// The board's pass at the clock's time, on the tape.
void WorkBoard(int64_t ask)
{
  const sim::BoardTape::Pass pass{SharedWall(), SharedMonotonic(), ask};
  if (!g_tape->BeginPass(pass)) std::_Exit(5);  // the child asks while a pass's room is left
  OnBoard([&] { g_board->Work(uint64_t(pass.monotonic)); });
}

// The commands the harness gave its copy of the board at the exchange, given to this one.
void TakeCommands()
{
  std::string_view text(g_exchange->commands, g_exchange->commandBytes.load());
  OnBoard([&] {
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1))
      g_board->Command(std::string(text.substr(0, end)));
  });
}

void MoveClock(int64_t ms)
{
  g_shared->wall.fetch_add(ms);
  g_shared->monotonic.fetch_add(ms);
}

// How often the clock's mover looks at the cloud while it waits for it (the child's timer slack
// is set as fine, RunChild).
constexpr std::chrono::microseconds kCloudLook{20};

// The bytes the cloud sent that the controller has not read yet.
uint64_t CloudUnread()
{
  int unread = 0;
  return g_routerFd >= 0 && ioctl(g_routerFd, FIONREAD, &unread) == 0 && unread > 0 ? uint64_t(unread) : 0;
}

// Waits (real time, the clock standing) until none of the cloud's timed work is due (it is done
// now: its programs are woken) and `still()` holds, which tells that none of them is at work;
// false when `limitMs` of real time passed first (none: no limit).
template <typename Still>
bool AwaitCloud(Still still, std::optional<int64_t> limitMs = std::nullopt)
{
  const Waited waited(g_exchange->cloudWait);
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    if (sim::EarliestDue(*g_shared) <= g_shared->monotonic.load())
      WakeFollowers();
    else if (still())
      return true;
    else if (limitMs && std::chrono::steady_clock::now() - began > std::chrono::milliseconds(*limitMs))
      return false;
    std::this_thread::sleep_for(kCloudLook);
  }
}

// The cloud quiet: none of its programs at work and nothing on its way but what waits for the
// controller to read, so that the controller reads all the cloud had to say at once, however
// the cloud's writes came in real time.
void AwaitQuietCloud()
{
  // Quiet with nothing on its way: nothing new to read either (no system call).
  if (sim::Quiet(*g_shared)) return;
  uint64_t unread = 0;
  AwaitCloud([&] { return sim::Settled(*g_shared, [&] { return unread = CloudUnread(); }); });
  if (unread > g_cloudInbox.size()) {
    std::string present(unread, '\0');
    if (syscall(SYS_recvfrom, g_routerFd, present.data(), present.size(), MSG_PEEK, nullptr, nullptr) ==
        ssize_t(unread))
      g_cloudInbox += InFixedOrder(present.substr(g_cloudInbox.size()));
  }
  g_cloudDeliverable = g_cloudInbox.size();
}

// The bytes on the router's links, both ways, that the far side has not read or taken yet,
// from the kernel's table of this network namespace's TCP sockets.
uint64_t OnRouterLinks()
{
  uint64_t bytes = 0;
  for (const TcpSocket& socket : TcpSockets())
    if ((socket.local == g_routerPort || socket.remote == g_routerPort) && socket.state != kListen)
      bytes += uint64_t(socket.unsent) + socket.unread;
  return bytes;
}

// The controller's child ended (killed): what the router had sent on its connection and the
// child had not read is gone with it. Once the cloud is still (its programs idle, none of their
// timed work due, nothing left on the router's links), every byte written that remains unread
// was one of those, and the count forgets it; else the cloud would never be quiet again. The
// links are looked at before and after the programs: a program counts itself working before it
// reads, and its writes are on the links before it stops (sim::Settled tells why).
void ForgetTheChildsConnection()
{
  if (g_routerPort == 0) return;
  const auto still = [] { return OnRouterLinks() == 0 && g_shared->working.load() == 0 && OnRouterLinks() == 0; };
  if (!AwaitCloud(still, kSettleMs))
    std::fprintf(stderr, "building: the cloud did not settle after the controller was killed\n");
  g_shared->read.store(g_shared->written.load());
}

// The clock has moved: the followers whose timed work is due now do it first, before the
// controller's own work at this time, so that their messages and the controller's meet in one
// order. What the controller has to read then.
int Arrived()
{
  AwaitQuietCloud();
  return PollNow();
}

int ChildWait(int64_t timeoutMS)
{
  FlushCloud();
  AwaitQuietCloud();
  std::erase_if(g_inFlight, [](const InFlight& f) { return Gone(f) && g_spokenTo.insert(f.port).second | true; });
  AwaitQuietStandIns();
  int ready = PollNow();
  if (ready != 0) return ready;
  // A stand-in's connection holds the clock; the stand-in is quiet, so what comes next is the
  // controller's to say.
  if (!g_inFlight.empty()) return 0;
  const int64_t ask = std::max<int64_t>(timeoutMS, 1);
  const bool own = SharedMonotonic() + ask <= g_shared->horizon.load();
  const int64_t to =
      own ? SharedMonotonic() + ask : ExchangeTarget(SharedWall(), ask) - SharedWall() + SharedMonotonic();
  if (const int64_t due = sim::EarliestDue(*g_shared); due < to) {
    // A follower's timed work comes first: the clock moves there alone, and it runs there.
    MoveClock(due - SharedMonotonic());
    return Arrived();
  }
  if (own) {
    // Nothing of the harness is due before then: the step is the child's own.
    MoveClock(ask);
    return Arrived();
  }
  // An exchange: the clock moves where the harness would move it, the board works there, and
  // the harness is asked when its own work is due there (or the tape is nearly full).
  const int64_t now = SharedWall(), target = ExchangeTarget(now, ask);
  MoveClock(target - now);
  WorkBoard(ask);
  if (HarnessDue(target) || !g_tape->Room()) {
    char byte = 1;
    if (::write(g_stepSocket, &byte, 1) != 1 || ::read(g_stepSocket, &byte, 1) != 1) std::_Exit(3);
    TakeCommands();
  } else {
    g_shared->horizon = Horizon(target) + SharedMonotonic() - target;
  }
  return Arrived();
}

void LogInit()
{
  VLog_Initialize();
  VLog_Sink_Stdout_Initialize(VLOG_LEVEL_INF);
  VLog_Sink_File_Initialize(VLOG_LEVEL_INF);
}

[[noreturn]] void RunChild(const std::string& work, const std::vector<std::string>& args, int socket, int boardLine,
                           bool first)
{
  g_inChild = true;
  g_stepSocket = socket;
  // Nothing else of the harness stays open in the controller.
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != socket && fd != boardLine && std::find(g_wakes.begin(), g_wakes.end(), fd) == g_wakes.end()) ::close(fd);
  fcntl(boardLine, F_SETFD, FD_CLOEXEC);
  g_tape->Record(boardLine);
  if (chdir(work.c_str()) != 0) std::_Exit(2);
  std::freopen("controller.out", "a", stdout);
  std::freopen("controller.out", "a", stderr);
  std::setvbuf(stderr, nullptr, _IONBF, 0);  // what it says stays when it is killed
  Platform_SetWallClock(SharedWall);
  Platform_SetMonotonicClock(SharedMonotonic);
  Platform_SetClockSetter(RefuseClockSet);
  Platform_SetWait(ChildWait);
  g_cloud.Attach(g_shared);
  prctl(PR_SET_TIMERSLACK, 1000UL);  // its short waits for the cloud and the stand-ins end on time
  wComNetwork_Initialize(&g_cloudParser);
  g_cloudParser.upper = wCom_UpperSlots{nullptr, nullptr, TakeSender};
  sim::entropy::Enable(first ? "controller" : "controller restarted");
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Args_Init(int(args.size()), argv.data());
  LogInit();
  std::printf("building: controller %s at %lld\n", first ? "started" : "restarted", (long long)SharedWall());
  std::fflush(stdout);
  if (VornController_Init() != 0) std::_Exit(4);
  if (first) {
    // What the installer sets with the app: the site's location, for the forecast.
    json_t* site = json_pack("{s:{s:f,s:f}}", "location", "lat", 59.33, "lon", 18.07);
    VornCore_UpdateConfig(site);
    json_decref(site);
  }
  for (;;)
    VornCore_Work();
}

}  // namespace

// The controller's connects to a stand-in are noted (the library is linked statically into
// this program, so its calls come here).
extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
  const int result = int(syscall(SYS_connect, fd, address, length));
  if (g_inChild && address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (port == g_routerPort) g_routerFd = fd;
    for (uint16_t p : g_standInPorts) {
      struct stat st {};
      if (p == port && fstat(fd, &st) == 0) {
        g_inFlight.push_back({fd, st.st_ino, port, std::chrono::steady_clock::now()});
        g_spokenTo.insert(port);
      }
    }
  }
  return result;
}

// A closed connection to the router takes what was sent on it with it: what the controller had
// to say leaves first, the router answers it, and what the controller did not read of it is
// counted as read, for the count to stay whole once the connection is gone.
extern "C" int close(int fd)
{
  if (g_inChild)
    if (const InFlight* f = InFlightOf(fd)) g_spokenTo.insert(f->port);
  if (g_inChild && fd == g_routerFd) {
    FlushCloud();
    AwaitQuietCloud();
    g_cloud.Read(ssize_t(CloudUnread()));
    g_routerFd = -1;
    g_cloudDeliverable = 0;
    g_cloudInbox.clear();
  }
  return int(syscall(SYS_close, fd));
}

// What the controller writes to the board's line is on the board's side before the write
// returns: the pseudo-terminal moves it across in a kernel worker, which may run late, and the
// board's next pass must read all of it.
extern "C" ssize_t write(int fd, const void* bytes, size_t count)
{
  const bool toBoard = g_inChild && g_tape != nullptr && g_tape->IsFarSide(fd);
  const int before = toBoard ? g_tape->Queued() : -1;
  const auto written = ssize_t(syscall(SYS_write, fd, bytes, count));
  if (toBoard && written > 0) g_tape->AwaitWritten(before, int(written));
  return written;
}

// What the controller sends the router and reads from it is the cloud's traffic.
extern "C" ssize_t send(int fd, const void* bytes, size_t length, int flags)
{
  const bool cloud = g_inChild && fd == g_routerFd;
  if (cloud) {
    g_cloudOutbox.append(static_cast<const char*>(bytes), length);
    return ssize_t(length);
  }
  const auto result = ssize_t(syscall(SYS_sendto, fd, bytes, length, flags, nullptr, 0));
  if (g_inChild && result > 0)
    if (const InFlight* f = InFlightOf(fd)) g_spokenTo.insert(f->port);
  return result;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags)
{
  const bool cloud = g_inChild && fd == g_routerFd;
  InFlight* standIn = g_inChild ? InFlightOf(fd) : nullptr;
  uint64_t* deliverable = cloud ? &g_cloudDeliverable : standIn ? &standIn->deliverable : nullptr;
  if (deliverable) {
    if (*deliverable == 0) {
      errno = EAGAIN;
      return -1;
    }
    length = std::min<size_t>(length, *deliverable);
  }
  const auto result = ssize_t(syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr));
  if (deliverable && result > 0) *deliverable -= uint64_t(result);
  if (cloud && result > 0) {
    std::memcpy(buffer, g_cloudInbox.data(), size_t(result));
    g_cloudInbox.erase(0, size_t(result));
  }
  if (cloud) g_cloud.Read(result);
  return result;
}

namespace {

// ---- the harness ----

struct Options {
  std::string controller = "vorn";
  std::string model = "5r1c";
  std::string out = "building-out";
  std::string start = "2026-10-23";  // local midnight of the first day
  std::string bundle;                // the signed bundle
  std::string master;                // the master public key that signed it
  std::string setup;                 // a folder copied into the controller's working folder
  std::string ca;                    // the stand-ins' CA certificate
  std::string standIns;              // the forecast and price stand-ins' folders: weather/, prices/
  double days = 7;
  double step = 10.0;  // model step, s
  double killAt = -1;  // hours from the start
  double faultAt = -1, faultHours = 1.0;
  uint16_t weatherPort = 0, pricePort = 0, bnsPort = 0;
  std::string cloud;        // the cloud stand-ins' folder (router.log, key-server.log, keyserver/, records/)
  std::string cloudKey;     // the master private key the key server signs with
  std::string holiday;      // the programmed thermostat's day off, YYYY-MM-DD
  std::string booking;      // the programmed thermostat's booking, YYYY-MM-DDTHH:MM/YYYY-MM-DDTHH:MM
  std::string modelScript;  // building.py; empty: the one in the source tree this program was built from
};

// A local time "YYYY-MM-DDTHH:MM" as epoch ms, or -1.
int64_t LocalTime(const char* text)
{
  std::tm tm{};
  if (std::sscanf(text, "%d-%d-%dT%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min) != 5)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm)) * 1000;
}

int64_t LocalMidnight(const std::string& date) { return LocalTime((date + "T00:00").c_str()); }

std::tm Local(int64_t wallMs)
{
  const time_t seconds = time_t(wallMs / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string LocalText(int64_t wallMs)
{
  const std::tm tm = Local(wallMs);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Starts a helper program: standard input and output from the descriptors given (standard
// error too with errorToOutput), no other descriptor of ours, the environment variable set
// when a name is given. Its pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, int input, int output, bool errorToOutput,
            const char* variable = nullptr, const std::string& value = "", int wake = -1)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    DieWithHarness();
    dup2(input, 0);
    dup2(output, 1);
    if (errorToOutput) dup2(output, 2);
    constexpr int kWake = 3;  // the wake-ups' descriptor in the program
    if (wake >= 0) dup2(wake, kWake);
    for (int fd = wake >= 0 ? kWake + 1 : kWake; fd < 1024; ++fd)
      ::close(fd);
    if (variable) setenv(variable, value.c_str(), 1);
    if (wake >= 0) setenv(sim::kSharedClockWakeVariable, std::to_string(kWake).c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::_Exit(127);
  }
  if (pid > 0) Track(pid);
  return pid;
}

// The building model process.
struct Model {
  pid_t pid = -1;
  FILE* in = nullptr;   // to the model
  FILE* out = nullptr;  // from the model

  bool Start(const std::string& script, const std::string& model, int64_t start)
  {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    pid = Spawn({"/usr/bin/python3", script, "serve", "--model", model, "--start", std::to_string(start)}, down[0],
                up[1], false);
    ::close(down[0]);
    ::close(up[1]);
    in = fdopen(down[1], "w");
    out = fdopen(up[0], "r");
    return pid > 0;
  }
  std::string Ask(const std::string& line)
  {
    std::fputs((line + "\n").c_str(), in);
    std::fflush(in);
    char answer[512];
    if (!std::fgets(answer, sizeof answer, out)) {
      std::fprintf(stderr, "building: the model ended\n");
      std::exit(1);
    }
    return answer;
  }
  void Stop()
  {
    if (in) std::fputs("quit\n", in), std::fclose(in);
    if (out) std::fclose(out);
    if (pid > 0) waitpid(pid, nullptr, 0), Untrack(pid);
    in = out = nullptr;
    pid = -1;
  }
};

struct Step {
  double air, surface, mass, outdoor, solar, internal, store, storeW;
};

class Harness {
public:
  explicit Harness(Options options) : o_(std::move(options)) {}

  int Run()
  {
    fs::create_directories(o_.out);
    out_ = fs::absolute(o_.out);
    work_ = out_ + "/work";
    root_ = out_ + "/root";
    start_ = LocalMidnight(o_.start);
    end_ = start_ + int64_t(o_.days * 86400000);
    g_shared = sim::MapSharedClock(out_ + "/clock", true);
    void* exchange = mmap(nullptr, sizeof(Exchange), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (g_shared == nullptr || exchange == MAP_FAILED) return 1;
    g_exchange = new (exchange) Exchange{};
    g_shared->wall = start_;
    g_shared->monotonic = 1000000;  // a monotonic clock that has run since boot
    Platform_SetWallClock(SharedWall);
    Platform_SetMonotonicClock(SharedMonotonic);
    Platform_SetClockSetter(RefuseClockSet);

    trace_ = std::fopen((out_ + "/trace.csv").c_str(), "w");
    record_ = std::fopen((out_ + "/record.log").c_str(), "w");
    std::fprintf(trace_,
                 "epoch_ms,local,air,surface,mass,outdoor,solar_w,internal_w,heater_pct,heater_w,store_c,"
                 "store_w,preheat,occupied,alarm,sensor\n");
    if (!model_.Start(ModelScript(), o_.model == "2node" ? "none" : "5r1c", start_)) return 1;
    model_.Ask("state 17 17 55");
    if (o_.model == "2node") room_.room = room_.mass = 17.0;

    if (o_.controller == "baseline" || o_.controller == "programmed") return RunBaseline();
    return RunController();
  }

private:
  // building.py as --model-script names it; else beside this source: the program lives in
  // <build>/sim, the source in sim/building.
  std::string ModelScript() const
  {
    if (!o_.modelScript.empty()) return fs::absolute(o_.modelScript).string();
    return (fs::canonical("/proc/self/exe").parent_path().parent_path().parent_path() / "sim/building/building.py")
        .string();
  }

  int64_t Now() const { return g_shared->wall.load(); }
  void Advance(int64_t ms)
  {
    g_shared->wall.fetch_add(ms);
    g_shared->monotonic.fetch_add(ms);
  }

  // One model step of o_.step seconds with the heater at percent: the trace line, and the
  // sensor values handed to the board.
  Step ModelStep(double percent, bool storeOn)
  {
    char line[160];
    std::snprintf(line, sizeof line, "step %lld %.3f %.4f %d", (long long)Now(), o_.step, percent, storeOn ? 1 : 0);
    Step s{};
    std::sscanf(model_.Ask(line).c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &s.air, &s.surface, &s.mass, &s.outdoor,
                &s.solar, &s.internal, &s.store, &s.storeW);
    double heaterW = 4000.0 * std::clamp(percent, 0.0, 100.0) / 100.0;
    if (o_.model == "2node") {
      room_.outdoor = s.outdoor;
      room_.Step(o_.step, percent);
      s.air = room_.room;
      s.mass = room_.mass;
      s.surface = room_.mass;
      heaterW = room_.heaterPower * room_.heater / 100.0;
    }
    std::fprintf(trace_, "%lld,%s,%.3f,%.3f,%.3f,%.2f,%.0f,%.0f,%.2f,%.0f,%.2f,%.0f,%d,%d,%d,%d\n", (long long)Now(),
                 LocalText(Now()).c_str(), s.air, s.surface, s.mass, s.outdoor, s.solar, s.internal, percent, heaterW,
                 s.store, s.storeW, preheat_ ? 1 : 0, occupied_ ? 1 : 0, alarm_ ? 1 : 0, faulted_ ? 1 : 0);
    return s;
  }

  // The thermostat's program: 21 degC from 06:00, an hour before the office opens, to 18:00 on
  // weekdays; programmed by hand, also not on the holiday and from an hour before the booking.
  static constexpr int64_t kLeadMs = 3600000;

  bool Comfort(int64_t now, bool programmed, int64_t bookingStart, int64_t bookingEnd) const
  {
    const std::tm tm = Local(now);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    const bool workingHours = tm.tm_wday >= 1 && tm.tm_wday <= 5 && tm.tm_hour >= 6 && tm.tm_hour < 18;
    if (!programmed) return workingHours;
    return (workingHours && o_.holiday != day) || (now >= bookingStart - kLeadMs && now < bookingEnd);
  }

  int RunBaseline()
  {
    // A modulating programmable thermostat on the same sensor: proportional band 2 K with
    // integral action (30 min), its own program, and the store's thermostat (on below 50, off
    // at 55 degC).
    const bool programmed = o_.controller == "programmed";
    const size_t slash = o_.booking.find('/');
    const int64_t bookingStart = slash == std::string::npos ? -1 : LocalTime(o_.booking.c_str());
    const int64_t bookingEnd = slash == std::string::npos ? -1 : LocalTime(o_.booking.c_str() + slash + 1);
    if (programmed && (bookingStart < 0 || bookingEnd < 0 || o_.holiday.empty())) {
      std::fprintf(stderr, "building: the programmed thermostat needs --holiday and --booking\n");
      Finish();
      return 2;
    }
    double integral = 0.0;
    double store = 55.0;
    bool storeOn = false;
    double air = 17.0;
    for (; Now() < end_; Advance(int64_t(o_.step * 1000))) {
      const bool comfort = Comfort(Now(), programmed, bookingStart, bookingEnd);
      const double setpoint = comfort ? 21.0 : 17.0;
      const double error = setpoint - air;
      double percent = 50.0 * error + integral;
      if (percent > 0.0 && percent < 100.0) integral += 50.0 * error * o_.step / 1800.0;
      integral = std::clamp(integral, 0.0, 100.0);
      percent = std::clamp(percent, 0.0, 100.0);
      if (store < 50.0) storeOn = true;
      if (store >= 55.0) storeOn = false;
      occupied_ = comfort;
      const Step s = ModelStep(percent, storeOn);
      sensor_ += (s.air - sensor_) * (1.0 - std::exp(-o_.step / kSensorSeconds));
      air = sensor_;
      store = s.store;
    }
    Finish();
    return 0;
  }

  // ---- with the controller ----

  bool PrepareFolders()
  {
    fs::create_directories(work_ + "/bundles");
    fs::create_directories(root_ + "/etc/vorn");
    fs::create_directories(root_ + "/etc/ssl/certs");
    fs::create_directories(root_ + "/dev");
    if (!o_.bundle.empty())
      fs::copy_file(o_.bundle, work_ + "/bundles/office.bundle", fs::copy_options::overwrite_existing);
    if (!o_.master.empty())
      fs::copy_file(o_.master, root_ + "/etc/vorn/master.public", fs::copy_options::overwrite_existing);
    if (!o_.ca.empty())
      fs::copy_file(o_.ca, root_ + "/etc/ssl/certs/ca-certificates.crt", fs::copy_options::overwrite_existing);
    if (!o_.setup.empty())
      fs::copy(o_.setup, work_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // The board's line.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
    const std::string slave = ptsname(master_);
    // The harness holds the terminal's side open for the whole run and the device path names
    // that descriptor of this process: the terminal's number cannot go to another run while
    // the harness lives, and once it ended the path leads nowhere. (A path to /dev/pts/N would
    // outlive the run, and lead a process still holding it to the next run given that number.)
    lineHold_ = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (lineHold_ < 0) return false;
    termios raw{};
    tcgetattr(lineHold_, &raw);
    cfmakeraw(&raw);
    tcsetattr(lineHold_, TCSANOW, &raw);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    const std::string link = root_ + "/dev/ttyUSB4";
    fs::remove(link);
    fs::create_symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(lineHold_), link);
    if (link.size() >= sizeof g_started.boardLink) return false;
    std::memcpy(g_started.boardLink, link.c_str(), link.size() + 1);
    return true;
  }

  void BoardSay(const std::string& line)
  {
    if (g_inChild) return;  // the harness's copy says it again
    unsigned index = 0;
    char value[96];
    if (std::sscanf(line.c_str(), "got value %u %95s", &index, value) != 2) return;
    const std::string text = value;
    const bool on = text.find("True") != std::string::npos;
    double number = 0.0;
    std::sscanf(text.c_str(), "%*[^(](%lf", &number);
    if (index == kHeaterOutput) heater_ = number;
    if (index == kStoreOutput) storeOn_ = on;
    if (index == kPreheatOutput && on != preheat_) {
      preheat_ = on;
      Note(std::string("preheat ") + (on ? "on" : "off"));
    }
    if (index == kOccupiedOutput && on != occupied_) {
      occupied_ = on;
      Note(std::string("occupied ") + (on ? "on" : "off"));
    }
    if (index == kAlarmOutput && on != alarm_) {
      alarm_ = on;
      Note(std::string("alarm ") + (on ? "on" : "off"));
    }
  }

  void Note(const std::string& what)
  {
    const int64_t now = SharedWall();  // a replayed pass's time while the board's passes are made again
    std::fprintf(record_, "%lld %s %s\n", (long long)now, LocalText(now).c_str(), what.c_str());
    std::fflush(record_);
  }

  pid_t Fork(bool first)
  {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    std::vector<std::string> args{"VornController", "mac-interface=lo"};
    if (o_.weatherPort) args.push_back("weather-server=https://localhost:" + std::to_string(o_.weatherPort));
    if (o_.pricePort) args.push_back("spotprice-server=https://localhost:" + std::to_string(o_.pricePort));
    args.push_back("rp-router=127.0.0.1");
    // Without a router the site is offline (nothing listens on port 9).
    args.push_back("rp-router-port=" + std::to_string(g_routerPort ? g_routerPort : 9));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      DieWithHarness();
      setenv("VORN_ROOT", root_.c_str(), 1);
      ::close(pair[0]);
      RunChild(work_, args, pair[1], master_, first);
    }
    ::close(pair[1]);
    if (pid < 0) {
      ::close(pair[0]);
      return -1;
    }
    Track(pid);
    socket_ = pair[0];
    Note(first ? "controller started" : "controller restarted");
    return pid;
  }

  // ---- the cloud: the router and the key server on the simulated clock ----

  static std::string ProgramBeside(const char* name)
  {
    return (fs::canonical("/proc/self/exe").parent_path() / name).string();
  }

  // A stand-in with its output in DIR/<log>, following the simulated clock; its standard input
  // is a pipe held open here (the router ends at the end of its input).
  pid_t StartStandIn(const std::vector<std::string>& args, const std::string& log)
  {
    int input[2], wake[2];
    if (pipe(input) != 0) return -1;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      return -1;
    }
    const int out = ::open((o_.cloud + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid =
        out < 0 ? -1 : Spawn(args, input[0], out, true, sim::kSharedClockVariable, out_ + "/clock", wake[0]);
    if (out >= 0) ::close(out);
    ::close(input[0]);
    ::close(wake[0]);
    g_wakes.push_back(wake[1]);
    cloudInputs_.push_back(input[1]);
    if (pid > 0) cloudPids_.push_back(pid);
    return pid;
  }

  // Waits (real time, the clock standing) until the log has a line holding the text: that
  // line, or empty after 20 s or once the program ended.
  std::string AwaitLine(const std::string& log, const char* text, pid_t pid)
  {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(o_.cloud + "/" + log);
      std::string line;
      while (std::getline(in, line))
        if (line.find(text) != std::string::npos) return line;
      if (waitpid(pid, nullptr, WNOHANG) == pid) break;
      poll(nullptr, 0, 10);
    }
    std::fprintf(stderr, "building: %s did not say \"%s\"; see %s/%s\n", log.c_str(), text, o_.cloud.c_str(),
                 log.c_str());
    return {};
  }

  bool StartCloud()
  {
    if (o_.cloud.empty()) return true;
    fs::create_directories(o_.cloud + "/keyserver/etc/vorn");
    fs::create_directories(o_.cloud + "/records");
    fs::copy_file(o_.master, o_.cloud + "/keyserver/etc/vorn/master.public", fs::copy_options::overwrite_existing);
    // The router takes a free port and names it: "listening <port>".
    const pid_t router = StartStandIn({ProgramBeside("cloud-router"), "--answer", "0"}, "router.log");
    const std::string listening = router < 0 ? "" : AwaitLine("router.log", "listening ", router);
    g_routerPort = listening.empty() ? 0 : uint16_t(std::atoi(listening.c_str() + listening.find(' ') + 1));
    if (g_routerPort == 0) return false;
    const std::string port = std::to_string(g_routerPort);
    const pid_t keys = StartStandIn({ProgramBeside("key-server"), port, fs::absolute(o_.cloud + "/keyserver").string(),
                                     fs::absolute(o_.cloudKey).string(), fs::absolute(o_.cloud + "/records").string()},
                                    "key-server.log");
    return keys >= 0 && !AwaitLine("key-server.log", "ready", keys).empty();
  }

  void StopCloud()
  {
    for (pid_t pid : cloudPids_)
      kill(pid, SIGTERM);
    for (pid_t pid : cloudPids_)
      waitpid(pid, nullptr, 0), Untrack(pid);
    for (int fd : cloudInputs_)
      ::close(fd);
    cloudPids_.clear();
    cloudInputs_.clear();
  }

  // Stops the controller's child, if one runs.
  void StopChild()
  {
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    Untrack(child_);
    child_ = -1;
    ::close(socket_);
    socket_ = -1;
  }

  void Kill()
  {
    g_shared->horizon = 0;
    StopChild();
    ForgetTheChildsConnection();
    Note("controller killed");
  }

  // The run's scenario for the judge, scenario.json in the output folder: the window's start and
  // end, the sensor fault's start and end, the kill and the booking the booking stand-in serves
  // (--booking), each time {"epoch_ms", "local"}; the fault, the kill and the booking are null when
  // the run has none. 0, 2 for an unreadable --booking, 1 when the file is not written.
  int WriteScenario() const
  {
    int64_t bookingStart = 0, bookingEnd = 0;
    if (!o_.booking.empty()) {
      const size_t slash = o_.booking.find('/');
      bookingStart = LocalTime(o_.booking.c_str());
      bookingEnd = slash == std::string::npos ? -1 : LocalTime(o_.booking.c_str() + slash + 1);
    }
    if (bookingStart < 0 || bookingEnd < 0) {
      std::fprintf(stderr, "building: --booking takes YYYY-MM-DDTHH:MM/YYYY-MM-DDTHH:MM\n");
      return 2;
    }
    const auto at = [](int64_t ms) {
      return json_pack("{s:I, s:s}", "epoch_ms", json_int_t(ms), "local", LocalText(ms).c_str());
    };
    const auto interval = [&at](int64_t from, int64_t to) {
      return json_pack("{s:o, s:o}", "start", at(from), "end", at(to));
    };
    const int64_t faultAt = start_ + int64_t(o_.faultAt * 3600000);
    json_t* fault = o_.faultAt >= 0 ? interval(faultAt, faultAt + int64_t(o_.faultHours * 3600000)) : json_null();
    json_t* kill = o_.killAt >= 0 ? at(start_ + int64_t(o_.killAt * 3600000)) : json_null();
    json_t* booking = o_.booking.empty() ? json_null() : interval(bookingStart, bookingEnd);
    json_t* scenario = json_pack("{s:o, s:o, s:o, s:o, s:o}", "start", at(start_), "end", at(end_), "fault", fault,
                                 "kill", kill, "booking", booking);
    const std::string path = out_ + "/scenario.json";
    const bool written = scenario && json_dump_file(scenario, path.c_str(), JSON_INDENT(1)) == 0;
    json_decref(scenario);
    if (!written) std::fprintf(stderr, "building: %s not written\n", path.c_str());
    return written ? 0 : 1;
  }

  int RunController()
  {
    if (const int status = WriteScenario(); status != 0) {
      Finish();
      return status;
    }
    if (!PrepareFolders()) return 1;
    if (!StartCloud()) {
      StopCloud();
      return 1;
    }
    tape_.emplace(g_exchange->tape, uint32_t(sizeof g_exchange->tape), &g_exchange->tapeBytes);
    board_.Start(
        master_, [this](const std::string& line) { BoardSay(line); }, tape_->Line());
    board_.Command("sensor 8 Zone 1");
    board_.Command("sensor 9 Outdoor 1");
    g_board = &board_;
    g_tape = &*tape_;
    std::atomic<int64_t>& nextModel = g_exchange->nextModel;
    nextModel = Now();
    const int64_t faultAt = o_.faultAt >= 0 ? start_ + int64_t(o_.faultAt * 3600000) : INT64_MAX;
    const int64_t faultEnd = o_.faultAt >= 0 ? faultAt + int64_t(o_.faultHours * 3600000) : INT64_MAX;
    g_exchange->killAt = o_.killAt >= 0 ? start_ + int64_t(o_.killAt * 3600000) : INT64_MAX;
    g_exchange->faultAt = faultAt;
    g_exchange->faultEnd = faultEnd;
    g_exchange->end = end_;
    child_ = Fork(true);
    Step last{};
    uint64_t exchanges = 0;
    const auto began = std::chrono::steady_clock::now();
    while (Now() < end_) {
      char byte = 0;
      pollfd p{socket_, POLLIN, 0};
      if (poll(&p, 1, kAnswerMs) != 1 || ::read(socket_, &byte, 1) != 1) {
        std::fprintf(stderr, "building: the controller stopped answering at %s (nothing in %d s of real time)\n",
                     LocalText(Now()).c_str(), kAnswerMs / 1000);
        Note("controller lost");
        Finish();
        return 1;
      }
      ++exchanges;
      g_exchange->commandBytes = 0;
      if (!ReplayBoard()) {
        std::fprintf(stderr, "building: the board's copies went apart by %s\n", LocalText(Now()).c_str());
        Note("board copies apart");
        Finish();
        return 1;
      }
      if (Now() >= nextModel) {
        const bool faulty = o_.faultAt >= 0 && Now() >= faultAt && Now() < faultEnd;
        if (faulty != faulted_) {
          faulted_ = faulty;
          Note(std::string("sensor ") + (faulty ? "fault" : "back"));
        }
        PublishStandIns();
        last = ModelStep(heater_, storeOn_);
        char command[64];
        // A broken sensor reads its open-circuit value, far out of range.
        sensor_ += (last.air - sensor_) * (1.0 - std::exp(-o_.step / kSensorSeconds));
        std::snprintf(command, sizeof command, "value %u FLOAT(%.2f)", kZoneInput, faulted_ ? -50.0 : sensor_);
        BoardCommand(command);
        std::snprintf(command, sizeof command, "value %u FLOAT(%.2f)", kOutdoorInput, last.outdoor);
        BoardCommand(command);
        nextModel += int64_t(o_.step * 1000);
      }
      if (Now() >= g_exchange->killAt) {
        g_exchange->killAt = INT64_MAX;
        Kill();
        child_ = Fork(false);
        continue;  // the new child asks first
      }
      // The child may move the clock on by itself until the board, the model or an event is due.
      g_shared->horizon = Horizon(Now()) + g_shared->monotonic.load() - Now();
      if (::write(socket_, &byte, 1) != 1) return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    Note("steps " + std::to_string(steps_) + " (" + std::to_string(exchanges) + " exchanges with the harness) real " +
         std::to_string(seconds) + " s, clock sets refused " + std::to_string(g_clockSets.load()));
    auto inSeconds = [](const std::atomic<int64_t>& ns) { return std::to_string(double(ns.load()) / 1e9); };
    Note("waited " + inSeconds(g_exchange->cloudWait) + " s for the cloud, " + inSeconds(g_exchange->standInWait) +
         " s for the stand-ins");
    for (const auto& [ms, count] : asks_)
      if (count * 100 >= steps_) Note("asked " + std::to_string(ms) + " ms: " + std::to_string(count));
    Kill();
    Finish();
    return 0;
  }

  // The passes the child made since the last exchange, made again on this copy of the board: false
  // when the copies went apart (this one read or wrote other than the child's did).
  bool ReplayBoard()
  {
    return g_tape->Replay([this](const sim::BoardTape::Pass& pass) {
      ++steps_;
      ++asks_[pass.ask];
      g_replaying = {pass.wall, pass.monotonic};
      board_.Work(uint64_t(pass.monotonic));
      g_replaying = {-1, -1};
    });
  }

  // A command to the board: this copy takes it now, the child's when it has the answer.
  void BoardCommand(const std::string& line)
  {
    board_.Command(line);
    const uint32_t at = g_exchange->commandBytes.load();
    if (at + line.size() + 1 > sizeof g_exchange->commands) std::abort();  // two short lines an exchange
    std::memcpy(g_exchange->commands + at, line.data(), line.size());
    g_exchange->commands[at + line.size()] = '\n';
    g_exchange->commandBytes = uint32_t(at + line.size() + 1);
  }

  // The forecast from the current hour, rewritten every quarter hour (the interval its
  // "current" block gives, after which the controller asks again); the day-ahead prices of a day
  // published at 13:00 the day before (today's and, past 13:00, tomorrow's at the start).
  void PublishStandIns()
  {
    if (o_.standIns.empty()) return;
    const int64_t quarter = Now() / 900000;
    if (quarter != forecastQuarter_) {
      forecastQuarter_ = quarter;
      model_.Ask("forecast " + std::to_string(Now() / 1000) + " " + o_.standIns + "/weather/forecast.json");
    }
    const std::tm tm = Local(Now());
    const int64_t day = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    auto publish = [this](int64_t wallMs) {
      const std::tm d = Local(wallMs);
      char line[160];
      std::snprintf(line, sizeof line, "prices %d %d %d %s", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday,
                    (o_.standIns + "/prices").c_str());
      model_.Ask(line);
    };
    if (pricesToday_ != day) {
      pricesToday_ = day;
      publish(Now());
      pricesTomorrow_ = false;
    }
    if (!pricesTomorrow_ && tm.tm_hour >= 13) {
      pricesTomorrow_ = true;
      publish(Now() + 86400000);
      Note("prices of tomorrow published");
    }
  }

  void Finish()
  {
    StopChild();
    StopCloud();
    model_.Stop();
    if (g_started.boardLink[0] != '\0') unlink(g_started.boardLink);
    if (trace_) std::fclose(trace_);
    if (record_) std::fclose(record_);
    trace_ = record_ = nullptr;
  }

  // The zone sensor in its wall housing follows the air with this time constant.
  static constexpr double kSensorSeconds = 300.0;

  Options o_;
  std::string out_, work_, root_;
  int64_t start_ = 0, end_ = 0;
  Model model_;
  sim::RoomModel room_;
  std::optional<sim::BoardTape> tape_;  // on the shared tape, once that is mapped
  sim::McuBoard board_;
  std::map<int64_t, uint64_t> asks_;  // the child's asks at the board's passes
  uint64_t steps_ = 0;                // the board's passes
  int64_t forecastQuarter_ = -1, pricesToday_ = -1;
  bool pricesTomorrow_ = false;
  int master_ = -1;
  int lineHold_ = -1;  // the board's terminal side, held for the run (PrepareFolders)
  int socket_ = -1;
  pid_t child_ = -1;
  std::vector<pid_t> cloudPids_;
  std::vector<int> cloudInputs_;
  FILE* trace_ = nullptr;
  FILE* record_ = nullptr;
  double heater_ = 0.0;
  double sensor_ = 17.0;
  bool storeOn_ = false, preheat_ = false, occupied_ = false, alarm_ = false, faulted_ = false;
};

}  // namespace

constexpr const char* kUsage =
    "usage: building [--controller vorn|baseline|programmed] [--model 5r1c|2node] [--days N]\n"
    "                [--start YYYY-MM-DD] [--step S] [--out DIR] [--bundle FILE --master FILE] [--setup DIR]\n"
    "                [--ca FILE] [--weather-port P] [--price-port P] [--bns-port P]\n"
    "                [--cloud DIR --cloud-key FILE] [--kill H] [--fault H]\n"
    "                [--holiday YYYY-MM-DD --booking YYYY-MM-DDTHH:MM/YYYY-MM-DDTHH:MM]\n"
    "                [--model-script FILE]\n";

int main(int argc, char** argv)
{
  sim::CommandLine line;
  if (const int status = sim::StandardOptions(argc, argv, "building", kUsage, &line); status >= 0) return status;
  argc = line.argc;
  argv = line.argv;
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--controller")
      o.controller = value;
    else if (name == "--model")
      o.model = value;
    else if (name == "--days")
      o.days = std::atof(value.c_str());
    else if (name == "--start")
      o.start = value;
    else if (name == "--step")
      o.step = std::atof(value.c_str());
    else if (name == "--out")
      o.out = value;
    else if (name == "--bundle")
      o.bundle = value;
    else if (name == "--master")
      o.master = value;
    else if (name == "--setup")
      o.setup = value;
    else if (name == "--ca")
      o.ca = value;
    else if (name == "--standins")
      o.standIns = value;
    else if (name == "--weather-port")
      o.weatherPort = uint16_t(std::atoi(value.c_str()));
    else if (name == "--price-port")
      o.pricePort = uint16_t(std::atoi(value.c_str()));
    else if (name == "--bns-port")
      o.bnsPort = uint16_t(std::atoi(value.c_str()));
    else if (name == "--cloud")
      o.cloud = value;
    else if (name == "--cloud-key")
      o.cloudKey = value;
    else if (name == "--kill")
      o.killAt = std::atof(value.c_str());
    else if (name == "--fault")
      o.faultAt = std::atof(value.c_str());
    else if (name == "--holiday")
      o.holiday = value;
    else if (name == "--booking")
      o.booking = value;
    else if (name == "--model-script")
      o.modelScript = value;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  for (uint16_t port : {o.weatherPort, o.pricePort, o.bnsPort})
    if (port) g_standInPorts.push_back(port);
  setenv("TZ", "CET-1CEST-2,M3.5.0/02:00:00,M10.5.0/03:00:00", 1);
  tzset();
  g_started.harness = getpid();
  std::atexit(StopStarted);
  struct sigaction stop {};
  stop.sa_handler = StopOnSignal;
  sigemptyset(&stop.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP})
    sigaction(signal, &stop, nullptr);
  return Harness(o).Run();
}
