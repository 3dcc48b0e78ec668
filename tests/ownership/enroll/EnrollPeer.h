// The outside peer of the enrollment tests: the Python SPAKE2+ and setup-code module
// (sim/enroll/spake2p.py), run as a child process, and hex helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../OwnershipPeer.h"

namespace enroll_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view text)
{
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

inline std::string ToHex(const uint8_t* data, size_t len)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}
inline std::string ToHex(const Bytes& data) { return ToHex(data.data(), data.size()); }
template <size_t N>
std::string ToHex(const uint8_t (&data)[N])
{
  return ToHex(data, N);
}

inline bool AllZero(const void* data, size_t len)
{
  const auto* p = static_cast<const uint8_t*>(data);
  return std::all_of(p, p + len, [](uint8_t b) { return b == 0; });
}

// spake2p.py <command> name=value ...: its name=hex lines.
inline std::map<std::string, std::string> Peer(const std::string& command,
                                               const std::vector<std::pair<std::string, std::string>>& args)
{
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/enroll/spake2p.py",
                                   command};
  for (const auto& [name, value] : args)
    argv.push_back(name + "=" + value);
  std::string out;
  EXPECT_EQ(ownership_test::Run(argv, &out), 0) << command;
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (const size_t eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

}  // namespace enroll_test
