// A test whose peer is missing fails where CI is set (elsewhere it skips, as before).
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Peers.h"

namespace {

// Sets or clears CI for one scope.
class CiVariable {
public:
  explicit CiVariable(const char* value)
  {
    if (const char* old = std::getenv("CI")) old_ = old;
    if (value)
      setenv("CI", value, 1);
    else
      unsetenv("CI");
  }
  ~CiVariable()
  {
    if (old_)
      setenv("CI", old_->c_str(), 1);
    else
      unsetenv("CI");
  }

private:
  std::optional<std::string> old_;
};

bool s_reached = false;

void NeedsPeer(bool present)
{
  s_reached = false;
  VORN_REQUIRE_PEER(present, "the frobnicator");
  s_reached = true;
}

TEST(Peers, AMissingPeerFailsTheTestWhereCiIsSet)
{
  for (const char* value : {"1", "true", ""}) {
    CiVariable ci(value);
    EXPECT_FATAL_FAILURE(NeedsPeer(false), "missing peer (CI is set): the frobnicator");
    EXPECT_FALSE(s_reached) << value;
  }
  CiVariable ci("1");
  NeedsPeer(true);
  EXPECT_TRUE(s_reached);
}

TEST(Peers, ProgramsAndPythonModulesAreLookedFor)
{
  EXPECT_TRUE(vorn_test::HasProgram("/bin/sh"));
  EXPECT_FALSE(vorn_test::HasProgram("/nonexistent/tool"));
  VORN_REQUIRE_PEER(vorn_test::HasProgram("/usr/bin/python3"), "/usr/bin/python3");
  EXPECT_TRUE(vorn_test::PythonHas({"json", "zlib"}));
  EXPECT_FALSE(vorn_test::PythonHas({"json", "no_such_module_anywhere"}));
}

}  // namespace
