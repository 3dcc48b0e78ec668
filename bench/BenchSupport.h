// Helpers the benchmark programs share: a peer command's output and OpenSSL's own figures.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace bench {

// Everything the shell command writes to standard output ("" when it cannot start).
inline std::string CommandOutput(const std::string& command)
{
  std::string text;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return text;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0;)
    text.append(chunk, n);
  return text;
}

// sign/s and verify/s of `openssl speed rsa2048`'s "rsa 2048 bits ... sign verify sign/s
// verify/s" line: false when it gives none.
inline bool OpensslRsa2048Speed(double* sign, double* verify)
{
  const std::string text = CommandOutput("openssl speed -seconds 3 rsa2048 2>/dev/null");
  const size_t at = text.rfind("rsa 2048 bits");
  if (at == std::string::npos) return false;
  double signTime, verifyTime;
  return std::sscanf(text.c_str() + at, "rsa 2048 bits %lfs %lfs %lf %lf", &signTime, &verifyTime, sign, verify) == 4;
}

// verify/s of `openssl speed rsa2048`, 0 when it gives none.
inline double OpensslRsa2048VerifyPerSecond()
{
  double sign = 0, verify = 0;
  return OpensslRsa2048Speed(&sign, &verify) ? verify : 0;
}

}  // namespace bench
