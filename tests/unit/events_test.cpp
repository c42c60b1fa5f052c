// The event queue and the JSON text form of its lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "events.h"

namespace {

std::string takeAll(events::Sink& s, size_t cap = 1 << 16) {
  std::string buf(cap, '\0');
  return buf.substr(0, s.take(buf.data(), cap));
}

// formatNumber writes into buf and returns the length it wrote. 400 bytes hold the longest form
// checked below, the 326-character smallest subnormal.
std::string num(double v) {
  char buf[400];
  return std::string(buf, json::formatNumber(v, buf));
}

// Drains the sink into a string. take copies as many whole lines as fit in cap bytes into the
// buffer and returns how many bytes it wrote, so the substring keeps only those bytes. The 64 KiB
// default is larger than any line these tests send.
TEST(Events, TakeHandsOutWholeLinesThatFit) {
  events::Sink s;
  s.send(std::string(39, 'a'));  // 40 bytes with its line feed
  s.send(std::string(59, 'b'));  // 60
  char buf[128];
  EXPECT_EQ(s.take(buf, 0), 0u);
  // A 39-byte cap returns nothing because the first line needs 40 bytes. A 99-byte cap returns
  // only that line, since adding the 60-byte line would need 100.
  EXPECT_EQ(s.take(buf, 39), 0u);
  EXPECT_EQ(s.take(buf, 99), 40u);
  EXPECT_EQ(std::string(buf, 40), std::string(39, 'a') + "\n");
  s.send(std::string(39, 'c'));
  EXPECT_EQ(s.take(buf, 100), 100u);  // the 60-byte line and the new 40-byte one
  EXPECT_EQ(std::string(buf, 100), std::string(59, 'b') + "\n" + std::string(39, 'c') + "\n");
  EXPECT_EQ(s.take(buf, 100), 0u);
  s.deinit();
}

TEST(Events, FixedRecords) {
  events::Sink s;
  const double I[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  s.pose(I, nullptr, 0, false);
  const float cps[2] = {0.5f, 0.1f};
  // std::nullopt is written as "inv":null, and a null cps pointer as "cps":null. The float 0.1f is
  // widened to double, so it prints as 0.10000000149011612.
  s.trail("climb", 12.5, -0.25, std::nullopt, I, cps, 2, true);
  s.trail("x", 1, 2, 3.0, I, nullptr, 0, false);
  EXPECT_EQ(takeAll(s),
            "{\"kind\":\"pose\",\"H\":[1,0,0,0,1,0,0,0,1],\"cps\":null}\n"
            "{\"kind\":\"trail\",\"label\":\"climb\",\"score\":12.5,\"fwd\":-0.25,\"inv\":null,"
            "\"H\":[1,0,0,0,1,0,0,0,1],\"cps\":[0.5,0.10000000149011612]}\n"
            "{\"kind\":\"trail\",\"label\":\"x\",\"score\":1,\"fwd\":2,\"inv\":3,"
            "\"H\":[1,0,0,0,1,0,0,0,1],\"cps\":null}\n");
}

TEST(Events, LogMessagesAreCutAndEscaped) {
  events::Sink s;
  // A 1000-character message is cut to its first 768 bytes.
  s.log("%s", std::string(1000, 'm').c_str());
  EXPECT_EQ(takeAll(s), "{\"kind\":\"log\",\"text\":\"" + std::string(768, 'm') + "\"}\n");
  s.log("q\" b\\ t\t one\x01 del\x7f \xc3\xa9");
  EXPECT_EQ(takeAll(s), "{\"kind\":\"log\",\"text\":\"q\\\" b\\\\ t\\t one\\u0001 del\x7f \xc3\xa9\"}\n");
  s.log("%d %s", 42, "bad \xff");  // not UTF-8: written as its bytes
  EXPECT_EQ(takeAll(s), "{\"kind\":\"log\",\"text\":[52,50,32,98,97,100,32,255]}\n");
}

TEST(Events, NumberForm) {
  struct {
    double v;
    const char* text;
  } cases[] = {
      {1, "1"},
      {-180, "-180"},
      {0.05, "0.05"},
      {0.0001, "0.0001"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "\"nan\""},
      {-std::numeric_limits<double>::quiet_NaN(), "\"-nan\""},
      {std::numeric_limits<double>::infinity(), "\"inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-inf\""},
  };
  // NaN and the infinities become quoted strings that keep their sign, since JSON numbers cannot
  // hold them. Negative zero prints as -0.
  for (auto c : cases) EXPECT_EQ(num(c.v), c.text);
  // The longest form (the smallest subnormal) fits the buffer.
  EXPECT_EQ(num(std::numeric_limits<double>::denorm_min()), "0." + std::string(323, '0') + "5");
  // The largest double is written as all 309 integer digits, with no exponent.
  EXPECT_EQ(num(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(Events, EmitWritesAnyRecord) {
  events::Sink s;
  // emit hands the callback a writer, and the sink ends the record with a line feed, as the
  // expected text shows.
  s.emit([](json::Writer& j) {
    j.beginObject();
    j.key("kind");
    j.text("sweep");
    j.key("n");
    j.integer(3);
    j.key("ok");
    j.boolean(true);
    j.key("xs");
    j.beginArray();
    j.beginObject();
    j.key("a");
    j.null();
    j.endObject();
    j.number(2.5);
    j.endArray();
    j.endObject();
  });
  EXPECT_EQ(takeAll(s), "{\"kind\":\"sweep\",\"n\":3,\"ok\":true,\"xs\":[{\"a\":null},2.5]}\n");
}

}  // namespace
