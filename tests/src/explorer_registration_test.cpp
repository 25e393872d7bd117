// Registration of the file-manager commands: the shared decisions over PowerShell children answered
// by a fake runner (the Windows road), the file-manager actions written on Linux, and the request
// tool those actions run.
#include "explorer_registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "explorer_convert.hpp"
#include "explorer_request_tool.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::Json;

namespace {

// The process id in the name keeps test processes running at the same time apart, and the removal
// clears what an earlier process with the same id left behind. A second call with the same name in
// one process wipes the first folder.
fs::path fresh_dir(const std::string& name) {
  fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// Opened in binary so the bytes are compared as written. A file that cannot be opened reads as an
// empty string, so a missing record shows up as a failed comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// PowerShell as the registration sees it: registry reads from `values`, the two scripts' outputs as
// given, and every child recorded.
class FakePowerShell : public ProcessRunner {
 public:
  // Arguments 0 to 2 are the fixed PowerShell options, 3 is the mode, 4 is the command text or the
  // script path, and an optional 5 is a switch. The answer is picked from these alone; no script
  // is ever executed.
  host::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    EXPECT_EQ(program, "powershell");
    EXPECT_GE(args.size(), 5u);
    calls.push_back(args);
    const std::string& mode = args[3];
    if (mode == "-Command" && args[4].rfind("(Get-ItemProperty", 0) == 0) {
      // Takes the property name after the last ").", so a command ending in "-ErrorAction
      // SilentlyContinue).ConvertEnabled" looks up "ConvertEnabled".
      std::string name = args[4].substr(args[4].rfind(").") + 2);
      auto it = values.find(name);
      // A value that is not set still ends with exit code 0 and a bare line end, so the code under
      // test has to tell "absent" from the text and not from the exit code.
      if (it == values.end()) return ProcessOutput{0, "\r\n", ""};
      return ProcessOutput{0, it->second + "\r\n", ""};
    }
    if (mode == "-Command") {
      // Any other command counts as a registry write. It is recorded but not applied to `values`,
      // so a later read does not see what was written.
      writes.push_back(args[4]);
      return ProcessOutput{0, "", ""};
    }
    const bool status = args.size() == 6 && args[5] == "-StatusOnly";
    const std::string script = fs::path(args[4]).filename();
    // Must be tested before the script name: the status query also runs register.ps1, only with
    // -StatusOnly added, and would otherwise get the registration's output.
    if (status) return status_output;
    if (script == "register.ps1") return register_output;
    return unregister_output;
  }
  std::map<std::string, std::string> values;
  // The outputs are results and not plain outputs, so a test can put an error here to stand for a
  // child that could not be started.
  host::Result<ProcessOutput> status_output = ProcessOutput{0, "VORN_EXPLORER_CLASSIC=ok\n", ""};
  host::Result<ProcessOutput> register_output = ProcessOutput{0, "", ""};
  host::Result<ProcessOutput> unregister_output = ProcessOutput{0, "", ""};
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> writes;
};

// Gives each test its own script folder and fake runner. The scripts hold just "#", because the
// tests depend on the files being there and not on what they contain.
class PowerShellRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("explorer-scripts");
    for (const char* s : {"register.ps1", "unregister.ps1", "classic-explorer.ps1"}) std::ofstream(dir_ / s) << "#";
    runner_ = std::make_shared<FakePowerShell>();
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::unique_ptr<RegistrationHost> host(std::optional<fs::path> exe = fs::path("C:/Program Files/Vorn/vorn.exe")) {
    return make_powershell_host(runner_, dir_, std::move(exe));
  }
  // Builds a new host on every call, so nothing carries over between queries except the script
  // folder and the shared runner.
  ExplorerConvertRegistrationStatus status() { return registration_status(*host(), "stable"); }

  fs::path dir_;
  std::shared_ptr<FakePowerShell> runner_;
};

const char* kClassicOkDetail =
    "Vorn Suite conversion and Catalog shortcuts are registered in the classic File Explorer menu. On Windows 11, "
    "open Show more options to use them.";

}  // namespace

