// vorn-exec-recorder: a harmless stand-in for an interpreter such as "/bin/sh".
//
// Tests start it where the program would start a shell on a script. It runs nothing: it
// writes what it was started with to the file named by VORN_RECORDER_OUT (written to a
// ".part" sibling and renamed, so a reader never sees half a record) and exits 0. Lines:
//   argv0=<argv[0]>         argv1=<argv[1]>
//   pid=, ppid=, sid=, pgid=
//   fd0=, fd1=, fd2=        the targets of the standard descriptors
//   extra_fds=<n>           open descriptors from 3 up
//   SigBlk: / SigIgn:       the signal mask and ignored signals, as /proc shows them
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "../SimOptions.h"

namespace {

std::string Link(const char* path)
{
  char target[512];
  const ssize_t n = readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
}

int ExtraDescriptors()
{
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd >= 3 && fd != dirfd(dir)) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

constexpr const char* kUsage =
    "usage: VORN_RECORDER_OUT=<file> vorn-exec-recorder [argument ...]\n"
    "  Records how it was started into <file> and exits 0 (a stand-in for a shell).\n"
    "       vorn-exec-recorder --help | --version (without VORN_RECORDER_OUT)\n";

int main(int argc, char** argv)
{
  const char* out = std::getenv("VORN_RECORDER_OUT");
  // Started as a shell it records any argument, "--help" included.
  if (!out) {
    sim::CommandLine line;
    const int rc = sim::StandardOptions(argc, argv, "vorn-exec-recorder", kUsage, &line);
    return rc >= 0 ? rc : 2;
  }
  const std::string part = std::string(out) + ".part";
  FILE* f = std::fopen(part.c_str(), "w");
  if (!f) return 3;
  std::fprintf(f, "argv0=%s\nargv1=%s\n", argc > 0 ? argv[0] : "", argc > 1 ? argv[1] : "");
  std::fprintf(f, "pid=%d\nppid=%d\nsid=%d\npgid=%d\n", getpid(), getppid(), getsid(0), getpgid(0));
  std::fprintf(f, "fd0=%s\nfd1=%s\nfd2=%s\n", Link("/proc/self/fd/0").c_str(), Link("/proc/self/fd/1").c_str(),
               Link("/proc/self/fd/2").c_str());
  std::fprintf(f, "extra_fds=%d\n", ExtraDescriptors() - 1 /* this file */);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
  return std::rename(part.c_str(), out) == 0 ? 0 : 4;
}
