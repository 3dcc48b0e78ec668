// Authorization header values: Basic (RFC 7617) and Digest (RFC 2617).
#include "Libs/HTTP/SimpleHTTPAuth.h"

#include "Libs/MD5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Md5(const std::string& text) { return MD5_HashToString(text.data(), text.size()); }

TEST(SimpleHTTPAuthTest, BasicValues)
{
  char out[400];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", out, sizeof(out)));
  EXPECT_STREQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", out);
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic(nullptr, nullptr, out, sizeof(out)));
  EXPECT_STREQ("Basic Og==", out);
  char small[10];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildBasic("Aladdin", "open sesame", small, sizeof(small)));
  EXPECT_STREQ("Basic QWx", small);
}

struct DigestCase {
  const char* what;
  const char* challenge;
  int result;
  bool qop;
  bool session;
  const char* tail;  // expected end of the value
};

TEST(SimpleHTTPAuthTest, DigestValues)
{
  const DigestCase cases[] = {
      {"qop auth", "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\"", 0, true, false,
       ", qop=auth, nc=00000001, cnonce=\"c0ffee\""},
      {"no qop", "Digest realm=\"r\", nonce=\"n1\"", 0, false, false, "\""},
      {"auth and auth-int", "digest realm=r,nonce=n1,qop=\"auth,auth-int\", opaque=\"o\"", 0, true, false,
       ", qop=auth, nc=00000001, cnonce=\"c0ffee\", opaque=\"o\""},
      {"MD5-sess is session keyed", "Digest realm=\"r\", nonce=\"n1\", qop=auth, algorithm=MD5-sess", 0, true, true,
       ", algorithm=MD5-sess"},
      {"MD5 named", "Digest realm=\"r\", nonce=\"n1\", algorithm=MD5", 0, false, false, ", algorithm=MD5"},
      {"unsupported algorithm", "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-256", -3, false, false, nullptr},
      {"no realm", "Digest nonce=\"n1\"", -1, false, false, nullptr},
      {"realm inside a word", "Digest xrealm=\"r\", nonce=\"n1\"", -1, false, false, nullptr},
      {"unclosed nonce", "Digest realm=\"r\", nonce=\"n1", -2, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    char out[700] = {};
    ASSERT_EQ(c.result,
              SimpleHTTPAuth_BuildDigestEx("u", "p", "GET", "/x", c.challenge, 0, "c0ffee", out, sizeof(out)));
    if (c.result != 0) continue;
    std::string ha1 = Md5("u:r:p");
    if (c.session) ha1 = Md5(ha1 + ":n1:c0ffee");
    std::string ha2 = Md5("GET:/x");
    std::string response = c.qop ? Md5(ha1 + ":n1:00000001:c0ffee:auth:" + ha2) : Md5(ha1 + ":n1:" + ha2);
    std::string value = out;
    EXPECT_EQ(0u, value.rfind(
                      "Digest username=\"u\", realm=\"r\", nonce=\"n1\", uri=\"/x\", response=\"" + response + "\"", 0))
        << value;
    EXPECT_TRUE(value.ends_with(c.tail)) << value;
  }
}

TEST(SimpleHTTPAuthTest, ClientNonceDependsOnChallengeAndCount)
{
  const char* challenge = "Digest realm=\"r\", nonce=\"n1\", qop=auth";
  char a[700], b[700], c[700];
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", challenge, 1, a, sizeof(a)));
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", challenge, 1, b, sizeof(b)));
  ASSERT_EQ(0, SimpleHTTPAuth_BuildDigest("u", "p", "GET", "/x", challenge, 2, c, sizeof(c)));
  EXPECT_STREQ(a, b);
  std::string value = a;
  size_t at = value.find("cnonce=\"");
  ASSERT_NE(std::string::npos, at);
  std::string cnonce = value.substr(at + 8, 16);
  EXPECT_EQ(std::string::npos, cnonce.find_first_not_of("0123456789abcdef"));
  EXPECT_EQ('"', value[at + 8 + 16]);
  EXPECT_NE(std::string(a), std::string(c));
}

}  // namespace
