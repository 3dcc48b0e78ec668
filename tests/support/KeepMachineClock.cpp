// Linked into every fuzz harness, benchmark and stand-in program (sim/): before main, setting
// the wall clock moves the program's own clock for good, never the machine's (they run as
// root), and every controller such a program starts keeps a wall clock of its own too.
#include <cstdlib>

#include "Libs/Platform.h"
#include "Libs/Settings.h"

namespace {

const bool kKept = [] {
  Platform_KeepMachineClock();
  setenv(Settings_OWN_CLOCK_ENV, "1", 1);
  return true;
}();

}  // namespace
