// The sidecars' protocol library in-process: hostile input lines, envelope key order, the analytics
// policy, cancellation at input end, child processes, the parallel folder walk and which automation
// requests need an approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/api_server.hpp"
#include "common/child_process.hpp"
#include "common/folder_walk.hpp"
#include "common/path_tokens.hpp"
#include "common/protocol.hpp"
#include "common/worker_pool.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using sidecar::Json;

namespace {

// A Server on two pipes, run on a thread; the test writes lines and reads the output.
class PipeServer {
 public:
  explicit PipeServer(std::size_t max_line = sidecar::kMaxCommandLine) : PipeServer(sidecar::ServerOptions{.max_line = max_line}) {}
  explicit PipeServer(sidecar::ServerOptions options) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    server_ = std::make_unique<sidecar::Server>(in_[0], out_[1], std::move(options));
    server_->add("echo", [](const Json& p, sidecar::CommandContext& ctx) {
      const Json& object = sidecar::require_object(p);
      ctx.emit("tick", {{"n", 1}});
      return object;
    });
    server_->add(
        "slow",
        [](const Json&, sidecar::CommandContext& ctx) -> Json {
          return {{"cancelled", ctx.cancel_token().wait_for(10000)}, {"reason", ctx.cancel_token().reason()}};
        },
        "work");
    server_->add("background", [this](const Json&, sidecar::CommandContext&) -> Json {
      bool started = server_->spawn("work", [](sidecar::CommandContext& ctx) {
        ctx.cancel_token().wait_for(10000);
        ctx.emit("background-ended", {{"reason", ctx.cancel_token().reason()}});
      });
      return {{"started", started}};
    });
    // Leaves two pieces of work for after its answer (the first fails); fails itself when asked to.
    server_->add("later", [](const Json& p, sidecar::CommandContext& ctx) -> Json {
      ctx.after_answer([] { throw std::runtime_error("a write failed"); });
      ctx.after_answer([&ctx] { ctx.emit("after", Json::object()); });
      if (p.value("fail", false)) throw sidecar::CommandError{"refused"};
      return {{"done", true}};
    });
    server_->add("stop", [this](const Json&, sidecar::CommandContext&) -> Json {
      return {{"stopped", server_->cancel_group("work", "user") > 0}};
    });
    reader_ = std::thread([this] {
      sidecar::LineReader lines(out_[0], 1u << 30);
      for (auto r = lines.next(); r.status == sidecar::LineReader::Status::Line; r = lines.next()) {
        std::lock_guard lock(mu_);
        output_.push_back(r.text);
        cv_.notify_all();
      }
    });
    runner_ = std::thread([this] {
      code_ = server_->run();
      ::close(out_[1]);
    });
  }
  ~PipeServer() {
    close_input();
    if (runner_.joinable()) runner_.join();
    if (reader_.joinable()) reader_.join();
    ::close(in_[0]);
    ::close(out_[0]);
  }
  void write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_[1], text.data() + done, text.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Waits until `count` lines have come out; answers them.
  std::vector<std::string> wait_lines(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return output_.size() >= count; });
    return output_;
  }
  int join() {
    close_input();
    runner_.join();
    return code_;
  }
  sidecar::Server& server() { return *server_; }

 private:
  int in_[2] = {-1, -1}, out_[2] = {-1, -1};
  std::unique_ptr<sidecar::Server> server_;
  std::thread reader_, runner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> output_;
  int code_ = -1;
};

std::string error_line(const std::string& rid, const std::string& cmd, const std::string& error) {
  return sidecar::dump(sidecar::response_error(rid, cmd, error));
}

}  // namespace

