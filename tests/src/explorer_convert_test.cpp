// Explorer requests in the shell: the ordered validation, the command-line flag, the folder check
// (traversal, links), the size cap, and the way in through a cold start, a later start, the drain and
// the acknowledge on the mock back end.
#include "explorer_convert.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <thread>

#include "support/call_command.hpp"
#include "support/files.hpp"
#include "support/mock_app.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::Json;

namespace {

// Builds a valid convert request as text. The id is pasted in without escaping, so it must hold no
// quotes or backslashes. Tests append spaces to the result to reach a wanted size: whitespace
// after the object leaves the JSON valid.
std::string convert_doc(const std::string& id, const std::string& out_id = "mp3") {
  return R"({"version":1,"requestId":")" + id +
         R"(","action":"explorer-convert","module":"audio","output":{"kind":"audio-format","id":")" + out_id +
         R"("},"paths":["/music/a.flac"],"receivedAt":"2026-03-04T05:06:07.000Z"})";
}

using test_support::write_text;

// A request folder of its own under a fresh XDG_DATA_HOME.
class RequestFolder {
 public:
  // Sets up the folder in an order that matters: XDG_DATA_HOME has to point at the new tree before
  // request_dir() is asked for the path. The variable belongs to the whole process, so keep one
  // RequestFolder alive at a time.
  RequestFolder() {
    // The process id and the object's address together keep test processes running side by side
    // out of each other's trees.
    root_ = fs::temp_directory_path() / ("explorer-intake-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    // A crashed earlier run may have left a tree under the same name, and its files would be taken
    // for requests.
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    // The final 1 replaces a value inherited from the environment; without it the test could work
    // in the user's real data folder.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    dir = *request_dir();
    fs::create_directories(dir);
  }
  ~RequestFolder() {
    // Removes the variable instead of restoring an earlier value, so code that runs after this
    // object sees it unset.
    unsetenv("XDG_DATA_HOME");
    fs::remove_all(root_);
  }
  fs::path write(const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    return dir / name;
  }
  // Puts a file beside the data folder: outside the request folder, yet still under root_, so the
  // destructor removes it too.
  fs::path outside(const std::string& name, const std::string& text) {
    write_text(root_ / name, text);
    return root_ / name;
  }
  // Parent of everything this object creates; the folder check test also uses it as the target of
  // a link that leads out.
  fs::path root_;
  fs::path dir;
};

// Runs the intake on the mock back end with the real commands registered. Tests reach these either
// through the table directly (drain, ack) or as a message from the page (page_call), which also
// shows the order of the replies.
class IntakeAppTest : public test_support::MockAppTest {
 protected:
  void configure(host::Builder& builder) override {
    builder.manage(std::make_shared<ExplorerConvertState>());
    // Looks into table_ when a call arrives, so commands registered after the handler was
    // installed are found as well.
    builder.invoke_handler([this](host::CommandCall& call) { return table_.dispatch(call); });
  }
  void SetUp() override {
    // Stops here if the base set-up failed, since the lines below need its app.
    ASSERT_NO_FATAL_FAILURE(MockAppTest::SetUp());
    // Stands in for the page's subscription, which events() relies on, so it has to be in place
    // before a test starts any intake.
    builder_.app().add_listener(kRequestsEvent, "main", 7);
    register_explorer_intake_commands(table_);
  }
  // Events delivered to the page's listener so far.
  std::size_t events() {
    // Runs the work still queued on the back end first, so that events emitted just before are
    // counted.
    backend_->run_pending();
    std::size_t n = 0;
    // Counts the scripts that mention the event. The total runs from the start of the test, so
    // expectations grow (1, 2, 3) and an unchanged number means nothing new was announced.
    for (const auto& s : backend_->scripts()) n += s.find("explorer-convert://requests") != std::string::npos;
    return n;
  }
  // Takes the pending requests and empties the queue, so a second call in a row returns an empty
  // list.
  Json drain() {
    auto a = test_support::call_command(table_, "explorer_convert_drain_requests", Json::object(), &builder_.app());
    EXPECT_TRUE(a.outcome.ok) << a.outcome.error;
    return a.outcome.value;
  }
  std::vector<std::string> drained_ids() {
    std::vector<std::string> ids;
    for (const auto& r : drain()) ids.push_back(r["requestId"]);
    return ids;
  }
  // Posts a call as the page does, answered through `callback`.
  void page_call(const std::string& cmd, int callback, Json payload = Json::object()) {
    // The reply goes to `callback` on success and to the next number on failure. Callers leave a
    // gap between the numbers they use (21, 31) so that the two kinds cannot be confused.
    Json msg{{"cmd", cmd}, {"callback", callback}, {"error", callback + 1}, {"payload", std::move(payload)},
             {"key", builder_.app().invoke_key()}};
    backend_->page_message("main", msg.dump());
  }
  void ack(const std::string& id) {
    // A successful acknowledge answers null whether or not the id was pending, so this helper
    // suits both cases.
    auto a = test_support::call_command(table_, "explorer_convert_ack_request", {{"requestId", id}}, &builder_.app());
    EXPECT_EQ(a.outcome.value, Json()) << a.outcome.error;
  }

