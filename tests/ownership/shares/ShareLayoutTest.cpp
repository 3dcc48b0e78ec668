// Share grants, revocations and the shares region: the byte layouts against an independent
// struct packer, the codecs' size refusals, the region loader's refusals with their warnings,
// liveness and the table read from the ownership record.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Libs/DateTimeMS.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/OwnerTrust/OwnerTrust_Share.h"
#include "LogCapture.h"
#include "OwnerRecords.h"
#include "TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kNowSeconds = 1767225600;  // the ManualClock's default wall time

Bytes Seq(int start, size_t n = 16)
{
  Bytes out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(start + i);
  return out;
}

uuid Id(int start)
{
  uuid id;
  uuid_Set(&id, Seq(start).data());
  return id;
}

// The records share_layout.py packs.
ShareGrant SampleGrant()
{
  ShareGrant g{};
  g.kind = 1;
  g.grantId = Id(0x10);
  g.epoch = 0x01020304;
  g.deviceId = Id(0x20);
  g.recipient = Id(0x30);
  std::strcpy(g.mail, "Ann@Example.com");
  std::memcpy(g.keyPin, Seq(0x40).data(), 16);
  g.scope = 3;
  g.issuedAt = 0x1122334455667788;
  g.expiresAt = 0x0102030405060708;
  g.scheme = 2;
  for (int i = 0; i < 256; ++i)
    g.signature[i] = static_cast<uint8_t>(i);
  return g;
}

ShareRevocation SampleRevocation()
{
  ShareRevocation r{};
  r.kind = 1;
  r.deviceId = Id(0x20);
  r.grantId = Id(0x10);
  r.epoch = 7;
  r.time = 0xA1A2A3A4A5A6A7A8;
  r.scheme = 1;
  for (int i = 0; i < 256; ++i)
    r.signature[i] = static_cast<uint8_t>(255 - i);
  return r;
}

Bytes FromHex(const std::string& hex)
{
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// grant, grant body, revocation, revocation body, region.
std::vector<Bytes> PythonRecords()
{
  std::vector<Bytes> records;
  FILE* pipe = popen("/usr/bin/python3 " VORN_SOURCE_DIR "/tests/ownership/shares/share_layout.py", "r");
  if (!pipe) return records;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    records.push_back(FromHex(text));
  }
  pclose(pipe);
  return records;
}

Bytes Grant(const ShareGrant& g)
{
  Bytes out(OwnerTrust_Share_GRANT_SIZE);
  EXPECT_EQ(OwnerTrust_Share_SerializeGrant(&g, out.data(), out.size()), 416);
  return out;
}