TEST(SidecarProtocol, EveryHostileLineIsAnsweredOrIgnoredAndTheServerStaysAlive) {
  PipeServer s(1024);
  struct Case {
    std::string line;
    std::string answer;  // empty: ignored
  };
  const Case cases[] = {
      {"not json at all", error_line("", "", "Invalid command line: it is not JSON.")},
      {std::string("\x01\xff\xfe{\x00garbage\x80", 13), error_line("", "", "Invalid command line: it is not UTF-8 text.")},
      {"{\"type\":\"command\",\"requestId\":\"\xff\xfe\",\"command\":\"echo\"}", error_line("", "echo", "Invalid command line: it is not UTF-8 text.")},
      {std::string("{\"a\":\"\x00\"}", 9), error_line("", "", "Invalid command line: it is not JSON.")},
      {"[1,2,3]", error_line("", "", "Invalid command line: expected a JSON object.")},
      {"{\"type\":5}", error_line("", "", "Invalid command line: \"type\" must be a string.")},
      {"{\"type\":\"command\",\"requestId\":7,\"command\":\"echo\"}",
       error_line("", "echo", "Invalid command: \"requestId\" must be a string.")},
      {"{\"type\":\"command\",\"requestId\":\"r2\",\"command\":[\"echo\"]}",
       error_line("r2", "", "Invalid command: \"command\" must be a string.")},
      {"{\"type\":\"command\",\"requestId\":\"r3\",\"command\":\"nope\",\"payload\":{}}",
       error_line("r3", "nope", "Unknown command: nope.")},
      {"{\"type\":\"command\",\"requestId\":\"r4\",\"command\":\"echo\",\"payload\":\"text\"}",
       error_line("r4", "echo", "Invalid payload: expected an object.")},
      {std::string(300, '[') + std::string(300, ']'), error_line("", "", "Invalid command line: it is nested too deeply.")},
      {"{\"type\":\"command\",\"n\":1e999}", error_line("", "", "Invalid command line: it is not JSON.")},
      // A line that cannot be decoded is answered under the id it names readably, wherever its fault
      // lies, so that its caller stops waiting.
      {"{\"type\":\"command\",\"requestId\":\"deep-1\",\"command\":\"echo\",\"payload\":{\"x\":" + std::string(300, '[') +
           std::string(300, ']') + "}}",
       error_line("deep-1", "echo", "Invalid command line: it is nested too deeply.")},
      {"{\"type\":\"command\",\"payload\":{\"name\":\"caf\xe9\"},\"command\":\"echo\",\"requestId\":\"latin-1\"}",
       error_line("latin-1", "echo", "Invalid command line: it is not UTF-8 text.")},
      {"{\"type\":\"command\",\"payload\":{\"n\":1e999},\"requestId\":\"huge-1\",\"command\":\"echo\"}",
       error_line("huge-1", "echo", "Invalid command line: it is not JSON.")},
      {std::string("{\"type\":\"command\",\"requestId\":\"nul-\\u00e9\",\"command\":\"echo\",\"payload\":{\"a\":\"\x00\"}}", 80),
       error_line("nul-\u00e9", "echo", "Invalid command line: it is not JSON.")},
      // Not under an id that is nested, not a command's, or itself not well-formed.
      {"{\"type\":\"command\",\"payload\":{\"requestId\":\"inner\"},\"n\":1e999}", error_line("", "", "Invalid command line: it is not JSON.")},
      {"{\"type\":\"event\",\"requestId\":\"ev\",\"n\":1e999}", error_line("", "", "Invalid command line: it is not JSON.")},
      {"{\"type\":\"command\",\"requestId\":\"a\x01b\",\"n\":1e999}", error_line("", "", "Invalid command line: it is not JSON.")},
      {std::string(5000, 'x'), error_line("", "", "Invalid command line: longer than 1024 bytes; it was dropped.")},
      // Longer than one read: dropped as it streams in, answered once.
      {std::string(300000, 'x'), error_line("", "", "Invalid command line: longer than 1024 bytes; it was dropped.")},
      // A command too long to parse is answered under the request id its start names, so its caller
      // stops waiting (a plan of 50,000 scanned videos once waited for ever).
      {"{\"type\":\"command\",\"requestId\":\"big-1\",\"command\":\"echo\",\"payload\":{\"x\":\"" + std::string(5000, 'x') + "\"}}",
       error_line("big-1", "echo", "Invalid command line: longer than 1024 bytes; it was dropped.")},
      {"{\"type\": \"command\", \"requestId\": \"big-2\", \"command\": \"echo\", \"payload\": [\"" + std::string(300000, 'x') + "\"]}",
       error_line("big-2", "echo", "Invalid command line: longer than 1024 bytes; it was dropped.")},
      {"{\"type\":\"event\",\"requestId\":\"big-3\",\"x\":\"" + std::string(5000, 'x') + "\"}",
       error_line("", "", "Invalid command line: longer than 1024 bytes; it was dropped.")},
      {"{\"type\":\"event\",\"event\":\"x\",\"payload\":{}}", ""},
      {"{\"type\":\"response\",\"requestId\":\"r\",\"command\":\"c\",\"ok\":true}", ""},
      {"{\"type\":\"analytics-policy\",\"excluded\":false,\"enabled\":\"yes\"}", ""},
      {"   \t", ""},
      {"\r", ""},
  };
  std::multiset<std::string> expected;
  for (const auto& c : cases) {
    s.write(c.line + "\n");
    if (!c.answer.empty()) expected.insert(c.answer);
  }
  // A valid command after all of them, with a carriage return and without a final line feed.
  s.write("{\"type\":\"command\",\"requestId\":\"ok\",\"command\":\"echo\",\"payload\":{\"a\":1}}\r");
  s.close_input();
  EXPECT_EQ(s.join(), 0);
  auto lines = s.wait_lines(expected.size() + 3);
  ASSERT_EQ(lines.size(), expected.size() + 3) << ::testing::PrintToString(lines);  // ready, answers, event, echo
  EXPECT_EQ(Json::parse(lines[0])["type"], "ready");
  std::multiset<std::string> answers;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("\"requestId\":\"ok\"") != std::string::npos) {
      EXPECT_EQ(lines[i], "{\"type\":\"response\",\"requestId\":\"ok\",\"command\":\"echo\",\"ok\":true,\"payload\":{\"a\":1}}");
    } else if (lines[i].find("\"type\":\"event\"") != std::string::npos) {
      EXPECT_EQ(lines[i], "{\"type\":\"event\",\"event\":\"tick\",\"payload\":{\"n\":1}}");
    } else {
      answers.insert(lines[i]);
    }
  }
  EXPECT_EQ(answers, expected);
}

