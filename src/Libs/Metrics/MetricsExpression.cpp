#include "Libs/Metrics/MetricsExpression.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "Libs/VLog/VLog.h"

namespace {

constexpr const char* kTag = "MetricsExpression";

struct FunctionName {
  std::string_view name;
  uint8_t function;
};
constexpr std::array<FunctionName, 9> kFunctions{{
    {"delta", MetricsExpression_DELTA},
    {"last", MetricsExpression_LAST},
    {"first", MetricsExpression_FIRST},
    {"avg", MetricsExpression_AVG},
    {"mean", MetricsExpression_AVG},
    {"min", MetricsExpression_MIN},
    {"max", MetricsExpression_MAX},
    {"sum", MetricsExpression_SUM},
    {"count", MetricsExpression_COUNT},
}};

struct Parser {
  const char* text;
  int pos;
  int length;
  const char* const* sources;
  int sourceCount;
  uint8_t error;
  int depth;  // open parentheses and negations around the factor being read
  int nodes;  // made so far
};

using Token = std::array<char, MetricsExpression_TOKEN_MAX + 1>;

MetricsExpressionNode* parse_expression(Parser* p);

char peek_char(const Parser* p) { return p->pos < p->length ? p->text[p->pos] : '\0'; }

char next_char(Parser* p)
{
  const char c = peek_char(p);
  if (p->pos < p->length) ++p->pos;
  return c;
}

void skip_whitespace(Parser* p)
{
  for (char c = peek_char(p); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek_char(p))
    ++p->pos;
}

MetricsExpressionNode* node_new(Parser* p, uint8_t type)
{
  if (++p->nodes > MetricsExpression_MAX_NODES) {
    p->error = 1;
    return nullptr;
  }
  auto* node = new (std::nothrow) MetricsExpressionNode{};
  if (!node) {
    p->error = 1;
    return nullptr;
  }
  node->type = type;
  return node;
}

bool IsIdentifierStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNumberChar(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

// Reads a run of identifier characters, at most MetricsExpression_TOKEN_MAX; false when none.
bool parse_identifier(Parser* p, Token& out)
{
  if (!IsIdentifierStart(peek_char(p))) return false;
  int n = 0;
  while (n < MetricsExpression_TOKEN_MAX && IsIdentifierChar(peek_char(p)))
    out[n++] = next_char(p);
  out[n] = '\0';
  return true;
}

MetricsExpressionNode* parse_number(Parser* p)
{
  Token digits{};
  int n = 0;
  while (n < MetricsExpression_TOKEN_MAX && IsNumberChar(peek_char(p)))
    digits[n++] = next_char(p);
  MetricsExpressionNode* node = node_new(p, MetricsExpression_CONSTANT);
  if (node) node->value = static_cast<float>(std::atof(digits.data()));
  return node;
}

MetricsExpressionNode* parse_aggregate(Parser* p)
{
  Token name{};
  parse_identifier(p, name);
  skip_whitespace(p);
  if (peek_char(p) != '(') {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Expected '(' after identifier '%s' at pos %i", name.data(), p->pos);
    p->error = 1;
    return nullptr;
  }
  const FunctionName* function = nullptr;
  for (const FunctionName& f : kFunctions)
    if (f.name == name.data()) function = &f;
  if (!function) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsExpression: Unknown function '%s'", name.data());
    p->error = 1;
    return nullptr;
  }
  next_char(p);
  skip_whitespace(p);
  Token source{};
  if (!parse_identifier(p, source)) {
    p->error = 1;
    return nullptr;
  }
  skip_whitespace(p);
  if (next_char(p) != ')') {
    p->error = 1;
    return nullptr;
  }
  int index = -1;
  for (int i = 0; i < p->sourceCount && index < 0; ++i)
    if (p->sources[i] && std::strcmp(p->sources[i], source.data()) == 0) index = i;
  if (index < 0) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "MetricsExpression: Unknown source '%s'", source.data());
    p->error = 1;
    return nullptr;
  }
  MetricsExpressionNode* node = node_new(p, MetricsExpression_AGGREGATE);
  if (node) {
    node->function = function->function;
    node->sourceIndex = index;
  }
  return node;
}

MetricsExpressionNode* parse_factor(Parser* p)
{
  skip_whitespace(p);
  const char c = peek_char(p);
  if (c == '(' || c == '-') {
    // Each level costs stack; a text of nothing but "(" or "-" is refused at the limit.
    if (p->depth >= MetricsExpression_MAX_DEPTH) {
      p->error = 1;
      return nullptr;
    }
    next_char(p);
    ++p->depth;
    MetricsExpressionNode* node = nullptr;
    if (c == '(') {
      node = parse_expression(p);
      if (node) {
        skip_whitespace(p);
        if (next_char(p) != ')') {
          p->error = 1;
          MetricsExpression_Dispose(node);
          node = nullptr;
        }
      }
    } else {
      MetricsExpressionNode* child = parse_factor(p);
      if (child) {
        node = node_new(p, MetricsExpression_NEGATION);
        if (node) {
          node->left = child;
        } else {
          MetricsExpression_Dispose(child);
        }
      }
    }
    --p->depth;
    return node;
  }
  if (IsNumberChar(c)) return parse_number(p);
  if (IsIdentifierStart(c)) return parse_aggregate(p);
  VLOG_LIMITED(VLOG_LEVEL_WRN, kTag, "MetricsExpression: Unexpected character '%c' at position %i", c, p->pos);
  p->error = 1;
  return nullptr;
}

