// Second opinions on slot statistics: sqlite3 computes first, last, min, max, sum, count
// and average per slot with GROUP BY, and meter_peer.py the interpolated meter deltas.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorn_test {

struct Sample {
  uint64_t time;
  float value;
};
using Slot = std::pair<uint64_t, uint64_t>;  // [start, end)

struct PeerStats {
  int count = 0;
  double sum = 0, min = 0, max = 0, avg = 0, first = 0, last = 0;
};

inline std::string RunPeer(const std::string& command, const std::string& input, const std::string& scratch)
{
  if (FILE* in = std::fopen(scratch.c_str(), "w")) {
    std::fwrite(input.data(), 1, input.size(), in);
    std::fclose(in);
  }
  std::string out;
  FILE* pipe = popen((command + " < " + scratch).c_str(), "r");
  if (!pipe) return out;
  char chunk[65536];
  for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0;)
    out.append(chunk, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::remove(scratch.c_str());
  return out;
}

// Slots with at least one sample, by their index.
inline std::map<size_t, PeerStats> SqliteStats(const std::vector<Sample>& data, const std::vector<Slot>& slots,
                                               const std::string& scratch)
{
  std::string sql =
      "CREATE TABLE d(t INTEGER PRIMARY KEY, v REAL);\nCREATE TABLE s(i INTEGER, a INTEGER, b INTEGER);\nBEGIN;\n";
  char line[96];
  for (const Sample& sample : data) {
    std::snprintf(line, sizeof(line), "INSERT INTO d VALUES(%llu,%.17g);\n",
                  static_cast<unsigned long long>(sample.time), static_cast<double>(sample.value));
    sql += line;
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    std::snprintf(line, sizeof(line), "INSERT INTO s VALUES(%zu,%llu,%llu);\n", i,
                  static_cast<unsigned long long>(slots[i].first), static_cast<unsigned long long>(slots[i].second));
    sql += line;
  }
  sql +=
      "COMMIT;\n"
      "SELECT s.i, count(d.v), sum(d.v), min(d.v), max(d.v), avg(d.v),"
      " (SELECT v FROM d WHERE t >= s.a AND t < s.b ORDER BY t LIMIT 1),"
      " (SELECT v FROM d WHERE t >= s.a AND t < s.b ORDER BY t DESC LIMIT 1)"
      " FROM s JOIN d ON d.t >= s.a AND d.t < s.b GROUP BY s.i ORDER BY s.i;\n";
  const std::string out = RunPeer("/usr/bin/sqlite3 -batch -separator ' ' :memory:", sql, scratch);
  std::map<size_t, PeerStats> stats;
  const char* p = out.c_str();
  size_t index = 0;
  PeerStats s;
  int used = 0;
  while (std::sscanf(p, "%zu %d %lf %lf %lf %lf %lf %lf%n", &index, &s.count, &s.sum, &s.min, &s.max, &s.avg, &s.first,
                     &s.last, &used) == 8) {
    stats[index] = s;
    p += used;
  }
  return stats;
}

// One delta per slot, none where the meter cannot be interpolated at both ends.
inline std::vector<std::optional<double>> PeerDeltas(const std::vector<Sample>& data, const std::vector<Slot>& slots,
                                                     uint64_t now, const std::string& scratch)
{
  std::string request = "{\"now\": " + std::to_string(now) + ", \"data\": [";
  char item[96];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(item, sizeof(item), "%s[%llu, %.17g]", i ? ", " : "", static_cast<unsigned long long>(data[i].time),
                  static_cast<double>(data[i].value));
    request += item;
  }
  request += "], \"slots\": [";
  for (size_t i = 0; i < slots.size(); ++i) {
    std::snprintf(item, sizeof(item), "%s[%llu, %llu]", i ? ", " : "", static_cast<unsigned long long>(slots[i].first),
                  static_cast<unsigned long long>(slots[i].second));
    request += item;
  }
  request += "]}";
  const std::string script = std::string(VORN_SOURCE_DIR) + "/tests/points/metrics/meter_peer.py";
  const std::string out = RunPeer("/usr/bin/python3 " + script, request, scratch);
  std::vector<std::optional<double>> deltas;
  json_t* array = json_loads(out.c_str(), 0, nullptr);
  for (size_t i = 0; i < json_array_size(array); ++i) {
    json_t* value = json_array_get(array, i);
    deltas.push_back(json_is_number(value) ? std::optional<double>(json_number_value(value)) : std::nullopt);
  }
  json_decref(array);
  return deltas;
}

}  // namespace vorn_test