TEST(SidecarProtocol, ReadyLineAndFatalErrorKeepTheirKeyOrder) {
  EXPECT_EQ(sidecar::dump(sidecar::ready_envelope()), "{\"type\":\"ready\",\"protocolVersion\":1}");
  EXPECT_EQ(sidecar::dump(sidecar::fatal_error_envelope("ffmpeg not found", "PATH=/x")),
            "{\"type\":\"fatal-error\",\"message\":\"ffmpeg not found\",\"detail\":\"PATH=/x\"}");
  EXPECT_EQ(sidecar::dump(sidecar::fatal_error_envelope("gone")), "{\"type\":\"fatal-error\",\"message\":\"gone\"}");
  // Names that are not UTF-8 still give a valid line.
  EXPECT_EQ(sidecar::dump(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// Answers with long lists (a scan lists every file of a library) go through the pool: their line is
// still the one dump() writes, and their paths that are not UTF-8 still become tokens, for values of
// every kind: text to escape or mend, names in other scripts, fractions, large and negative numbers,
// nested lists and records, and a list under a name that is such a path.
TEST(SidecarProtocol, LongAnswersAreWrittenAndTokenedAsShortOnesAre) {
  std::mt19937 rng(5);
  const std::vector<Json> leaves = {
      Json("plain text"), Json("with \"quotes\", a \\ and a\ttab"), Json(std::string("nul\0in", 6)), Json("\x1f\x7f"),
      Json("caf\xC3\xA9 \xF0\x9F\x8E\xB5"), Json(std::string("/music/bad\xff name.wav")), Json(std::string("bad\xC3 not a path")),
      Json("/music/fine.wav"), Json(0.1), Json(1e-7), Json(1e21), Json(-0.0), Json(3.0), Json(2.5e-308),
      Json(std::numeric_limits<double>::quiet_NaN()), Json(std::numeric_limits<double>::infinity()), Json(1e15),
      Json(999999999999999.9), Json(123456789012345678.0), Json(0.0001), Json(0.00012345), Json(1e-5), Json(-1.5e300),
      Json(0.8), Json(-4.35), Json(1234.5), Json(-42), Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()), Json(true), Json(false), Json(nullptr), Json::array(), Json::object()};
  std::function<Json(int)> item = [&](int depth) -> Json {
    const unsigned pick = rng() % (depth > 2 ? leaves.size() : leaves.size() + 2);
    if (pick < leaves.size()) return leaves[pick];
    Json made = pick == leaves.size() ? Json::array() : Json::object();
    for (unsigned k = 0, n = rng() % 4; k < n; ++k) {
      if (made.is_array()) made.push_back(item(depth + 1));
      else made[k % 2 ? std::string("/key\xfe") + std::to_string(k) : "key \"" + std::to_string(k)] = item(depth + 1);
    }
    return made;
  };
  Json answer = {{"count", 3}, {"note", "short"}, {"small", Json::array({leaves[1], leaves[5]})}};
  for (const char* name : {"files", "findings"}) {
    Json list = Json::array();
    for (std::size_t i = 0; i < sidecar::kLongAnswerList + 1234; ++i)
      list.push_back({{"path", "/library/" + std::string(i % 3 ? "take " : "t\xe4ke ") + std::to_string(i)}, {"value", item(0)}});
    answer[name] = std::move(list);
  }
  answer[std::string("/a path \xff")] = answer["files"];
  ASSERT_GT(answer["files"].size(), sidecar::kLongAnswerList);

  // (Against the JSON library's own text.)
  const std::string plain = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(sidecar::dump(answer), plain);
  EXPECT_EQ(sidecar::response_ok_line("r1", "scan_folder", answer),
            "{\"type\":\"response\",\"requestId\":\"r1\",\"command\":\"scan_folder\",\"ok\":true,\"payload\":" + plain +
                "}\n");

  // Tokens of the long answer, against those of each of its parts alone (short values, gone
  // through here).
  const Json tokened = sidecar::tokens_out(answer);
  ASSERT_EQ(tokened.size(), answer.size());
  for (auto it = answer.begin(); it != answer.end(); ++it) {
    const std::string key = sidecar::path_token(it.key());
    ASSERT_TRUE(tokened.contains(key)) << key;
    // (Compared as text: a NaN is unequal to itself.)
    EXPECT_EQ(sidecar::dump(tokened[key]), sidecar::dump(sidecar::tokens_out(Json::array({*it}))[0])) << sidecar::dump(Json(key));
  }
  EXPECT_EQ(tokened["small"][1], "vorn-path:/music/bad%FF name.wav");
  // Encoded a part at a time, where the parts are made: the same text.
  std::map<std::string, std::vector<std::string>> lists;
  Json small = answer;
  for (const char* name : {"files", "findings"}) {
    for (const auto& item : answer[name]) lists[name].push_back(sidecar::encode_item(item));
    small.erase(name);
  }
  EXPECT_EQ(sidecar::encode_object(small, lists), sidecar::dump(tokened));
  EXPECT_EQ(sidecar::dump(sidecar::tokens_in(tokened)), sidecar::dump(answer));
}

// A command's payload has its paths' tokens taken back and nothing else: what the user typed (tag
// values, tag edits, naming templates, patterns) stays as it was typed, even where it begins as a token
// does. A token that stands for what no path can be (a zero byte, at which the system would end the
// name: "evil.jar%00.txt" is the ".jar"; nothing at all) refuses the command.
TEST(SidecarProtocol, OnlyPathsAreTakenBackFromTokensAndATokenOfNoPathIsRefused) {
  const std::string typed = "vorn-path:/x/caf%E9";
  const Json given = {
      {"files", {typed, "/plain"}},
      {"inputFile", typed},
      {"rows", {{{"inputPath", typed}, {"tags", {{"title", typed}, {typed, "key"}}}}}},
      {"template", {{"filenameTemplate", typed}, {"folderTemplate", typed}, {"outputRoot", typed}}},
      {"fileTemplate", typed},
      {"fixes", {{{"path", typed}, {"fields", {{"artist", typed}}}}}},
      {"ops", {{{"kind", "set"}, {"field", "title"}, {"value", typed}, {"pattern", typed}}}},
      {"overlay", {{typed, {{"title", typed}}}}},
      {"byRoot", {{typed, 1}}},
  };
  const std::string path = "/x/caf\xe9";
  const Json taken = sidecar::tokens_in(given);
  EXPECT_EQ(taken["files"], Json({path, "/plain"}));
  EXPECT_EQ(taken["inputFile"], path);
  EXPECT_EQ(taken["rows"][0]["inputPath"], path);
  EXPECT_EQ(taken["rows"][0]["tags"], given["rows"][0]["tags"]);
  EXPECT_EQ(taken["template"], Json({{"filenameTemplate", typed}, {"folderTemplate", typed}, {"outputRoot", path}}));
  EXPECT_EQ(taken["fileTemplate"], typed);
  EXPECT_EQ(taken["fixes"][0]["path"], path);
  EXPECT_EQ(taken["fixes"][0]["fields"]["artist"], typed);
  EXPECT_EQ(taken["ops"], given["ops"]);
  EXPECT_EQ(taken["overlay"], Json({{path, {{"title", typed}}}}));
  EXPECT_EQ(taken["byRoot"], Json({{path, 1}}));

  for (const Json& refused : {Json{{"path", "vorn-path:/x/evil.jar%00.txt"}}, Json{{"files", {"/a", "vorn-path:/x/a%00"}}},
                              Json{{"rows", {{{"outputFile", "vorn-path:"}}}}}, Json{{"overlay", {{"vorn-path:/x/%00", Json::object()}}}},
                              Json{{"byRoot", {{"vorn-path:%00", 1}}}}}) {
    try {
      sidecar::tokens_in(refused);
      ADD_FAILURE() << refused.dump();
    } catch (const sidecar::CommandError& e) {
      EXPECT_NE(e.message.find("holds a path token that stands for no path"), std::string::npos) << e.message;
    }
  }
  // The user's text may hold anything.
  EXPECT_EQ(sidecar::tokens_in(Json{{"tags", {{"title", "vorn-path:%00"}}}})["tags"]["title"], "vorn-path:%00");
  // A record kept as text reads back as it was: names with their bytes, the user's text as typed.
  const Json record = {{"path", path}, {"tags", {{"title", typed}, {"album", "vorn-path:%00 50%"}}}, {"note", "vorn-path:"}};
  EXPECT_EQ(sidecar::from_stored_text(sidecar::stored_text(record)), record);
}

// A long answer writes its fractions itself, with the fewest digits that read back as the same number:
// spread over every magnitude and sign, each reads back exactly, and the text keeps the form dump()
// gives (a point in a whole number, an exponent outside 1e-4 to 1e15).
TEST(SidecarProtocol, ALongAnswersFractionsReadBackAsTheSameNumbers) {
  std::mt19937_64 rng(9);
  Json list = Json::array();
  for (std::size_t i = 0; i < sidecar::kLongAnswerList * 8; ++i) {
    double v;
    if (i % 2) {
      const std::uint64_t bits = rng();
      std::memcpy(&v, &bits, sizeof v);
    } else {
      v = std::ldexp(static_cast<double>(rng() % 100000000), static_cast<int>(rng() % 120) - 80) * (i % 3 ? 1 : -1);
    }
    list.push_back(v);
  }
  const std::string line = sidecar::response_ok_line("r", "c", Json{{"x", list}});
  const Json back = Json::parse(line)["payload"]["x"];
  ASSERT_EQ(back.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const double v = list[i].get<double>();
    if (!std::isfinite(v)) EXPECT_TRUE(back[i].is_null()) << i;
    else ASSERT_EQ(back[i].get<double>(), v) << i;
  }
  for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
           {3.0, "3.0"}, {-0.0, "-0.0"}, {1e15, "1e+15"}, {999999999999999.9, "999999999999999.9"}, {0.0001, "0.0001"},
           {1e-5, "1e-05"}, {-1.5e300, "-1.5e+300"}, {123456789012345678.0, "1.2345678901234568e+17"}, {0.8, "0.8"}}) {
    Json one = Json::array();
    for (std::size_t i = 0; i < sidecar::kLongAnswerList; ++i) one.push_back(value);
    const std::string written = sidecar::response_ok_line("r", "c", Json{{"x", one}});
    EXPECT_NE(written.find("[" + text + "," + text + ","), std::string::npos) << text << " in " << written.substr(0, 120);
  }
}

