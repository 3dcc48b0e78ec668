#include "TestKeys.h"

#include <cstdio>
#include <stdexcept>

namespace keys_test {

namespace {

ComKey* Make(int sizeCode) {
  ComKey* key = nullptr;
  if (ComKey_InitializePtr(&key) != 0 || ComKey_Generate(key, sizeCode) != 0)
    throw std::runtime_error("key generation failed");
  return key;
}

Bytes Export(ComKey* key, int form) {
  Bytes der(4096);
  size_t length = 0;
  if (ComKey_ToBytes(key, form, der.data(), der.size(), &length) != 0)
    throw std::runtime_error("key export failed");
  der.resize(length);
  return der;
}

} // namespace

ComKey* Private1024() { static ComKey* key = Make(ComKey_Size_1024); return key; }
ComKey* Private2048() { static ComKey* key = Make(ComKey_Size_2048); return key; }
ComKey* OtherPrivate2048() { static ComKey* key = Make(ComKey_Size_2048); return key; }

Bytes PrivateDer(ComKey* key) { return Export(key, ComKey_Form_Private); }
Bytes PublicDer(ComKey* key) { return Export(key, ComKey_Form_Public); }

ComKey* PublicOf(ComKey* key) {
  ComKey* pub = nullptr;
  const Bytes der = PublicDer(key);
  if (ComKey_InitializePtr(&pub) != 0 || ComKey_FromBytes(pub, der.data(), der.size()) != 0)
    throw std::runtime_error("public key import failed");
  return pub;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

int Shell(const std::string& command, std::string* out) {
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
  const int status = pclose(pipe);
  if (out) *out = text;
  return status;
}

} // namespace keys_test
