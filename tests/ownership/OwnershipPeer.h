// The outside peer of the ownership tests: openssl key pairs and the Python serialiser of
// public-key blobs, master-signed certificates and "owner.trust" files
// (sim/ownertrust/ownertrust.py), run as child processes; and the bytes of what they write.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Libs/Communication/ComPublicKey.h"
#include "ChildProcess.h"
#include "TestSupport.h"

namespace ownership_test {

// Runs a program; its exit status, its standard output in *out.
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr)
{
  vorn_test::ChildProcess child;
  vorn_test::ChildProcess::Options options;
  options.in = vorn_test::ChildProcess::kNull;
  if (!child.Start(argv, options)) return -1;
  const int status = child.WaitExit(-1);
  if (out) *out = child.Output();
  return status;
}

inline std::string Tool() { return std::string(VORN_SOURCE_DIR) + "/sim/ownertrust/ownertrust.py"; }

// ownertrust.py with these arguments; fails the test when it does not succeed.
inline std::string Peer(std::vector<std::string> args)
{
  args.insert(args.begin(), {"/usr/bin/python3", Tool()});
  std::string out;
  EXPECT_EQ(Run(args, &out), 0) << args[2] << " " << (args.size() > 3 ? args[3] : "");
  return out;
}

// An openssl RSA key pair (PEM) at path.
inline void MakeKey(const std::string& path, int bits = 2048) { Peer({"key", path, "--bits", std::to_string(bits)}); }

inline std::vector<uint8_t> Bytes(const std::string& path)
{
  const std::string text = vorn_test::ReadFile(path);
  return {text.begin(), text.end()};
}

// A PublicKeyBlob file parsed into a record (caller-initialised); FromBytes's result.
inline int Parse(const std::vector<uint8_t>& bytes, ComPublicKey* record)
{
  ComPublicKey_Initialize(record, nullptr, 0);
  size_t length = bytes.size();
  return ComPublicKey_FromBytes(record, bytes.data(), &length);
}

// The Python reader's view of an "owner.trust" image, or null when it does not read.
inline json_t* ReadStore(const std::string& path)
{
  std::string out;
  const int status = Run({"/usr/bin/python3", Tool(), "store-read", path}, &out);
  json_error_t error;
  json_t* record = json_loads(out.c_str(), 0, &error);
  if (status != 0) {
    ADD_FAILURE() << "store-read: " << out;
    json_decref(record);
    return nullptr;
  }
  return record;
}

}  // namespace ownership_test