  // Built with the fixture object, before SetUp runs, so XDG_DATA_HOME already points at the test
  // tree when the app is created.
  RequestFolder folder_;
  host::CommandTable table_;
};

}  // namespace

TEST(ExplorerRequestTest, ChecksRunInOrderAndTheFirstFailureAnswers) {
  struct Case {
    std::string doc;
    std::string error;  // empty: valid
  };
  // Fragments for the cases below. This one begins with a comma to follow an earlier member; conv
  // leaves its object open, so each case adds the rest and the closing brace.
  const std::string paths = R"(,"paths":["/a"])";
  const std::string conv = R"({"version":1,"requestId":"r","action":"explorer-convert",)";
  // The cases follow the order of the checks: size and JSON, version, requestId, action, module,
  // output, paths. The version must be the integer 1, so 1.0 and 1e0 are refused. An id made of
  // Unicode spaces (U+3000, U+00A0) counts as blank. Trimming does not extend to action or output
  // kind: " audio-format" is refused, while the output id " mp3 " passes. Blank and non-string
  // paths are dropped first, so ["",5] has no paths. A catalog request ignores its module and
  // output.
  const Case cases[] = {
      {"{\"version\":1", "Explorer convert request is not valid JSON."},
      {"{\"version\":1,\"requestId\":\"\xff\"}", "Explorer convert request is not valid JSON."},
      {"[1]", "Explorer convert request must be an object."},
      {R"({"requestId":"r"})", "Explorer convert request version is not supported."},
      {R"({"version":1.0,"requestId":"r"})", "Explorer convert request version is not supported."},
      {R"({"version":1e0})", "Explorer convert request version is not supported."},
      {R"({"version":"1"})", "Explorer convert request version is not supported."},
      {R"({"version":2,"requestId":"r"})", "Explorer convert request version is not supported."},
      {R"({"version":-1})", "Explorer convert request version is not supported."},
      {R"({"version":1,"requestId":"   "})", "Explorer convert request is missing requestId."},
      {"{\"version\":1,\"requestId\":\"\xe3\x80\x80\\u00a0\"}", "Explorer convert request is missing requestId."},
      {R"({"version":1,"requestId":7})", "Explorer convert request is missing requestId."},
      {R"({"version":1,"requestId":"r","action":" explorer-convert"})", "Explorer request action is not supported."},
      {R"({"version":1,"requestId":"r"})", "Explorer request action is not supported."},
      {conv + R"("module":"Audio"})", "Explorer convert request module is not supported."},
      {conv + R"("module":"cleanup"})", "Explorer convert request module is not supported."},
      {conv + R"("module":5})", "Explorer convert request module is not supported."},
      {conv + R"("module":"audio","output":"mp3"})", "Explorer convert request is missing output."},
      {conv + R"("module":"audio","output":{"kind":"audio-format","id":"  "}})",
       "Explorer convert request output is incomplete."},
      {conv + R"("module":"audio","output":{"kind":"image-format","id":"mp3"}})",
       "Explorer convert request output is not a shipped convert type."},
      {conv + R"("module":"audio","output":{"kind":" audio-format","id":"mp3"}})",
       "Explorer convert request output is not a shipped convert type."},
      {conv + R"("module":"video","output":{"kind":"video-container","id":"jpeg"}})",
       "Explorer convert request output is not a shipped convert type."},
      {conv + R"("module":"audio","output":{"kind":"audio-format","id":"mp3"},"paths":"/a"})",
       "Explorer request paths must be an array."},
      {conv + R"("module":"audio","output":{"kind":"audio-format","id":"mp3"},"paths":["",5]})",
       "Explorer convert request has no paths."},
      {R"({"version":1,"requestId":"r","action":"explorer-catalog-add-folder","paths":[" "]})",
       "Explorer convert request has no paths."},
      // Valid requests.
      {conv + R"("module":"audio","output":{"kind":"audio-format","id":" mp3 "})" + paths + "}", ""},
      {conv + R"("module":"video","output":{"kind":"video-container","id":"webp"})" + paths + "}", ""},
      {R"({"version":1,"requestId":"r","action":"explorer-catalog-add-folder","module":"x","output":1)" + paths + "}",
       ""},
  };
  for (const auto& c : cases) {
    auto r = parse_request(c.doc);
    if (c.error.empty()) {
      // The error is read just when there is one, since a result that is ok has none to give.
      EXPECT_TRUE(r.ok()) << c.doc << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error(), c.error) << c.doc;
    }
  }

  // Written in a loop because the count is the point: each entry is a valid path, so nothing but
  // their number can be refused.
  std::string many = R"({"version":1,"requestId":"r","action":"explorer-catalog-add-folder","paths":[)";
  for (int i = 0; i < 10001; ++i) many += i ? ",\"/p\"" : "\"/p\"";
  EXPECT_EQ(parse_request(many + "]}").error(), "Explorer convert request has too many paths.");
  // Spaces alone are not valid JSON either, so getting the size text shows that the length is
  // tested before the parser runs.
  EXPECT_EQ(parse_request(std::string(kRequestFileMaxBytes + 1, ' ')).error(),
            "Explorer convert request exceeds the size cap.");
}

