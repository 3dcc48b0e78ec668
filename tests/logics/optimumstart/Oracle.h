// Runs oracle.py (numpy, scipy and struct as independent references) on a JSON argument.
#pragma once

#include <jansson.h>

#include <cstdio>
#include <string>

#include "Peers.h"
#include "TestSupport.h"

namespace optimumstart_test {

inline bool OracleAvailable() { return vorn_test::PythonHas({"numpy", "scipy.linalg"}); }

// The oracle's JSON answer (the caller decrefs it), or none when it failed.
inline json_t* RunOracle(const std::string& command, json_t* args, const std::string& folder)
{
  const std::string input = folder + "/oracle-" + command + ".json";
  char* text = json_dumps(args, JSON_COMPACT);
  vorn_test::WriteFile(input, text);
  free(text);
  const std::string line = std::string(vorn_test::kPythonPath) +
                           " " VORN_SOURCE_DIR "/tests/logics/optimumstart/oracle.py " + command + " " + input;
  FILE* pipe = popen(line.c_str(), "r");
  if (!pipe) return nullptr;
  std::string out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, got);
  if (pclose(pipe) != 0) return nullptr;
  return json_loads(out.c_str(), 0, nullptr);
}

inline json_t* DoubleArray(const double* values, int count)
{
  json_t* array = json_array();
  for (int i = 0; i < count; ++i)
    json_array_append_new(array, json_real(values[i]));
  return array;
}

}  // namespace optimumstart_test
