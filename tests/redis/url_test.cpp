#include "host/store/redis/url.h"

#include <gtest/gtest.h>

#include "tests/support.h"

namespace {

using namespace Host::Redis;
using Support::errorOf;

TEST(RedisUrl, NamesAServer) {
  EXPECT_EQ(parseUrl("redis-unix:/run/r%3f.sock").at, Address(SocketAddress{"/run/r?.sock"}));
  EXPECT_EQ(parseUrl("redis://rack").at, Address(HostAddress{"rack", 6379}));
  EXPECT_EQ(parseUrl("redis://[fe80::1%eth0]:7000/3?").at, Address(HostAddress{"fe80::1%eth0", 7000}));
  EXPECT_EQ(parseUrl("redis://[::1]/3").database, 3U);
  EXPECT_EQ(parseUrl("redis+sentinel://a,b:1,[::2]/main").at,
            Address(SentinelAddress{{{"a", 26379}, {"b", 1}, {"::2", 26379}}, "main"}));
  EXPECT_EQ(addressText(parseUrl("redis+sentinel://a,[::2]/main").at), "main at a:26379,[::2]:26379");
}

TEST(RedisUrl, TakesOptions) {
  const Url url = parseUrl(
      "redis://led@h/?prefix=rack-3&hold=never&lease=90s&timeout=250ms&log=500&passwordFile=/etc/p%26w");
  EXPECT_EQ(url.user, "led");
  EXPECT_EQ(url.prefix, "rack-3");
  EXPECT_EQ(url.hold, Url::kNever);
  EXPECT_EQ(url.lease, Milliseconds(90'000));
  EXPECT_EQ(url.timeout, Milliseconds(250));
  EXPECT_EQ(url.log, 500U);
  EXPECT_EQ(url.passwordFile, "/etc/p&w");
  EXPECT_EQ(parseUrl("redis-unix:/s?hold=0").hold, Milliseconds(0));
}

TEST(RedisUrl, SaysWhatIsWrongAndWhatWouldBeRight) {
  struct Case {
    std::string url;
    const char* error;
  };
  const Case cases[] = {
      {"rediss://h", "not a known form; known: redis-unix:/SOCKET"},
      {"redis-unix:run/s", "the socket is an absolute path"},
      {"redis-unix:/a%2", "'%' is followed by two hexadecimal digits"},
      {"redis-unix:/a%00b", "'%' is followed by two hexadecimal digits"},
      {"redis://", "the host is missing"},
      {"redis://::1", "an IPv6 address stands in brackets"},
      {"redis://[::1", "the ']' after an IPv6 address is missing"},
      {"redis://[::1]7", "':PORT' or nothing follows ']', not '7'"},
      {"redis://h:0", "the port is not a number from 1 to 65535"},
      {"redis://h:99999999999999999999", "is not a number from 1 to 65535"},
      {"redis://h/one", "the database is not a number from 0 to 16384"},
      {"redis+sentinel://a,b", "the master's name is missing"},
      {"redis+sentinel://a,,b/n", "the host is missing"},
      {"redis://h?hold=5", "hold '5' is not a time from 0ms to 24h; write for example 500ms or 30s"},
      {"redis://h?hold=-5s", "is not a time"},
      {"redis://h?lease=18446744073709551615h", "is not a time from 1000ms to 24h"},
      {"redis://h?timeout=9ms", "is not a time from 10ms"},
      {"redis://h?prefix={a}", "prefix '{a}' is not made of 1 to 64 letters"},
      {"redis://h?log=7", "the log is not a number from 100"},
      {"redis://h?log=700&log=800", "option 'log' is given twice"},
      {"redis://h?colour=red", "unknown option 'colour'; known: prefix, hold"},
      {"redis://u@h", "user 'u' needs a password; add ?passwordFile=FILE"},
      {"redis://h?passwordFile=", "passwordFile is empty"},
      {"redis://h/?prefix=" + std::string(5000, 'a'), "longer than 4096"},
  };
  for (const Case& each : cases) {
    const std::string error = errorOf([&] { parseUrl(each.url); });
    EXPECT_NE(error.find(each.error), std::string::npos) << each.url << ": " << error;
    EXPECT_TRUE(error.starts_with("store 'redis")) << error;
  }
}

TEST(RedisUrl, ErrorsNeverRepeatAPassword) {
  for (const char* url :
       {"redis://u:secret@h", "redis://:secret@h:0", "redis+sentinel://u:secret@a/n", "redis://h?secret",
        "redis://u:secret@h?secret", "redis://u:secret?secret@h", "redis://u:secret@secret@h"}) {
    const std::string error = errorOf([&] { parseUrl(url); });
    EXPECT_NE(error, "none") << url;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
}

}  // namespace
