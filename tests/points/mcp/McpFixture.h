// The MCP tests' outside world: openssl owner keys made once per program, owners of the
// test's device root made from them (Verified when the test master signs their record),
// and manifests and tokens made by the Python serialiser sim/mcp/mcpmanifest.py.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../ownership/OwnershipPeer.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/DateTimeMS.h"
#include "Libs/Mcp/McpManifest.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Steps.h"
#include "Libs/Platform.h"
#include "TestSupport.h"
#include "core/VornCore.h"

namespace mcp_test {

inline constexpr const char* kMaster = "3a57e400-0000-4000-8000-00000000a57e";
inline constexpr const char* kOwnerA = "0a000000-0000-4000-8000-0000000000a1";
inline constexpr const char* kOwnerB = "0b000000-0000-4000-8000-0000000000b2";
inline constexpr const char* kOwnerBig = "0c000000-0000-4000-8000-0000000000c3";
inline constexpr const char* kManifest = "6d000000-0000-4000-8000-000000000001";
inline constexpr const char* kNetwork = "4e000000-0000-4000-8000-00000000000e";
inline constexpr const char* kOtherNetwork = "4e000000-0000-4000-8000-0000000000ff";
inline constexpr const char* kSecret1 = "1111111111111111111111111111111111111111111111111111111111111111";
inline constexpr const char* kSecret2 = "2222222222222222222222222222222222222222222222222222222222222222";
inline constexpr const char* kSecret3 = "3333333333333333333333333333333333333333333333333333333333333333";
inline constexpr uint64_t kNowMS = 1767225600000;  // the manual clock's wall time

inline json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), JSON_DECODE_ANY, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

inline std::string Compact(const json_t* v)
{
  if (!v) return "none";
  char* text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string s = text ? text : "";
  free(text);
  return s;
}

// Keys made once per test program.
inline std::string& KeyFolder()
{
  static std::string folder;
  return folder;
}

inline std::string Key(const std::string& name) { return KeyFolder() + "/" + name + ".pem"; }

