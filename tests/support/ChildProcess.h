// Processes a test starts: a program or a forked function, with its standard streams on
// pipes, on a pseudo-terminal or on descriptors the test gives; its output read without
// blocking and waited for with a deadline; stopped and reaped by its process id. Also the
// process list under /proc, for tests of programs that start processes of their own.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_test {

// Exit status of a child (pid -1: of any child): its exit code, or 128 + the signal that
// ended it; -1 when it has not ended within ms (0: look once; negative: no limit). Reaps it.
int WaitExit(pid_t pid, int ms);

// Runs fn in a forked child and waits for it: fn's result (& 0xFF), as WaitExit gives it.
int RunInChild(const std::function<int()>& fn);

// A process of the machine as /proc shows it.
struct Proc {
  pid_t pid;
  pid_t ppid;
  std::string name;
  char state;  // 'Z': ended, not yet reaped
};
// Every process of the machine; one that ends while being read is left out.
std::vector<Proc> Processes();
// The live (not zombie) child of parent with that process name, or 0.
pid_t ChildNamed(pid_t parent, const std::string& name);

// One child process at a time; a new Start stops the old one and forgets its output. The
// child is killed when the test program dies first.
class ChildProcess {
public:
  // Where a standard stream goes, besides a descriptor of the test's own.
  static constexpr int kInherit = -1;  // the test program's
  static constexpr int kPipe = -2;     // input: written by Send and Type; output: read into Output()
  static constexpr int kNull = -3;     // /dev/null
  static constexpr int kOut = -4;      // standard error only: wherever standard output goes

  struct Options {
    int in = kPipe;
    int out = kPipe;
    int err = kInherit;
    std::string outFile;           // when set: standard output is appended to this file
    bool terminal = false;         // all three on the pseudo-terminal, the child's controlling terminal
    std::vector<std::string> env;  // "NAME=value", set in the child
    std::string dir;               // when set: the child's working folder
  };

  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a full path); false when it could not be started or executed.
  bool Start(const std::vector<std::string>& argv, const Options& options);
  bool Start(const std::vector<std::string>& argv) { return Start(argv, Options()); }
  // Runs body in a forked child, which exits with body's result.
  bool Fork(const std::function<int()>& body, const Options& options);
  bool Fork(const std::function<int()>& body) { return Fork(body, Options()); }

  // Opens the pseudo-terminal that Options::terminal uses (Start opens it when the test has
  // not) and returns its slave side: the test may look at it (tcgetattr) until Stop.
  int OpenTerminal();

  // Writes the line and a line feed to the child's input.
  void Send(const std::string& line);
  // Writes the bytes as they are: keys typed on the terminal.
  void Type(std::string_view keys);

  // Reads what the child wrote so far; Output() keeps all of it.
  void Poll();
  const std::string& Output();
  // Waits up to ms (real time) for the text to appear at or after `from`, calling pump
  // between looks when one is given.
  bool WaitFor(const std::string& text, int ms, const std::function<void()>& pump = nullptr, size_t from = 0);
  // The next whole line of output not yet taken (without its line feed); false when none
  // came within ms.
  bool ReadLine(std::string* line, int ms);
  // How often the text occurs in the output.
  size_t Count(const std::string& text);

  pid_t Pid() const { return pid_; }
  bool Running();
  // The exit status as vorn_test::WaitExit gives it (once ended, that status from then on),
  // reading output and calling pump while it waits.
  int WaitExit(int ms, const std::function<void()>& pump = nullptr);
  int Wait() { return WaitExit(-1); }
  void Signal(int signo);
  // Sends signo, waits up to graceMs for the end, then kills; reaps the child and closes
  // its streams. The output stays readable.
  void Stop(int signo = SIGTERM, int graceMs = 2000);

private:
  bool Launch(const std::function<void()>& inChild, const Options& options, bool exec);
  void Close();
  // Waits until output arrives, the child ends or ms passed.
  void Idle(int ms);
  int inputFd() const { return in_ >= 0 ? in_ : master_; }
  int outputFd() const { return out_ >= 0 ? out_ : master_; }

  pid_t pid_ = -1;
  int status_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1;
  int master_ = -1, slave_ = -1;
  std::string output_;
  size_t lineAt_ = 0;
};

}  // namespace vorn_test
