#include "Libs/yuarel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Or(const char* text) { return text ? text : "(none)"; }

// Parses into a record that is disposed at the end of the scope.
struct Url {
  yuarel record{};
  int result;
  explicit Url(const char* text) : result(yuarel_init(&record, text)) {}
  ~Url() { yuarel_dispose(&record); }
};

}  // namespace

TEST(Yuarel, SplitsUrlsAndSuppliesTheSchemeDefaultPort)
{
  struct Case {
    const char* url;
    const char* scheme;
    const char* username;
    const char* password;
    const char* host;
    int port;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://h/a/b", "https", nullptr, nullptr, "h", 443, "a/b", nullptr, nullptr},
      {"http://h/a/b", "http", nullptr, nullptr, "h", 80, "a/b", nullptr, nullptr},
      {"https://h:8080/a/b", "https", nullptr, nullptr, "h", 8080, "a/b", nullptr, nullptr},
      {"http://h:8080/a/b", "http", nullptr, nullptr, "h", 8080, "a/b", nullptr, nullptr},
      {"ftp://files.example", "ftp", nullptr, nullptr, "files.example", 80, nullptr, nullptr, nullptr},
      {"http://u:p@host.example:21/x?y=1#frag", "http", "u", "p", "host.example", 21, "x", "y=1", "frag"},
      {"http://host.example/p?q#f?g", "http", nullptr, nullptr, "host.example", 80, "p", "q", "f?g"},
      {"http://host.example?q/r", "http", nullptr, nullptr, "host.example", 80, nullptr, "q/r", nullptr},
      {"http://u:@host.example/", "http", "u", "", "host.example", 80, "", nullptr, nullptr},
      {"/relative/path?x=1", nullptr, nullptr, nullptr, nullptr, 80, "relative/path", "x=1", nullptr},
      {"https://h:65535", "https", nullptr, nullptr, "h", 65535, nullptr, nullptr, nullptr},
      {"https://h:00443", "https", nullptr, nullptr, "h", 443, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Url url(c.url);
    ASSERT_EQ(url.result, YUAREL_OK) << c.url;
    const yuarel& r = url.record;
    EXPECT_EQ(Or(r.scheme), Or(c.scheme)) << c.url;
    EXPECT_EQ(Or(r.username), Or(c.username)) << c.url;
    EXPECT_EQ(Or(r.password), Or(c.password)) << c.url;
    EXPECT_EQ(Or(r.host), Or(c.host)) << c.url;
    EXPECT_EQ(r.port, c.port) << c.url;
    EXPECT_EQ(Or(r.path), Or(c.path)) << c.url;
    EXPECT_EQ(Or(r.query), Or(c.query)) << c.url;
    EXPECT_EQ(Or(r.fragment), Or(c.fragment)) << c.url;
  }
}

TEST(Yuarel, RefusesTextsThatAreNotUrls)
{
  struct Case {
    const char* url;
    int result;
  };
  const Case cases[] = {
      {nullptr, YUAREL_NO_TEXT},
      {"http://h", YUAREL_TOO_SHORT},  // 8 characters
      {"", YUAREL_TOO_SHORT},
      {"host.example/path", YUAREL_NOT_A_URL},         // no scheme
      {"http:host.example", YUAREL_NOT_A_URL},         // ":" not followed by "//"
      {"://host.example", YUAREL_NOT_A_URL},           // empty scheme
      {"http:///path/only", YUAREL_NOT_A_URL},         // empty host
      {"http://user@host.example", YUAREL_NOT_A_URL},  // credentials without ":"
      {"http://@host.example", YUAREL_NOT_A_URL},
      {"http://u:p@/path", YUAREL_NOT_A_URL},  // empty host after the credentials
      {"http://:8080/path", YUAREL_NOT_A_URL},
      {"http://host.example:/p", YUAREL_NOT_A_URL},  // empty port
  };
  for (const auto& c : cases) {
    Url url(c.url);
    EXPECT_EQ(url.result, c.result) << Or(c.url);
  }
}

TEST(Yuarel, PortMustBeDecimalDigitsFromOneTo65535)
{
  const char* bad[] = {
      "http://h.example:0/",   "http://h.example:65536/", "http://h.example:99999999999/",
      "http://h.example:80a/", "http://h.example:-80/",   "http://h.example:+80/",
      "http://h.example: 80/", "http://h.example:8 0/",   "http://h.example:0x50/",
      "http://[::1]:8080/",  // bracketed IPv6 hosts are not of the accepted form
  };
  for (const char* text : bad) {
    Url url(text);
    EXPECT_EQ(url.result, YUAREL_NOT_A_URL) << text;
  }
}

TEST(Yuarel, TextsPointIntoThePrivateCopy)
{
  std::string text = "https://host.example/a";
  yuarel url;
  ASSERT_EQ(yuarel_init(&url, text.c_str()), YUAREL_OK);
  text.assign(text.size(), 'x');  // the caller's text may change or go away
  EXPECT_STREQ(url.host, "host.example");
  EXPECT_STREQ(url.path, "a");
  EXPECT_GE(url.host, url.copy);
  yuarel_dispose(&url);
  EXPECT_EQ(url.copy, nullptr);
  yuarel_dispose(&url);  // a second dispose is harmless
}