TEST(SidecarProtocol, AnalyticsPolicyIsKeptAndSwitchingOffDropsTheCredentials) {
  PipeServer s;
  s.write(R"({"type":"analytics-policy","excluded":false,"enabled":true,"credentials":{"VORN_POSTHOG_KEY":"k","VORN_POSTHOG_HOST":"https://h","BAD":5}})"
          "\n");
  s.write(R"({"type":"command","requestId":"a","command":"echo","payload":{}})" "\n");
  s.wait_lines(3);
  auto on = s.server().analytics_policy();
  EXPECT_TRUE(on.received);
  EXPECT_TRUE(on.enabled);
  EXPECT_EQ(on.credentials, (std::map<std::string, std::string>{{"VORN_POSTHOG_HOST", "https://h"}, {"VORN_POSTHOG_KEY", "k"}}));
  s.write(R"({"type":"analytics-policy","excluded":false,"enabled":false})" "\n");
  s.write(R"({"type":"command","requestId":"b","command":"echo","payload":{}})" "\n");
  s.wait_lines(5);
  auto off = s.server().analytics_policy();
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(off.credentials.empty());
}

TEST(SidecarProtocol, CancelGroupsStopRunningCommandsAndInputEndStopsTheRest) {
  PipeServer s;
  // The stop right behind it finds it running: the group is joined when its line is read.
  s.write(R"({"type":"command","requestId":"s1","command":"slow","payload":{}})" "\n"
          R"({"type":"command","requestId":"x","command":"stop","payload":{}})" "\n");
  auto lines = s.wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  std::string joined = lines[1] + lines[2];
  EXPECT_NE(joined.find(R"("requestId":"x","command":"stop","ok":true,"payload":{"stopped":true})"), std::string::npos) << joined;
  EXPECT_NE(joined.find(R"("requestId":"s1","command":"slow","ok":true,"payload":{"cancelled":true,"reason":"user"})"),
            std::string::npos)
      << joined;

  // A command still running when the input closes is cancelled and awaited; the end is prompt.
  s.write(R"({"type":"command","requestId":"s2","command":"slow","payload":{}})" "\n");
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  lines = s.wait_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], R"({"type":"response","requestId":"s2","command":"slow","ok":true,"payload":{"cancelled":true,"reason":"shutdown"}})");
}

