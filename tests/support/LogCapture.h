// A log sink that keeps every record for assertions, installed for one test's lifetime.
#pragma once

#include "Libs/VLog/VLog.h"

#include <string>
#include <string_view>
#include <vector>

namespace vorn_test {

class LogCapture {
public:
  struct Line {
    int level;
    std::string tag;
    std::string text;
  };

  LogCapture()
  {
    VLog_Shutdown();
    VLog_Initialize();
    lines().clear();
    VLog_AddSink(&sink());
  }
  ~LogCapture() { VLog_Shutdown(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& all() const { return lines(); }
  void clear() { lines().clear(); }
  // Lines whose text contains the fragment.
  int count(std::string_view fragment) const
  {
    int n = 0;
    for (const Line& line : lines())
      n += line.text.find(fragment) != std::string::npos;
    return n;
  }
  bool has(std::string_view fragment) const { return count(fragment) > 0; }
  // The first line containing the fragment, or nullptr.
  const Line* find(std::string_view fragment) const
  {
    for (const Line& line : lines())
      if (line.text.find(fragment) != std::string::npos) return &line;
    return nullptr;
  }

private:
  static std::vector<Line>& lines()
  {
    static std::vector<Line> s_lines;
    return s_lines;
  }
  static VLog_Sink& sink()
  {
    static VLog_Sink s_sink = {"capture", VLOG_LEVEL_TRC,
                               [](VLog_Sink*, const VLogRecord* r) {
                                 lines().push_back({r->level, r->tag ? r->tag : "", std::string(r->text, r->length)});
                               },
                               nullptr, nullptr};
    return s_sink;
  }
};

}  // namespace vorn_test
