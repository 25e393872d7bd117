// The file-manager commands' registration: the shared decisions, the PowerShell host of Windows and
// the file-manager actions of Linux.
#include "explorer_registration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <system_error>

#include "explorer_convert.hpp"
#include "host/paths.hpp"
#include "vorn_generated/formats.hpp"
#include "host/text.hpp"
#include "sidecar_env.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::Json;
using host::make_error;
using host::Result;

namespace {

// Each key ends in its equals sign, so none is a prefix of another: a line starting with the
// detail key does not match the shorter Windows 11 key, whichever is tested first.
constexpr std::string_view kClassicKey = "VORN_EXPLORER_CLASSIC=";
constexpr std::string_view kWin11Key = "VORN_EXPLORER_WIN11=";
constexpr std::string_view kWin11DetailKey = "VORN_EXPLORER_WIN11_DETAIL=";

bool has_non_space(std::string_view s) { return !host::trim_white_space(s).empty(); }

// The error_code overload keeps a missing or unreachable path from throwing; it just counts as no
// file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Json registration_to_json(const ExplorerConvertRegistrationStatus& s) {
  return Json{{"status", s.status},
              {"enabled", s.enabled},
              {"convertEnabled", s.convertEnabled},
              {"catalogEnabled", s.catalogEnabled},
              {"packageRegistered", s.packageRegistered},
              {"classicRegistered", s.classicRegistered},
              {"detail", s.detail}};
}

// Picks the known keys out of whatever text a script printed and ignores all other lines. A key
// that does not occur leaves its field unset, which callers tell apart from an empty value, and a
// repeated key keeps its last value. The text "noise\r\nVORN_EXPLORER_CLASSIC=ok\r\n" gives
// classic "ok" and leaves win11 unset.
ScriptReport parse_script_report(std::string_view text) {
  ScriptReport r;
  std::size_t start = 0;
  // Equality is let in on purpose: after a final newline start equals the size, substr still
  // accepts that position, and the empty last line ends the loop through the npos test. Empty text
  // takes the same single pass.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trimming comes before the key tests, so an indented report line still counts. A space right
    // after the equals sign stays in the value, and " ok" would not compare equal to "ok".
    std::string t(host::trim_white_space(host::utf8_lossy(line)));
    if (t.rfind(kWin11DetailKey, 0) == 0) r.win11Detail = t.substr(kWin11DetailKey.size());
    else if (t.rfind(kWin11Key, 0) == 0) r.win11 = t.substr(kWin11Key.size());
    else if (t.rfind(kClassicKey, 0) == 0) r.classic = t.substr(kClassicKey.size());
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return r;
}

// Makes a PowerShell single-quoted literal, in which neither $ nor a backtick is expanded. An
// apostrophe is written twice to stand for itself: it's becomes 'it''s'.
std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Used when a check stops the work before any value is read or script run, so the flags keep their
// defaults and say nothing about what is stored.
ExplorerConvertRegistrationStatus unavailable_status(std::string sentence) {
  ExplorerConvertRegistrationStatus s;
  s.status = "unavailable";
  s.detail = std::move(sentence);
  return s;
}

// Carries the choices the caller asked for rather than those read back, so the switches on the
// page keep the user's selection beside the error sentence.
ExplorerConvertRegistrationStatus needs_repair_status(bool convert, bool catalog) {
  ExplorerConvertRegistrationStatus s;
  s.status = "needs-repair";
  s.enabled = s.convertEnabled = convert;
  s.catalogEnabled = catalog;
  s.detail = kCouldNotUpdateSentence;
  return s;
}

