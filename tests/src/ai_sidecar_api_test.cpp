// The AI connection's calls to a sidecar's automation API: the request checks, and the real audio
// sidecar started in API mode (token, idempotency key, signature, one process per program, its end at
// disconnect), plus stand-in programs that never listen.
#include "ai_sidecar_api.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "ai_answers.hpp"
#include "ai_confirmations.hpp"
#include "host/process.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace vorn {

using host::Json;

namespace {

// A fixed time in milliseconds lets the deadline cases be exact; kLater is one minute after it.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kLater = kNow + 60000;

std::string code_of(const host::Result<Json>& r) { return r.ok() ? "ok: " + r->dump() : r.error(); }

// Signal 0 delivers nothing and only asks whether the target exists, and the negative number
// addresses the whole group. ESRCH means that no member is left; another error would not prove
// that.
bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit, so a condition that became true during the final pause still
  // counts.
  return pred();
}

class SidecarApi : public ::testing::Test {
 protected:
  std::unique_ptr<AiConnectionState> state;

  // The clock is a parameter because the check table needs a fixed time while the real sidecar
  // needs the system's. The device is filled in directly, as calls without one are refused with
  // AI_NOT_CONNECTED.
  void make_state(const std::string& program_dir, AiClock clock = [] { return host::Result<std::uint64_t>(kNow); }) {
    AiConnectionSettings s;
    s.relay_base_url = "https://relay.test";
    s.program_dir = program_dir;
    s.clock = std::move(clock);
    state = std::make_unique<AiConnectionState>(std::move(s));
    state->device.value = PairedDevice{"dev", "token"};
  }

  static Json request(std::string method, std::string path, std::string media = "audio") {
    return Json{{"method", std::move(method)}, {"path", std::move(path)}, {"mediaType", std::move(media)}};
  }

  // Returns a copy made under the lock, so a test can still read the old pid and token after the
  // entry has been removed. An empty result means that no sidecar is registered for the program.
  std::optional<ApiSidecar> entry(const std::string& program = "vorn-audio-sidecar") {
    auto held = state->api_sidecars->mutex.acquire(kAiConnectionFailed);
    auto it = state->api_sidecars->value.find(program);
    if (it == state->api_sidecars->value.end()) return std::nullopt;
    return it->second;
  }
};

TEST(SidecarForEngine, MapsTheFourEnginesExactly) {
  EXPECT_EQ(*sidecar_for_engine("audio"), "vorn-audio-sidecar");
  EXPECT_EQ(*sidecar_for_engine("image"), "vorn-picture-sidecar");
  EXPECT_EQ(*sidecar_for_engine("video"), "vorn-video-sidecar");
  EXPECT_EQ(*sidecar_for_engine("cleanup"), "vorn-organize-sidecar");
  // Names are matched exactly: neither a different case nor a near word is accepted.
  for (const char* other : {"watchdog", "", "Audio", "pictures"})
    EXPECT_EQ(sidecar_for_engine(other).error(), "UNSUPPORTED_ENGINE") << other;
}

