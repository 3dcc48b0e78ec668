// The CI run's clock guard (.ci/clock-guard.sh) over a run whose wall clock libfaketime moves:
// it moves the clock that the run's own processes read, never the machine's. A jump far ahead
// and back while the run goes on fails the run, although both ends agree; a run whose clock
// stays passes.
#include <gtest/gtest.h>

#include <glob.h>

#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

// The preload library of Debian's libfaketime, or "" when it is not installed.
std::string FakeTimeLibrary()
{
  glob_t found{};
  std::string path;
  if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &found) == 0) path = found.gl_pathv[0];
  globfree(&found);
  return path;
}

// The guarded run: with JUMP=1 its wall clock goes 6000 days ahead until the sampler has
// recorded the change, then back; otherwise it ends once the sampler has sampled.
constexpr const char* kRun = R"(set -euo pipefail
. .ci/clock-guard.sh
/usr/bin/python3 - "$clock_record" <<'PY'
import os, select, sys, time
record, offset, jumps = sys.argv[1], os.environ["CLOCK_OFFSET"], os.environ["JUMP"] == "1"

def largest():
    try:
        with open(record) as f:
            return float(f.read())
    except (OSError, ValueError):
        return -1.0

def wait_for(done):
    deadline = time.monotonic() + 20
    while not done():
        if time.monotonic() > deadline:
            sys.exit("run: the sampler recorded nothing")
        select.select([], [], [], 0.01)

try:
    if jumps:
        with open(offset, "w") as f:
            f.write("+6000d\n")
        wait_for(lambda: largest() > 5)
    else:
        wait_for(lambda: largest() >= 0)
finally:
    with open(offset, "w") as f:
        f.write("+0\n")
PY
)";

TEST(ClockGuard, AJumpAndBackDuringTheRunFailsItAStillClockPasses)
{
  const std::string library = FakeTimeLibrary();
  ASSERT_FALSE(library.empty()) << "libfaketime is missing (./scripts/deps installs it)";
  vorn_test::TempRoot scratch;
  const std::string offset = scratch.base() + "/offset";
  const struct {
    bool jumps;
    int status;
  } rows[] = {{true, 1}, {false, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.jumps ? "a jump and back" : "a still clock");
    vorn_test::WriteFile(offset, "+0\n");
    vorn_test::ChildProcess run;
    vorn_test::ChildProcess::Options options;
    options.err = vorn_test::ChildProcess::kOut;
    options.dir = VORN_SOURCE_DIR;
    options.env = {"LD_PRELOAD=" + library,  "FAKETIME_TIMESTAMP_FILE=" + offset,
                   "FAKETIME_NO_CACHE=1",    "FAKETIME_DONT_FAKE_MONOTONIC=1",
                   "CLOCK_OFFSET=" + offset, std::string("JUMP=") + (row.jumps ? "1" : "0")};
    ASSERT_TRUE(run.Start({"/bin/bash", "-c", kRun}, options));
    EXPECT_EQ(run.WaitExit(60000), row.status) << run.Output();
    EXPECT_EQ(run.Output().find("wall clock moved by") != std::string::npos, row.jumps) << run.Output();
    EXPECT_EQ(run.Output().find("recorded nothing"), std::string::npos) << run.Output();
  }
}

}  // namespace