TEST(ExplorerRequestTest, TheRecordKeepsTrimmedValuesAndTheFileOrder) {
  // The id " r1" with a tab at its end becomes "r1", and an em space in front of mp3 is trimmed as
  // well. Of the five paths the blank one and the number 5 are dropped; the other three keep their
  // order, the inner space and the duplicate. With no receivedAt the record gets the epoch time.
  auto convert = parse_request(
      "{\"version\":1,\"requestId\":\" r1\\t\",\"action\":\"explorer-convert\",\"module\":\"audio\",\"output\":{"
      "\"kind\":\"audio-format\",\"id\":\"\\u2003mp3 \"},\"paths\":[\" \",5,\" /m/b c.wav \",\"/m/a\",\"/m/a\"]}");
  ASSERT_TRUE(convert.ok()) << convert.error();
  EXPECT_EQ(request_to_json(*convert),
            (Json{{"version", 1}, {"requestId", "r1"}, {"action", "explorer-convert"}, {"module", "audio"},
                  {"output", {{"kind", "audio-format"}, {"id", "mp3"}}}, {"paths", {"/m/b c.wav", "/m/a", "/m/a"}},
                  {"receivedAt", "1970-01-01T00:00:00.000Z"}}));

  auto catalog = parse_request(
      R"({"version":1,"requestId":"c","action":"explorer-catalog-add-folder","paths":["/f"],"receivedAt":""})");
  ASSERT_TRUE(catalog.ok());
  // A catalog request carries no module or output of its own, so the parser fills in these fixed
  // values and the page receives the same shape for both actions.
  EXPECT_EQ(catalog->module, "cleanup");
  EXPECT_EQ(catalog->output.kind, "catalog-root");
  EXPECT_EQ(catalog->output.id, "folder");
  // An empty string is still a string and is kept; the epoch stands in when the value is missing
  // or, as below, not a string.
  EXPECT_EQ(catalog->receivedAt, "");
  EXPECT_EQ(parse_request(R"({"version":1,"requestId":"c","action":"explorer-catalog-add-folder","paths":["/f"],)"
                          R"("receivedAt":5})")
                ->receivedAt,
            "1970-01-01T00:00:00.000Z");
}