TEST(SidecarProtocol, BackgroundWorkStopsWithItsGroupAndIsAwaitedAtTheEnd) {
  PipeServer s(sidecar::ServerOptions{.working_interval = 40ms});
  // The output lines up to and including the first that holds `text` (all of them when none does).
  auto until = [&](const std::string& text) {
    for (std::size_t n = 1;; ++n) {
      auto lines = s.wait_lines(n, 5s);
      if (lines.size() < n) return lines;
      if (lines[n - 1].find(text) != std::string::npos) return std::vector<std::string>(lines.begin(), lines.begin() + n);
    }
  };
  const std::string ended_user = R"({"type":"event","event":"background-ended","payload":{"reason":"user"}})";
  const std::string ended_shutdown = R"({"type":"event","event":"background-ended","payload":{"reason":"shutdown"}})";
  s.write(R"({"type":"command","requestId":"b1","command":"background","payload":{}})" "\n");
  EXPECT_EQ(until(R"("requestId":"b1")").back(), R"({"type":"response","requestId":"b1","command":"background","ok":true,"payload":{"started":true}})");
  std::this_thread::sleep_for(150ms);
  s.write(R"({"type":"command","requestId":"x","command":"stop","payload":{}})" "\n");
  EXPECT_EQ(until(ended_user).back(), ended_user);

  // Still running when the input closes: stopped, and the server ends only after it.
  s.write(R"({"type":"command","requestId":"b2","command":"background","payload":{}})" "\n");
  until(R"("requestId":"b2")");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.join(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto lines = until(ended_shutdown);
  EXPECT_EQ(lines.back(), ended_shutdown);
  for (const auto& line : lines)
    EXPECT_EQ(line.find(R"("requestIds":[])"), std::string::npos) << "work without a request is not reported as a command at work";
  for (const auto& line : lines) EXPECT_EQ(line.find(R"("")"), std::string::npos) << line;
}

TEST(SidecarProtocol, WorkLeftForAfterTheAnswerRunsOnceItIsOutAlsoWhenTheCommandFails) {
  PipeServer s;
  for (const bool fail : {false, true}) {
    const std::size_t before = s.wait_lines(1).size();
    s.write(std::string(R"({"type":"command","requestId":"l","command":"later","payload":{"fail":)") + (fail ? "true" : "false") + "}}\n");
    auto lines = s.wait_lines(before + 2);
    ASSERT_EQ(lines.size(), before + 2) << fail;
    EXPECT_NE(lines[before].find(fail ? R"("ok":false,"error":"refused")" : R"("ok":true,"payload":{"done":true})"), std::string::npos) << lines[before];
    EXPECT_EQ(lines[before + 1], R"({"type":"event","event":"after","payload":{}})");
  }
  EXPECT_EQ(s.join(), 0);
}

TEST(SidecarProtocol, CommandsAtWorkAreReportedWhileTheyRunAndNotAfter) {
  PipeServer s(sidecar::ServerOptions{.working_interval = 40ms});
  const std::string working_s1 = R"({"type":"event","event":"working","payload":{"requestIds":["s1"]}})";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(s.wait_lines(2, 0ms).size(), 1u) << "an idle engine reports nothing";  // the ready line alone
  s.write(R"({"type":"command","requestId":"s1","command":"slow","payload":{}})" "\n");
  auto lines = s.wait_lines(4);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], working_s1);
  EXPECT_EQ(lines[2], working_s1);
  s.write(R"({"type":"command","requestId":"x","command":"stop","payload":{}})" "\n");
  std::size_t answered = 0;
  for (int i = 0; i < 100 && answered == 0; ++i) {
    lines = s.wait_lines(lines.size() + 1);
    for (std::size_t n = 0; n < lines.size(); ++n)
      if (lines[n].find(R"("requestId":"s1","command":"slow","ok":true)") != std::string::npos) answered = n;
  }
  ASSERT_GT(answered, 0u);
  std::this_thread::sleep_for(200ms);
  lines = s.wait_lines(0);
  // One report may have been under way as the command ended; no more come after it.
  std::size_t late = 0;
  for (std::size_t n = answered + 1; n < lines.size(); ++n) late += lines[n].find(R"("event":"working")") != std::string::npos;
  EXPECT_LE(late, 1u);
  EXPECT_EQ(s.join(), 0);
}