// Joins a phrase for the chosen commands with an ending for what was found. The package ending
// wins over the classic one, and the Windows 11 reason is added only in the classic case. Convert
// alone with the Linux suffix gives "Vorn Suite conversion shortcut is registered in the file
// manager's context menu." With neither registered, the phrase is dropped and the choices decide
// between "not registered" and "removed".
std::string status_detail(bool convert, bool catalog, bool classic, bool package,
                          const std::optional<std::string>& win11_detail, std::string_view classic_suffix) {
  const char* phrase = !convert ? (catalog ? "Add folder to Vorn Catalog is registered"
                                           : "File Explorer shortcuts are registered but both commands are turned off")
                                : (catalog ? "Vorn Suite conversion and Catalog shortcuts are registered"
                                           : "Vorn Suite conversion shortcut is registered");
  if (package) return std::string(phrase) + " in File Explorer, including the Windows 11 right-click menu.";
  if (classic) {
    std::string d = std::string(phrase) + std::string(classic_suffix);
    if (win11_detail) {
      std::string t(host::trim_white_space(*win11_detail));
      if (!t.empty()) d += " The top-level Windows 11 shortcut could not be added: " + t;
    }
    return d;
  }
  return convert || catalog ? "File Explorer shortcuts are not registered." : "File Explorer shortcuts were removed.";
}

// Combines two sources: the stored choices say what is wanted, and a status-only run of the
// Register script says what is in place. Register is asked even when both choices are off, because
// it is the script that reports state.
ExplorerConvertRegistrationStatus status_from_script(RegistrationHost& host) {
  bool convert = false;
  // "Enabled" is consulted only when "ConvertEnabled" is absent or blank. A stored "0" in
  // ConvertEnabled therefore beats a "1" in Enabled, and any text other than "1" counts as off.
  if (auto v = host.read_value("ConvertEnabled")) convert = *v == "1";
  else if (auto e = host.read_value("Enabled")) convert = *e == "1";
  auto c = host.read_value("CatalogEnabled");
  const bool catalog = c && *c == "1";

  ExplorerConvertRegistrationStatus s;
  s.enabled = s.convertEnabled = convert;
  s.catalogEnabled = catalog;
  // The choices are already in s at this point, so an unreadable state still reports them.
  auto unreadable = [&] {
    s.status = "needs-repair";
    s.detail = kCouldNotReadSentence;
    return s;
  };
  auto output = host.run(RegistrationScript::Register, true);
  if (!output) return unreadable();
  ScriptReport r = parse_script_report(*output);
  // The script ran, but its text held neither result line, so nothing can be concluded from it.
  if (!r.classic && !r.win11) return unreadable();
  // Comparing an unset optional with "ok" is false, so a report that leaves out one of the two
  // keys counts that part as not registered.
  s.packageRegistered = r.win11 == "ok";
  s.classicRegistered = r.classic == "ok";
  // A failed or partial classic part matters only while a command is wanted; with both off it
  // falls through to "off". It asks for repair even if the package is registered, and
  // packageRegistered keeps its value. "absent" is not caught here and also ends as "off" unless
  // the package is there.
  if ((r.classic == "failed" || r.classic == "incomplete") && (convert || catalog)) {
    s.status = "needs-repair";
    s.detail = kIncompleteSentence;
    s.classicRegistered = false;
    return s;
  }
  s.status = (s.classicRegistered || s.packageRegistered) && (convert || catalog) ? "on" : "off";
  s.detail = status_detail(convert, catalog, s.classicRegistered, s.packageRegistered, std::nullopt, host.classic_suffix());
  return s;
}

// The cheapest checks come first: a channel other than "stable" is answered without touching the
// disk, and missing files without starting a script.
ExplorerConvertRegistrationStatus registration_status(RegistrationHost& host, std::string_view channel) {
  if (channel != "stable") return unavailable_status(kNotStableSentence);
  if (auto missing = host.missing_for_status()) return unavailable_status(*missing);
  return status_from_script(host);
}

