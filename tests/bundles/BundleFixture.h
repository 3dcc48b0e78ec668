// Bundles on a running logic engine and display service, with archives made by the test key
// tool from small folders: one master pair per test program, a fresh publisher per archive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "../logics/LogicBusFixture.h"
#include "ChildProcess.h"
#include "Libs/Bundles/Bundles.h"
#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Services/Services.h"
#include "Libs/Veltrum/Oled/OledService.h"
#include "Libs/WAllocator.h"
#include "OledTestFonts.h"
#include "TestSupport.h"

namespace bundles_test {

// Runs vorn-keytool with the arguments: its exit code.
inline int KeyTool(const std::vector<std::string>& args)
{
  std::vector<std::string> argv{vorn_test::BinaryPath("sim/vorn-keytool")};
  argv.insert(argv.end(), args.begin(), args.end());
  vorn_test::ChildProcess tool;
  vorn_test::ChildProcess::Options options;
  options.out = vorn_test::ChildProcess::kNull;
  if (!tool.Start(argv, options)) return -1;
  return tool.Wait();
}

// The test master pair, made once per program in a folder of its own.
class MasterPair {
public:
  static MasterPair& Get()
  {
    static MasterPair pair;
    return pair;
  }
  std::string der, record, publisher;  // publisher: one private key the archives share

private:
  MasterPair()
  {
    char folder[] = "/tmp/vorn-bundle-master-XXXXXX";
    base_ = mkdtemp(folder);
    der = base_ + "/master.der";
    record = base_ + "/master.public";
    publisher = base_ + "/publisher.der";
    EXPECT_EQ(KeyTool({"master", der, record}), 0);
  }
  ~MasterPair() { std::filesystem::remove_all(base_); }
  std::string base_;
};

// A logic document whose blocks have their own uuids (tail).
inline std::string Logic(const char* id, const char* name, unsigned tail)
{
  return logics_test::Document(logics_test::Block(1, 4, "", tail), id, name);
}

inline std::string FontBytes()
{
  const std::vector<uint8_t> font = vorn_test::BlockFont(8, 5, 6);
  return std::string(font.begin(), font.end());
}

class BundleBus : public logics_test::LogicBus {
protected:
  ComPublicKey* master_ = nullptr;
  int made_ = 0;

  void SetUp() override
  {
    LogicBus::SetUp();
    ASSERT_EQ(Services_InitializeGlobal(), 0);
    ASSERT_EQ(OledService_Initialize(), 0);
    TrustMaster();
    ASSERT_NE(master_, nullptr);
  }
  void TearDown() override
  {
    g_WAllocator_FailHook = nullptr;
    while (auto* bundle = static_cast<Bundle*>(LinkedList_GetFirst(Bundles_Installed())))
      Bundles_UnregisterLogicsAndRemove(bundle);
    ComPublicKey_DisposePtr(&master_);
    OledService_Dispose();
    Services_DisposeGlobal();
    LogicBus::TearDown();
  }

  // The master record as the controller loads it: its id from the key file, then the record.
  void TrustMaster()
  {
    vorn_test::WriteFile(root_.device(ComPublicKey_GetMasterKeyPath()), vorn_test::ReadFile(MasterPair::Get().record));
    uint8_t id[16];
    ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
    uuid master{};
    uuid_SetData(&master, id, 16);
    ASSERT_EQ(ComPublicKey_InitializePtr(master.text, 0, &master_), 1);
  }

  // An archive of the files (name: content; "manifest.json" is the manifest's base) made with
  // the key tool's options, at path (default: a new name in the working folder).
  std::string Make(const std::map<std::string, std::string>& files, const std::vector<std::string>& options = {},
                   std::string path = "")
  {
    const std::string folder = "src" + std::to_string(++made_);
    for (const auto& [name, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
      vorn_test::WriteFile(folder + "/" + name, content);
    }
    std::filesystem::create_directories(folder);
    if (path.empty()) path = "made" + std::to_string(made_) + ".bundle";
    if (const auto parent = std::filesystem::path(path).parent_path(); !parent.empty())
      std::filesystem::create_directories(parent);
    std::vector<std::string> args{"bundle", MasterPair::Get().der, MasterPair::Get().record, folder, path};
    args.insert(args.end(), options.begin(), options.end());
    if (std::find(options.begin(), options.end(), "--bits") == options.end())
      args.insert(args.end(), {"--publisher-key", MasterPair::Get().publisher});
    EXPECT_EQ(KeyTool(args), 0);
    std::filesystem::remove_all(folder);
    return path;
  }

  static std::string Manifest(const char* id, const std::string& extra = "")
  {
    return std::string(R"({"uuid":")") + id + R"(","name":"Heating","version":"1.2.3")" +
           (extra.empty() ? "" : "," + extra) + "}";
  }

  static int Pages() { return g_OledService->pages.count; }
  static int Fonts() { return g_OledService->fonts.count; }
  static int Installed() { return Bundles_Installed()->count; }
};

}  // namespace bundles_test