TEST(SidecarChildProcess, CapturesOutputAndEndsChildrenOnCancelOrTimeLimit) {
  auto ok = sidecar::run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_TRUE(ok.started);
  EXPECT_EQ(ok.code, 3);
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");

  auto missing = sidecar::run_child({"/nonexistent/tool"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.start_error.empty());

  sidecar::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    token.cancel("stop");
  });
  auto start = std::chrono::steady_clock::now();
  auto cancelled = sidecar::run_child({"/bin/sleep", "30"}, sidecar::ChildOptions{.cancel = &token});
  canceller.join();
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_EQ(cancelled.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto slow = sidecar::run_child({"/bin/sleep", "30"}, sidecar::ChildOptions{.timeout = 200ms});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
}

// Work a pool task hands to the same pool runs on that task's thread: waiting for the pool there
// could wait for good, every worker waiting for work queued behind it.
TEST(SidecarWorkerPool, RunAllFromOneOfItsTasksRunsThereInsteadOfWaitingForGood) {
  auto* pool = new sidecar::WorkerPool(2);
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([pool, ran, finished] {
    pool->run_all(2, [&](std::size_t) { pool->run_all(3, [&](std::size_t) { ++*ran; }); });
    finished->set_value();
  }).detach();
  if (done.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the pool's tasks still wait for each other";
    return;  // the pool and its stuck workers are left to the end of the process
  }
  EXPECT_EQ(*ran, 6);
  delete pool;
}