// Stores the choices, runs the script that fits them, then asks for the state afresh. Turning both
// commands off selects Unregister; one command on is enough for Register, which then has to read
// from the stored values which one it is.
ExplorerConvertRegistrationStatus set_registration(RegistrationHost& host, std::string_view channel, bool convert,
                                                   bool catalog) {
  if (channel != "stable") return unavailable_status(kNotStableSentence);
  const bool wanted = convert || catalog;
  const RegistrationScript script = wanted ? RegistrationScript::Register : RegistrationScript::Unregister;
  if (auto missing = host.missing_for(script)) return unavailable_status(*missing);
  // Has to precede the run: the file-manager host reads the choices back from its values file
  // while running, and the status query below reads them as well. They are stored for Unregister
  // too, as two zeros.
  host.write_values(convert, catalog);
  auto output = host.run(script, false);
  if (!output) return needs_repair_status(convert, catalog);
  ScriptReport report = parse_script_report(*output);

  // The state comes from this second, status-only run and not from the first report, which is used
  // below only for its Windows 11 reason.
  ExplorerConvertRegistrationStatus s = status_from_script(host);
  s.enabled = s.convertEnabled = convert;
  s.catalogEnabled = catalog;
  if (s.status != "needs-repair") {
    std::optional<std::string> d;
    // The reason is passed on only if the script called the Windows 11 part failed and the package
    // is indeed not registered; otherwise the sentence would explain a failure that no longer
    // holds.
    if (!s.packageRegistered && report.win11 == "failed" && report.win11Detail) d = report.win11Detail;
    s.detail = status_detail(convert, catalog, s.classicRegistered, s.packageRegistered, d, host.classic_suffix());
  }
  // An incomplete classic part arrives here with classicRegistered already false. Without the
  // package it becomes the "could not update" answer; with the package it skips this line and
  // keeps "needs-repair" and the incomplete sentence.
  if (wanted && !s.classicRegistered && !s.packageRegistered) return needs_repair_status(convert, catalog);
  if (wanted) {
    if (s.status != "needs-repair") s.status = "on";
    return s;
  }
  s.status = "off";
  return s;
}

// ---- Windows ----------------------------------------------------------------------------------

namespace {

// The single quotes belong to the value, since it is pasted into PowerShell text as a finished
// literal.
constexpr const char* kRegistryKey = "'HKCU:\\Software\\VornSuite\\ExplorerConvert'";

// Does its work by starting one PowerShell process per call and keeps no results between calls.
// The script folder may be unset, and script_path dereferences it, so run must follow a
// missing_for or missing_for_status that answered none.
class PowerShellHost final : public RegistrationHost {
 public:
  PowerShellHost(std::shared_ptr<ProcessRunner> runner, std::optional<fs::path> dir, std::optional<fs::path> exe)
      : runner_(std::move(runner)), dir_(std::move(dir)), exe_(std::move(exe)) {}

  // Status needs both scripts present, while missing_for looks only for the one about to be
  // started.
  std::optional<std::string> missing_for_status() override {
    if (!dir_) return kNotBundledSentence;
    if (!is_file(*dir_ / "register.ps1") || !is_file(*dir_ / "classic-explorer.ps1")) return kScriptMissingSentence;
    return std::nullopt;
  }
  std::optional<std::string> missing_for(RegistrationScript script) override {
    if (!dir_) return kNotBundledSentence;
    if (!is_file(script_path(script))) return kScriptMissingSentence;
    return std::nullopt;
  }
  // The name goes into the command unquoted, so it must be a plain property name. A missing key or
  // value prints nothing because errors are silenced, and so gives none, just like a failed
  // process or a blank value.
  std::optional<std::string> read_value(const std::string& name) override {
    auto r = powershell({"-Command", std::string("(Get-ItemProperty -LiteralPath ") + kRegistryKey +
                                         " -ErrorAction SilentlyContinue)." + name});
    if (!r || r->exitCode != 0) return std::nullopt;
    std::string v(host::trim_white_space(host::utf8_lossy(r->out)));
    if (v.empty()) return std::nullopt;
    return v;
  }
  // All values are set by one command, so one process does. The key is created first because
  // Set-ItemProperty needs it to exist. Enabled repeats the convert choice, matching the fallback
  // in status_from_script.
  void write_values(bool convert, bool catalog) override {
    const char* c = convert ? "1" : "0";
    const char* k = catalog ? "1" : "0";
    std::string script = std::string("$p=") + kRegistryKey +
                         "; if (-not (Test-Path $p)) { New-Item $p -Force | Out-Null }; Set-ItemProperty $p "
                         "ConvertEnabled '" +
                         c + "'; Set-ItemProperty $p CatalogEnabled '" + k + "'; Set-ItemProperty $p Enabled '" + c +
                         "'";
    // The program's place is added only when the path splits into folder and file name and the
    // name is valid UTF-8. Otherwise these two values are left as they were, while the choices are
    // still written.
    if (exe_ && exe_->has_parent_path() && exe_->has_filename()) {
      std::string name = exe_->filename().string();
      if (host::is_valid_utf8(name))
        script += "; Set-ItemProperty $p InstallDir " + ps_quote(host::utf8_lossy(exe_->parent_path().string())) +
                  "; Set-ItemProperty $p MainExe " + ps_quote(name);
    }
    (void)powershell({"-Command", script});
  }
  // Fails only when the process could not be run. The exit code is not consulted: callers judge
  // the outcome by the report lines in the returned text.
  Result<std::string> run(RegistrationScript script, bool status_only) override {
    std::vector<std::string> args = {"-File", script_path(script).string()};
    if (status_only) args.push_back("-StatusOnly");
    auto r = powershell(std::move(args));
    if (!r) return make_error("powershell: " + r.error());
    std::string out = host::utf8_lossy(r->out), err = host::utf8_lossy(r->err);
    const bool o = has_non_space(out), e = has_non_space(err);
    // The line break keeps the last output line and the first error line apart, so that a report
    // line at the seam still starts a line for parse_script_report.
    if (o && e) return out + "\n" + err;
    if (o) return out;
    if (e) return err;
    return std::string();
  }