inline void MakeKeys()
{
  if (!KeyFolder().empty()) return;
  std::string folder = (std::filesystem::temp_directory_path() / "vorn-mcp-keys-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  KeyFolder() = folder;
  for (const char* name : {"master", "a", "b"})
    ownership_test::MakeKey(Key(name), 1024);
  ownership_test::MakeKey(Key("big"), 2048);
}

inline void DropKeys()
{
  if (!KeyFolder().empty()) std::filesystem::remove_all(KeyFolder());
  KeyFolder().clear();
}

// The base manifest of kManifest: version 1, signed by owner A, this controller's network
// as its one site and three tokens (read, write, both).
inline json_t* BaseManifest(uint32_t version = 1, const char* id = kManifest)
{
  return json_pack("{s:i, s:s, s:I, s:s, s:[{s:s, s:s}], s:[{s:s, s:i, s:s}, {s:s, s:i}, {s:s, s:i}], s:i}", "v", 1,
                   "manifestId", id, "version", json_int_t(version), "signerId", kOwnerA, "sites", "name", "building",
                   "network", kNetwork, "tokens", "secret", kSecret1, "scope", 1, "label", "reader", "secret", kSecret2,
                   "scope", 2, "secret", kSecret3, "scope", 3, "signSize", 1);
}

// A device root with the master key, an ownership record, owners added on demand, this
// controller's network id and a driven clock; manifests and tokens made by the serialiser.
class McpWorld {
public:
  McpWorld()
  {
    MakeKeys();
    ComPublicKey_SetMasterKeyPath(nullptr);
    std::filesystem::create_directories(root_.device("/etc/vorn/certs"));
    Run(json_pack("[[s,s,s,s,s,s]]", "--key", Key("master").c_str(), "--id", kMaster, "--out",
                  root_.device(ComPublicKey_DefaultMasterKeyPath).c_str()),
        true);
    g_SystemTimeMS_IsSet = 1;
    EXPECT_GE(OwnerTrust_Initialize(), 0);
    VornCore_ResetRecord(nullptr);
    SetNetwork(kNetwork);
    json_t* empty = json_object();
    McpManifest_ImportState(empty);
    json_decref(empty);
  }
  ~McpWorld()
  {
    json_t* empty = json_object();
    McpManifest_ImportState(empty);
    json_decref(empty);
    OwnerTrust_Dispose();
    VornCore_ResetRecord(nullptr);
    g_SystemTimeMS_IsSet = 0;
  }
  McpWorld(const McpWorld&) = delete;
  McpWorld& operator=(const McpWorld&) = delete;

  static void SetNetwork(const char* id)
  {
    ComValue_Clear(&g_VornCore.networkId);
    if (id) {
      EXPECT_GT(ComValue_Parse((std::string("UUID(") + id + ")").c_str(), &g_VornCore.networkId), 0);
    }
  }

  // An owner of the key `keyName`: Verified when the master signs its record.
  void AddOwner(const char* id, const char* keyName, bool verified)
  {
    const std::string out = root_.base() + "/owner-" + id;
    std::vector<std::string> args = {"--key",  Key(keyName),        "--id",  id, "--type", "2",
                                     "--mail", "owner@example.com", "--out", out};
    if (verified) args.insert(args.end(), {"--sign-with", Key("master"), "--signer", kMaster});
    json_t* list = json_array();
    json_t* job = json_array();
    for (const std::string& a : args)
      json_array_append_new(job, json_string(a.c_str()));
    json_array_append_new(list, job);
    Run(list, true);
    const std::vector<uint8_t> bytes = ownership_test::Bytes(out);
    ComPublicKey record{};
    ComPublicKey_Initialize(&record, nullptr, 0);
    size_t length = bytes.size();
    ASSERT_GE(ComPublicKey_FromBytes(&record, bytes.data(), &length), 0);
    EXPECT_EQ(OwnerTrust_AddOwner(&record), 0) << id;
    ComPublicKey_Dispose(&record);
  }

  // Manifests signed with the named keys (none: unsigned), all made in one run.
  std::vector<std::string> Sign(const std::vector<std::pair<json_t*, const char*>>& jobs,
                                const char* encoding = "base64url")
  {
    json_t* list = json_array();
    std::vector<std::string> outs;
    for (const auto& [manifest, key] : jobs) {
      const std::string out = root_.base() + "/manifest" + std::to_string(++made_);
      json_t* job = json_pack("{s:o, s:s, s:s}", "manifest", manifest, "out", out.c_str(), "encoding", encoding);
      if (key) json_object_set_new(job, "key", json_string(Key(key).c_str()));
      json_array_append_new(list, job);
      outs.push_back(out);
    }
    Run(list, false);
    std::vector<std::string> texts;
    for (const std::string& out : outs)
      texts.push_back(vorn_test::ReadFile(out));
    return texts;
  }
  std::string SignOne(json_t* manifest, const char* key = "a") { return Sign({{manifest, key}})[0]; }

  // The bearer token of a manifest id and a secret.
  std::string Token(const char* id = kManifest, const char* secret = kSecret1)
  {
    const std::string out = root_.base() + "/token" + std::to_string(++made_);
    Run(json_pack("[{s:[s,s], s:s}]", "token", id, secret, "out", out.c_str()), false);
    return vorn_test::ReadFile(out);
  }

  vorn_test::TempRoot root_;
  vorn_test::ManualClock clock_{int64_t(kNowMS), 1000000};

private:
  // Runs a job list through ownertrust.py ("blobs") or mcpmanifest.py ("jobs").
  void Run(json_t* jobs, bool ownerBlobs)
  {
    const std::string path = root_.base() + "/jobs.json";
    char* text = json_dumps(jobs, JSON_COMPACT);
    vorn_test::WriteFile(path, text);
    free(text);
    json_decref(jobs);
    if (ownerBlobs) {
      ownership_test::Peer({"blobs", path});
      return;
    }
    EXPECT_EQ(ownership_test::Run(
                  {"/usr/bin/python3", std::string(VORN_SOURCE_DIR) + "/sim/mcp/mcpmanifest.py", "jobs", path}),
              0);
  }
  int made_ = 0;
};

// A parsed manifest from JSON text; the parse result in *result.
inline McpManifest Parsed(const std::string& text, int* result = nullptr)
{
  McpManifest m{};
  json_t* json = Json(text);
  const int r = McpManifest_Parse(&m, json);
  json_decref(json);
  if (result) *result = r;
  return m;
}

// Parses and installs a manifest text: the install's result (or the parse's), *changed.
inline int Install(const std::string& text, uint8_t* changed = nullptr)
{
  int parsed = 0;
  const McpManifest m = Parsed(text, &parsed);
  if (parsed != 0) return parsed;
  return McpManifest_Install(&m, changed);
}

}  // namespace mcp_test