// Work in shares goes on on the calling thread while every worker of the pool is busy with other
// work (a long answer is written while another command hashes files).
TEST(SidecarWorkerPool, SharesGoOnOnTheCallingThreadWhileThePoolIsBusy) {
  auto& pool = sidecar::shared_pool();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t k = 0; k < pool.size(); ++k) pool.submit([released] { released.wait(); });
  std::vector<int> seen(10000, 0);
  auto shares = std::async(std::launch::async, [&] {
    sidecar::run_shares(seen.size(), 128, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) ++seen[i];
    });
  });
  const bool finished = shares.wait_for(20s) == std::future_status::ready;
  release.set_value();
  shares.get();
  EXPECT_TRUE(finished) << "the shares waited for the busy pool";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
}

// The writer side of run_ordered: each call covers only work that has returned, in order, in steps of
// at least the batch, ending with all of it; a writer that throws leaves no work running behind it.
TEST(SidecarWorkerPool, HandsOverFinishedWorkInOrderAndWaitsForItWhenTheWriterThrows) {
  sidecar::WorkerPool pool(4);
  constexpr std::size_t kCount = 5000, kBatch = 64;
  std::vector<std::atomic<int>> finished(kCount);
  std::vector<std::size_t> calls;
  pool.run_ordered(
      kCount, kBatch,
      [&](std::size_t i) {
        // Uneven work, so that later indexes often finish before earlier ones.
        volatile std::uint64_t x = 0;
        for (std::size_t k = 0; k < (i % 7) * 2000; ++k) x = x + k;
        finished[i] = 1;
      },
      [&](std::size_t n) {
        for (std::size_t i = calls.empty() ? 0 : calls.back(); i < n; ++i) ASSERT_EQ(finished[i], 1) << i;
        calls.push_back(n);
      });
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), kCount);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    std::size_t before = k == 0 ? 0 : calls[k - 1];
    EXPECT_TRUE(calls[k] == kCount || calls[k] >= before + kBatch) << before << " -> " << calls[k];
  }

  std::atomic<int> running{0}, ran{0};
  EXPECT_THROW(pool.run_ordered(
                   kCount, kBatch,
                   [&](std::size_t) {
                     ++running;
                     std::this_thread::yield();
                     ++ran;
                     --running;
                   },
                   [&](std::size_t) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ran, static_cast<int>(kCount));
  // Nothing to do: the writer is not called.
  pool.run_ordered(0, kBatch, [](std::size_t) {}, [](std::size_t) { FAIL(); });

  // Given fewer workers, no more than that many of the pool's threads take part.
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  pool.run_ordered(
      kCount, kBatch,
      [&](std::size_t) {
        std::this_thread::yield();
        ++done;
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      },
      [](std::size_t) {}, 2);
  EXPECT_EQ(done, static_cast<int>(kCount));
  EXPECT_LE(threads.size(), 2u);
}