// Walks through the reasons for refusing: wrong channel, no script folder, a missing script. The
// scripts are deleted step by step, so the order of the checks matters.
TEST_F(PowerShellRegistrationTest, UnavailableBuildsStartNoChild) {
  auto staging = registration_status(*host(), "staging");
  EXPECT_EQ(registration_to_json(staging),
            (Json{{"status", "unavailable"}, {"enabled", false}, {"convertEnabled", false}, {"catalogEnabled", false},
                  {"packageRegistered", false}, {"classicRegistered", false}, {"detail", kNotStableSentence}}));
  EXPECT_EQ(set_registration(*host(), "dev", true, true).detail, kNotStableSentence);
  EXPECT_EQ(registration_status(*make_powershell_host(runner_, std::nullopt, std::nullopt), "stable").detail,
            kNotBundledSentence);

  // The status needs the classic helper, while switching on does not, as the last step of this
  // test shows. Switching both off needs unregister.ps1.
  fs::remove(dir_ / "classic-explorer.ps1");
  EXPECT_EQ(status().detail, kScriptMissingSentence);
  fs::remove(dir_ / "unregister.ps1");
  EXPECT_EQ(set_registration(*host(), "stable", false, false).detail, kScriptMissingSentence);
  // Covers all the refusals above at once: none of them got as far as starting PowerShell.
  EXPECT_TRUE(runner_->calls.empty());
  // Registering still works without the classic helper.
  EXPECT_EQ(set_registration(*host(), "stable", true, false).status, "on");
  EXPECT_FALSE(runner_->calls.empty());
}

// ConvertEnabled decides when it is present, even against Enabled=1; Enabled is the fallback when
// it is absent. Surrounding blanks are ignored, so " 1 " is on, but the word "true" is not.
TEST_F(PowerShellRegistrationTest, WantedFlagsComeFromTheRegistryValues) {
  struct Case {
    std::map<std::string, std::string> values;
    bool convert, catalog;
  };
  const Case cases[] = {
      {{{"ConvertEnabled", "0"}, {"Enabled", "1"}}, false, false},
      {{{"Enabled", "1"}}, true, false},
      {{{"ConvertEnabled", "1"}, {"CatalogEnabled", "true"}}, true, false},
      {{{"CatalogEnabled", " 1 "}}, false, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    runner_->values = c.values;
    auto s = status();
    EXPECT_EQ(s.convertEnabled, c.convert);
    EXPECT_EQ(s.enabled, c.convert);
    EXPECT_EQ(s.catalogEnabled, c.catalog);
  }
  // A status query reads the values and runs the status report: two or three reads, one run.
  runner_->calls.clear();
  // With ConvertEnabled present there is no need to fall back to Enabled, which leaves two reads
  // and the report: three children, the report last at index 2.
  runner_->values = {{"ConvertEnabled", "1"}};
  status();
  ASSERT_EQ(runner_->calls.size(), 3u);
  EXPECT_EQ(runner_->calls[0],
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                      "(Get-ItemProperty -LiteralPath 'HKCU:\\Software\\VornSuite\\ExplorerConvert' "
                                      "-ErrorAction SilentlyContinue).ConvertEnabled"}));
  EXPECT_EQ(runner_->calls[2], (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                         (dir_ / "register.ps1").string(), "-StatusOnly"}));
}