 private:
  fs::path script_path(RegistrationScript s) const {
    return *dir_ / (s == RegistrationScript::Register ? "register.ps1" : "unregister.ps1");
  }
  // The options go first because PowerShell hands everything after -File to the script. Skipping
  // the profile keeps its output out of the report, and the policy setting applies to this one
  // process only.
  Result<ProcessOutput> powershell(std::vector<std::string> args) {
    std::vector<std::string> all = {"-NoProfile", "-ExecutionPolicy", "Bypass"};
    all.insert(all.end(), args.begin(), args.end());
    return runner_->run("powershell", all);
  }
  std::shared_ptr<ProcessRunner> runner_;
  std::optional<fs::path> dir_;
  std::optional<fs::path> exe_;
};

}  // namespace

std::unique_ptr<RegistrationHost> make_powershell_host(std::shared_ptr<ProcessRunner> runner,
                                                       std::optional<fs::path> explorer_dir,
                                                       std::optional<fs::path> executable) {
  return std::make_unique<PowerShellHost>(std::move(runner), std::move(explorer_dir), std::move(executable));
}

// ---- Linux ------------------------------------------------------------------------------------

namespace {

constexpr const char* kConvertTitle = "Convert to";
constexpr const char* kCatalogTitle = "Add folder to Vorn Catalog";
const fs::path kServiceMenus = fs::path("kio") / "servicemenus";
const fs::path kNautilusScripts = fs::path("nautilus") / "scripts";

// One argument of a desktop entry's Exec line, always quoted, escaped for the Exec rules and then
// for the string value it stands in.
std::string desktop_exec_arg(const std::string& arg) {
  // The order of the two passes matters: the second doubles the backslashes the first put in. It
  // also doubles percent signs, which would otherwise start a field code. The path /opt/a$b%c
  // becomes "/opt/a\$b%c" after the escaping for quotes is added, and "/opt/a\\$b%%c" in the end.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

// A word for sh, single-quoted.
std::string sh_quote(const std::string& arg) {
  // Nothing can be escaped inside sh single quotes, so an apostrophe closes the quoting, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// A menu title as a file name: a slash cannot stand in one, the division slash looks the same.
std::string title_as_file_name(std::string title) {
  std::string out;
  for (char c : title) {
    if (c == '/') out += "\xE2\x88\x95";
    else out += c;
  }
  return out;
}

// The tool path is quoted, but words is left for the shell to split, so it must hold plain words
// only. "$@" passes each selected item as one argument even if it contains spaces, and exec
// replaces the shell with the tool.
std::string nautilus_script(const std::string& tool, const std::string& words) {
  return "#!/bin/sh\n# Vorn Suite: hands the selected items to the running Vorn Suite.\nexec " + sh_quote(tool) + " " +
         words + " \"$@\"\n";
}

// Splits at the first equals sign only, so "InstallDir=/opt/a=b" keeps "/opt/a=b". A later line of
// the same name wins, lines without the sign are skipped, and a missing file gives an empty map.
std::map<std::string, std::string> read_values(const fs::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Writes beside the target and renames over it, so a reader finds the old content or the new, not
// half of it. A failure to create the folders is not checked here, as opening the temporary file
// then fails.
bool write_whole_file(const fs::path& path, const std::string& content, bool executable) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << content;
    out.flush();
    if (!out) return false;
  }
  // Set explicitly because the umask shapes a new file's mode, and before the rename so that the
  // file has its final mode when it appears under its real name.
  if (::chmod(tmp.c_str(), executable ? 0755 : 0644) != 0) return false;
  fs::rename(tmp, path, ec);
  return !ec;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Does in-process what the scripts do on Windows and answers with the same report lines, so the
// shared status code serves both. Its only state is on disk: the values file and the action files
// below the data folder.
class FileManagerHost final : public RegistrationHost {
 public:
  explicit FileManagerHost(FileManagerLayout layout) : layout_(std::move(layout)) {}

  std::optional<std::string> missing_for_status() override { return bundled() ? std::nullopt : not_bundled(); }
  std::optional<std::string> missing_for(RegistrationScript) override {
    return bundled() ? std::nullopt : not_bundled();
  }
  std::optional<std::string> read_value(const std::string& name) override {
    auto values = read_values(layout_.values_file);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    std::string v(host::trim_white_space(host::utf8_lossy(it->second)));
    if (v.empty()) return std::nullopt;
    return v;
  }
  void write_values(bool convert, bool catalog) override {
    std::string text = std::string("ConvertEnabled=") + (convert ? "1" : "0") + "\nCatalogEnabled=" +
                       (catalog ? "1" : "0") + "\nEnabled=" + (convert ? "1" : "0") + "\n";
    // One value a line: a program path with a line break is not stored, so nothing is started.
    if (auto exe = host::paths::executable_path(); exe && exe->string().find('\n') == std::string::npos)
      text += "InstallDir=" + exe->parent_path().string() + "\nMainExe=" + exe->filename().string() + "\n";
    (void)write_whole_file(layout_.values_file, text, false);
  }
  // A line break in the tool path is refused because desktop entries are read line by line.
  // Unregister ignores status_only and removes straight away; the status branch only reads; the
  // remaining case writes the wanted actions and then clears the others.
  Result<std::string> run(RegistrationScript script, bool status_only) override {
    const std::string tool = layout_.request_tool.string();
    if (tool.find('\n') != std::string::npos || tool.find('\r') != std::string::npos)
      return make_error("the program's path cannot stand in a file-manager action");
    if (script == RegistrationScript::Unregister) {
      remove_all_actions();
      return std::string("VORN_EXPLORER_CLASSIC=absent\n");
    }
    const bool convert = read_value("ConvertEnabled") == "1";
    const bool catalog = read_value("CatalogEnabled") == "1";
    if (status_only) return "VORN_EXPLORER_CLASSIC=" + classic_state(convert, catalog) + "\n";
    bool ok = true;
    // The write stands left of the && so that every file is still attempted after one fails, while
    // ok stays false once it has become so.
    for (const auto& f : file_manager_actions(layout_.request_tool, convert, catalog))
      ok = write_whole_file(layout_.data_dir / f.path, f.content, f.executable) && ok;
    remove_unwanted(convert, catalog);
    return std::string("VORN_EXPLORER_CLASSIC=") + (ok ? "ok" : "failed") + "\n";
  }
  std::string classic_suffix() override { return " in the file manager's context menu."; }

 private:
  // stat follows symbolic links, so a link to the tool is accepted. The owner's execute bit is
  // required because the actions start the tool directly.
  bool bundled() const {
    struct stat st{};
    return ::stat(layout_.request_tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
  }
  static std::optional<std::string> not_bundled() { return std::string(kNotBundledSentence); }

  // "ok": exactly the wanted actions, as this build writes them; "absent": none of them; else
  // "incomplete".
  std::string classic_state(bool convert, bool catalog) {
    // Looks for the full set whatever is chosen, so leftovers of a command turned off prevent
    // "absent". With both commands off, such leftovers give "incomplete", which status_from_script
    // then reports as "off".
    bool any = false;
    for (const auto& f : file_manager_actions(layout_.request_tool, true, true)) {
      std::error_code ec;
      any = any || fs::exists(layout_.data_dir / f.path, ec);
    }
    if (!any) return "absent";
    auto wanted = file_manager_actions(layout_.request_tool, convert, catalog);
    if (wanted.empty()) return "incomplete";
    for (const auto& f : wanted) {
      const fs::path p = layout_.data_dir / f.path;
      struct stat st{};
      // Content is compared byte for byte, so an action naming another tool path counts as
      // incomplete. An unreadable file yields none, which differs from any content.
      if (read_whole_file(p) != f.content || ::stat(p.c_str(), &st) != 0 ||
          (f.executable && !(st.st_mode & S_IXUSR)))
        return "incomplete";
    }
    for (const auto& f : unwanted(convert, catalog)) {
      std::error_code ec;
      if (fs::exists(layout_.data_dir / f.path, ec)) return "incomplete";
    }
    return "ok";
  }
  // Asks for each turned-off command's files separately. The two commands share no file paths, so
  // removing these cannot take away files just written for the other.
  std::vector<ActionFile> unwanted(bool convert, bool catalog) {
    std::vector<ActionFile> out;
    if (!convert)
      for (auto& f : file_manager_actions(layout_.request_tool, true, false)) out.push_back(std::move(f));
    if (!catalog)
      for (auto& f : file_manager_actions(layout_.request_tool, false, true)) out.push_back(std::move(f));
    return out;
  }
  void remove_unwanted(bool convert, bool catalog) {
    for (const auto& f : unwanted(convert, catalog)) remove_with_empty_parents(f.path);
  }
  void remove_all_actions() {
    for (const auto& f : file_manager_actions(layout_.request_tool, true, true)) remove_with_empty_parents(f.path);
  }
  // Removes one file and the folders of ours above it that it leaves empty.
  void remove_with_empty_parents(const fs::path& relative) {
    // Removal errors are ignored, so an action that is already gone does not stop the clean-up of
    // the rest.
    std::error_code ec;
    fs::remove(layout_.data_dir / relative, ec);
    const fs::path scripts = layout_.data_dir / kNautilusScripts;
    // Climbs only while the folder is longer than the Nautilus scripts path and starts with it, so
    // that folder itself stays. When the last script in a module's folder goes, that folder is
    // removed, then "Convert to" if it is empty too. Paths under kio do not match, so their
    // folders are left alone.
    for (fs::path dir = (layout_.data_dir / relative).parent_path();
         dir.string().size() > scripts.string().size() && dir.string().rfind(scripts.string(), 0) == 0;
         dir = dir.parent_path())
      if (!fs::remove(dir, ec)) break;  // not empty, or not there
  }

  FileManagerLayout layout_;
};

}  // namespace

// The single source of names and contents for writing, checking and removing, with paths relative
// to the data folder. Renaming a file here means that one installed under its former name is no
// longer found by the check or the removal.
std::vector<ActionFile> file_manager_actions(const fs::path& request_tool, bool convert, bool catalog) {
  const std::string tool = request_tool.string();
  std::vector<ActionFile> files;
  if (convert) {
    for (const auto& g : vorn::formats::modules()) {
      const std::string module(g.id), kind(g.kind), header(g.title);
      // Filled together, so that each id in the Actions list has its own section; ids a and b give
      // "a;b;" and two sections.
      std::string actions, sections;
      for (const auto* format : g.menu) {
        const std::string id(format->id), title(format->menu_title);
        actions += id + ";";
        sections += "\n[Desktop Action " + id + "]\nName=" + title + "\nExec=" + desktop_exec_arg(tool) + " convert " +
                    module + " " + kind + " " + id + " %F\n";
        files.push_back({kNautilusScripts / kConvertTitle / header / title_as_file_name(title),
                         nautilus_script(tool, "convert " + module + " " + kind + " " + id), true});
      }
      // The sections go last because a key belongs to the group header above it; a key of the main
      // entry placed after them would fall into an action. The main Exec line names no output id,
      // unlike those of the actions.
      std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kConvertTitle + " (" + header +
                          ")\nNoDisplay=true\nExec=" + desktop_exec_arg(tool) + " convert " + module + " " + kind +
                          " %F\nMimeType=" + std::string(g.mime) + ";\nActions=" + actions +
                          "\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\nX-KDE-Submenu=" + kConvertTitle + "\n" + sections;
      // Marked executable because KDE expects that of service menus in a user's own folder.
      files.push_back({kServiceMenus / ("vorn-suite-convert-" + module + ".desktop"), entry, true});
    }
  }
  if (catalog) {
    // The inode/directory type limits the KDE entry to folders. The Nautilus script has no such
    // filter, as Nautilus offers scripts for any selection.
    std::string entry = std::string("[Desktop Entry]\nType=Application\nName=") + kCatalogTitle +
                        "\nNoDisplay=true\nExec=" + desktop_exec_arg(tool) +
                        " catalog %F\nMimeType=inode/directory;\nActions=add-folder;\n"
                        "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n\n[Desktop Action add-folder]\nName=" +
                        kCatalogTitle + "\nExec=" + desktop_exec_arg(tool) + " catalog %F\n";
    files.push_back({kServiceMenus / "vorn-suite-catalog.desktop", entry, true});
    files.push_back({kNautilusScripts / kCatalogTitle, nautilus_script(tool, "catalog"), true});
  }
  return files;
}

// The first folder that cannot be found ends the call with its own failure. The request tool is
// expected beside the running program, so moving the program changes the path written into the
// actions.
Result<FileManagerLayout> default_file_manager_layout() {
  auto data = host::paths::local_data_dir();
  if (!data) return data.failure();
  auto config = host::paths::config_dir();
  if (!config) return config.failure();
  auto exe_dir = host::paths::executable_dir();
  if (!exe_dir) return exe_dir.failure();
  return FileManagerLayout{*data, *config / "VornSuite" / "explorer-convert", *exe_dir / "vorn-explorer-request"};
}

std::unique_ptr<RegistrationHost> make_file_manager_host(FileManagerLayout layout) {
  return std::make_unique<FileManagerHost>(std::move(layout));
}

namespace {

// Answers "not bundled" to every question: the build cannot tell where its actions would go.
class UnavailableHost final : public RegistrationHost {
 public:
  std::optional<std::string> missing_for_status() override { return std::string(kNotBundledSentence); }
  std::optional<std::string> missing_for(RegistrationScript) override { return std::string(kNotBundledSentence); }
  std::optional<std::string> read_value(const std::string&) override { return std::nullopt; }
  void write_values(bool, bool) override {}
  // registration_status and set_registration do not get this far, since the missing answers above
  // make them return first.
  Result<std::string> run(RegistrationScript, bool) override { return make_error("not bundled"); }
};

}  // namespace

std::unique_ptr<RegistrationHost> make_platform_registration_host() {
  auto layout = default_file_manager_layout();
  if (!layout) return std::make_unique<UnavailableHost>();
  return make_file_manager_host(std::move(*layout));
}

// Both handlers hold a copy of the factory and build a new host for every call, so nothing is
// carried over between calls except what is stored on the system.
void register_explorer_registration_commands(host::CommandTable& table,
                                             std::function<std::unique_ptr<RegistrationHost>()> make_host) {
  table.add("explorer_convert_registration_status", host::RunOn::EventThread,
            [make_host](host::CommandCall& call, const host::Args&) -> Result<Json> {
              auto h = make_host();
              return registration_to_json(registration_status(*h, release_channel_of(call.app).channel));
            });
  table.add("explorer_convert_set_registration", host::RunOn::EventThread,
            [make_host](host::CommandCall& call, const host::Args& args) -> Result<Json> {
              // Both arguments are read before a host is made, so a call lacking one of them fails
              // without changing anything.
              auto convert = args.get<bool>("convertEnabled");
              if (!convert) return convert.failure();
              auto catalog = args.get<bool>("catalogEnabled");
              if (!catalog) return catalog.failure();
              auto h = make_host();
              return registration_to_json(set_registration(*h, release_channel_of(call.app).channel, *convert, *catalog));
            });
}

}  // namespace vorn