TEST(SidecarFolderWalk, FindsAcceptedFilesSkipsJunkAndLinkedFoldersAndStopsAtTheLimit) {
  test_support::TempDir dir("sidecar-walk");
  ASSERT_TRUE(dir.ok());
  namespace fs = std::filesystem;
  for (const char* rel : {"a/one.MP4", "a/b/two.mkv", "a/b/notes.txt", "a/node_modules/x.mp4", "a/.git/y.mp4", "c.webm"}) {
    fs::create_directories(fs::path(dir / rel).parent_path());
    std::ofstream(dir / rel) << rel;
  }
  fs::create_directory_symlink(dir / "a", dir / "a/b/loop");
  sidecar::WalkOptions o;
  o.accept = [](const std::string& ext) { return ext == "mp4" || ext == "mkv" || ext == "webm"; };
  auto r = sidecar::walk_paths({dir / "a", dir / "c.webm", dir / "missing"}, o);
  std::vector<std::string> paths;
  for (const auto& f : r.files) paths.push_back(f.path.substr(dir.str().size()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b/two.mkv", "/a/one.MP4", "/c.webm"}));
  EXPECT_EQ(r.files[0].root, dir / "a");
  EXPECT_EQ(r.files[0].size, std::string("a/b/two.mkv").size());
  EXPECT_FALSE(r.truncated);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_NE(r.warnings[0].find("missing"), std::string::npos);
  // A folder given twice, once inside another: each file once, in order.
  paths.clear();
  for (const auto& f : sidecar::walk_paths({dir / "a/b", dir / "a", dir / "a/b/two.mkv"}, o).files)
    paths.push_back(f.path.substr(dir.str().size()));
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b/two.mkv", "/a/one.MP4"}));

  o.skip_junk = false;
  o.max_files = 4;
  auto all = sidecar::walk_paths({dir / "a"}, o);
  EXPECT_EQ(all.files.size(), 4u);
  EXPECT_FALSE(all.truncated);
  o.max_files = 3;
  EXPECT_TRUE(sidecar::walk_paths({dir / "a"}, o).truncated);
  o.recursive = false;
  EXPECT_EQ(sidecar::walk_paths({dir / "a"}, o).files.size(), 1u);

  // A folder's files come in byte order of their names: names that share their first eight bytes or
  // begin one another, and bytes past ASCII.
  const std::vector<std::string> names = {"IMG_20230101_1.jpg", "IMG_20230101_10.jpg", "IMG_2023", "IMG_202", "IMG_", "I",
                                          "IMG_20230101_1.jpf", "\xc3\xa9t\xc3\xa9.mp3", "\xff\xfe.bin", "Z", "a", "ab",
                                          "abcdefgh", "abcdefg", "abcdefghi"};
  fs::create_directory(dir / "names");
  std::vector<std::string> want;
  for (const auto& n : names) {
    std::ofstream(fs::path(dir / "names") / n) << n;
    want.push_back((fs::path(dir / "names") / n).string());
  }
  std::sort(want.begin(), want.end());
  paths.clear();
  for (const auto& f : sidecar::walk_paths({dir / "names"}, sidecar::WalkOptions{}).files) paths.push_back(f.path);
  EXPECT_EQ(paths, want);
}

// The signature itself is the host's approval library (host/src/approval.cpp, tested with the
// shell's bridge); the engines rule which of their requests need one.
TEST(SidecarApproval, RulesWhichRequestsNeedIt) {
  EXPECT_TRUE(sidecar::needs_approval("POST", "/api/v1/jobs"));
  EXPECT_TRUE(sidecar::needs_approval("POST", "/api/v1/service/apply-tags"));
  EXPECT_FALSE(sidecar::needs_approval("POST", "/api/v1/jobs/preview"));
  EXPECT_FALSE(sidecar::needs_approval("GET", "/api/v1/jobs"));
}