TEST_F(SidecarApi, RequestChecksComeBeforeAnyStart) {
  // No program exists in this folder: a request that passes every check fails with API_NOT_INSTALLED.
  make_state("/nonexistent-vorn-programs");
  const char* passes = "API_NOT_INSTALLED";
  Json no_media = request("GET", "/health");
  no_media.erase("mediaType");
  Json human = request("POST", "/jobs");
  // This is the claim a request makes about itself. It never replaces a confirmation, whether
  // written as a boolean or as text, and together with a confirmation id it makes the request
  // invalid.
  human["humanConfirmed"] = true;
  Json human_text = request("POST", "/jobs");
  human_text["humanConfirmed"] = "true";
  Json both = human;
  both["appConfirmation"] = std::string(32, 'a');
  Json unknown_confirmation = request("POST", "/service/apply-run", "cleanup");
  unknown_confirmation["appConfirmation"] = std::string(32, 'b');
  Json header_break = request("GET", "/health");
  // The line break would begin a second header line if the key were written into a header as it
  // stands, so control characters in it are refused.
  header_break["key"] = "k\r\nX-Vorn-Approval: v1=forged";
  Json no_method = request("GET", "/health");
  no_method.erase("method");

  struct Case {
    const char* name;
    Json request;
    std::optional<std::uint64_t> expires;
    const char* code;
  };
  // The order of the checks matters too: the POST with a bad path and no deadline reports the
  // deadline. A deadline equal to the current time has already expired. "/" plus 255 letters is
  // 256 bytes and passes, and one letter more does not. The bare prefix "/service/apply-" already
  // needs a confirmation.
  const Case cases[] = {
      {"no media type", no_media, kLater, "INVALID_REQUEST"},
      {"watchdog", request("GET", "/health", "watchdog"), kLater, "UNSUPPORTED_ENGINE"},
      {"no method", no_method, kLater, "INVALID_REQUEST"},
      {"lower-case method", request("get", "/health"), kLater, "INVALID_REQUEST"},
      {"PUT", request("PUT", "/health"), kLater, "INVALID_REQUEST"},
      {"POST without deadline, bad path", request("POST", "bad"), std::nullopt, "COMMAND_DEADLINE_REQUIRED"},
      {"GET without deadline", request("GET", "/health"), std::nullopt, passes},
      {"deadline now", request("GET", "/health"), kNow, "COMMAND_EXPIRED"},
      {"path of 256 bytes", request("GET", "/" + std::string(255, 'a')), kLater, passes},
      {"path of 257 bytes", request("GET", "/" + std::string(256, 'a')), kLater, "INVALID_REQUEST"},
      {"empty path", request("GET", ""), kLater, "INVALID_REQUEST"},
      {"no leading slash", request("GET", "health"), kLater, "INVALID_REQUEST"},
      {"dots inside a name", request("GET", "/jobs/a..b"), kLater, "INVALID_REQUEST"},
      {"query", request("GET", "/jobs?x=1"), kLater, "INVALID_REQUEST"},
      {"root", request("GET", "/"), kLater, passes},
      {"control characters in the key", header_break, kLater, "INVALID_REQUEST"},
      {"unconfirmed job start", request("POST", "/jobs"), kLater, "HUMAN_CONFIRMATION_REQUIRED"},
      {"the assistant's own claim", human, kLater, "HUMAN_CONFIRMATION_REQUIRED"},
      {"a claim written as text", human_text, kLater, "HUMAN_CONFIRMATION_REQUIRED"},
      {"claim and confirmation", both, kLater, "INVALID_REQUEST"},
      {"shortest apply", request("POST", "/service/apply-", "cleanup"), kLater, "HUMAN_CONFIRMATION_REQUIRED"},
      {"unknown confirmation", unknown_confirmation, kLater, "CONFIRMATION_INVALID_OR_USED"},
      {"preview needs none", request("POST", "/jobs/preview"), kLater, passes},
      {"GET of jobs needs none", request("GET", "/jobs"), kLater, passes},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(ai_connection_api(*state, c.request, c.expires)), c.code) << c.name;
  EXPECT_FALSE(entry());  // a failed start registers nothing

  // Without a paired device, even a request that would pass the other checks is refused.
  state->device.value.reset();
  EXPECT_EQ(code_of(ai_connection_api(*state, request("GET", "/health"), kLater)), "AI_NOT_CONNECTED");
}