TEST(ExplorerRequestTest, TheFlagNamesAtMostOnePath) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> path;
  };
  // The two spellings treat a dash differently. After "=" anything that is not empty is the path,
  // even "-odd.json". As a separate argument "-x" is taken for another flag, so the search goes on
  // and finds /r/b.json. An empty separate value yields nothing, and the loose path after it is
  // not picked up. With two usable flags the first wins.
  const Case cases[] = {
      {{"/bin/shell", "--vorn-request-file", "/r/a.json"}, "/r/a.json"},
      {{"/bin/shell", "--vorn-request-file=/r/a.json"}, "/r/a.json"},
      {{"--vorn-request-file=-odd.json"}, "-odd.json"},
      {{"/bin/shell", "--vorn-request-file="}, std::nullopt},
      {{"/bin/shell", "--vorn-request-file"}, std::nullopt},
      {{"/bin/shell", "--vorn-request-file", "-x", "--vorn-request-file", "/r/b.json"}, "/r/b.json"},
      {{"/bin/shell", "--vorn-request-file", "", "/r/loose.json"}, std::nullopt},
      {{"/bin/shell", "--vorn-request-file", "/r/1.json", "--vorn-request-file", "/r/2.json"}, "/r/1.json"},
      {{"/bin/shell", "--vorn-request-files=/r/a.json"}, std::nullopt},
      {{"/bin/shell", "/r/a.json"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The brackets make empty arguments and the borders between them visible in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(request_path_in_args(c.args), c.path) << shown;
  }
}

TEST(ExplorerRequestTest, OnlyFilesThatStayInsideTheFolderAreReadOrDeleted) {
  RequestFolder f;
  // Valid but over the size cap. An oversized file inside the folder is deleted and answers with
  // the size text, so if the folder check came later, this file would vanish or give another
  // error.
  const std::string big = convert_doc("big") + std::string(kRequestFileMaxBytes, ' ');
  fs::path outside_big = f.outside("big.json", big);
  fs::path outside_ok = f.outside("ok.json", convert_doc("ok"));
  fs::create_directories(f.dir / "sub");
  fs::create_symlink(outside_ok, f.dir / "link.json");
  // Points at the root, so escape/ok.json leads to the real ok.json although its path starts
  // inside the request folder. A check of the path's text alone would accept it.
  fs::create_directory_symlink(f.root_, f.dir / "escape");

  const fs::path attempts[] = {
      f.dir / ".." / ".." / ".." / "big.json",        // climbs out lexically
      f.dir / "sub" / ".." / ".." / ".." / ".." / "big.json",
      outside_big,                                    // absolute path elsewhere
      f.dir / "link.json",                            // a link in the folder to a file outside
      f.dir / "escape" / "ok.json",                   // a linked folder leading out
      f.dir / "nothing" / ".." / ".." / ".." / ".." / "big.json",  // an unresolvable route
  };
  for (const auto& p : attempts) {
    auto r = load_request_file(p, f.dir);
    ASSERT_FALSE(r.ok()) << p;
    // One text for all the routes: a path that cannot be resolved is treated like one that leads
    // out.
    EXPECT_EQ(r.error(), "Explorer convert request is outside the request directory.") << p;
  }
  // Refusing must not delete: neither the targets outside nor, below, the link itself may be
  // touched.
  EXPECT_TRUE(fs::exists(outside_big));
  EXPECT_TRUE(fs::exists(outside_ok));
  EXPECT_TRUE(fs::is_symlink(f.dir / "link.json"));

  // Below a subfolder counts as inside; a relative route that stays inside is fine too.
  fs::path nested = f.write("sub/n.json", convert_doc("n"));
  EXPECT_TRUE(load_request_file(f.dir / "sub" / ".." / "sub" / "n.json", f.dir).ok());
  // The file was reached by a detour through "..", and a successful load still deletes the real
  // one.
  EXPECT_FALSE(fs::exists(nested));
}

TEST(ExplorerRequestTest, FilesAreSizeCheckedBeforeTheyAreRead) {
  RequestFolder f;
  std::string at_cap = convert_doc("cap");
  // Pads to exactly kRequestFileMaxBytes, the largest size still accepted; the over.json file
  // below adds a single byte to this text.
  at_cap += std::string(kRequestFileMaxBytes - at_cap.size(), ' ');
  fs::path exact = f.write("exact.json", at_cap);
  auto r = load_request_file(exact, f.dir);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(exact)) << "a valid request's file is deleted";

  fs::path over = f.write("over.json", at_cap + " ");
  ::chmod(over.c_str(), 0);  // would fail the read: the size alone decides
  EXPECT_EQ(load_request_file(over, f.dir).error(), "Explorer convert request exceeds the size cap.");
  // An oversized file is removed although it was refused, unlike one whose content fails
  // validation, which stays where it is.
  EXPECT_FALSE(fs::exists(over));

  fs::path bad = f.write("bad.json", R"({"version":2})");
  EXPECT_EQ(load_request_file(bad, f.dir).error(), "Explorer convert request version is not supported.");
  EXPECT_TRUE(fs::exists(bad)) << "a file that fails validation stays";
  // A missing file inside the folder has a text of its own and does not count as being outside.
  EXPECT_EQ(load_request_file(f.dir / "gone.json", f.dir).error(), "Explorer convert request file is missing.");

  // Something that is not a regular file is refused at once (a pipe would block a read forever).
  ASSERT_EQ(::mkfifo((f.dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(load_request_file(f.dir / "pipe.json", f.dir).error(), "Explorer convert request file could not be read.");

  // Deleting by id reads only files within the cap: an oversized file of that id is left alone.
  fs::path big_same_id = f.write("big-same.json", convert_doc("cap") + std::string(kRequestFileMaxBytes, ' '));
  fs::path small_same_id = f.write("small-same.json", convert_doc("cap"));
  delete_request_files_by_id(f.dir, "cap");
  EXPECT_TRUE(fs::exists(big_same_id));
  EXPECT_FALSE(fs::exists(small_same_id));
}

TEST_F(IntakeAppTest, ColdStartTakesTheCommandLineFirstThenTheFolder) {
  // The name cli.json lies in the request folder as well, so the folder scan that follows must not
  // queue it a second time.
  fs::path cli = folder_.write("cli.json", convert_doc("cli"));
  folder_.write("one.json", convert_doc("one"));
  // The same id as one.json under another name. Either file may be read first without changing the
  // result: one entry is queued and both files are gone.
  folder_.write("dup.json", convert_doc("one"));
  fs::path v2 = folder_.write("v2.json", R"({"version":2,"requestId":"v2"})");
  folder_.write("skip.txt", convert_doc("txt"));
  // The extension is compared by case, so UP.JSON is passed over and left in place, like skip.txt.
  fs::path upper = folder_.write("UP.JSON", convert_doc("upper"));

  init_explorer_requests(builder_.app(), {"/bin/shell", "--vorn-request-file", cli.string()});
  // Requests found by the folder scan raise no event of their own; the page gets them with its
  // next drain.
  EXPECT_EQ(events(), 1u) << "only the command-line request is announced";
  EXPECT_EQ(drained_ids(), (std::vector<std::string>{"cli", "one"}));
  EXPECT_TRUE(drain().empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder_.dir)) left.push_back(e.path().filename());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  // v2.json is invalid but was written just now, so it is left in place and not set aside; the
  // files of the queued requests are deleted.
  EXPECT_EQ(left, (std::vector<std::string>{"UP.JSON", "skip.txt", "v2.json"}));

  // The invalid file is found again at the next start, and again refused.
  init_explorer_requests(builder_.app(), {"/bin/shell"});
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(fs::exists(v2));
  EXPECT_TRUE(fs::exists(upper));
}

// 1,000 valid and 1,000 invalid request files: a start takes the valid ones in and sets every invalid
// one aside once (none is read again); the drain runs off the event thread, so a call made right
// after it is answered first, and the acknowledges read no folder full of files.
TEST_F(IntakeAppTest, AFullFolderIsReadOnceAndTheDrainLeavesTheEventThreadFree) {
  // Age decides what happens to an invalid file in the scan: one that is five minutes old counts
  // as finished and is set aside, while a fresh one might still be growing.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (int i = 0; i < 1000; ++i) {
    folder_.write("valid-" + std::to_string(i) + ".json", convert_doc("v" + std::to_string(i)));
    // Well-formed JSON without an action, so it fails validation and not parsing.
    fs::path bad = folder_.write("bad-" + std::to_string(i) + ".json", R"({"version":1,"requestId":"b)" + std::to_string(i) + "\"}");
    fs::last_write_time(bad, long_ago);
  }
  fs::path young = folder_.write("young.json", "{\"version\":");  // may still be being written
  init_explorer_requests(builder_.app(), {"/bin/shell"});
  // Counts the .json files directly in a folder and does not go into subfolders.
  auto count_in = [](const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".json";
    return n;
  };
  // 1,000 valid files were queued and deleted and 1,000 invalid ones moved, which leaves
  // young.json out of 2,001.
  EXPECT_EQ(count_in(folder_.dir), 1u);  // only the young one stays where it was
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(count_in(rejected_dir(folder_.dir)), 1000u);
  EXPECT_EQ(builder_.app().state<ExplorerConvertState>().rejected.size(), kRejectionsKept) << "only the newest sentences are kept";

  // Start-up may already have sent scripts, so the replies are looked for from this position on.
  const std::size_t before = backend_->scripts().size();
  // Posted first but expected to be answered second: if the drain ran on the event thread, its
  // reply 21 would come before 31.
  page_call("explorer_convert_drain_requests", 21);
  page_call("plugin:app|version", 31);
  // Waits for both replies; the long limit leaves room for a slow disk, since the drain works
  // through a thousand requests.
  ASSERT_TRUE(backend_->wait_for_scripts(before + 2, std::chrono::seconds(30)));
  auto scripts = backend_->scripts();
  // rfind with position 0 tests for a prefix: it returns 0 when the script starts with this call.
  EXPECT_EQ(scripts[before].rfind("window.__VORN_INTERNALS__.runCallback(31,", 0), 0u) << scripts[before].substr(0, 80);
  EXPECT_EQ(scripts[before + 1].rfind("window.__VORN_INTERNALS__.runCallback(21,", 0), 0u);
  EXPECT_NE(scripts[before + 1].find("\"v999\""), std::string::npos);
  // The drain has already emptied the queue, so these acknowledges have nothing left to remove and
  // must still succeed.
  for (int i = 0; i < 1000; ++i) ack("v" + std::to_string(i));

  // The next start reads the young file again, and nothing set aside.
  init_explorer_requests(builder_.app(), {"/bin/shell"});
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(fs::exists(young));
  EXPECT_EQ(count_in(rejected_dir(folder_.dir)), 1000u);
}