// Each row pairs the wanted flags with a report. Classic "ok" alone is enough for "on", and so is
// WIN11 "ok" with no classic line, but WIN11 "ok" beside classic "failed" needs a repair if
// something is wanted. With both commands off the result is "off" even if the package is still
// registered. In the noisy row the later classic line wins over the earlier one, and leading
// blanks and carriage returns are ignored.
TEST_F(PowerShellRegistrationTest, StatusReportsMapToStatusAndDetail) {
  struct Case {
    bool convert, catalog;
    ProcessOutput report;
    std::string status;
    bool classic, package;
    std::string detail;
  };
  const std::string win11 = " in File Explorer, including the Windows 11 right-click menu.";
  const Case cases[] = {
      {true, true, {0, "VORN_EXPLORER_CLASSIC=ok\n", ""}, "on", true, false, kClassicOkDetail},
      {true, false, {0, "VORN_EXPLORER_WIN11=ok\nVORN_EXPLORER_CLASSIC=failed\n", ""}, "needs-repair", false, true,
       kIncompleteSentence},
      {false, false, {0, "VORN_EXPLORER_WIN11=ok\nVORN_EXPLORER_CLASSIC=failed\n", ""}, "off", false, true,
       "File Explorer shortcuts are registered but both commands are turned off" + win11},
      {true, true, {0, "noise\r\n   VORN_EXPLORER_CLASSIC=incomplete\r\n\tVORN_EXPLORER_CLASSIC=ok\r\n", ""}, "on", true,
       false, kClassicOkDetail},
      {false, true, {1, "", "register.ps1 : Access is denied.\n"}, "needs-repair", false, false, kCouldNotReadSentence},
      {false, true, {0, "VORN_EXPLORER_CLASSIC=missing\n", ""}, "off", false, false,
       "File Explorer shortcuts are not registered."},
      {false, false, {0, "VORN_EXPLORER_CLASSIC=\n", ""}, "off", false, false, "File Explorer shortcuts were removed."},
      // A report line on standard error counts as well.
      {true, false, {0, "", "VORN_EXPLORER_WIN11=ok"}, "on", false, true, "Vorn Suite conversion shortcut is registered" + win11},
  };
  for (const auto& c : cases) {
    runner_->values = {{"ConvertEnabled", c.convert ? "1" : "0"}, {"CatalogEnabled", c.catalog ? "1" : "0"}};
    runner_->status_output = c.report;
    auto s = status();
    EXPECT_EQ(s.status, c.status) << c.report.out << c.report.err;
    EXPECT_EQ(s.classicRegistered, c.classic) << c.report.out;
    EXPECT_EQ(s.packageRegistered, c.package) << c.report.out;
    EXPECT_EQ(s.detail, c.detail) << c.report.out;
  }
  // A child that cannot start is reported with the same sentence as one that exits with code 1.
  runner_->status_output = host::make_error("cannot start");
  EXPECT_EQ(status().detail, kCouldNotReadSentence);
}

