// The device identifier: packing, validation, text forms and its typed-value form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/Buffer.h"
#include "Libs/Communication/ComID.h"
#include "Libs/Communication/ComValue.h"
#include "Libs/uuid.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

ComID DeviceId()
{
  ComID id;
  ComID_FromMac(&id, kMac);
  return id;
}

TEST(ComIDPack, DeviceIdFromTypeUuidAndMac)
{
  ComID id = DeviceId();
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  const Bytes expected = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(Bytes(packed, packed + 16), expected);
  EXPECT_STREQ(ComID_ToString(&id), "a3d1e733-0000-0000-0000-001122334455");
  EXPECT_STREQ(ComID_ToShortString(&id), "a3d1e733-001122334455");

  uuid u{};
  ComID_ToUUID(&id, &u);
  EXPECT_STREQ(u.text, "a3d1e733-0000-0000-0000-001122334455");

  ComID noMac;
  ComID_FromMac(&noMac, nullptr);
  EXPECT_STREQ(ComID_ToString(&noMac), "a3d1e733-0000-0000-0000-15393e262402");
}

TEST(ComIDPack, FieldsRoundTrip)
{
  ComID id = DeviceId();
  id.index = 0x0102;
  id.code = 9;
  id.subcode = 17;
  id.flag0 = 1;
  id.flag2 = 1;
  uint8_t packed[16];
  ComID_Pack(&id, packed);
  EXPECT_EQ(packed[4], 0x01);
  EXPECT_EQ(packed[5], 0x02);
  EXPECT_EQ(packed[6], 9);
  EXPECT_EQ(packed[7], 17);
  EXPECT_EQ(packed[8], 0);
  EXPECT_EQ(packed[9], 0x05);
  ComID back;
  ComID_Clear(&back);
  EXPECT_EQ(ComID_Unpack(packed, &back), 1);
  EXPECT_EQ(ComID_Compare(&id, &back), 1);
  back.flag1 = 1;
  EXPECT_EQ(ComID_Compare(&id, &back), 0);

  ComID copy, set;
  ComID_Copy(&id, &copy);
  ComID_Set(&set, &id);
  EXPECT_EQ(ComID_Compare(&copy, &id), 1);
  EXPECT_EQ(ComID_Compare(&set, &id), 1);
  ComID_Set(nullptr, &id);
  ComID_Copy(&id, nullptr);
  ComID_Printf(&id);
}

TEST(ComIDPack, UnpackChecks)
{
  struct Case {
    const char* name;
    int at;
    uint8_t byte;
    int result;
  } cases[] = {
      {"code 10", 6, 10, 0},      {"code 9", 6, 9, 1},  {"subcode without code", 7, 1, 0},
      {"reserved byte", 8, 1, 0}, {"flags 7", 9, 7, 1}, {"flags 8", 9, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t packed[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    packed[c.at] = c.byte;
    ComID id;
    std::memset(&id, 0, sizeof id);
    std::memset(id.mac, 0xee, 6);
    EXPECT_EQ(ComID_Unpack(packed, &id), c.result);
    // The MAC comes last: a refused form leaves it as it was.
    EXPECT_EQ(id.mac[0], c.result ? 1 : 0xee);
  }
  uint8_t codeAndSub[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 1, 17, 0, 0, 1, 2, 3, 4, 5, 6};
  ComID id;
  EXPECT_EQ(ComID_Unpack(codeAndSub, &id), 1);
  codeAndSub[7] = 18;
  EXPECT_EQ(ComID_Unpack(codeAndSub, &id), 0);
}

TEST(ComIDText, ParseNeedsTheExactUuidShape)
{
  struct Case {
    const char* text;
    int result;
  } cases[] = {
      {"a3d1e733-0000-0000-0000-001122334455", 1},  {"A3D1E733-0001-0203-0005-001122334455", 1},
      {"a3d1e733-0000-0a00-0000-001122334455", 0},   // code 10
      {"a3d1e733-0000-0000-0000-00112233445", 0},    // 35 characters
      {"a3d1e733-0000-0000-0000-0011223344556", 0},  // 37 characters
      {"a3d1e733x0000-0000-0000-001122334455", 0},  {"a3d1e733-0000-0000-0000-00112233445g", 0},
  };
  for (const Case& c : cases) {
    ComID id;
    ComID_Clear(&id);
    EXPECT_EQ(ComID_Parse(c.text, &id), c.result) << c.text;
  }
  ComID id;
  EXPECT_EQ(ComID_Parse(nullptr, &id), 0);
  EXPECT_EQ(ComID_Parse("A3D1E733-0001-0203-0005-001122334455", &id), 1);
  EXPECT_EQ(id.index, 1);
  EXPECT_EQ(id.code, 2);
  EXPECT_EQ(id.subcode, 3);
  EXPECT_EQ(id.flag0, 1);
  EXPECT_EQ(id.flag2, 1);
  EXPECT_STREQ(ComID_ToString(&id), "a3d1e733-0001-0203-0005-001122334455");
}

TEST(ComIDValue, ToAndFromTypedValue)
{
  ComID id = DeviceId();
  ComValue v{};
  EXPECT_EQ(ComID_ToComValue(&id, &v), 42);
  EXPECT_STREQ(ComValue_ToString(&v), "UUID(a3d1e733-0000-0000-0000-001122334455)");
  ComID back;
  ComID_Clear(&back);
  EXPECT_EQ(ComID_FromComValue(&back, &v), 0);
  EXPECT_EQ(ComID_Compare(&id, &back), 1);
  EXPECT_EQ(ComID_FromComValue(nullptr, &v), -1);
  v.data[6] = 10;
  EXPECT_EQ(ComID_FromComValue(&back, &v), -3);
  ComValue other{};
  ComValue_SetUInt8(&other, 1);
  EXPECT_EQ(ComID_FromComValue(&back, &other), -2);
}

TEST(ComIDValue, BufferCarriesThePackedForm)
{
  Buffer b{};
  ASSERT_EQ(Buffer_Allocate(&b, 4, 1), 0);
  ComID id = DeviceId();
  EXPECT_EQ(Buffer_AddComID(&b, &id), 0);
  EXPECT_EQ(b.written, 16u);
  ComID back;
  ComID_Clear(&back);
  EXPECT_EQ(Buffer_ReadComID(&b, &back), 0);
  EXPECT_EQ(ComID_Compare(&id, &back), 1);
  EXPECT_EQ(Buffer_ReadComID(&b, &back), -1);

  Buffer_Reset(&b);
  uint8_t bad[16] = {0xa3, 0xd1, 0xe7, 0x33, 0, 0, 0, 0, 1, 0};
  Buffer_AddBuffer(&b, bad, 16);
  EXPECT_EQ(Buffer_ReadComID(&b, &back), -3);
  Buffer_Free(&b);
}

}  // namespace
