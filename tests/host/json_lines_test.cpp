// The JSON-lines codec the shell and the sidecars share: framing over arbitrary chunks, the length cap,
// white space and carriage returns, and a clear error for every kind of bad line.
#include <gtest/gtest.h>

#include "host/json_lines.hpp"

namespace {

using host::json_lines::Json;
using host::json_lines::Status;

// A frame as "<status>:<value or error>", for readable comparisons.
std::string show(const host::json_lines::Frame& f) {
  switch (f.status) {
    case Status::Value: return "value:" + f.value.dump();
    case Status::TooLong: return "too long:" + f.error;
    case Status::NotUtf8: return "not utf8:" + f.error;
    case Status::NotJson: return "not json:" + f.error;
    case Status::TooDeep: return "too deep:" + f.error;
    case Status::TooMany: return "too many:" + f.error;
  }
  return "?";
}

TEST(JsonLines, ReaderFramesEveryKindOfStream) {
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  const std::string deep_ok = std::string(256, '[') + std::string(256, ']');
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    bool finish;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"one line", {"{\"a\":1}\n"}, false, {"value:{\"a\":1}"}},
      {"a line cut anywhere", {"{\"a\"", ":[1,", "2]}", "\n[3]\n"}, false, {"value:{\"a\":[1,2]}", "value:[3]"}},
      {"carriage returns and white space", {"[1]\r\n", "  \t\"x\" \r\n"}, false, {"value:[1]", "value:\"x\""}},
      {"empty and blank lines are skipped", {"\n\r\n   \n", "2\n"}, false, {"value:2"}},
      {"an unfinished line waits", {"[1]\n[2]"}, false, {"value:[1]"}},
      {"an unfinished line counts at the end", {"[1]\n[2]"}, true, {"value:[1]", "value:[2]"}},
      {"a line of exactly the limit", {std::string("\"") + std::string(62, 'a') + "\"\n"}, false,
       {"value:\"" + std::string(62, 'a') + "\""}},
      {"a long line is dropped once, then reading goes on", {std::string(65, 'x') + "\n[4]\n"}, false,
       {"too long:the line is longer than 64 bytes", "value:[4]"}},
      {"a long line streaming in is reported once",
       {std::string(40, 'x'), std::string(40, 'x'), std::string(40, 'x'), "xx\n[5]\n"}, false,
       {"too long:the line is longer than 64 bytes", "value:[5]"}},
      {"a long unfinished last line", {std::string(70, 'x')}, true, {"too long:the line is longer than 64 bytes"}},
      {"bytes that are not UTF-8", {"\"a\xff\"\n", "[\"\xc3\x28\"]\n"}, false,
       {"not utf8:the line is not valid UTF-8", "not utf8:the line is not valid UTF-8"}},
      {"text that is not JSON", {"{nope\n", "1 2\n", "[1,]\n"}, false,
       {"not json:the line is not JSON (at byte 3)", "not json:the line is not JSON (at byte 3)",
        "not json:the line is not JSON (at byte 4)"}},
      {"control bytes inside a string", {std::string("\"a\0b\"\n", 6)}, false, {"not json:the line is not JSON (at byte 3)"}},
      // Refused after it was read, with no exception left to end the reader's process.
      {"a number past a double's range", {"{\"a\":1e999}\n", "[-3e365]\n"}, false,
       {"not json:the line is not JSON (a number is out of range)", "not json:the line is not JSON (a number is out of range)"}},
  };
  for (const auto& c : cases) {
    host::json_lines::Reader reader(64);
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks) {
      reader.feed(chunk);
      while (auto f = reader.next()) got.push_back(show(*f));
    }
    if (c.finish) {
      reader.finish();
      while (auto f = reader.next()) got.push_back(show(*f));
    }
    EXPECT_EQ(got, c.frames) << c.what;
  }

  // Nesting is limited before the parser sees the line (a deep line can exhaust its stack).
  host::json_lines::Reader reader(4096);
  reader.feed(deep + "\n" + deep_ok + "\n\"[[[[\"\n");
  std::vector<std::string> got;
  while (auto f = reader.next()) got.push_back(f->status == Status::Value ? "value" : show(*f));
  EXPECT_EQ(got, (std::vector<std::string>{"too deep:the line nests arrays and objects deeper than 256 levels", "value",
                                           "value"}));
}

// A short line of many tiny values decodes to many times its length: the count of values is bounded
// before the parser builds them, and a refused line's request id can still be read.
TEST(JsonLines, ValuesAreCountedBeforeDecodingAndARefusedLineStillNamesItsRequest) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"[1,2,3]", "value"},  // four values
      {"[1,2,3,4]", "too many:the line holds more than 4 values"},
      {"{\"a\":{},\"b\":1}", "value"},  // three, and one more for the empty object
      {"{\"a\":{},\"b\":[]}", "too many:the line holds more than 4 values"},
      {"[\",,,,[[{{\",\"\\\",,,\"]", "value"},  // commas and brackets inside strings are text
      {"[{},{},{},{},{}]", "too many:the line holds more than 4 values"},
  };
  for (const auto& c : cases) {
    auto f = host::json_lines::decode(c.text, host::json_lines::kMaxDepth, 4);
    EXPECT_EQ(f.status == Status::Value ? "value" : show(f), c.want) << c.text;
  }
  // The real limit against the attack: 5.5 million empty objects in one line of 16.5 MB.
  std::string bomb = "{\"type\":\"command\",\"requestId\":\"r9\",\"command\":\"scan\",\"payload\":[";
  for (int i = 0; i < 5'500'000; ++i) bomb += "{},";
  bomb += "{}]}";
  auto f = host::json_lines::decode(bomb);
  EXPECT_EQ(show(f), "too many:the line holds more than 2000000 values");
  EXPECT_TRUE(f.value.is_null());

  struct Member {
    std::string line;
    std::optional<std::string> request_id;
  } members[] = {
      {bomb, "r9"},
      {"{\"payload\":{\"requestId\":\"inner\"},\"requestId\":\"outer\"}", "outer"},
      {"{\"payload\":[{\"requestId\":\"inner\"}],\"type\":\"command\"}", std::nullopt},
      {"{\"requestId\":7,\"x\":\"requestId\"}", std::nullopt},
      {"[\"requestId\",\"r\"]", std::nullopt},
      {"{\"requestId\":\"early\", broken", "early"},
      {"{\"requestId\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& m : members) EXPECT_EQ(host::json_lines::top_level_text(m.line, "requestId"), m.request_id) << m.line.substr(0, 80);
}

TEST(JsonLines, EncodedLinesReadBackAndStayValidUtf8) {
  host::json_lines::OrderedJson ordered;
  ordered["type"] = "ready";
  ordered["protocolVersion"] = 1;
  EXPECT_EQ(host::json_lines::encode(ordered), "{\"type\":\"ready\",\"protocolVersion\":1}\n");
  // File names are bytes: a name that is not UTF-8 is written with U+FFFD, never as a broken line.
  Json value{{"path", std::string("/tmp/a\xff\nb")}, {"n", 1}};
  const std::string line = host::json_lines::encode(value);
  EXPECT_EQ(line, "{\"n\":1,\"path\":\"/tmp/a\xEF\xBF\xBD\\nb\"}\n");
  host::json_lines::Reader reader(1024);
  reader.feed(line);
  auto f = reader.next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->status, Status::Value) << f->error;
  EXPECT_EQ(f->value["path"], "/tmp/a\xEF\xBF\xBD\nb");
  EXPECT_FALSE(reader.next());
}

}  // namespace