TEST_F(PowerShellRegistrationTest, SettingWritesTheValuesRunsTheScriptAndReadsBack) {
  // The install folder's quote stays inside the literal.
  auto h = host(fs::path("C:/Users/o'brien/Vorn Suite/vorn-suite-shell.exe"));
  // The registration's own output supplies the reason for the Windows 11 failure, trimmed of its
  // blanks. It ends up at the end of the detail below, while the status itself comes from the
  // separate report set next.
  runner_->register_output = ProcessOutput{0, "VORN_EXPLORER_WIN11=failed\nVORN_EXPLORER_WIN11_DETAIL=  no package identity  \n", ""};
  runner_->status_output = ProcessOutput{0, "VORN_EXPLORER_CLASSIC=ok\nVORN_EXPLORER_WIN11=failed\n", ""};
  auto s = set_registration(*h, "stable", true, false);
  ASSERT_EQ(runner_->writes.size(), 1u);
  // The program path is split into folder and file name, and the quote in o'brien is doubled
  // because that is how a single-quoted PowerShell string holds one.
  EXPECT_EQ(runner_->writes[0],
            "$p='HKCU:\\Software\\VornSuite\\ExplorerConvert'; if (-not (Test-Path $p)) { New-Item $p -Force | Out-Null "
            "}; Set-ItemProperty $p ConvertEnabled '1'; Set-ItemProperty $p CatalogEnabled '0'; Set-ItemProperty $p "
            "Enabled '1'; Set-ItemProperty $p InstallDir 'C:/Users/o''brien/Vorn Suite'; Set-ItemProperty $p MainExe "
            "'vorn-suite-shell.exe'");
  EXPECT_EQ(s.status, "on");
  // The fake's `values` are empty here, so this flag comes from the request and not from reading
  // the registry again.
  EXPECT_TRUE(s.convertEnabled);
  EXPECT_EQ(s.detail,
            "Vorn Suite conversion shortcut is registered in the classic File Explorer menu. On Windows 11, open Show "
            "more options to use them. The top-level Windows 11 shortcut could not be added: no package identity");

  // Both off: the unregister script, and the status read back says nothing is left.
  runner_->calls.clear();
  runner_->status_output = ProcessOutput{0, "VORN_EXPLORER_CLASSIC=missing\n", ""};
  s = set_registration(*host(), "stable", false, false);
  EXPECT_EQ(s.status, "off");
  EXPECT_EQ(s.detail, "File Explorer shortcuts were removed.");
  // One child runs before the script, so the script is the second call.
  EXPECT_EQ(runner_->calls[1][4], (dir_ / "unregister.ps1").string());
  EXPECT_EQ(runner_->calls[1].size(), 5u) << "run without a switch";

  // Wanted, but nothing registered afterwards; or the script cannot be run at all.
  s = set_registration(*host(), "stable", false, true);
  // The report still says classic "missing". A plain status query would call that "off", but right
  // after a request to switch something on it has to count as a failed update.
  EXPECT_EQ(registration_to_json(s), registration_to_json(needs_repair_status(false, true)));
  EXPECT_EQ(s.detail, kCouldNotUpdateSentence);
  runner_->register_output = host::make_error("not found");
  EXPECT_EQ(set_registration(*host(), "stable", true, true).detail, kCouldNotUpdateSentence);
  EXPECT_EQ(ps_quote("it's"), "'it''s'");
}

