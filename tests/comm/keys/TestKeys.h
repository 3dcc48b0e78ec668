// Keys shared by the key tests: generated once per test program (generation is slow
// under the sanitizers), plus helpers to run openssl against files in a temp folder.
#pragma once

#include "Libs/Communication/ComKey.h"

#include <cstdint>
#include <string>
#include <vector>

namespace keys_test {

using Bytes = std::vector<uint8_t>;

// Private keys made once: 1024 and 2048 bits, and a second 2048-bit one.
ComKey* Private1024();
ComKey* Private2048();
ComKey* OtherPrivate2048();

// DER exports of a key.
Bytes PrivateDer(ComKey* key);
Bytes PublicDer(ComKey* key);

// A fresh public-only record of a private key (caller disposes with ComKey_DisposePtr).
ComKey* PublicOf(ComKey* key);

Bytes ToBytes(const std::string& s);
std::string ToString(const Bytes& b);

// Runs a shell command; returns its exit status and fills out with its standard output.
int Shell(const std::string& command, std::string* out = nullptr);

} // namespace keys_test
