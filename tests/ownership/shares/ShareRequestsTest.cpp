// The "OwnerTrust" session's JSON requests: base64url arguments and their size limits,
// every reply text, the gate for "list" (owners only) and "setnetwork" (a validated signer
// admitted at scope 0), requests that did not arrive encrypted, and requests that are not
// this session's.
#include <gtest/gtest.h>

#include <jansson.h>

#include <cstring>
#include <string>

#include "../ShareFixture.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareBind.h"
#include "Libs/OwnerTrust/OwnerTrust_ShareJSON.h"
#include "Libs/wString.h"
#include "LogCapture.h"

namespace {

using share_test::Bytes;
using share_test::kDevice;
using share_test::kOwnerA;
using share_test::kRecipient;
using share_test::Parse;

std::string Base64Url(const Bytes& bytes)
{
  std::string text(size_t(base64_length(int(bytes.size()))) + 1, '\0');
  text.resize(size_t(base64_encode_s(bytes.data(), int(bytes.size()), text.data(), int(text.size()))));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

class ShareRequestsTest : public share_test::ShareFixture {
protected:
  void TearDown() override
  {
    json_decref(reply_);
    g_VornCore.restartDeadline = 0;
    g_VornCore.restartReason = 0;
    ComValue_Clear(&g_VornCore.networkId);
    json_decref(g_VornCore.config);
    g_VornCore.config = nullptr;
    ShareFixture::TearDown();
  }

  // How a request arrived: decrypted by the session (AES or RSA) or in clear.
  enum class Carried { Aes, Rsa, Clear };

  // One request; its result code, the reply kept in reply_ (null when none).
  int Request(const char* method, const std::string& body, const char* signer = nullptr, bool validated = true,
              Carried carried = Carried::Aes)
  {
    ComMessage m;
    ComMessage_Clear(&m);
    ComValue_SetString(&m.method, method, 1);
    m.cryptography.AES_Decrypted = carried == Carried::Aes ? 1 : 0;
    m.cryptography.RSA_Decrypted = carried == Carried::Rsa ? 1 : 0;
    if (signer) {
      const uuid id = Parse(signer);
      std::memcpy(m.cryptography.signer, id.bytes, UUID_SIZE);
      m.cryptography.RSA_Validated = validated ? 1 : 0;
    }
    json_error_t error;
    json_t* request = json_loads(body.c_str(), 0, &error);
    EXPECT_NE(request, nullptr) << body;
    json_decref(reply_);
    reply_ = nullptr;
    const int rc = OwnerTrust_Share_JSON_Received(nullptr, &m, request, &reply_, 0);
    json_decref(request);
    return rc;
  }
  std::string Reply() const
  {
    if (!reply_) return "(none)";
    char* text = json_dumps(reply_, JSON_COMPACT | JSON_PRESERVE_ORDER);
    std::string out = text;
    free(text);
    return out;
  }
  std::string Share(const std::string& cmd, const std::string& fields)
  {
    return "{\"cmd\":\"" + cmd + "\"" + (fields.empty() ? "" : "," + fields) + "}";
  }

  json_t* reply_ = nullptr;
};

TEST_F(ShareRequestsTest, ArgumentsRepliesAndTheirTexts)
{
  const Bytes grant = SignGrant(MakeGrant(0x41), kOwnerA);
  const std::string encoded = Base64Url(grant);
  struct Case {
    const char* what;
    const char* method;
    std::string body;
    int rc;
    std::string reply;
  };
  const std::string tooLong(size_t(base64_length(OwnerTrust_Share_ARG_MAX) + OwnerTrust_Share_ENCODED_SLACK + 1), 'A');
  const std::string bad = R"({"result":-1,"error":"bad format"})";
  const Case cases[] = {
      {"415 bytes", "share", Share("install", "\"grant\":\"" + Base64Url(Bytes(grant.begin(), grant.end() - 1)) + "\""),
       0, bad},
      {"case of the key", "share", Share("install", "\"Grant\":\"" + encoded + "\""), 0, bad},
      {"empty", "share", Share("install", "\"grant\":\"\""), 0, bad},
      {"not a string", "share", Share("install", "\"grant\":416"), 0, bad},
      {"longer than the limit", "share", Share("install", "\"grant\":\"" + tooLong + "\""), 0, bad},
      {"installed", "share", Share("install", "\"grant\":\"" + encoded + "\""), 0, R"({"result":0})"},
      {"revocation of 301 bytes", "share", Share("revoke", "\"instruction\":\"" + Base64Url(Bytes(301, 1)) + "\""), 0,
       bad},
      {"transfer of a bad layout", "transfer", "{\"grant\":\"" + Base64Url(Bytes(400, 1)) + "\"}", 0, bad},
      {"transfer without its argument", "transfer", "{}", 0, bad},
      {"enroll with a short uuid", "share",
       Share("enroll", "\"uuid\":\"0c000000-0000-4000-8000-00000000000\",\"pubkey\":\"AAAA\",\"selfSig\":\"AAAA\""), 0,
       bad},
      {"enroll without a key", "share",
       Share("enroll", std::string("\"uuid\":\"") + kRecipient + "\",\"selfSig\":\"AAAA\""), 0, bad},
      {"registershare with a grant over 416 bytes", "share",
       Share("registershare",
             "\"grant\":\"" + Base64Url(Bytes(417, 1)) + "\",\"pubkey\":\"AAAA\",\"selfSig\":\"AAAA\""),
       0, bad},
      {"unknown command", "share", Share("erase", ""), -1, "(none)"},
      {"no command", "share", "{}", -1, "(none)"},
      {"other method", "Read", Share("list", ""), -1, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Request(c.method, c.body), c.rc);
    EXPECT_EQ(Reply(), c.reply);
  }
  EXPECT_EQ(OwnerTrust_Share_Count(), 1);

  const char* texts[] = {"bad format",    "wrong device",   "unknown scope",    "bad signature",
                         "not verified",  "revoked",        "stale epoch",      "expired",
                         "clock unknown", "table full",     "tombstones full",  "no owner key",
                         "bad owner key", "same owner",     "persist failed",   "cloud required",
                         "no invite",     "invite expired", "already enrolled", "transfer unsupported",
                         "is owner",      "same network"};
  for (int code = -1; code >= -22; --code)
    EXPECT_STREQ(OwnerTrust_Share_ErrorText(code), texts[-code - 1]);
  EXPECT_STREQ(OwnerTrust_Share_ErrorText(-23), "refused");
  EXPECT_STREQ(OwnerTrust_Share_ErrorText(-403), "refused");
}

// Grants, recipients and mails never travel in clear: a request that did not arrive
// encrypted gets -1 and no reply, whoever signed it, and changes nothing.
TEST_F(ShareRequestsTest, OnlyRequestsThatArrivedEncryptedAreAnswered)
{
  ASSERT_EQ(VornCore_SetNetworkId(Parse("11111111-0000-4000-8000-000000000011").bytes), 0);
  const std::string grant = "\"grant\":\"" + Base64Url(SignGrant(MakeGrant(0x41), kOwnerA)) + "\"";
  const std::string revokeAll = "\"instruction\":\"" + Base64Url(SignRevoke(MakeRevoke(0, 2), kOwnerA)) + "\"";
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"share", Share("list", "")},
      {"share", Share("install", grant)},
      {"share", Share("revoke", revokeAll)},
      {"share", Share("setnetwork", "\"network\":\"22222222-0000-4000-8000-000000000022\"")},
      {"share",
       Share("enroll", std::string("\"uuid\":\"") + kRecipient + "\",\"pubkey\":\"AAAA\",\"selfSig\":\"AAAA\"")},
      {"share", Share("registershare", grant + ",\"pubkey\":\"AAAA\",\"selfSig\":\"AAAA\"")},
      {"transfer", "{\"grant\":\"" + Base64Url(Bytes(400, 1)) + "\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Request(c.method, c.body, kOwnerA, true, Carried::Clear), -1);
    EXPECT_EQ(Reply(), "(none)");
  }
  EXPECT_EQ(OwnerTrust_Share_Count(), 0);
  EXPECT_EQ(OwnerTrust_Share_GetEpoch(), 0u);
  EXPECT_EQ(g_VornCore.restartDeadline, 0u);

  // Decrypted by either cipher, the same requests are answered.
  EXPECT_EQ(Request("share", Share("install", grant), nullptr, true, Carried::Rsa), 0);
  EXPECT_EQ(Reply(), R"({"result":0})");
  ASSERT_EQ(Request("share", Share("list", ""), kOwnerA, true, Carried::Aes), 0);
  EXPECT_NE(Reply().find(share_test::Id(0x41).text), std::string::npos);
}

TEST_F(ShareRequestsTest, EnrollAndRevokeThroughTheSession)
{
  ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x41), kOwnerA).data(), 416), 0);
  const std::string enroll = Share("enroll", std::string("\"uuid\":\"") + kRecipient + "\",\"pubkey\":\"" +
                                                 Base64Url(share_test::PublicBlob(kRecipient)) + "\",\"selfSig\":\"" +
                                                 Base64Url(share_test::Proof(kRecipient, kRecipient)) + "\"");
  EXPECT_EQ(Request("share", enroll), 0);
  EXPECT_EQ(Reply(), R"({"result":0})");
  EXPECT_EQ(Request("share", enroll), 0);
  EXPECT_EQ(Reply(), R"({"result":-19,"error":"already enrolled"})");

  // "list" is for owners: a recipient admitted at scope 0 gets -403 and no reply.
  EXPECT_EQ(Request("share", Share("list", ""), kRecipient), -403);
  EXPECT_EQ(Reply(), "(none)");
  EXPECT_EQ(Request("share", Share("list", ""), kOwnerA, false), -403);
  ASSERT_EQ(Request("share", Share("list", ""), kOwnerA), 0);
  EXPECT_EQ(Reply(), std::string(R"({"result":0,"epoch":0,"grants":[{"grantId":")") + share_test::Id(0x41).text +
                         R"(","recipient":")" + kRecipient +
                         R"(","mail":"r@example.com","scope":1,"issuedAt":1767225600,"expiresAt":0,)"
                         R"("enrolled":true,"mailVerified":false}]})");

  const std::string revokeAll = Base64Url(SignRevoke(MakeRevoke(0, 2), kOwnerA));
  EXPECT_EQ(Request("share", Share("revoke", "\"instruction\":\"" + revokeAll + "\"")), 0);
  EXPECT_EQ(Reply(), R"({"result":0})");
  ASSERT_EQ(Request("share", Share("list", ""), kOwnerA), 0);
  EXPECT_EQ(Reply(), R"({"result":0,"epoch":2,"grants":[]})");
  EXPECT_EQ(Request("share", Share("revoke", "\"instruction\":\"" + revokeAll + "\"")), 0);
  EXPECT_EQ(Reply(), R"({"result":0})");
  EXPECT_EQ(
      Request("share", Share("revoke", "\"instruction\":\"" + Base64Url(SignRevoke(MakeRevoke(0, 1), kOwnerA)) + "\"")),
      0);
  EXPECT_EQ(Reply(), R"({"result":-7,"error":"stale epoch"})");
}