TEST(FileManagerRegistrationTest, ActionsAreWrittenReportedRepairedAndRemoved) {
  fs::path root = fresh_dir("file-manager-actions");
  // A program path with every character that needs quoting in an Exec line or in sh.
  fs::path bin = root / "it's \"odd\" $HOME `x` 100% \\ dir";
  fs::create_directories(bin);
  fs::path tool = bin / "vorn-explorer-request";
  fs::path record = root / "record.txt";
  // Stands in for the request tool: it writes each argument it gets on a line of its own, so the
  // record shows exactly how the arguments were split. The record's path lies outside the oddly
  // named folder and can stand in plain single quotes.
  std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() + "'\n";
  ::chmod(tool.c_str(), 0755);
  FileManagerLayout layout{root / "data", root / "config" / "VornSuite" / "explorer-convert", tool};
  auto host = make_file_manager_host(layout);

  EXPECT_EQ(registration_status(*host, "stable").status, "off");
  auto on = set_registration(*host, "stable", true, true);
  EXPECT_EQ(on.status, "on");
  EXPECT_TRUE(on.classicRegistered);
  EXPECT_EQ(on.detail, "Vorn Suite conversion and Catalog shortcuts are registered in the file manager's context menu.");
  const fs::path scripts = layout.data_dir / "nautilus" / "scripts";
  const fs::path menus = layout.data_dir / "kio" / "servicemenus";
  EXPECT_TRUE(fs::exists(menus / "vorn-suite-convert-audio.desktop"));
  EXPECT_TRUE(fs::exists(menus / "vorn-suite-catalog.desktop"));
  // The bytes are U+2215, a division slash, since a real "/" cannot be part of a file name.
  EXPECT_TRUE(fs::exists(scripts / "Convert to" / "Audio" / "M4A \xE2\x88\x95 AAC"));
  EXPECT_EQ(file_manager_actions(tool, true, true).size(), 3u + 38u + 2u);

  // The GNOME Files script hands its arguments to the tool unchanged.
  ASSERT_EQ(std::system(("cd '" + root.string() + "' && '" + (scripts / "Convert to" / "Video" / "MP4").string() +
                         "' 'a b.mkv' '-c.avi' >/dev/null 2>&1")
                            .c_str()),
            0);
  // The first four lines come from the script itself, the last two from the command line. The name
  // with a blank stays one argument, and the one starting with a dash is passed on as a file name.
  EXPECT_EQ(slurp(record), "convert\nvideo\nvideo-container\nmp4\na b.mkv\n-c.avi\n");
  // The Dolphin action's Exec line, once its string escapes are read, quotes the program.
  std::string desktop = slurp(menus / "vorn-suite-convert-audio.desktop");
  // A percent sign starts a field code in an Exec line, so a literal one has to be doubled.
  EXPECT_NE(desktop.find("100%%"), std::string::npos);
  // The file holds two backslashes before the dollar and the backquotes. Reading the string
  // escapes leaves one, which then keeps the character literal inside the double quotes.
  EXPECT_NE(desktop.find("\\\\$HOME \\\\`x\\\\`"), std::string::npos) << desktop;
  // %F is replaced by the selected files, one argument for each.
  EXPECT_NE(desktop.find(" convert audio audio-format mp3 %F\n"), std::string::npos);

  // A changed action file needs a repair; a repair rewrites it.
  std::ofstream(scripts / "Convert to" / "Audio" / "MP3") << "#!/bin/sh\n";
  // The MP3 script still exists, so the check must look further than whether the file is there.
  EXPECT_EQ(registration_status(*host, "stable").detail, kIncompleteSentence);
  EXPECT_EQ(set_registration(*host, "stable", true, true).status, "on");

  // Convert off: its actions go, the catalog's stay.
  auto catalog_only = set_registration(*host, "stable", false, true);
  EXPECT_EQ(catalog_only.status, "on");
  EXPECT_EQ(catalog_only.detail, "Add folder to Vorn Catalog is registered in the file manager's context menu.");
  // The whole folder is gone, not just the scripts in it, so no empty submenu stays behind.
  EXPECT_FALSE(fs::exists(scripts / "Convert to"));
  EXPECT_FALSE(fs::exists(menus / "vorn-suite-convert-video.desktop"));
  EXPECT_TRUE(fs::exists(menus / "vorn-suite-catalog.desktop"));

  // A script of the user's own beside ours survives the removal.
  std::ofstream(scripts / "mine.sh") << "#!/bin/sh\n";
  auto off = set_registration(*host, "stable", false, false);
  EXPECT_EQ(off.status, "off");
  EXPECT_EQ(off.detail, "File Explorer shortcuts were removed.");
  EXPECT_FALSE(fs::exists(menus / "vorn-suite-catalog.desktop"));
  EXPECT_TRUE(fs::exists(scripts / "mine.sh"));

  // Without the tool the actions would have nothing to run, so this is reported even though both
  // are switched off.
  fs::remove(tool);
  EXPECT_EQ(registration_status(*host, "stable").detail, kNotBundledSentence);
  fs::remove_all(root);
}

