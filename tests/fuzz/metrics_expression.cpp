// Expression parsing over arbitrary text, then evaluation of what parsed over fixed stats.
#include "Libs/Metrics/MetricsExpression.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const char* const kSources[] = {"a", "b", "energy_1"};
  const std::string text(reinterpret_cast<const char*>(data), size);
  MetricsExpressionNode* tree = MetricsExpression_Parse(text.c_str(), kSources, 3);
  if (tree) {
    SourceStats items[3] = {};
    items[0] = {2, 3, 1, 2, 1, 3, 6, 3, 3, 1, 1, 0};
    SourceStatsSet set{items, 3};
    uint8_t used[3] = {};
    MetricsExpression_CollectSources(tree, used, 3);
    if (used[1] > 1) std::abort();
    const int can = MetricsExpression_CanEvaluate(tree, &set);
    if (can != 0 && can != 1) std::abort();
    (void)MetricsExpression_Evaluate(tree, &set);
    MetricsExpression_Dispose(tree);
  }
  return 0;
}
