// Command admission against the compiled-in tables and small hand-made ones; origins; scopes; patterns.
#include "host/acl.hpp"

#include <gtest/gtest.h>

#include "vorn_generated/acl_tables.hpp"

namespace {

using host::CallOrigin;
using host::CommandAuthority;
using host::Glob;
using host::GlobFlavor;

// Keys of the application's own commands carry no "plugin:" prefix; admission treats them
// differently from plugin commands when the check of application commands is switched off.
const std::vector<std::string> kShellCommands = {
    "ai_connection_info", "ai_connection_review", "ai_connection_approve", "ai_connection_poll",
    "ai_connection_reply", "ai_connection_disconnect", "ai_connection_api", "ai_connection_confirmation_open",
    "ai_connection_confirmation_cancel", "ai_connection_confirmation_consume", "quillan_credential_get",
    "quillan_credential_set", "quillan_credential_delete", "module_secret_get", "module_secret_set",
    "module_secret_delete", "explorer_convert_drain_requests", "explorer_convert_drain_rejections",
    "explorer_convert_ack_request", "explorer_convert_registration_status", "explorer_convert_set_registration",
    "preset_library", "watchdog_bridge_start", "watchdog_bridge_stop", "watchdog_bridge_reply"};

const CommandAuthority& real() {
  // Built once on first use and shared by the tests that need the generated tables; they get a
  // const reference, so none of them can change it for the next.
  static std::shared_ptr<CommandAuthority> authority = [] {
    auto built = CommandAuthority::build(vorn::generated::acl_tables());
    if (!built) ADD_FAILURE() << built.error();
    return built ? built.value() : nullptr;
  }();
  return *authority;
}

// The defaults describe the ordinary call, a local page in window "main", so each test names only
// the part it varies.
bool admitted(std::string_view key, std::string_view window = "main", std::string_view webview = "main",
              const CallOrigin& origin = CallOrigin::local()) {
  return real().admit(key, window, webview, origin).ok();
}

TEST(CommandAdmission, ShellCommandsOnlyFromTheWindowMain) {
  EXPECT_EQ(real().allowed_key_count(), 150u);
  for (const auto& key : kShellCommands) {
    auto grants = real().admit(key, "main", "main", CallOrigin::local());
    ASSERT_TRUE(grants.ok()) << key;
    ASSERT_EQ(grants->size(), 1u);
    // The grant names the window and nothing else: no webview, no scope and no remote address.
    // That leaves the window label as the one thing that can let the call in.
    EXPECT_EQ((*grants)[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE((*grants)[0].webviews.empty());
    EXPECT_FALSE((*grants)[0].scope_id.has_value());
    EXPECT_FALSE((*grants)[0].remote);
    // The label must be exactly "main"; the webview label does not help.
    for (const char* window : {"Main", "MAIN", "main2", " main", "", "mai", "other"})
      EXPECT_FALSE(admitted(key, window, "main")) << key << " from " << window;
  }
}

TEST(CommandAdmission, RemotePagesAreRefusedEveryKind) {
  // A local call with the same key is shown to pass first, so the refusal below comes from the
  // origin and not from an unknown key.
  const CallOrigin remote = CallOrigin::remote("https://evil.example/index.html");
  for (const char* key : {"preset_library", "plugin:window|close", "plugin:event|listen", "plugin:fs|read_file",
                          "plugin:shell|spawn", "plugin:updater|check", "plugin:opener|open_url"}) {
    EXPECT_TRUE(admitted(key)) << key;
    auto r = real().admit(key, "main", "main", remote);
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
  // The bridge's channel-data command passes from anywhere, with no grants.
  for (const CallOrigin& origin : {CallOrigin::local(), remote}) {
    // Window and webview are both "other", which no grant is needed for here. Success with an
    // empty grant list is a valid answer, so callers must not read an empty list as a refusal.
    auto r = real().admit("plugin:__channel__|fetch", "other", "other", origin);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
}

TEST(CommandAdmission, UnknownKeysAreRefusedWithTheKeyAsSent) {
  // The keys cover a changed case, an unknown command of a known plugin, an unknown plugin, the
  // empty key and the channel key with one character added. The empty key leaves two blanks in its
  // message, "Command  not allowed by ACL".
  for (const char* key : {"no_such_command", "Preset_Library", "plugin:window|no_such", "plugin:nope|x", "",
                          "plugin:__channel__|fetch2"}) {
    auto r = real().admit(key, "main", "main", CallOrigin::local());
    ASSERT_FALSE(r.ok()) << key;
    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
}

TEST(CommandAdmission, CoreAndPluginGrantsAsConfigured) {
  // Grants go by exact key, so related commands can differ: "plugin:fs|write_text_file" is allowed
  // while "plugin:fs|write_file" and "plugin:fs|write" are refused, and toggle_maximize is allowed
  // while maximize is not.
  const char* allowed[] = {
      "plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize", "plugin:window|minimize",
      "plugin:window|close", "plugin:window|destroy", "plugin:window|set_icon", "plugin:window|start_dragging",
      "plugin:window|is_maximized", "plugin:app|version", "plugin:app|host_version", "plugin:event|emit_to",
      "plugin:menu|set_as_help_menu_for_nsapp", "plugin:tray|set_show_menu_on_left_click", "plugin:resources|close",
      "plugin:path|resolve_directory", "plugin:webview|internal_toggle_devtools", "plugin:dialog|open",
      "plugin:dialog|save", "plugin:fs|write_text_file", "plugin:fs|read", "plugin:fs|open", "plugin:fs|watch",
      "plugin:opener|open_path", "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:shell|open",
      "plugin:shell|kill", "plugin:shell|stdin_write", "plugin:updater|download_and_install"};
  const char* refused[] = {
      "plugin:window|maximize", "plugin:window|unmaximize", "plugin:window|unminimize", "plugin:window|show",
      "plugin:window|set_focus", "plugin:window|set_size", "plugin:window|set_position", "plugin:window|center",
      "plugin:window|set_min_size", "plugin:window|start_resize_dragging", "plugin:window|set_title",
      "plugin:window|create", "plugin:webview|create_webview", "plugin:webview|create_webview_window",
      "plugin:app|app_hide", "plugin:app|default_window_icon", "plugin:shell|execute", "plugin:fs|seek",
      "plugin:fs|fstat", "plugin:fs|write_file", "plugin:fs|write", "plugin:fs|copy_file",
      "plugin:fs|read_text_file_lines", "plugin:dialog|message", "plugin:log|log"};
  for (const char* key : allowed) EXPECT_TRUE(admitted(key)) << key;
  // The same keys are tried from a label that only begins with "main", so the plugin grants are
  // bound to the window as strictly as the shell commands are.
  for (const char* key : allowed) EXPECT_FALSE(admitted(key, "main-2")) << key;
  for (const char* key : refused) {
    auto r = real().admit(key, "main", "main", CallOrigin::local());
    ASSERT_FALSE(r.ok()) << key;
    // A key without a grant gets the same message as a key that does not exist, so the caller
    // cannot tell the two apart.
    EXPECT_EQ(r.error(), "Command " + std::string(key) + " not allowed by ACL");
  }
}

TEST(PluginScopes, SidecarGrantsCarryTheirProgramEntries) {
  auto spawn = real().admit("plugin:shell|spawn", "main", "main", CallOrigin::local());
  ASSERT_TRUE(spawn.ok());
  std::vector<std::uint64_t> ids;
  // value_or(0) keeps a grant without a scope visible as a 0 in the list instead of dropping it,
  // so both the number and the order of the ids are checked.
  for (const auto& g : *spawn) ids.push_back(g.scope_id.value_or(0));
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{2, 5, 8, 11}));

  // Joins the command scopes named by the grants with the global scope of the plugin, if it has
  // one. The entries follow the grant order, which is why the names below can be checked by index.
  const host::CallScope scope = real().scope_for(*spawn, "shell");
  EXPECT_EQ(scope.global(), nullptr);  // the process service has no global scope
  const auto programs = scope.allowed_as<host::ProgramEntry>();
  ASSERT_EQ(programs.size(), 4u);
  const char* names[] = {"binaries/vorn-audio-sidecar", "binaries/vorn-picture-sidecar",
                         "binaries/vorn-video-sidecar", "binaries/vorn-organize-sidecar"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(programs[i].name, names[i]);
    EXPECT_TRUE(programs[i].sidecar);
    // The argument list is part of the entry: each sidecar is listed for spawn with exactly
    // "--gui".
    EXPECT_EQ(programs[i].args, std::vector<std::string>{"--gui"});
  }

  auto kill = real().admit("plugin:shell|kill", "main", "main", CallOrigin::local());
  ASSERT_TRUE(kill.ok());
  const auto kill_programs = real().scope_for(*kill, "shell").allowed_as<host::ProgramEntry>();
  ASSERT_EQ(kill_programs.size(), 4u);
  // The kill entries name no arguments. args is then an empty optional, which differs from a
  // present but empty list.
  EXPECT_FALSE(kill_programs[0].args.has_value());
  // Compares the stored JSON rather than the parsed entry, showing that the args member is absent
  // in the table itself and not lost in parsing.
  EXPECT_EQ(real().command_scope(4)->allow()[0],
            (host::Json{{"name", "binaries/vorn-audio-sidecar"}, {"sidecar", true}}));
  // An id without a scope gives a null pointer, not an empty scope, so the result must be checked
  // before use.
  EXPECT_EQ(real().command_scope(14), nullptr);
}

TEST(PluginScopes, PathAndAddressScopes) {
  auto read = real().admit("plugin:fs|read_text_file", "main", "main", CallOrigin::local());
  ASSERT_TRUE(read.ok());
  const host::CallScope fs = real().scope_for(*read, "fs");
  // The read grants add no scope of their own, so the global scope of the file service alone
  // decides the paths below.
  EXPECT_TRUE(fs.command_scopes().empty());
  for (const char* path : {"/etc/hosts", "/home/u/.local/share/com.vornsuite.suite/EBWebView/x", "/home/u/.cache",
                           "relative/file.txt", "/"})
    EXPECT_TRUE(fs.path_policy().matches(path)) << path;
  // The policy refuses more than its patterns would: the glob "**" matches an empty text by
  // itself, yet an empty path is refused here. Paths with a ".." part are refused as well,
  // wherever they would lead.
  for (const char* path : {"", "/home/u/../../etc/shadow", ".."}) EXPECT_FALSE(fs.path_policy().matches(path)) << path;

  auto open_url = real().admit("plugin:opener|open_url", "main", "main", CallOrigin::local());
  ASSERT_TRUE(open_url.ok());
  const host::CallScope opener = real().scope_for(*open_url, "opener");
  for (const char* url : {"https://vornsuite.app/help?x=1", "http://a/b/c", "mailto:team@example.org", "tel:+4912345"})
    EXPECT_TRUE(opener.allows_url(url)) << url;
  for (const char* url : {"file:///etc/passwd", "HTTPS://x.org", "javascript:alert(1)", "ftp://x", ""})
    EXPECT_FALSE(opener.allows_url(url)) << url;
  EXPECT_FALSE(opener.path_policy().matches("/tmp/x"));  // the opener's global scope names addresses only

  // Unlike open_url, this command has a scope of its own, number 1, and that is what admits paths.
  // The same plugin therefore answers differently depending on which grants are passed to
  // scope_for.
  auto open_path = real().admit("plugin:opener|open_path", "main", "main", CallOrigin::local());
  ASSERT_TRUE(open_path.ok());
  ASSERT_EQ(open_path->size(), 1u);
  EXPECT_EQ((*open_path)[0].scope_id, 1u);
  EXPECT_TRUE(real().scope_for(*open_path, "opener").path_policy().matches("/home/u/.hidden/clip.mp4"));
}

// Two forms are local: the app origin itself, and http or https on the host "<scheme>.localhost"
// at the default port. Scheme and host ignore case. The host is compared whole, so
// "localhost.evil.example" does not pass, nor does a URL with a user part, another port or a plain
// localhost address.
TEST(CallOrigins, OnlyTheAppOriginAndItsSchemesAreLocal) {
  const std::vector<std::string> schemes{"vorn", "media", "asset"};
  const host::LocalOrigins local = host::LocalOrigins::for_app("vorn://localhost", schemes);
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"vorn://localhost/index.html", true},  {"vorn://localhost", true},
      {"VORN://LocalHost/assets/x.js", true}, {"http://media.localhost/x", true},
      {"https://asset.localhost/", true},     {"http://asset.localhost:80/", true},
      {"http://vorn.localhost", true},        {"https://evil.example/", false},
      {"http://localhost:41239/", false},     {"vorn://localhost.evil.example/", false},
      {"vorn://user@localhost/", false},      {"http://media.localhost:8080/", false},
      {"http://other.localhost/", false},     {"", false},
      {"about:blank", false},                 {"data:text/html,<script>1</script>", false},
      {"file:///home/u/page.html", false},    {"http://127.0.0.1:40123/secret/index.html", false},
  };
  for (const Case& c : cases) {
    const CallOrigin o = local.classify(c.url);
    EXPECT_EQ(o.is_local(), c.local) << c.url;
    if (!c.local) {
      // A remote origin keeps its URL as received, even when that is empty or cannot name a host,
      // because remote grants are matched against this text.
      EXPECT_EQ(o.url(), c.url);
    }
  }
}

// Hand-made tables for the rules that the shipped capability does not exercise.
namespace custom {
using namespace host::acl_tables;
constexpr const char* kMain[] = {"main"};
// The star may stand for nothing, so "tool-" fits the first pattern. The question mark needs
// exactly one character, so "rain" and "main" fit the second and "ain" does not.
constexpr const char* kWild[] = {"tool-*", "?ain"};
constexpr const char* kPanel[] = {"panel"};
constexpr const char* kBad[] = {"[main"};
// The members are, in order, the remote flag, its address pattern, the windows, the webviews,
// whether a scope is named, and the scope id. The id counts only when the flag before it is set,
// as in kRemote.
constexpr Grant kLocalMain[] = {{false, nullptr, Strings(kMain), Strings(), false, 0}};
// Names windows and webviews together, to show that fitting either list is enough.
constexpr Grant kWildGrant[] = {{false, nullptr, Strings(kWild), Strings(kPanel), false, 0}};
constexpr Grant kRemote[] = {{true, "https://*.vornsuite.app/*", Strings(kMain), Strings(), true, 1}};
constexpr CommandEntry kAllowed[] = {
    {"both", kLocalMain}, {"plugin:x|remote", kRemote}, {"plugin:x|wild", kWildGrant}, {"plugin:x|y", kLocalMain}};
// "both" stands in the allowed list with the very same grant, so only the precedence of the two
// lists can decide it. "own_denied" stands here alone, for the tables that let unknown application
// commands through.
constexpr CommandEntry kDenied[] = {{"both", kLocalMain}, {"own_denied", kLocalMain}};
// The first text lists what is allowed, the second what is denied. Path and address entries share
// one list and are told apart by their member name.
constexpr CommandScope kScopes[] = {{1, R"([{"path":"/data/**"},{"url":"https://*"}])", R"([{"path":"/data/.secret/**"}])"}};
constexpr Tables kTables{{}, kAllowed, kDenied, kScopes, {}, true};
// The final false turns off the check of application commands. The tables hold no scopes although
// kRemote names scope 1, and the build is still expected to succeed.
constexpr Tables kUnchecked{{}, kAllowed, kDenied, {}, {}, false};
// The entry has no grants, so when kBadScope fails to build, a bad label pattern cannot be the
// reason.
constexpr CommandEntry kBadAllowed[] = {{"k", std::span<const Grant>()}};
constexpr Grant kBadGrant[] = {{false, nullptr, Strings(kBad), Strings(), false, 0}};
constexpr CommandEntry kBadEntries[] = {{"k", kBadGrant}};
constexpr Tables kBadPattern{{}, kBadEntries, {}, {}, {}, true};
// The text is a single object with a number as its path, where the scope that works above is a
// list of objects with text values. The null pointer means that nothing is denied.
constexpr CommandScope kBadScopes[] = {{1, "{\"path\":1}", nullptr}};
constexpr Tables kBadScope{{}, kBadAllowed, {}, kBadScopes, {}, true};
}  // namespace custom

// Records a build failure with its error text in the calling test; error() is asked for only when
// the result holds one.
std::shared_ptr<CommandAuthority> build(const host::acl_tables::Tables& t) {
  auto a = CommandAuthority::build(t);
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return a ? a.value() : nullptr;
}

TEST(CommandAdmission, DeniedBeatsAllowed) {
  auto a = build(custom::kTables);
  auto r = a->admit("both", "main", "main", CallOrigin::local());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Command both not allowed by ACL");
  // The counterpart: a key that has the same grant but no denied entry passes, so the refusal
  // above comes from the denied list.
  EXPECT_TRUE(a->admit("plugin:x|y", "main", "main", CallOrigin::local()).ok());
}

TEST(CommandAdmission, RemoteGrantsMatchTheirAddressPatternOnly) {
  auto a = build(custom::kTables);
  EXPECT_TRUE(a->admit("plugin:x|remote", "main", "", CallOrigin::remote("https://docs.vornsuite.app/a/b")).ok());
  EXPECT_FALSE(a->admit("plugin:x|remote", "main", "", CallOrigin::remote("https://vornsuite.app.evil/x")).ok());
  EXPECT_FALSE(a->admit("plugin:x|remote", "main", "", CallOrigin::local()).ok());
  EXPECT_FALSE(a->admit("plugin:x|y", "main", "", CallOrigin::remote("https://docs.vornsuite.app/")).ok());
}

TEST(CommandAdmission, WindowOrWebviewPatternFits) {
  auto a = build(custom::kTables);
  struct Case {
    const char* window;
    const char* webview;
    bool ok;
  };
  // "x" fits no window pattern, so {"x", "panel"} passes through the webview alone, and "tool-1"
  // passes with a webview that fits nothing. "Tool-1" fails because labels are case-sensitive, and
  // "panel2" because the whole label has to match.
  for (const Case& c : {Case{"tool-1", "x", true}, Case{"tool-", "x", true}, Case{"rain", "x", true},
                        Case{"x", "panel", true}, Case{"Tool-1", "x", false}, Case{"ain", "x", false},
                        Case{"x", "panel2", false}, Case{"main", "x", true}})
    EXPECT_EQ(a->admit("plugin:x|wild", c.window, c.webview, CallOrigin::local()).ok(), c.ok)
        << c.window << "/" << c.webview;
}

// With the check off, a local key that stands in no table passes from any window and comes without
// a configured grant. Three limits remain: a denied entry still refuses, a key with the "plugin:"
// prefix still needs a grant, and a remote page is still turned away.
TEST(CommandAdmission, ClearAppCommandCheckLetsOnlyLocalAppCommandsThrough) {
  auto a = build(custom::kUnchecked);
  EXPECT_TRUE(a->admit("anything", "other", "", CallOrigin::local()).ok());
  EXPECT_FALSE(a->admit("own_denied", "main", "", CallOrigin::local()).ok());
  EXPECT_FALSE(a->admit("plugin:x|unknown", "main", "", CallOrigin::local()).ok());
  EXPECT_FALSE(a->admit("anything", "main", "", CallOrigin::remote("https://x/")).ok());
}

// A bad table stops the whole build instead of silently dropping one grant. The message names the
// command key, the pattern and the reason, so the faulty entry can be found.
TEST(CommandAdmission, BadPatternsAndScopesFailTheBuild) {
  auto bad = CommandAuthority::build(custom::kBadPattern);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "grant of k: invalid pattern '[main': unclosed '['");
  EXPECT_FALSE(CommandAuthority::build(custom::kBadScope).ok());
}

TEST(PluginScopes, DenyEntriesWin) {
  auto a = build(custom::kTables);
  // The remote origin is needed because kRemote is the one grant in these tables that names a
  // scope.
  auto r = a->admit("plugin:x|remote", "main", "", CallOrigin::remote("https://a.vornsuite.app/"));
  ASSERT_TRUE(r.ok());
  const host::CallScope s = a->scope_for(*r, "x");
  EXPECT_TRUE(s.path_policy().matches("/data/clip.wav"));
  EXPECT_TRUE(s.path_policy().matches("/data/.cache/clip.wav"));
  EXPECT_FALSE(s.path_policy().matches("/data/.secret/key"));
  EXPECT_FALSE(s.path_policy().matches("/other"));
  // The address comes from the second entry of the same allowed list; the path entries beside it
  // play no part.
  EXPECT_TRUE(s.allows_url("https://x"));
}

TEST(GlobPatterns, MatchWholeTextCaseSensitive) {
  struct Case {
    GlobFlavor flavor;
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {GlobFlavor::Label, "main", "main", true},
      {GlobFlavor::Label, "main", "Main", false},
      {GlobFlavor::Label, "main", "main ", false},
      {GlobFlavor::Label, "m*", "m", true},
      {GlobFlavor::Label, "m**n", "mai/n", true},
      {GlobFlavor::Label, "w-[0-9]", "w-7", true},
      {GlobFlavor::Label, "w-[!0-9]", "w-7", false},
      {GlobFlavor::Path, "**", "/home/u/.config/x", true},
      {GlobFlavor::Path, "**", "", true},
      {GlobFlavor::Path, "/a/*", "/a/.hidden", true},
      {GlobFlavor::Path, "/a/*", "/a/b/c", false},
      {GlobFlavor::Path, "/a/**", "/a/b/c", true},
      {GlobFlavor::Path, "/a/**", "/a", false},
      {GlobFlavor::Path, "/a/**/c", "/a/c", true},
      {GlobFlavor::Path, "/a/**/c", "/a/x/y/c", true},
      {GlobFlavor::Path, "/a/**/c", "/a/xc", false},
      {GlobFlavor::Path, "/a/?", "/a//", false},
      {GlobFlavor::Path, "$APPDATA/*", "$APPDATA/x", true},
      {GlobFlavor::Url, "https://*", "https://a/b?c=d#e", true},
      {GlobFlavor::Url, "https://*", "http://a", false},
      {GlobFlavor::Url, "mailto:*", "MAILTO:x", false},
      {GlobFlavor::Url, "https://x/?a", "https://x/?a", true},
      {GlobFlavor::Url, "https://x/?a", "https://x/ba", false},
      {GlobFlavor::Url, "http://[::1]/*", "http://[::1]/x", true},
  };
  for (const Case& c : cases) {
    auto g = Glob::compile(c.pattern, c.flavor);
    // Stops the test on a pattern that does not compile, because the next step reads the compiled
    // glob out of the result.
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Long texts against many stars stay fast (no backtracking blow-up).
  auto stars = Glob::compile("*a*a*a*a*a*a*a*a*a*b", GlobFlavor::Label);
  ASSERT_TRUE(stars.ok());
  // The text has no "b", so the match can only fail, and it is the failing case that makes a naive
  // matcher try every way of sharing 5000 letters among ten stars.
  EXPECT_FALSE(stars->matches(std::string(5000, 'a')));
}

}  // namespace
