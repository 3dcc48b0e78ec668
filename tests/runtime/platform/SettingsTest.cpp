#include "Libs/Communication/ComPublicKey.h"
#include "Libs/Platform.h"
#include "Libs/Settings.h"
#include "Libs/TCP/TLSClient.h"
#include "ScopedEnv.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vorn_test::ScopedEnv;

// A master key file whose id bytes (after the 3-byte head) are all `fill`.
std::string MasterFile(char fill) { return std::string(3, '\x01') + std::string(16, fill); }

}  // namespace

TEST(Settings, DefaultsAreTheDeploymentValues)
{
  const Settings d = Settings_DEFAULTS;
  EXPECT_STREQ(d.ntpServer, "pool.ntp.org");
  EXPECT_EQ(d.ntpPort, 123);
  EXPECT_EQ(d.dnsServer, 0x01010101u);
  EXPECT_STREQ(d.routerHost, "router.vorn.cloud");
  EXPECT_EQ(d.routerPort, 8080);
  EXPECT_EQ(d.httpMaxBodyBytes, 4u * 1024 * 1024);
  EXPECT_EQ(d.jsonMaxInflated, 1024u * 1024);
  EXPECT_STREQ(d.httpCABundle, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(d.masterKeyPath, "/etc/vorn/master.public");
  EXPECT_STREQ(d.macInterface, "eth0");
  EXPECT_STREQ(d.programFile, "VornController");
  EXPECT_STREQ(d.factoryResetShell, "/bin/sh");
  EXPECT_STREQ(d.hardwareSerialPath, "/dev/ttyUSB4");
  EXPECT_STREQ(d.mcuRomFolder, "/usr/lib/vorn/firmware");
  EXPECT_STREQ(d.mcuInstallMarker, "/etc/vorn/mcu-install");
  EXPECT_EQ(std::string_view(d.firmwareServer).substr(0, 8), "https://");
  EXPECT_EQ(std::string_view(d.weatherServer).substr(0, 8), "https://");
  EXPECT_EQ(std::string_view(d.spotpriceServer).substr(0, 8), "https://");
  EXPECT_STRNE(d.spotpriceSource, "");

  // The modules' names for the defaults are these entries, not copies of them.
  EXPECT_EQ(ComPublicKey_DefaultMasterKeyPath, d.masterKeyPath);
  EXPECT_EQ(TLSCLIENT_DEFAULT_CA_BUNDLE, d.httpCABundle);
  EXPECT_STREQ(ComPublicKey_GetMasterKeyPath(), d.masterKeyPath);
}

TEST(Settings, EnvironmentIsReadWhenUsed)
{
  ScopedEnv root(Settings_ROOT_ENV);
  root.clear();
  EXPECT_STREQ(Settings_Root(), "");
  EXPECT_EQ(Platform_Path("/etc/wrap.key"), "/etc/wrap.key");
  root.set("/a");
  EXPECT_EQ(Platform_Path("/etc/wrap.key"), "/a/etc/wrap.key");
  root.set("/b/");
  EXPECT_STREQ(Settings_Root(), "/b/");
  EXPECT_EQ(Platform_Path("/etc/wrap.key"), "/b/etc/wrap.key");

  ScopedEnv heartbeat(Settings_HEARTBEAT_TIMEOUT_ENV);
  heartbeat.clear();
  EXPECT_EQ(Settings_HeartbeatTimeoutMS(), 0u);
  struct Case {
    const char* text;
    uint64_t expected;
  };
  const Case cases[] = {
      {"2500", 2500}, {"3000", 3000}, {"0", 0}, {"", 0}, {"12x", 0}, {"x", 0}, {"1 ", 0},
  };
  for (const Case& c : cases) {
    heartbeat.set(c.text);
    EXPECT_EQ(Settings_HeartbeatTimeoutMS(), c.expected) << '"' << c.text << '"';
  }

  // Only "1" switches on a wall clock of the process's own, or pseudo-terminals for a logic's
  // serial carrier.
  const struct {
    const char* name;
    int (*read)();
  } switches[] = {{Settings_OWN_CLOCK_ENV, Settings_OwnClock},
                  {Settings_SERIAL_PSEUDO_TERMINALS_ENV, Settings_SerialPseudoTerminals}};
  for (const auto& on : switches) {
    SCOPED_TRACE(on.name);
    ScopedEnv variable(on.name);
    variable.clear();
    EXPECT_EQ(on.read(), 0);
    for (const char* text : {"", "0", "yes", "1 "}) {
      variable.set(text);
      EXPECT_EQ(on.read(), 0) << '"' << text << '"';
    }
    variable.set("1");
    EXPECT_EQ(on.read(), 1);
  }
}

TEST(Settings, OverrideIsSeenAtUseAndRestores)
{
  vorn_test::TempRoot root;
  vorn_test::WriteFile(root.device(Settings_DEFAULTS.masterKeyPath), MasterFile('\x11'));
  vorn_test::WriteFile(root.device("/etc/vorn/other.public"), MasterFile('\x22'));
  const Settings saved = g_Settings;
  uint8_t id[16] = {};

  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  EXPECT_EQ(id[0], 0x11);

  // Through the record: the next read uses the new file.
  g_Settings.masterKeyPath = "/etc/vorn/other.public";
  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  EXPECT_EQ(id[0], 0x22);
  g_Settings = saved;
  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  EXPECT_EQ(id[0], 0x11);

  // Through the module's setter: it keeps its own copy of the text; nullptr restores.
  {
    std::string path = "/etc/vorn/other.public";
    ComPublicKey_SetMasterKeyPath(path.c_str());
    path.assign(path.size(), 'x');
  }
  EXPECT_STREQ(g_Settings.masterKeyPath, "/etc/vorn/other.public");
  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  EXPECT_EQ(id[0], 0x22);
  ComPublicKey_SetMasterKeyPath(nullptr);
  EXPECT_STREQ(g_Settings.masterKeyPath, Settings_DEFAULTS.masterKeyPath);
  ASSERT_EQ(ComPublicKey_GetMasterUUID(id), 0);
  EXPECT_EQ(id[0], 0x11);
}