// A refused "setnetwork" repeated at will by an owner's key writes one line a second.
TEST_F(ShareRequestsTest, RepeatedSetNetworkRefusalsWriteOneLineASecond)
{
  vorn_test::LogCapture log;
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(Request("share", Share("setnetwork", "\"network\":\"not a uuid\""), kOwnerA), 0);
    ASSERT_EQ(Reply(), R"({"result":-1,"error":"bad format"})");
  }
  EXPECT_EQ(log.count("setnetwork refused — missing, unparseable or all-zero network id"), 1);
  clock_.advance(VLOG_SITE_INTERVAL_MS);
  ASSERT_EQ(Request("share", Share("setnetwork", "\"network\":5"), kOwnerA), 0);
  EXPECT_EQ(log.count("(499 similar lines suppressed)"), 1);
  EXPECT_EQ(log.count("setnetwork refused — missing, unparseable or all-zero network id"), 2);
}

TEST_F(ShareRequestsTest, SetNetworkNeedsAValidatedSignerAndRestartsTheProgram)
{
  ASSERT_EQ(VornCore_SetNetworkId(Parse("11111111-0000-4000-8000-000000000011").bytes), 0);
  const std::string other = "22222222-0000-4000-8000-000000000022";
  // Unsigned, not validated, or a signer the gate does not know: -403 without a reply.
  EXPECT_EQ(Request("share", Share("setnetwork", "\"network\":\"" + other + "\"")), -403);
  EXPECT_EQ(Request("share", Share("setnetwork", "\"network\":\"" + other + "\""), kOwnerA, false), -403);
  EXPECT_EQ(Request("share", Share("setnetwork", "\"network\":\"" + other + "\""), kRecipient), -403);
  EXPECT_EQ(Reply(), "(none)");
  struct Case {
    std::string network;
    std::string reply;
  };
  const std::string bad = R"({"result":-1,"error":"bad format"})";
  const Case cases[] = {
      {"\"00000000-0000-0000-0000-000000000000\"", bad},
      {"\"UUID(00000000-0000-0000-0000-000000000000)\"", bad},
      {"\"STRING(22222222-0000-4000-8000-000000000022)\"", bad},
      {"\"not a uuid\"", bad},
      {"5", bad},
      {"\"11111111-0000-4000-8000-000000000011\"", R"({"result":-22,"error":"same network"})"},
      {"\"UUID(11111111-0000-4000-8000-000000000011)\"", R"({"result":-22,"error":"same network"})"},
  };
  vorn_test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    clock_.advance(VLOG_SITE_INTERVAL_MS);  // the refusal's line passes its limiter again
    EXPECT_EQ(Request("share", Share("setnetwork", "\"network\":" + c.network), kOwnerA), 0);
    EXPECT_EQ(Reply(), c.reply);
  }
  EXPECT_EQ(log.count("setnetwork refused — missing, unparseable or all-zero network id"), 5);
  EXPECT_EQ(g_VornCore.restartDeadline, 0u);

  // A share recipient admitted at scope 0 may move the device.
  ASSERT_EQ(OwnerTrust_Share_Install(SignGrant(MakeGrant(0x41), kOwnerA).data(), 416), 0);
  const Bytes key = share_test::PublicBlob(kRecipient), proof = share_test::Proof(kRecipient, kRecipient);
  ASSERT_EQ(OwnerTrust_Share_Enroll(Parse(kRecipient).bytes, key.data(), key.size(), proof.data(), proof.size()), 0);
  EXPECT_EQ(Request("share", Share("setnetwork", "\"network\":\"UUID(" + other + ")\""), kRecipient), 0);
  EXPECT_EQ(Reply(), R"({"result":0})");
  EXPECT_EQ(g_VornCore.restartDeadline, uint64_t(SystemMonotonicMS(nullptr)) + 3000);
  EXPECT_EQ(g_VornCore.restartReason, 6);
  EXPECT_STREQ(ComValue_ToString(&g_VornCore.networkId), ("UUID(" + other + ")").c_str());
}

}  // namespace