TEST(ExplorerRequestToolTest, WritesTheLibrarysFormatThatTheShellAccepts) {
  ToolRequest convert{false, "audio", "audio-format", "mp3", {"/m/a b.flac", "/m/\xE6\x97\xA5 \"q\\\".wav", "bad\xff"}};
  const std::string doc = compose_tool_request(convert, "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "2026-03-04T05:06:07.000Z");
  // Compared byte for byte: fixed key order, no blanks, UTF-8 left as it is, quotes and
  // backslashes escaped. The third path, "bad\xff", is not valid UTF-8 and is left out.
  EXPECT_EQ(doc,
            "{\"version\":1,\"requestId\":\"{6B29FC40-CA47-1067-B31D-00DD010662DA}\",\"action\":\"explorer-convert\","
            "\"module\":\"audio\",\"output\":{\"kind\":\"audio-format\",\"id\":\"mp3\"},\"paths\":[\"/m/a b.flac\","
            "\"/m/\xE6\x97\xA5 \\\"q\\\\\\\".wav\"],\"receivedAt\":\"2026-03-04T05:06:07.000Z\"}");
  auto parsed = parse_request(doc);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->paths[1], "/m/\xE6\x97\xA5 \"q\\\".wav");

  EXPECT_FALSE(parse_tool_args({"t", "convert", "audio", "image-format", "mp3"}).ok());
  EXPECT_FALSE(parse_tool_args({"t"}).ok());
  std::string id = new_request_id();
  // 36 characters of a UUID with its dashes, plus the two braces.
  EXPECT_EQ(id.size(), 38u);
  EXPECT_NE(id, new_request_id());

  // The whole run: relative paths against the folder, only folders for the catalog, and a file the
  // shell loads from its own request folder.
  fs::path root = fresh_dir("request-tool");
  // Points the request folder and the stored switches into the temporary tree, so the run does not
  // touch the user's own. The variables apply to the whole process and are unset at the end.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  fs::create_directories(root / "photos");
  std::ofstream(root / "note.txt") << "x";
  // What the app stored when the user switched the catalog action on and "Convert to" off.
  fs::create_directories(root / "config" / "VornSuite");
  std::ofstream(root / "config" / "VornSuite" / "explorer-convert") << "ConvertEnabled=0\nCatalogEnabled=1\nEnabled=0\n";
  // A folder whose name is not UTF-8 is handed over as its token.
  fs::create_directories(root / "caf\xE9");
  auto written = run_request_tool({"t", "catalog", "photos", "note.txt", (root / "photos").string() + "/", "caf\xE9"}, root);
  ASSERT_TRUE(written.ok()) << written.error();
  // Two layers: the result tells whether the run failed, the optional inside it whether there was
  // anything to hand over.
  ASSERT_TRUE(written->has_value());
  auto loaded = load_request_file(**written, *request_dir());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->action, "explorer-catalog-add-folder");
  // "photos" is resolved against the folder, the absolute form loses its trailing slash, and the
  // repeated folder is kept twice. note.txt is dropped as it is not a folder, and the byte E9
  // becomes "%E9" in the token.
  EXPECT_EQ(loaded->paths, (std::vector<std::string>{(root / "photos").string(), (root / "photos").string(), "vorn-path:" + root.string() + "/caf%E9"}));
  auto nothing = run_request_tool({"t", "catalog", "note.txt"}, root);
  ASSERT_TRUE(nothing.ok());
  // With no folder left among the paths the run succeeds without writing a request.
  EXPECT_FALSE(nothing->has_value());

  // A switched-off action hands nothing over and says why, also in a desktop notification.
  auto requests = [&] { return std::distance(fs::directory_iterator(*request_dir()), fs::directory_iterator{}); };
  // Counted before the refused run, so the comparison afterwards shows that no request file was
  // added.
  const auto before = requests();
  auto off = run_request_tool({"t", "convert", "audio", "audio-format", "mp3", "photos"}, root);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error(), "\"Convert to\" is switched off in Vorn Suite, so nothing was handed over. Switch it on in Settings, "
                         "General, File Explorer.");
  EXPECT_EQ(requests(), before);
  fs::create_directories(root / "bin");
  // Takes the place of the desktop's notifier and writes its arguments, each followed by "|", to a
  // file beside itself.
  std::ofstream(root / "bin" / "notify-send") << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/told\"\n";
  fs::permissions(root / "bin" / "notify-send", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes in front so that this notify-send is found first. The rest of the path stays
  // because the script itself needs dirname.
  setenv("PATH", ((root / "bin").string() + ":" + path).c_str(), 1);
  tell_why_nothing_was_done(off.error());
  setenv("PATH", path.c_str(), 1);
  // Read straight after the call, so this relies on the notifier having finished by the time
  // tell_why_nothing_was_done returns.
  std::ifstream told(root / "bin" / "told");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(told), {}), "--app-name=Vorn Suite|Vorn Suite|" + off.error() + "|");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(root);
}

}  // namespace vorn
