// The clock setter the test fixtures put back after a manual clock: in the benches, the
// system's (no bench sets the clock).
#include "Libs/Platform.h"
#include "TestSupport.h"

namespace vorn_test {

void InstallTestClockSetter() { Platform_SetClockSetter(nullptr); }
int64_t LastSetClockMS() { return 0; }

}  // namespace vorn_test
