#include "TestKeys.h"

#include <cstdio>
#include <stdexcept>

namespace keys_test {

namespace {

ComKey* Make(int sizeCode)
{
  ComKey* key = nullptr;
  if (ComKey_InitializePtr(&key) != 0 || ComKey_Generate(key, sizeCode) != 0)
    throw std::runtime_error("key generation failed");
  return key;
}

Bytes Export(ComKey* key, int form)
{
  Bytes der(4096);
  size_t length = 0;
  if (ComKey_ToBytes(key, form, der.data(), der.size(), &length) != 0) throw std::runtime_error("key export failed");
  der.resize(length);
  return der;
}

}  // namespace

ComKey* Private1024()
{
  static ComKey* key = Make(ComKey_Size_1024);
  return key;
}
ComKey* Private2048()
{
  static ComKey* key = Make(ComKey_Size_2048);
  return key;
}
ComKey* OtherPrivate2048()
{
  static ComKey* key = Make(ComKey_Size_2048);
  return key;
}

Bytes PrivateDer(ComKey* key) { return Export(key, ComKey_Form_Private); }
Bytes PublicDer(ComKey* key) { return Export(key, ComKey_Form_Public); }

ComKey* PublicOf(ComKey* key)
{
  ComKey* pub = nullptr;
  const Bytes der = PublicDer(key);
  if (ComKey_InitializePtr(&pub) != 0 || ComKey_FromBytes(pub, der.data(), der.size()) != 0)
    throw std::runtime_error("public key import failed");
  return pub;
}

uint16_t Crc16(uint16_t seed, const uint8_t* bytes, size_t count)
{
  uint16_t reg = seed;
  for (size_t i = 0; i < count; ++i) {
    reg ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit)
      reg = (reg & 1) ? (reg >> 1) ^ 0x8408 : reg >> 1;
  }
  return seed & static_cast<uint16_t>(~reg);
}

Bytes BlobBuilder::Finish(uint8_t version, uint16_t seed) const
{
  Bytes out{version, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  const uint16_t crc = Crc16(seed, body.data(), body.size());
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc));
  return out;
}

std::string Hex(const Bytes& b)
{
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

Bytes FromHex(const std::string& hex)
{
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& b) { return std::string(b.begin(), b.end()); }

int Shell(const std::string& command, std::string* out)
{
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    text.append(chunk, n);
  const int status = pclose(pipe);
  if (out) *out = text;
  return status;
}

}  // namespace keys_test
