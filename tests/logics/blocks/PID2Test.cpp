// PID2 stepped by hand: the positional sums, the trapezoid rule, limiting with anti-windup,
// bumpless transfer and the refusal of bad settings.
#include "Libs/Logics/Blocks/Global/PID2.h"

#include <gtest/gtest.h>

namespace {

struct Loop {
  double processValue = 19.0;
  double output = 0.0;
  double setpoint = 20.0;
  PID2 pid{};

  Loop(double Xp, double Ti, double Td = 0.0, double limit = 0.0)
  {
    PID2_init(&pid, &processValue, &output, &setpoint, Xp, Ti, Td, limit, 0.0);
  }
};

TEST(PID2, ProportionalAndPlainIntegralSteps)
{
  Loop loop(10.0, 0.0);
  EXPECT_EQ(loop.pid.rawOutput, 0.0);
  PID2_compute(&loop.pid, 1.0);
  EXPECT_DOUBLE_EQ(loop.output, 11.0);  // P 10, integral 0 + Ts * e
  EXPECT_DOUBLE_EQ(loop.pid.integral, 1.0);
  EXPECT_EQ(loop.pid.integrating, 0);
  PID2_compute(&loop.pid, 2.0);
  EXPECT_DOUBLE_EQ(loop.output, 12.0);
  EXPECT_DOUBLE_EQ(loop.pid.rawOutput, 12.0);
}

TEST(PID2, TrapezoidRuleAndItsErrorLimit)
{
  Loop loop(10.0, 100.0);
  PID2_compute(&loop.pid, 1.0);
  EXPECT_DOUBLE_EQ(loop.pid.integral, 0.05);
  EXPECT_DOUBLE_EQ(loop.output, 10.05);
  EXPECT_DOUBLE_EQ(loop.pid.rawOutput, 11.0);  // the sum before the rule
  EXPECT_EQ(loop.pid.integrating, 1);
  PID2_compute(&loop.pid, 2.0);
  EXPECT_DOUBLE_EQ(loop.pid.integral, 0.15);

  Loop limited(10.0, 100.0, 0.0, 2.0);  // |e| 1 is below the limit: plain integral
  PID2_compute(&limited.pid, 1.0);
  EXPECT_DOUBLE_EQ(limited.output, 11.0);
  EXPECT_EQ(limited.pid.integrating, 0);
  EXPECT_EQ(limited.pid.integrationError, 0.0);
}

TEST(PID2, ReverseActionAndLimits)
{
  Loop reverse(10.0, 0.0);
  reverse.processValue = 21.0;
  PID2_direction(&reverse.pid, PID2_REVERSE);
  PID2_compute(&reverse.pid, 1.0);
  EXPECT_DOUBLE_EQ(reverse.output, 11.0);

  Loop high(1.0, 0.0);  // P 100 + I' 1 exceeds the maximum
  PID2_compute(&high.pid, 1.0);
  EXPECT_EQ(high.output, 100.0);
  EXPECT_EQ(high.pid.rawOutput, 100.0);
  EXPECT_DOUBLE_EQ(high.pid.integral, 0.0);  // pulled back by the excess

  Loop low(1.0, 0.0);
  low.processValue = 21.0;
  PID2_compute(&low.pid, 1.0);
  EXPECT_EQ(low.output, 0.0);
  EXPECT_DOUBLE_EQ(low.pid.integral, 100.0);  // P + integral = the minimum

  Loop limits(10.0, 0.0);
  limits.output = 55.0;
  PID2_limits(&limits.pid, 50.0, 40.0);
  EXPECT_EQ(limits.pid.outputMinimum, 0.0);
  EXPECT_EQ(limits.pid.outputMaximum, 100.0);
  EXPECT_EQ(limits.output, 55.0);
  PID2_limits(&limits.pid, 0.0, 40.0);
  EXPECT_EQ(limits.output, 40.0);
}

TEST(PID2, BumplessTransferRestartsTheClock)
{
  Loop loop(10.0, 0.0, 2.0);
  PID2_compute(&loop.pid, 1.0);
  PID2_setOutput(&loop.pid, 150.0);
  EXPECT_EQ(loop.output, 100.0);
  const double p = 10.0, d = 0.0;  // e unchanged since the step
  EXPECT_DOUBLE_EQ(p + loop.pid.integral + d, 100.0);
  EXPECT_EQ(PID2_need_compute(&loop.pid, 5.0), 0);
  EXPECT_EQ(PID2_need_compute(&loop.pid, 5.5), 0);
  EXPECT_EQ(PID2_need_compute(&loop.pid, 6.0), 1);
  PID2_compute(&loop.pid, 6.0);
  EXPECT_DOUBLE_EQ(loop.output, 100.0);  // continues from the transfer at the limit, not wound up
  EXPECT_DOUBLE_EQ(10.0 + loop.pid.integral, 100.0);
}

TEST(PID2, RefusedTuningKeepsDefinedValues)
{
  Loop refused(10.0, 5.0, -1.0);
  EXPECT_EQ(refused.pid.Xp, PID2_DEFAULT_XP);
  EXPECT_EQ(refused.pid.Ti, PID2_DEFAULT_TI);
  EXPECT_EQ(refused.pid.Td, PID2_DEFAULT_TD);
  EXPECT_EQ(refused.pid.rawOutput, 0.0);

  Loop loop(10.0, 5.0, 1.0);
  PID2_tune(&loop.pid, 3.0, 4.0, -0.5);
  EXPECT_EQ(loop.pid.Xp, 10.0);
  EXPECT_EQ(loop.pid.Ti, 5.0);
  EXPECT_EQ(loop.pid.Td, 1.0);

  double pv = 0.0, out = 250.0, sp = 0.0;
  PID2 clamped{};
  PID2_init(&clamped, &pv, &out, &sp, 1.0, 0.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(out, 100.0);
}

}  // namespace
