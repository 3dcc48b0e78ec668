// MetricsExpression: the small arithmetic language of metrics and report columns, such as
// delta(heat) / delta(volume) or max(t_out) - min(t_out).
//
//   expression  term { ("+" | "-") term }
//   term        factor { ("*" | "/") factor }
//   factor      "(" expression ")" | "-" factor | number | function "(" source ")"
//   number      digits and "." beginning with either (at most 63 characters; read as atof
//               reads it, rounded to f32); no exponent, no sign
//   function    delta last first avg mean min max sum count (exact case; mean is avg)
//   source      the name of one of the definition's sources (the first of that name)
//
// White space (space, tab, line feed, carriage return) may stand between any two tokens.
// Parentheses and negations nest at most MetricsExpression_MAX_DEPTH deep and a tree has at
// most MetricsExpression_MAX_NODES nodes, so neither parsing nor the operations that walk the
// tree can exhaust the stack; a text beyond either is a parse error. Errors are logged under "MetricsExpression". Evaluation is in f32; a
// division by zero gives 0.
#pragma once

#include <cstdint>

#include "Libs/Metrics/MetricsAggregate.h"

inline constexpr int MetricsExpression_TOKEN_MAX = 63;
inline constexpr int MetricsExpression_MAX_DEPTH = 64;
inline constexpr int MetricsExpression_MAX_NODES = 4096;

enum MetricsExpression_NodeType : uint8_t {
  MetricsExpression_CONSTANT = 0,
  MetricsExpression_AGGREGATE = 1,
  MetricsExpression_BINARY = 2,
  MetricsExpression_NEGATION = 3,
};

enum MetricsExpression_Function : uint8_t {
  MetricsExpression_DELTA = 0,
  MetricsExpression_LAST,
  MetricsExpression_FIRST,
  MetricsExpression_AVG,
  MetricsExpression_MIN,
  MetricsExpression_MAX,
  MetricsExpression_SUM,
  MetricsExpression_COUNT,
};

// One node of the tree; children are owned by their parent.
struct MetricsExpressionNode {
  uint8_t type;  // MetricsExpression_NodeType
  float value;   // constant
  uint8_t function;
  int sourceIndex;  // aggregate
  char op;          // binary: '+', '-', '*' or '/'
  MetricsExpressionNode* left;
  MetricsExpressionNode* right;  // binary only; a negation uses left
};

// The tree of the text, or null after a logged error. The parser reads only the sources'
// names, in the definition's order (a null name matches nothing).
MetricsExpressionNode* MetricsExpression_Parse(const char* text, const char* const* sourceNames, int sourceCount);
// 1 when every part of the tree has data in the set, else 0.
int MetricsExpression_CanEvaluate(const MetricsExpressionNode* tree, const SourceStatsSet* stats);
// The value; 0 for a missing tree or set. Only meaningful when CanEvaluate is 1.
float MetricsExpression_Evaluate(const MetricsExpressionNode* tree, const SourceStatsSet* stats);
// Sets used[i] = 1 for every source index below length that an aggregate of the tree uses.
void MetricsExpression_CollectSources(const MetricsExpressionNode* tree, uint8_t* used, int length);
void MetricsExpression_Dispose(MetricsExpressionNode* tree);