TEST_F(IntakeAppTest, ALaterStartQueuesItsRequestAnnouncesItAndComesForward) {
  // Taken before the first start, so that the window calls of all five starts below can be
  // counted.
  auto window = backend_->mock_window("main");
  fs::path req = folder_.write("later.json", convert_doc("later"));
  on_second_instance(builder_.app(), {"/bin/shell", "--vorn-request-file=" + req.string()}, "/tmp");
  // Unlike requests found by the cold start's folder scan, one from a later start is announced at
  // once, as the page is already running and may not drain again unasked.
  EXPECT_EQ(events(), 1u);
  // The same request once more (its file written again): announced, but not queued twice.
  write_text(req, convert_doc("later"));
  on_second_instance(builder_.app(), {"/bin/shell", "--vorn-request-file", req.string()}, "/tmp");
  EXPECT_EQ(events(), 2u);
  // Without a request: forward only.
  on_second_instance(builder_.app(), {"/bin/shell"}, "/tmp");
  // The total stays at two, so a plain second start brings the window forward without making the
  // page drain.
  EXPECT_EQ(events(), 2u);
  // A file that holds no request (written whole before the start) is set aside at once, and the page
  // is told so that it can say why; a file outside the folder is not worth a word.
  fs::path bad = folder_.write("bad.json", R"({"version":1,"requestId":"bad"})");
  on_second_instance(builder_.app(), {"/bin/shell", "--vorn-request-file", bad.string()}, "/tmp");
  EXPECT_EQ(events(), 3u);
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_TRUE(fs::exists(rejected_dir(folder_.dir) / "bad.json"));
  on_second_instance(builder_.app(), {"/bin/shell", "--vorn-request-file", "/etc/passwd"}, "/tmp");
  EXPECT_EQ(events(), 3u);
  {
    auto& state = builder_.app().state<ExplorerConvertState>();
    // Guards rejected. The block closes before the drain at the end of the test, so the lock is
    // not held while the command uses the same state.
    std::lock_guard lock(state.mutex);
    // One sentence after two refusals: the file inside the folder left its reason, the path
    // outside it left none.
    EXPECT_EQ(state.rejected, (std::vector<std::string>{"Explorer request action is not supported."}));
  }
  {
    std::lock_guard lock(window->mu);
    // Five starts with three window calls each, refused requests included, and the focus comes
    // last.
    EXPECT_EQ(window->calls.size(), 15u);
    EXPECT_EQ(window->calls.back(), "set_focus");
  }
  // Announced twice but queued once, because the second file carried an id that was already
  // pending.
  EXPECT_EQ(drained_ids(), (std::vector<std::string>{"later"}));
}