// left { op right } for the operators of one level.
template <MetricsExpressionNode* (*Operand)(Parser*)>
MetricsExpressionNode* parse_level(Parser* p, char op1, char op2)
{
  MetricsExpressionNode* left = Operand(p);
  while (left) {
    skip_whitespace(p);
    const char op = peek_char(p);
    if (op != op1 && op != op2) break;
    next_char(p);
    MetricsExpressionNode* right = Operand(p);
    MetricsExpressionNode* node = right ? node_new(p, MetricsExpression_BINARY) : nullptr;
    if (!node) {
      MetricsExpression_Dispose(left);
      MetricsExpression_Dispose(right);
      return nullptr;
    }
    node->op = op;
    node->left = left;
    node->right = right;
    left = node;
  }
  return left;
}

MetricsExpressionNode* parse_term(Parser* p) { return parse_level<parse_factor>(p, '*', '/'); }

MetricsExpressionNode* parse_expression(Parser* p) { return parse_level<parse_term>(p, '+', '-'); }

const SourceStats* StatsOf(const MetricsExpressionNode* node, const SourceStatsSet* stats)
{
  if (node->sourceIndex < 0 || node->sourceIndex >= stats->count) return nullptr;
  return &stats->items[node->sourceIndex];
}

float Evaluate(const MetricsExpressionNode* node, const SourceStatsSet* stats)
{
  switch (node->type) {
    case MetricsExpression_CONSTANT: return node->value;
    case MetricsExpression_AGGREGATE: {
      const SourceStats* s = StatsOf(node, stats);
      if (!s) return 0;
      switch (node->function) {
        case MetricsExpression_DELTA: return s->delta;
        case MetricsExpression_LAST: return s->last;
        case MetricsExpression_FIRST: return s->first;
        case MetricsExpression_AVG: return s->avg;
        case MetricsExpression_MIN: return s->min;
        case MetricsExpression_MAX: return s->max;
        case MetricsExpression_SUM: return s->sum;
        case MetricsExpression_COUNT: return static_cast<float>(s->count);
        default: return 0;
      }
    }
    case MetricsExpression_BINARY: {
      const float left = Evaluate(node->left, stats);
      const float right = Evaluate(node->right, stats);
      switch (node->op) {
        case '+': return left + right;
        case '-': return left - right;
        case '*': return left * right;
        default: return right != 0.0f ? left / right : 0.0f;
      }
    }
    case MetricsExpression_NEGATION: return -Evaluate(node->left, stats);
    default: return 0;
  }
}

int CanEvaluate(const MetricsExpressionNode* node, const SourceStatsSet* stats)
{
  switch (node->type) {
    case MetricsExpression_CONSTANT: return 1;
    case MetricsExpression_AGGREGATE: {
      const SourceStats* s = StatsOf(node, stats);
      if (!s) return 0;
      switch (node->function) {
        case MetricsExpression_DELTA: return s->deltaValid ? 1 : 0;
        case MetricsExpression_SUM:
        case MetricsExpression_COUNT: return 1;
        default: return s->hasValues ? 1 : 0;
      }
    }
    case MetricsExpression_BINARY: return CanEvaluate(node->left, stats) && CanEvaluate(node->right, stats) ? 1 : 0;
    case MetricsExpression_NEGATION: return CanEvaluate(node->left, stats);
    default: return 0;
  }
}

}  // namespace

MetricsExpressionNode* MetricsExpression_Parse(const char* text, const char* const* sourceNames, int sourceCount)
{
  const char* source = text ? text : "";
  Parser p{source, 0, static_cast<int>(std::strlen(source)), sourceNames, sourceNames ? sourceCount : 0, 0, 0, 0};
  MetricsExpressionNode* tree = parse_expression(&p);
  skip_whitespace(&p);
  if (p.error || !tree || p.pos < p.length) {
    VLOG_LIMITED(VLOG_LEVEL_ERR, kTag, "Parse error in \"%s\" at position %i", source, p.pos);
    MetricsExpression_Dispose(tree);
    return nullptr;
  }
  return tree;
}

int MetricsExpression_CanEvaluate(const MetricsExpressionNode* tree, const SourceStatsSet* stats)
{
  if (!tree || !stats || !stats->items) return 0;
  return CanEvaluate(tree, stats);
}

float MetricsExpression_Evaluate(const MetricsExpressionNode* tree, const SourceStatsSet* stats)
{
  if (!tree || !stats || !stats->items) return 0;
  return Evaluate(tree, stats);
}

void MetricsExpression_CollectSources(const MetricsExpressionNode* tree, uint8_t* used, int length)
{
  if (!tree || !used) return;
  if (tree->type == MetricsExpression_AGGREGATE && tree->sourceIndex >= 0 && tree->sourceIndex < length)
    used[tree->sourceIndex] = 1;
  MetricsExpression_CollectSources(tree->left, used, length);
  MetricsExpression_CollectSources(tree->right, used, length);
}

void MetricsExpression_Dispose(MetricsExpressionNode* tree)
{
  if (!tree) return;
  MetricsExpression_Dispose(tree->left);
  MetricsExpression_Dispose(tree->right);
  delete tree;
}