// A region of the grants and tombstones.
Bytes Region(uint32_t epoch, const std::vector<ShareGrant>& grants, const std::vector<uuid>& tombstones)
{
  Bytes out(16, 0);
  out[0] = 1;
  for (int i = 0; i < 4; ++i)
    out[1 + i] = static_cast<uint8_t>(epoch >> (8 * i));
  out[5] = static_cast<uint8_t>(grants.size());
  out[6] = static_cast<uint8_t>(tombstones.size());
  for (const ShareGrant& g : grants) {
    Bytes bytes = Grant(g);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  for (const uuid& t : tombstones)
    out.insert(out.end(), t.bytes, t.bytes + 16);
  return out;
}

TEST(ShareLayoutTest, RecordsMatchTheStructPacker)
{
  const std::vector<Bytes> python = PythonRecords();
  ASSERT_EQ(python.size(), 5u);
  const ShareGrant grant = SampleGrant();
  const ShareRevocation revocation = SampleRevocation();

  EXPECT_EQ(Grant(grant), python[0]);
  Bytes body(OwnerTrust_Share_GRANT_BODY_SIZE);
  EXPECT_EQ(OwnerTrust_Share_GrantSignBody(&grant, body.data(), body.size()), 169);
  EXPECT_EQ(body, python[1]);

  Bytes revoke(OwnerTrust_Share_REVOKE_SIZE);
  EXPECT_EQ(OwnerTrust_Share_SerializeRevoke(&revocation, revoke.data(), revoke.size()), 302);
  EXPECT_EQ(revoke, python[2]);
  Bytes revokeBody(OwnerTrust_Share_REVOKE_BODY_SIZE);
  EXPECT_EQ(OwnerTrust_Share_RevokeSignBody(&revocation, revokeBody.data(), revokeBody.size()), 61);
  EXPECT_EQ(revokeBody, python[3]);

  ShareTable table{};
  table.epoch = 9;
  table.grantCount = 1;
  table.grants[0] = grant;
  table.tombstoneCount = 2;
  table.tombstones[0] = Id(0x50);
  table.tombstones[1] = Id(0x60);
  Bytes region(OwnerTrust_Share_REGION_MAX);
  ASSERT_EQ(OwnerTrust_Share_PackRegion(&table, region.data(), region.size()), 464);
  region.resize(464);
  EXPECT_EQ(region, python[4]);
}

TEST(ShareLayoutTest, PackerBytesParseIntoTheFields)
{
  const std::vector<Bytes> python = PythonRecords();
  ASSERT_EQ(python.size(), 5u);

  ShareGrant g;
  ASSERT_EQ(OwnerTrust_Share_ParseGrant(python[0].data(), python[0].size(), &g), 0);
  EXPECT_EQ(g.kind, 1);
  EXPECT_STREQ(g.grantId.text, "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(g.epoch, 0x01020304u);
  EXPECT_STREQ(g.deviceId.text, "20212223-2425-2627-2829-2a2b2c2d2e2f");
  EXPECT_STREQ(g.recipient.text, "30313233-3435-3637-3839-3a3b3c3d3e3f");
  EXPECT_STREQ(g.mail, "Ann@Example.com");
  EXPECT_EQ(Bytes(g.keyPin, g.keyPin + 16), Seq(0x40));
  EXPECT_EQ(g.scope, 3u);
  EXPECT_EQ(g.issuedAt, 0x1122334455667788u);
  EXPECT_EQ(g.expiresAt, 0x0102030405060708u);
  EXPECT_EQ(g.scheme, 2);
  EXPECT_EQ(Bytes(g.signature, g.signature + 256), Seq(0, 256));

  ShareRevocation r;
  ASSERT_EQ(OwnerTrust_Share_ParseRevoke(python[2].data(), python[2].size(), &r), 0);
  EXPECT_EQ(r.kind, 1);
  EXPECT_STREQ(r.deviceId.text, "20212223-2425-2627-2829-2a2b2c2d2e2f");
  EXPECT_STREQ(r.grantId.text, "10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(r.epoch, 7u);
  EXPECT_EQ(r.time, 0xA1A2A3A4A5A6A7A8u);
  EXPECT_EQ(r.scheme, 1);
  EXPECT_EQ(r.signature[0], 255);
  EXPECT_EQ(r.signature[255], 0);

  ShareTable table;
  ASSERT_EQ(OwnerTrust_Share_ParseRegion(python[4].data(), python[4].size(), &table), 0);
  EXPECT_EQ(table.loaded, 1);
  EXPECT_EQ(table.epoch, 9u);
  ASSERT_EQ(table.grantCount, 1);
  EXPECT_EQ(Grant(table.grants[0]), python[0]);
  ASSERT_EQ(table.tombstoneCount, 2);
  EXPECT_STREQ(table.tombstones[1].text, "60616263-6465-6667-6869-6a6b6c6d6e6f");
}

TEST(ShareLayoutTest, CodecsRefuseWrongSizes)
{
  const ShareGrant grant = SampleGrant();
  const ShareRevocation revocation = SampleRevocation();
  Bytes big(512, 0);
  ShareGrant g;
  ShareRevocation r;
  EXPECT_EQ(OwnerTrust_Share_SerializeGrant(&grant, big.data(), 415), -1);
  EXPECT_EQ(OwnerTrust_Share_SerializeGrant(nullptr, big.data(), big.size()), -1);
  EXPECT_EQ(OwnerTrust_Share_SerializeRevoke(&revocation, big.data(), 301), -1);
  EXPECT_EQ(OwnerTrust_Share_GrantSignBody(&grant, big.data(), 168), -1);
  EXPECT_EQ(OwnerTrust_Share_RevokeSignBody(&revocation, big.data(), 60), -1);
  for (size_t length : {0, 415, 417, 512})
    EXPECT_EQ(OwnerTrust_Share_ParseGrant(big.data(), length, &g), -1) << length;
  for (size_t length : {0, 301, 303, 416})
    EXPECT_EQ(OwnerTrust_Share_ParseRevoke(big.data(), length, &r), -1) << length;
  EXPECT_EQ(OwnerTrust_Share_ParseGrant(nullptr, 416, &g), -1);
  EXPECT_EQ(OwnerTrust_Share_ParseRevoke(big.data(), 302, nullptr), -1);
}

TEST(ShareLayoutTest, AFullMailFieldStaysTerminatedAndRoundTrips)
{
  ShareGrant grant = SampleGrant();
  const std::string mail = std::string(52, 'm') + "@example.com";  // 64 bytes
  std::memcpy(grant.mail, mail.data(), 64);
  grant.mail[64] = '\0';
  Bytes bytes = Grant(grant);
  EXPECT_EQ(bytes[117], 0);  // the terminator byte
  bytes[117] = 'x';          // a sender that fills it anyway does not run the mail on
  ShareGrant parsed;
  ASSERT_EQ(OwnerTrust_Share_ParseGrant(bytes.data(), bytes.size(), &parsed), 0);
  EXPECT_EQ(std::string(parsed.mail), mail);
}

TEST(ShareLayoutTest, RegionLoaderRefusesWithItsWarning)
{
  const ShareGrant grant = SampleGrant();
  Bytes over(3616, 0);
  over[0] = 1;
  Bytes badVersion = Region(1, {}, {});
  badVersion[0] = 2;
  Bytes tooManyGrants = Region(1, {}, {});
  tooManyGrants[5] = 9;
  Bytes tooManyTombstones = Region(1, {}, {});
  tooManyTombstones[6] = 17;
  Bytes mismatch = Region(1, {grant}, {Id(0x50)});
  mismatch.pop_back();
  struct Case {
    const char* what;
    Bytes bytes;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"shorter than the header", Bytes(15, 1), "Shares region has an impossible length (15) — loading empty"},
      {"3616 bytes", over, "Shares region has an impossible length (3616) — loading empty"},
      {"version 2", badVersion, "Shares region version 2 is not 1 — loading empty"},
      {"9 grants", tooManyGrants, "Shares region declares 9 grants / 0 tombstones — over the bound, loading empty"},
      {"17 tombstones", tooManyTombstones,
       "Shares region declares 0 grants / 17 tombstones — over the bound, loading empty"},
      {"a byte short", mismatch, "Shares region length 447 does not match its counts (448) — loading empty"},
  };
  for (const Case& c : cases) {
    vorn_test::LogCapture log;
    ShareTable table;
    std::memset(&table, 0xAB, sizeof table);
    EXPECT_EQ(OwnerTrust_Share_ParseRegion(c.bytes.data(), c.bytes.size(), &table), -1) << c.what;
    EXPECT_EQ(table.loaded, 1) << c.what;
    EXPECT_EQ(table.epoch, 0u) << c.what;
    EXPECT_EQ(table.grantCount + table.tombstoneCount, 0) << c.what;
    const auto* line = log.find(c.warning);
    ASSERT_NE(line, nullptr) << c.what;
    EXPECT_EQ(line->level, VLOG_LEVEL_WRN) << c.what;
  }
}

TEST(ShareLayoutTest, FullRegionRoundTripsAndOverfullOneIsNotPacked)
{
  ShareTable table{};
  table.epoch = 0xFFFFFFFF;
  table.grantCount = 8;
  table.tombstoneCount = 16;
  for (int i = 0; i < 8; ++i) {
    table.grants[i] = SampleGrant();
    table.grants[i].grantId = Id(0x80 + i);
  }
  for (int i = 0; i < 16; ++i)
    table.tombstones[i] = Id(i * 16);
  Bytes region(3600);
  ASSERT_EQ(OwnerTrust_Share_PackRegion(&table, region.data(), region.size()), 3600);
  ShareTable back;
  ASSERT_EQ(OwnerTrust_Share_ParseRegion(region.data(), region.size(), &back), 0);
  EXPECT_EQ(back.epoch, 0xFFFFFFFFu);
  ASSERT_EQ(back.grantCount, 8);
  ASSERT_EQ(back.tombstoneCount, 16);
  EXPECT_STREQ(back.grants[7].grantId.text, table.grants[7].grantId.text);
  EXPECT_STREQ(back.tombstones[15].text, table.tombstones[15].text);

  Bytes empty;
  EXPECT_EQ(OwnerTrust_Share_ParseRegion(empty.data(), 0, &back), 0);
  EXPECT_EQ(back.grantCount + back.tombstoneCount, 0);
  EXPECT_EQ(back.epoch, 0u);

  vorn_test::LogCapture log;
  table.grantCount = 9;
  EXPECT_EQ(OwnerTrust_Share_PackRegion(&table, region.data(), region.size()), -1);
  EXPECT_TRUE(log.has("Could not pack the shares region: -1"));
}

TEST(ShareLayoutTest, LivenessAndExpiry)
{
  vorn_test::ManualClock clock;
  const uint8_t wasSet = g_SystemTimeMS_IsSet;
  g_SystemTimeMS_IsSet = 1;
  ShareTable table{};
  table.epoch = 4;
  table.tombstoneCount = 1;
  table.tombstones[0] = Id(0x70);
  const ShareGrant base = [] {
    ShareGrant g = SampleGrant();
    g.epoch = 4;
    g.scope = 1;
    g.expiresAt = 0;
    return g;
  }();
  struct Case {
    const char* what;
    void (*change)(ShareGrant&);
    int live;
  };
  const std::vector<Case> cases = {
      {"live", [](ShareGrant&) {}, 1},
      {"scope 3", [](ShareGrant& g) { g.scope = 3; }, 1},
      {"scope 2", [](ShareGrant& g) { g.scope = 2; }, 0},
      {"scope 0", [](ShareGrant& g) { g.scope = 0; }, 0},
      {"scope 5", [](ShareGrant& g) { g.scope = 5; }, 0},
      {"other epoch", [](ShareGrant& g) { g.epoch = 3; }, 0},
      {"tombstoned", [](ShareGrant& g) { g.grantId = Id(0x70); }, 0},
      {"expires next second", [](ShareGrant& g) { g.expiresAt = kNowSeconds + 1; }, 1},
      {"expires now", [](ShareGrant& g) { g.expiresAt = kNowSeconds; }, 0},
  };
  for (const Case& c : cases) {
    ShareGrant g = base;
    c.change(g);
    EXPECT_EQ(OwnerTrust_Share_IsLive(&table, &g), c.live) << c.what;
  }
  EXPECT_EQ(OwnerTrust_Share_CheckExpiry(0), 0);
  EXPECT_EQ(OwnerTrust_Share_CheckExpiry(kNowSeconds), -8);
  EXPECT_EQ(OwnerTrust_Share_CheckExpiry(kNowSeconds + 1), 0);
  g_SystemTimeMS_IsSet = 0;
  EXPECT_EQ(OwnerTrust_Share_CheckExpiry(kNowSeconds + 1), -9);
  EXPECT_EQ(OwnerTrust_Share_CheckExpiry(0), 0);
  g_SystemTimeMS_IsSet = wasSet;
}

class ShareTableTest : public ::testing::Test {
protected:
  void SetUp() override { OwnerTrust_Share_Invalidate(); }
  void TearDown() override { OwnerTrust_Share_Invalidate(); }
  void Store(const Bytes& region)
  {
    ASSERT_EQ(OwnerTrust_SetSharesRegion(region.data(), static_cast<uint16_t>(region.size())), 0);
  }
  vorn_test::TempRoot root_;
  vorn_test::OwnershipRecord record_;
};

TEST_F(ShareTableTest, ReadsTheOwnershipRecordsRegion)
{
  ShareGrant live = SampleGrant();
  live.epoch = 2;
  live.expiresAt = 0;
  live.scope = 1;
  ShareGrant scope2 = live;
  scope2.grantId = Id(0x11);
  scope2.recipient = Id(0x31);
  scope2.scope = 2;
  Store(Region(2, {live, scope2}, {Id(0x50)}));

  EXPECT_EQ(OwnerTrust_Share_Count(), 2);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 2u);
  ShareGrant copy;
  ASSERT_EQ(OwnerTrust_Share_GetByIndex(1, &copy), 0);
  EXPECT_STREQ(copy.grantId.text, scope2.grantId.text);
  EXPECT_EQ(OwnerTrust_Share_GetByIndex(2, &copy), -1);
  EXPECT_EQ(OwnerTrust_Share_GetByIndex(-1, &copy), -1);

  const uuid zero{};
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(live.recipient.bytes), 1);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(scope2.recipient.bytes), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(Id(0x32).bytes), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(zero.bytes), 0);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(nullptr), 0);

  // A changed region is picked up; the grant of the old epoch is no longer live.
  Store(Region(3, {live}, {}));
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 3u);
  EXPECT_EQ(OwnerTrust_Share_RecipientHasLiveGrant(live.recipient.bytes), 0);
}

TEST_F(ShareTableTest, ARefusedRegionLoadsEmptyAndWarnsOnce)
{
  vorn_test::LogCapture log;
  Bytes region = Region(5, {SampleGrant()}, {});
  region[0] = 7;
  Store(region);
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 0u);
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
  EXPECT_EQ(log.count("Shares region version 7 is not 1 — loading empty"), 1);
  OwnerTrust_Share_Invalidate();
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
  EXPECT_EQ(log.count("Shares region version 7 is not 1 — loading empty"), 2);
}

}  // namespace
