// The opener's scope checks and what it would open, observed through its recording actions.
#include "plugins/opener.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "host/acl.hpp"
#include "host/desktop_open.hpp"
#include "host/invoke.hpp"

namespace fs = std::filesystem;
using host::Json;
using namespace host::plugins;

namespace {

// Scope 1 admits every path (as the shipped capability does), scope 2 only one folder; the global
// scope holds the four default address patterns.
const host::acl_tables::CommandScope kScopes[] = {
    {1, R"([{"path":"**"}])", "[]"},
    {2, R"([{"path":"/srv/shared/**"}])", "[]"},
};
// Calls to open_url in these tests carry no command scope, so these patterns alone decide which
// addresses are admitted.
const host::acl_tables::GlobalScope kGlobals[] = {
    {"opener", R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])", "[]"},
};
const host::acl_tables::Tables kTables{{}, {}, {}, kScopes, kGlobals, true};

// Gives each test an empty folder and a plugin whose actions write a JSON line to a log instead of
// opening anything. A test sends commands through call() and then compares opened() with what
// should have reached the desktop. The log lies inside the folder, so it starts empty as well.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the path, which is why leftovers are removed first.
    dir = fs::temp_directory_path() / ("vorn-opener-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    log = (dir / "opened.jsonl").string();
    auto authority = host::CommandAuthority::build(kTables);
    // A fatal failure here keeps the test body from running, so no test goes on with a plugin that
    // was never made.
    ASSERT_TRUE(authority) << authority.error();
    OpenerOptions options;
    options.authority = *authority;
    // The log's path is read when the actions are made, through the fixture. The plugin is a
    // member of that fixture, so the captured pointer stays valid for as long as the plugin lives.
    options.actions = [this] { return recording_opener_actions(log); };
    plugin = std::make_unique<OpenerPlugin>(options);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sends one command as the window "main" would and waits for its answer. The scope id goes into
  // the single grant of the call; left out, the command has no scope of its own. The promise is
  // shared with the responder, so an answer that comes after the wait was given up still has
  // somewhere to go.
  host::Outcome call(const std::string& command, Json args, std::optional<std::uint64_t> scope_id = std::nullopt) {
    auto promise = std::make_shared<std::promise<host::Outcome>>();
    auto answer = promise->get_future();
    host::CommandCall c;
    c.name = command;
    c.payload = std::move(args);
    c.responder = host::Responder([promise](host::Outcome o) { promise->set_value(std::move(o)); });
    host::CommandGrant grant;
    grant.windows = {"main"};
    grant.scope_id = scope_id;
    c.grants = std::make_shared<const std::vector<host::CommandGrant>>(std::vector<host::CommandGrant>{grant});
    EXPECT_TRUE(plugin->handle(command, c));
    // A command that never answers becomes a failed outcome instead of hanging the test run.
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, nullptr, "timed out"};
    return answer.get();
  }

  // A log that was never created reads as an empty list, because the first getline fails at once.
  // Tests rely on this to show that nothing was opened.
  std::vector<Json> opened() const {
    std::vector<Json> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // The stream is closed at the end of its statement, so the text is complete before the mode
  // changes. The text is written by its length, so it may hold zero bytes.
  std::string make_file(const std::string& name, const std::string& text, bool executable = false) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    if (executable) ::chmod(p.c_str(), 0755);
    return p.string();
  }

  fs::path dir;
  std::string log;
  std::unique_ptr<OpenerPlugin> plugin;
};

// The first and last rows hold the same address: alone it is opened, with a program named it is
// refused. The scope match is thus not enough by itself.
TEST_F(OpenerTest, AddressesOpenOnlyWhenTheyMatchTheScopeAndNameNoProgram) {
  struct Row {
    const char* url;
    bool with_program;
    bool allowed;
  };
  const Row rows[] = {
      {"https://vornsuite.app/help", false, true},
      {"http://localhost:8080/x?y=1", false, true},
      {"mailto:support@vornsuite.app", false, true},
      {"tel:+4930123456", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"HTTPS://VORNSUITE.APP", false, false},  // patterns are case-sensitive
      {"ftp://example.com/file", false, false},
      {"https://vornsuite.app/help", true, false},
  };
  std::vector<std::string> expected;
  for (const auto& r : rows) {
    Json args = {{"url", r.url}};
    if (r.with_program) args["with"] = "firefox";
    auto out = call("open_url", args);
    if (r.allowed) {
      EXPECT_TRUE(out.ok) << r.url << ": " << out.error;
      expected.push_back(r.url);
    } else {
      EXPECT_FALSE(out.ok) << r.url;
      // The refusal repeats the address as it was given and adds no reason, unlike the refusals
      // for control characters and file addresses.
      EXPECT_EQ(out.error, std::string("Not allowed to open url ") + r.url);
    }
  }
  auto lines = opened();
  ASSERT_EQ(lines.size(), expected.size());
  // The log is compared by position, so the four allowed addresses must arrive unchanged and in
  // the order of the calls, with nothing from the refused rows in between.
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], (Json{{"action", "open_url"}, {"url", expected[i]}}));
  // An address that is not a string must give an error answer, not an exception that leaves the
  // caller waiting.
  EXPECT_FALSE(call("open_url", {{"url", 42}}).ok);
}

// Refused whatever the scopes admit: addresses with control characters, and those of the app's own
// loopback file origin, which carry its secret.
TEST_F(OpenerTest, ControlCharactersAndTheFileOriginNeverReachTheSystem) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  OpenerOptions options;
  options.authority = *host::CommandAuthority::build(kTables);
  options.actions = [this] { return recording_opener_actions(log); };
  options.file_origin = [secret] { return "http://127.0.0.1:40123/" + secret; };
  // Replaces the plugin from SetUp, which knows no file origin. The log stays the same, so
  // opened() still sees whatever this one does.
  plugin = std::make_unique<OpenerPlugin>(options);
  const std::pair<std::string, const char*> refused[] = {
      {"https://example.org/a\nb", "control characters"},
      {"https://example.org/\x7f", "control characters"},
      {std::string("https://example.org/\0x", 21), "control characters"},
      {"mailto:a@b.example\r\nBcc: c@d.example", "control characters"},
      {"http://127.0.0.1:40123/" + secret + "/asset/%2Ftmp%2Fa.mp3", "file addresses"},
      {"http://127.0.0.1:40123/", "file addresses"},
      {"http://localhost:40123/" + secret + "/media/x", "file addresses"},
      {"https://example.org/?u=http%3A%2F%2F127.0.0.1%3A40123%2F" + secret, "file addresses"},
      {"https://example.org/" + std::string("0123456789ABCDEF0123456789ABCDEF"), "file addresses"},
  };
  for (const auto& [url, why] : refused) {
    auto out = call("open_url", {{"url", url}});
    EXPECT_FALSE(out.ok) << url;
    EXPECT_NE(out.error.find(why), std::string::npos) << out.error;
    EXPECT_EQ(out.error.find(secret), std::string::npos) << "the refusal does not repeat the secret";
  }
  EXPECT_TRUE(opened().empty());
  // Another port on the loopback address is a web address like any other.
  EXPECT_TRUE(call("open_url", {{"url", "http://127.0.0.1:8080/docs"}}).ok);
  // The path need not hold the secret: the same host and port are enough to match.
  EXPECT_TRUE(is_file_origin_address("http://127.0.0.1:40123/x", "http://127.0.0.1:40123/" + secret));
  EXPECT_FALSE(is_file_origin_address("http://127.0.0.1:40123/x", ""));
}

TEST_F(OpenerTest, PathsOpenWithinTheCommandScopeButProgramFilesAreOnlyShown) {
  std::string text = make_file("notes.txt", "hello");
  std::string script = make_file("run.sh", "#!/bin/sh\necho hi\n", true);
  std::string launcher = make_file("app.desktop", "[Desktop Entry]\nType=Application\nExec=xterm\n");
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, the E of ELF would become part of it. The length of 7 covers the first byte, the
  // three letters and the three bytes after them.
  std::string elf_like = make_file("download", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'));
  std::string song = make_file("song.mp3", "ID3\x04", true);  // mode 755, as copied from a FAT drive

  // Every call in this block succeeds, also for the program files. Whether an item was opened or
  // only shown can be told from the recorded action alone.
  ASSERT_TRUE(call("open_path", {{"path", text}}, 1).ok);
  ASSERT_TRUE(call("open_path", {{"path", dir.string()}}, 1).ok);  // a folder opens in the file manager
  ASSERT_TRUE(call("open_path", {{"path", script}}, 1).ok);
  ASSERT_TRUE(call("open_path", {{"path", launcher}}, 1).ok);
  ASSERT_TRUE(call("open_path", {{"path", elf_like}}, 1).ok);
  ASSERT_TRUE(call("open_path", {{"path", dir.string() + "/sub/../notes.txt"}}, 1).ok);
  ASSERT_TRUE(call("open_path", {{"path", song}}, 1).ok);
  // A name that is not UTF-8 comes as its token and opens the very file.
  make_file("caf\xE9.txt", "latin");
  const std::string token = "vorn-path:" + dir.string() + "/caf%E9.txt";
  ASSERT_TRUE(call("open_path", {{"path", token}}, 1).ok);

  auto lines = opened();
  ASSERT_EQ(lines.size(), 8u);
  // The record holds the token and not the raw bytes, so the log remains valid JSON and opened()
  // can parse it.
  EXPECT_EQ(lines[7], (Json{{"action", "open_path"}, {"path", token}}));
  EXPECT_EQ(lines[0], (Json{{"action", "open_path"}, {"path", text}}));
  EXPECT_EQ(lines[1], (Json{{"action", "open_path"}, {"path", dir.string()}}));
  // A script, a launcher and an ELF file are turned into a "reveal" with a list of one path: the
  // user sees them in their folder, but they do not start.
  EXPECT_EQ(lines[2], (Json{{"action", "reveal"}, {"paths", {script}}}));
  EXPECT_EQ(lines[3], (Json{{"action", "reveal"}, {"paths", {launcher}}}));
  EXPECT_EQ(lines[4], (Json{{"action", "reveal"}, {"paths", {elf_like}}}));
  EXPECT_EQ(lines[5], (Json{{"action", "open_path"}, {"path", text}}));  // normalised before the scope test
  EXPECT_EQ(lines[6], (Json{{"action", "open_path"}, {"path", song}}));

  // Refusals: another scope's folder, no scope at all, a program named.
  for (auto [args, scope] : {std::pair{Json{{"path", text}}, std::optional<std::uint64_t>(2)},
                             std::pair{Json{{"path", text}}, std::optional<std::uint64_t>()},
                             std::pair{Json{{"path", text}, {"with", "gedit"}}, std::optional<std::uint64_t>(1)}}) {
    // The same file was opened above under scope 1 without a program, so only the changed scope or
    // the named program can cause these refusals.
    auto out = call("open_path", args, scope);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "Not allowed to open path " + text);
  }
  // A relative path (an address given as a path among them) is never resolved against the working
  // folder, even one inside the scope.
  const std::string cwd = fs::current_path().string();
  // From inside the folder "notes.txt" does exist, so a plugin that resolved relative names would
  // find it and the test would notice. The working folder belongs to the whole process and is put
  // back after the loop.
  fs::current_path(dir);
  for (const std::string relative : {std::string("notes.txt"), std::string("file://") + text, std::string("./notes.txt")}) {
    auto out = call("open_path", {{"path", relative}}, 1);
    EXPECT_FALSE(out.ok) << relative;
    EXPECT_EQ(out.error, "Not allowed to open path " + relative + ": it is not an absolute path");
  }
  fs::current_path(cwd);
  // Still the eight entries from before: none of the refused calls left a record.
  EXPECT_EQ(opened().size(), 8u);
}

// A token stands for a name's very bytes: one that stands for a zero byte is no path. The name would
// end there for the desktop, so "evil.jar%00.txt", judged a ".txt", would open the ".jar" with its
// handler (and a ".bat" likewise).
TEST_F(OpenerTest, ATokenOfAZeroByteIsNoPath) {
  // Both files really exist, so the refusals below cannot come from a missing file.
  make_file("evil.jar", std::string("PK\x03\x04", 4) + "META-INF/MANIFEST.MF");
  make_file("evil.bat", "@echo off\r\ndel /q *\r\n");
  for (const std::string name : {"evil.jar%00.txt", "evil.bat%00.txt", "evil.jar%00"}) {
    const std::string token = "vorn-path:" + dir.string() + "/" + name;
    auto out = call("open_path", {{"path", token}}, 1);
    EXPECT_FALSE(out.ok) << token;
    EXPECT_EQ(out.error, "Not allowed to open path " + token + ": it is not a path");
    // The command takes a list under "paths" or a single item under "path"; both ways in must
    // refuse the token.
    EXPECT_FALSE(call("reveal_item_in_dir", {{"paths", {token}}}).ok) << token;
    EXPECT_FALSE(call("reveal_item_in_dir", {{"path", token}}).ok) << token;
  }
  // The prefix with nothing after it names no path either.
  EXPECT_FALSE(call("open_path", {{"path", "vorn-path:"}}, 1).ok);
  EXPECT_TRUE(opened().empty());
}

TEST_F(OpenerTest, RevealShowsExistingItemsAndRefusesMissingOnes) {
  std::string a = make_file("a.flac", "x");
  std::string b = make_file("b.flac", "y");
  // Works without a scope id, so showing an item does not depend on the command's path scope. Both
  // files go into one action, as the single recorded line below confirms.
  auto out = call("reveal_item_in_dir", {{"paths", {a, b}}});
  ASSERT_TRUE(out.ok) << out.error;
  auto missing = call("reveal_item_in_dir", {{"paths", {(dir / "gone.flac").string()}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("gone.flac"), std::string::npos);
  // An empty list and a missing argument are errors, not a success that shows nothing.
  EXPECT_FALSE(call("reveal_item_in_dir", {{"paths", Json::array()}}).ok);
  EXPECT_FALSE(call("reveal_item_in_dir", Json::object()).ok);
  auto lines = opened();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (Json{{"action", "reveal"}, {"paths", {a, b}}}));
}

// The rows pair harmless content under execute bits with program content under harmless names and
// mode 644. In the last two text rows a leading comment line does not decide: "[Desktop Entry]"
// after it makes a launcher, while "[Groceries]" leaves a plain list.
TEST(OpenerProgramFiles, TheContentDecidesNotTheExecuteBitNorTheName) {
  fs::path dir = fs::temp_directory_path() / ("vorn-opener-kinds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0');
  struct Row {
    const char* name;
    std::string content;
    mode_t mode;
    bool program;
  } rows[] = {
      {"song.mp3", "ID3\x04\0\0\0\0\0\x0f", 0755, false},  // execute bits from an exFAT drive
      {"song.mp3", "ID3\x04", 0644, false},
      {"readme.txt", "hello", 0755, false},
      {"photo.jpg", "\xff\xd8\xff\xe0", 0777, false},
      {"tool", "#!/bin/sh\n", 0700, true},
      {"notes.txt", "#!/bin/sh\nrm -rf ~\n", 0644, true},                     // a script renamed
      {"manual.txt", elf, 0644, true},                                        // a program renamed
      {"track.mp3", elf, 0755, true},
      {"letter.txt", "MZ\x90\0\x03", 0644, true},                             // a Windows program renamed
      {"Setup.EXE", "MZ", 0644, true},
      {"x.desktop", "[Desktop Entry]\n", 0644, true},
      {"link.txt", "# made by hand\n\n[Desktop Entry]\nExec=xterm\n", 0644, true},
      {"list.txt", "# shopping\n[Groceries]\n", 0644, false},
  };
  for (const auto& r : rows) {
    fs::path p = dir / r.name;
    // Names occur more than once in the table, so the file is cut to nothing before each write;
    // otherwise bytes of an earlier row could remain behind shorter content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << r.content;
    ::chmod(p.c_str(), r.mode);
    EXPECT_EQ(is_program_file(p.string()), r.program) << r.name << " mode " << std::oct << r.mode;
  }
  EXPECT_FALSE(is_program_file(dir.string()));  // folders carry execute bits but are not programs
  fs::remove_all(dir);
}

// With no handler for an address, the desktop's fallback opener decides: one that ends badly is a
// failure to report, not a success.
TEST(DesktopOpen, TheFallbackOpenersExitDecides) {
  fs::path dir = fs::temp_directory_path() / ("vorn-opener-fallback-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", dir.c_str(), 1);
  // The search path now holds this folder alone, so the xdg-open found is the script written here.
  // It names its shell by full path and therefore still runs. Exit 0 must count as success and 3
  // as failure.
  for (int code : {0, 3}) {
    fs::path fake = dir / "xdg-open";
    std::ofstream(fake, std::ios::trunc) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(fake.c_str(), 0755);
    // The made-up scheme is meant to have no handler, which sends the call on to the fallback. Its
    // result can only follow the exit code if the call waits for the opener to end.
    auto status = host::desktop::open_default("vorn-no-handler-test:page", "the page");
    EXPECT_EQ(static_cast<bool>(status), code == 0) << "xdg-open exit " << code;
    if (!status) {
      EXPECT_NE(status.error().find("Failed to open the page"), std::string::npos) << status.error();
    }
  }
  // With the script gone no opener can be found at all, and that too must be reported as a
  // failure.
  fs::remove(dir / "xdg-open");
  auto missing = host::desktop::open_default("vorn-no-handler-test:page", "the page");
  EXPECT_FALSE(missing);
  ::setenv("PATH", old_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