TEST_F(SidecarApi, TheRealAudioSidecarSeesTokenKeyAndSignature) {
  // The deadline below comes from the same system clock that the calls use, so it lies a real
  // minute ahead.
  make_state(VORN_BIN_DIR, [] { return system_clock_ms(); });
  const std::uint64_t later = *system_clock_ms() + 60000;
  // Taken as a baseline, so the check below measures only what these calls add.
  const std::size_t children_before = host::process::live_children();

  // Two calls at once start one process.
  host::Result<Json> first = host::make_error("not run"), second = host::make_error("not run");
  // Each thread writes its own result, and both are read only after the joins.
  std::thread a([&] { first = ai_connection_api(*state, request("GET", "/health"), later); });
  std::thread b([&] { second = ai_connection_api(*state, request("GET", "/health"), later); });
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*first)["status"], 200);
  EXPECT_EQ((*first)["data"]["sidecar"], "vorn-audio-sidecar");
  EXPECT_EQ(host::process::live_children(), children_before + 1);
  auto started = entry();
  ASSERT_TRUE(started);
  EXPECT_GT(started->port, 0);
  EXPECT_EQ(started->apiToken.size(), 64u);
  // Both secrets are 64 characters long and must differ, so knowing the token does not give away
  // the key used for signatures.
  EXPECT_EQ(started->apiToken.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(started->approvalKey.size(), 64u);
  EXPECT_NE(started->apiToken, started->approvalKey);

  // A confirmed job start passes the sidecar's token and signature checks (the body names no inputs:
  // 400 from the job route, where a wrong token gives 401 and a wrong signature 403); the same key with
  // another body is a conflict, which the sidecar can only tell from the key it was sent.
  auto confirmed = [&](Json body) {
    // The confirmation is opened for the finished request and its id is added afterwards. Each
    // call opens its own, since a confirmation can be used once. The idempotency key stays
    // "job-1", so the body is the only thing that differs between the calls.
    Json r = request("POST", "/jobs");
    r["key"] = "job-1";
    r["body"] = std::move(body);
    auto opened = ai_connection_confirmation_open(*state, r);
    EXPECT_TRUE(opened.ok());
    r["appConfirmation"] = (*opened)["id"];
    return ai_connection_api(*state, r, later);
  };
  auto job = confirmed(Json{{"files", {"a.wav"}}});
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ((*job)["status"], 400) << job->dump();
  EXPECT_EQ((*job)["data"]["error"]["code"], "INVALID_JOB_REQUEST") << job->dump();
  auto conflict = confirmed(Json{{"files", {"b.wav"}}});
  ASSERT_TRUE(conflict.ok()) << conflict.error();
  EXPECT_EQ((*conflict)["status"], 409);
  EXPECT_EQ((*conflict)["data"]["error"], "IDEMPOTENCY_CONFLICT");
  // The same key with the first body is no conflict, even after the refused call in between:
  // status and data equal the first answer.
  auto repeat = confirmed(Json{{"files", {"a.wav"}}});
  ASSERT_TRUE(repeat.ok()) << repeat.error();
  EXPECT_EQ(*repeat, *job);

  // A disconnect ends the program's whole group; the next call starts a fresh one.
  const pid_t pid = static_cast<pid_t>(started->pid);
  ASSERT_TRUE(reset_connection(*state).ok());
  // Checked without waiting: the group must already be gone and the entry removed when the reset
  // returns.
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(entry());
  // The next call needs a paired device again, so it is put back after the reset.
  state->device.value = PairedDevice{"dev", "token"};
  auto again = ai_connection_api(*state, request("GET", "/health"), later);
  ASSERT_TRUE(again.ok()) << again.error();
  auto fresh = entry();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->pid, started->pid);
  // A new start gets a new token, so one read from the earlier process is of no use.
  EXPECT_NE(fresh->apiToken, started->apiToken);

  // A program that ends by itself is forgotten.
  ::kill(static_cast<pid_t>(fresh->pid), SIGTERM);
  // The exit is noticed in the background, not by a call, so the test has to wait for the entry to
  // disappear.
  EXPECT_TRUE(eventually([&] { return !entry(); }));
}

class StandInPrograms : public SidecarApi {
 protected:
  test_support::TempDir dir{"vorn-api-sidecars"};

  // Writes the script under the audio sidecar's name and makes it executable, so the default media
  // type of request() starts it in place of the real program.
  void program(const std::string& script) {
    const auto path = dir.path() / "vorn-audio-sidecar";
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
  }
  // The scripts append one line per run, so the number of line feeds is the number of starts. A
  // file that does not exist yet gives 0.
  int starts() {
    std::ifstream log(dir.path() / "starts");
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(log), {}, '\n'));
  }
};