TEST_F(IntakeAppTest, DrainAndAcknowledgeDeleteTheFilesOfTheirIds) {
  auto& state = builder_.app().state<ExplorerConvertState>();
  // Requests whose files could not be deleted when they were loaded.
  push_pending(state, *parse_request(convert_doc("a")));
  push_pending(state, *parse_request(convert_doc("b")));
  push_pending(state, *parse_request(convert_doc("a")));
  fs::path a = folder_.write("a-copy.json", convert_doc("a"));
  fs::path b = folder_.write("b-copy.json", convert_doc("b"));
  fs::path c = folder_.write("c.json", convert_doc("c"));
  fs::path c_bad = folder_.write("c-bad.json", R"({"version":1,"requestId":"c"})");

  // Takes "b" out of the queue and deletes its file, so the drain below returns nothing but "a".
  ack("b");
  EXPECT_FALSE(fs::exists(b));
  Json drained = drain();
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], request_to_json(*parse_request(convert_doc("a"))));
  // The drain, too, deletes the files of the ids it hands out; otherwise the next start would find
  // them and queue the requests again.
  EXPECT_FALSE(fs::exists(a));

  // An id that is not pending still clears its valid files; invalid ones of that id stay.
  ack("c");
  EXPECT_FALSE(fs::exists(c));
  // It names the id "c" but has no action, so it does not parse as a request and is not matched by
  // its id.
  EXPECT_TRUE(fs::exists(c_bad));

  auto missing = test_support::call_command(table_, "explorer_convert_ack_request", Json::object(), &builder_.app());
  // Just the start of the text is compared here; the full wording of a missing key is pinned in
  // the dispatcher's tests.
  EXPECT_EQ(missing.outcome.error.rfind("invalid args `requestId` for command `explorer_convert_ack_request`", 0), 0u);
}

}  // namespace vorn
