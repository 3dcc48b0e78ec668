// The main of a bench that builds test fixtures: gtest reads its flags first, and the stacks'
// driven clocks never set the machine's clock.
#pragma once

#include <benchmark/benchmark.h>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace bench {

inline int RunWithTestFixtures(int argc, char** argv)
{
  vorn_test::InstallTestClockSetter();
  testing::InitGoogleTest(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