TEST_F(StandInPrograms, AStartThatFailedIsTriedAgain) {
  // Records its arguments and one environment variable, then exits before it could listen.
  program("echo \"$@ $VORN_AUTOMATION_TRUSTED_APP_BRIDGE\" >> \"$(dirname \"$0\")/starts\"\nexit 3\n");
  make_state(dir.path().string());
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(code_of(ai_connection_api(*state, request("GET", "/health"), kLater)), "API_START_FAILED");
    // A failed start must not be remembered: after call i the script has run i times, not once.
    EXPECT_EQ(starts(), i);
    EXPECT_FALSE(entry());
  }
  std::ifstream log(dir.path() / "starts");
  std::string line;
  std::getline(log, line);
  // Searching backwards from position 0 can only match at the very beginning, so this tests the
  // prefix. The last two characters are the separating space and the variable's value.
  EXPECT_EQ(line.rfind("--api --port=", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - 2), " 1") << line;
}

TEST_F(StandInPrograms, NothingIsSentToAPortTheProgramDidNotReportAsItsOwn) {
  // The program listens on the port but never says so (as another program holding that port would
  // not); every probe is withheld, so its token never leaves the shell.
  program("echo started >> \"$(dirname \"$0\")/starts\"\n"
          "exec /usr/bin/python3 -c 'import socket,sys\n"
          "s=socket.socket(); s.bind((\"127.0.0.1\", int(sys.argv[1].split(\"=\")[1]))); s.listen()\n"
          "c,_=s.accept(); open(sys.argv[2],\"w\").write(c.recv(4096).decode())' \"$2\" \"$(dirname \"$0\")/seen\"\n");
  make_state(dir.path().string());
  EXPECT_EQ(code_of(ai_connection_api(*state, request("GET", "/health"), kLater)), "API_START_FAILED");
  EXPECT_EQ(starts(), 1);
  // The program creates this file after its first accepted connection sends something or closes,
  // even with nothing received. Its absence shows that the port was not probed.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "seen"));
  EXPECT_FALSE(entry());  // ended and forgotten, so the next call starts afresh
}

TEST_F(StandInPrograms, AnAnswerNestedTooDeepIsInvalid) {
  // The program reports its port and answers every request, the health probe included, with an array
  // nested 100,000 deep.
  program("exec /usr/bin/python3 -c 'import socket,sys,json\n"
          "port=int(sys.argv[1].split(\"=\")[1]); s=socket.socket(); s.bind((\"127.0.0.1\", port)); s.listen()\n"
          "print(json.dumps({\"event\":\"api-listening\",\"port\":port}), flush=True)\n"
          "body=(\"[\"*100000+\"]\"*100000).encode()\n"
          "while True:\n"
          " c,_=s.accept(); c.recv(65536)\n"
          " c.sendall(b\"HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: %d\\r\\n"
          "Connection: close\\r\\n\\r\\n\" % len(body) + body); c.close()' \"$2\"\n");
  make_state(dir.path().string());
  // The code blames the answer, not the start: the program reported its port and its probe was
  // answered, so it counts as started although that body was nested just as deeply.
  EXPECT_EQ(code_of(ai_connection_api(*state, request("GET", "/health"), kLater)), "API_RESPONSE_INVALID");
  // The program loops for ever, so the reset is what ends it before its folder is removed.
  ASSERT_TRUE(reset_connection(*state).ok());
}

TEST(ApiAnswers, NestingIsBoundedAndStatusIsKept) {
  const std::string at_limit = std::string(kAiAnswerDepthLimit, '[') + std::string(kAiAnswerDepthLimit, ']');
  // The limit applies to the body's own nesting. The result wraps it in one more object, so it may
  // be one level deeper than the limit.
  const Json expected = {{"data", Json::parse(at_limit)}, {"status", 404}};
  // A 404 is still a successful call here: the status travels next to the data for the caller to
  // judge.
  EXPECT_EQ(code_of(read_api_answer(404, at_limit)), "ok: " + expected.dump());
  // One more pair of brackets puts the body past the limit. The next two cases are text after a
  // complete value and a byte that is not valid UTF-8.
  EXPECT_EQ(code_of(read_api_answer(200, "[" + at_limit + "]")), "API_RESPONSE_INVALID");
  EXPECT_EQ(code_of(read_api_answer(200, "{\"a\":1} x")), "API_RESPONSE_INVALID");
  EXPECT_EQ(code_of(read_api_answer(200, "\"\xff\"")), "API_RESPONSE_INVALID");
}

}  // namespace

}  // namespace vorn
