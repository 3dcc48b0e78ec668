// The expression language of metrics and report columns: grammar, precedence, evaluation
// over slot statistics, what can be evaluated, and the error lines with their positions.
#include "Libs/Metrics/MetricsExpression.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const char* const kSources[] = {"a", "b", "heat", "a"};
constexpr int kSourceCount = 4;

struct TreeRelease {
  void operator()(MetricsExpressionNode* tree) const { MetricsExpression_Dispose(tree); }
};
using Tree = std::unique_ptr<MetricsExpressionNode, TreeRelease>;

Tree Parse(const std::string& text) { return Tree(MetricsExpression_Parse(text.c_str(), kSources, kSourceCount)); }

// a: 10 values summing to 40, first 1, last 7, min 0.5, max 9, delta 12.5;
// b: nothing read; heat: count 0 but a delta.
struct Stats {
  Stats()
  {
    items[0] = {12.5f, 7, 1, 4, 0.5f, 9, 40, 10, 15, 1, 1, 1};
    items[2].delta = 3;
    items[2].deltaValid = 1;
  }
  SourceStats items[3]{};
  SourceStatsSet set{items, 3};
};

TEST(MetricsExpression, ArithmeticAndPrecedence)
{
  struct Case {
    const char* text;
    float value;
  } cases[] = {
      {"2 + 3 * 4", 14},
      {"(2 + 3) * 4", 20},
      {"10 - 4 - 3", 3},
      {"-2 * 3", -6},
      {"2 - -3", 5},
      {"16 / 4 / 2", 2},
      {"--2", 2},
      {"1.5.2", 1.5f},
      {".25 * 4", 1},
      {" \t\r\n7\n", 7},
      {"1 / 0", 0},
      {"1 / -0", 0},
      {"sum(a) / count(b)", 0},
      {"delta(a) / delta(heat)", 12.5f / 3},
      {"max(a) - min(a)", 8.5f},
      {"first(a) + last(a) * 10", 71},
      {"avg(a) + mean(a)", 8},
      {"count(a)", 10},
      {"delta (a)", 12.5f},
      {"delta( a )", 12.5f},
      {"-(sum(a) - 1)", -39},
  };
  Stats stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree = Parse(c.text);
    ASSERT_NE(tree, nullptr);
    EXPECT_FLOAT_EQ(MetricsExpression_Evaluate(tree.get(), &stats.set), c.value);
  }
}

TEST(MetricsExpression, MeanAndAvgAreOneFunctionAndTheFirstSourceOfANameWins)
{
  Tree mean = Parse("mean(a)");
  Tree avg = Parse("avg(a)");
  ASSERT_TRUE(mean && avg);
  EXPECT_EQ(mean->type, MetricsExpression_AGGREGATE);
  EXPECT_EQ(mean->function, avg->function);
  EXPECT_EQ(mean->sourceIndex, 0);
  uint8_t used[4] = {};
  Tree both = Parse("last(a) + delta(heat) * sum(a)");
  MetricsExpression_CollectSources(both.get(), used, 4);
  EXPECT_EQ(used[0], 1);
  EXPECT_EQ(used[1], 0);
  EXPECT_EQ(used[2], 1);
  EXPECT_EQ(used[3], 0);
  uint8_t shorter[1] = {};
  MetricsExpression_CollectSources(both.get(), shorter, 1);  // index 2 lies beyond: left alone
  EXPECT_EQ(shorter[0], 1);
}

TEST(MetricsExpression, CanEvaluateOnlyWithData)
{
  struct Case {
    const char* text;
    int can;
  } cases[] = {
      {"3", 1},           {"sum(b) + count(b)", 1}, {"avg(b)", 0},
      {"last(b)", 0},     {"first(b)", 0},          {"min(b)", 0},
      {"max(b)", 0},      {"delta(b)", 0},          {"delta(heat)", 1},
      {"avg(heat)", 0},   {"avg(a) - avg(b)", 0},   {"-avg(b)", 0},
      {"-avg(a) * 2", 1}, {"sum(a) / count(b)", 1},
  };
  Stats stats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Tree tree = Parse(c.text);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(MetricsExpression_CanEvaluate(tree.get(), &stats.set), c.can);
  }
  // A source beyond the set: neither evaluable nor a value.
  Tree last = Parse("last(a)");
  SourceStatsSet none{stats.items, 0};
  EXPECT_EQ(MetricsExpression_CanEvaluate(last.get(), &none), 0);
  EXPECT_EQ(MetricsExpression_Evaluate(last.get(), &none), 0.0f);
  EXPECT_EQ(MetricsExpression_Evaluate(nullptr, &stats.set), 0.0f);
  EXPECT_EQ(MetricsExpression_Evaluate(last.get(), nullptr), 0.0f);
  EXPECT_EQ(MetricsExpression_CanEvaluate(nullptr, &stats.set), 0);
}

TEST(MetricsExpression, ErrorsAreLoggedWithTheirPositions)
{
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"Avg(x)", {"MetricsExpression: Unknown function 'Avg'", "Parse error in \"Avg(x)\" at position 3"}},
      {"delta x", {"Expected '(' after identifier 'delta' at pos 6", "Parse error in \"delta x\" at position 6"}},
      {"last(zz)", {"MetricsExpression: Unknown source 'zz'"}},
      {"1e3", {"Parse error in \"1e3\" at position 1"}},
      {"", {"MetricsExpression: Unexpected character '", "Parse error in \"\" at position 0"}},
      {"last(a) )", {"Parse error in \"last(a) )\" at position 8"}},
      {"2 * # 3", {"MetricsExpression: Unexpected character '#' at position 4"}},
      {"(1 + 2", {"Parse error in \"(1 + 2\" at position 6"}},
      {"last()", {"Parse error in \"last()\""}},
      {"last(a", {"Parse error in \"last(a\""}},
      {"1 +", {"Parse error in \"1 +\" at position 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vorn_test::LogCapture log;
    EXPECT_EQ(Parse(c.text), nullptr);
    for (const std::string& line : c.lines)
      EXPECT_EQ(log.count(line), 1) << line;
  }
  vorn_test::LogCapture log;
  EXPECT_EQ(MetricsExpression_Parse(nullptr, kSources, kSourceCount), nullptr);
  EXPECT_EQ(MetricsExpression_Parse("last(a)", nullptr, 0), nullptr);
}

// Nesting is bounded so that no text can exhaust the stack: 64 levels parse, 65 do not.
TEST(MetricsExpression, NestingDeeperThan64IsAParseError)
{
  for (char open : {'(', '-'}) {
    for (int depth : {64, 65, 100000}) {
      SCOPED_TRACE(std::string(1, open) + std::to_string(depth));
      std::string text(static_cast<size_t>(depth), open);
      text += "1";
      if (open == '(') text += std::string(static_cast<size_t>(depth), ')');
      vorn_test::LogCapture log;
      Tree tree = Parse(text);
      EXPECT_EQ(tree != nullptr, depth <= MetricsExpression_MAX_DEPTH);
      if (!tree) {
        EXPECT_EQ(log.count("Parse error in \""), 1);
      } else {
        Stats stats;
        EXPECT_FLOAT_EQ(MetricsExpression_Evaluate(tree.get(), &stats.set), 1);
      }
    }
  }
  // A long flat chain nests nothing, but its tree is bounded too.
  std::string chain = "1";
  for (int i = 0; i < 100000; ++i)
    chain += "+1";
  vorn_test::LogCapture log;
  EXPECT_EQ(Parse(chain), nullptr);
  EXPECT_EQ(log.count("Parse error in \""), 1);
}

}  // namespace
