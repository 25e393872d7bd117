// Scanning sources and planning outputs: one row per input and output format, named by the rename
// template below the output folder, with conflicts (an existing output, an output that would replace
// its source, two rows on one name) found and decided by the chosen policies. Plans stay in the
// engine by id, paged to the page, with their conflicts and per-row encodings set later.
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "common/folder_walk.hpp"
#include "common/name_fit.hpp"
#include "common/worker_pool.hpp"
#include "host/path_containment.hpp"
#include "host/text.hpp"
#include "picture/picture_engine.hpp"
#include "vorn_generated/formats.hpp"

namespace picture {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

// Relies on the generated table having a "pictures" entry, since there is no fallback for a
// missing one.
const vorn::formats::Module& module() { return *vorn::formats::find_module("pictures"); }

constexpr std::size_t kMaxTemplate = 4096;

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder below a source root that `path` lies in ("" at the root or outside every root), inside
// the root's branch when the roots have branches (one folder name per root, in the same order).
std::string relative_folder(const std::string& path, const std::vector<std::string>& roots, const std::vector<std::string>& branches) {
  fs::path parent = fs::path(path).parent_path();
  for (std::size_t i = 0; i < roots.size(); ++i) {
    fs::path r = fs::path(roots[i]).lexically_normal();
    // Normalizing "/photos/" keeps its trailing slash, which counts as an empty last element and
    // would spoil the comparison below.
    if (!r.has_filename()) r = r.parent_path();
    fs::path rel = parent.lexically_normal().lexically_relative(r);
    // An empty result means the two paths cannot be related, and a leading ".." means the file
    // lies outside this root.
    if (rel.empty() || *rel.begin() == "..") continue;
    fs::path place = i < branches.size() ? fs::path(branches[i]) : fs::path();
    // A file directly in the root gives ".", which must not become a folder element of its own.
    if (rel != ".") place /= rel;
    return place.string();
  }
  return "";
}

// The output file name of the rename template: {filename} (the source name without extension),
// {ext} (the output extension), {format}, {index} (1-based row number) and {width}/{height}.
std::string apply_template(const std::string& tmpl, const Json& input, const std::string& ext, const std::string& format,
                           std::size_t index) {
  std::string stem = fs::path(input.value("path", "")).stem().string();
  // A width or height missing from the input is inserted as "0", because input_count reports it
  // so.
  std::map<std::string, std::string> values = {
      {"filename", stem}, {"name", stem}, {"ext", ext}, {"format", format}, {"index", std::to_string(index)},
      {"width", std::to_string(input_count(input, "width"))}, {"height", std::to_string(input_count(input, "height"))}};
  std::string out;
  for (std::size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      std::size_t end = tmpl.find('}', i);
      if (end != std::string::npos) {
        auto it = values.find(tmpl.substr(i + 1, end - i - 1));
        if (it != values.end()) {
          out += it->second;
          i = end + 1;
          continue;
        }
      }
    }
    // Only one character is copied after a failed match, so a later placeholder can still be
    // found: in "{x{ext}" the key "x{ext" is unknown, yet "{ext}" is replaced afterwards.
    out += tmpl[i++];
  }
  return out;
}

// Any decision other than "convert" or "skip" counts as pending. Five rows with three converts,
// one skip and one ask give ready 3, pending 1 and rowCount 5. Both planning and resolving answer
// with these counts.
Json plan_counts(const Plan& plan) {
  std::size_t ready = 0, pending = 0;
  for (const auto& r : plan.rows) {
    if (r.decision == "convert") ++ready;
    else if (r.decision != "skip") ++pending;
  }
  return {{"pendingConflictCount", pending}, {"readyRowCount", ready}, {"rowCount", plan.rows.size()}};
}

// Decides a conflicting row by a policy: rename, overwrite or skip ("ask" leaves it waiting).
void decide(PlanRow& row, const std::string& policy, const std::map<std::string, bool>& taken) {
  if (policy == "rename") {
    rename_to_free(row, taken);
    row.decision = "convert";
  } else if (policy == "overwrite") {
    row.decision = "convert";
    // Reaches the page as "replacesExisting", which tells an agreed overwrite from a plain
    // conversion.
    row.replaces = true;
  } else if (policy == "skip") {
    row.decision = "skip";
    row.detail = row.conflict == "same-as-input" ? "Skipped: the output would replace its source."
                                                 : "Skipped: the output file already exists.";
  } else {
    row.decision = "ask";
  }
}

}  // namespace

// Formats of the table come first, then raw formats, whose extension serves as their id. Raw names
// are compared exactly, so callers pass the extension in lower case. An unknown extension gives an
// empty string.
std::string format_of_extension(const std::string& ext) {
  if (const auto* f = vorn::formats::format_for_extension(module(), ext)) return std::string(f->id);
  for (auto raw : module().raw_formats)
    if (raw == ext) return std::string(raw);
  return "";
}

// The checks come before the lookup because indexing a const object by a missing key is not
// allowed. Negative, fractional and text values all give 0. A number must be stored as unsigned,
// as the JSON parser does for non-negative integers.
std::uint64_t input_count(const Json& input, const char* key) {
  if (!input.is_object() || !input.contains(key) || !input[key].is_number_unsigned()) return 0;
  return input[key].get<std::uint64_t>();
}

// Tells a format that has no save entry, or is not in the table, from one that could be saved but
// is not available here. The text has no final period because the planner adds it.
std::string unwritable_reason(const std::string& format) {
  const auto* f = vorn::formats::find_format(module(), format);
  if (!f || f->save.empty()) return (f ? std::string(f->label) : format) + " files are read but never written";
  return std::string(f->label) + " output is not available on this machine";
}

std::string format_label(const std::string& id) {
  const auto* f = vorn::formats::find_format(module(), id);
  return f ? std::string(f->label) : id;
}

// Only the last extension is split off: "/a/b.png" with 1 gives "/a/b-copy(1).png", and "x.tar.gz"
// gives "x.tar-copy(1).gz".
std::string copy_name(const std::string& path, int n) {
  fs::path p(path);
  return (p.parent_path() / (p.stem().string() + "-copy(" + std::to_string(n) + ")" + p.extension().string())).string();
}

// Tries numbers from 1 until a name is neither claimed by the plan, nor on disk, nor the source
// itself. The new name is not added to `taken`, so the caller must do that before handling another
// row.
void rename_to_free(PlanRow& row, const std::map<std::string, bool>& taken) {
  // Each candidate is built from the first name, so suffixes do not pile up as "-copy(1)-copy(2)".
  std::string base = row.output;
  for (int n = 1;; ++n) {
    std::string candidate = copy_name(base, n);
    if (!taken.count(candidate) && !exists(candidate) && candidate != row.input_path) {
      row.output = candidate;
      return;
    }
  }
}

// Optional fields are left out when unset, so the page must treat a missing key as "none".
Json PlanRow::to_json() const {
  Json row = {{"id", id}, {"input", input}, {"outputFile", output}, {"outputFormat", format},
              {"conflictKind", conflict}, {"decision", decision}};
  if (!detail.empty()) row["detail"] = detail;
  if (!problem.empty()) row["sourceProblem"] = problem;
  if (!quality.is_null()) row["quality"] = quality;
  if (replaces) row["replacesExisting"] = true;
  return row;
}

Engine& Engine::instance() {
  static Engine engine;
  return engine;
}

// The returned shared pointer keeps the plan alive for the whole command, even if the store lets
// go of it meanwhile.
std::shared_ptr<Plan> Engine::plan(const std::string& id) {
  auto held = plans_.find(id);
  if (!held) throw CommandError{"Unknown plan \"" + id + "\": it was replaced or the engine restarted. Plan again."};
  return held;
}

Json Engine::scan_images(const Json& payload, CommandContext& ctx) {
  sidecar::Payload req(payload);
  std::vector<std::string> paths = req.texts("paths", true);
  std::vector<std::string> formats = req.texts("formats", false);
  for (const auto& f : formats)
    if (format_of_extension(f).empty() && !vorn::formats::find_format(module(), f))
      req.refuse("formats", "a list of picture format ids");
  sidecar::WalkOptions options;
  options.recursive = req.flag("recursive", true);
  options.max_files = static_cast<std::size_t>(req.integer("maxFiles", 50000, 1, 1'000'000));
  options.skip_junk = req.flag("skipJunkDirectories", true);
  options.cancel = &ctx.cancel_token();
  // An empty format list accepts every extension that maps to a known format.
  options.accept = [&](const std::string& ext) {
    std::string id = format_of_extension(ext);
    return !id.empty() && (formats.empty() || std::find(formats.begin(), formats.end(), id) != formats.end());
  };
  sidecar::WalkResult walked = sidecar::walk_paths(paths, options);
  if (walked.cancelled) throw CommandError{"Scan cancelled."};
  // Sized up front so that each task writes only its own slot. That needs no lock and keeps the
  // order of the walk.
  std::vector<Json> files(walked.files.size());
  // Headers only: libvips reads the size without decoding pixels, from the file as checked (a name
  // that stands for a pipe by now is told unreadable at once).
  sidecar::shared_pool().run_all(walked.files.size(), [&](std::size_t i) {
    const auto& f = walked.files[i];
    Json rec = {{"path", f.path}, {"format", format_of_extension(sidecar::lower_extension(f.path))},
                {"width", 0}, {"height", 0}, {"bytes", f.size}, {"hasAlpha", false}};
    // After a cancel the remaining entries keep zero sizes and are not marked unreadable, since
    // nobody tried to read them.
    if (!ctx.cancelled()) {
      // Declared outside the try block because the checked picture must outlive the image that is
      // opened through its name.
      std::optional<CheckedPicture> picture;
      // A file that fails the check must not end the whole scan, so the error is swallowed and the
      // file is reported as unreadable below. Empty files skip the check and end up the same way.
      try {
        if (f.size > 0) picture.emplace(f.path);
      } catch (const CommandError&) {
      }
      VipsImage* img = picture ? vips_image_new_from_file(picture->name().c_str(), nullptr) : nullptr;
      if (img) {
        rec["width"] = vips_image_get_width(img);
        rec["height"] = vips_image_get_height(img);
        rec["hasAlpha"] = static_cast<bool>(vips_image_hasalpha(img));
        g_object_unref(img);
      } else {
        // libvips collects error text in a shared buffer, so it is emptied here to keep this
        // file's message out of later errors.
        vips_error_clear();
        rec["unreadable"] = true;
      }
    }
    files[i] = std::move(rec);
  });
  Json answer = {{"files", files}, {"warnings", walked.warnings}};
  if (walked.truncated) answer["truncated"] = true;
  return answer;
}

// Validates the whole request first, then builds the plan locally and stores it only when
// complete. A refusal or a cancel on the way therefore leaves no half-made plan behind.
Json Engine::plan_conversions(const Json& payload, CommandContext& ctx) {
  sidecar::Payload req(payload);
  const Json& inputs = req.raw("inputs");
  if (!inputs.is_array()) req.refuse("inputs", "a list of pictures");
  std::string output_dir = req.optional_text("outputDir").value_or("");
  bool same_as_input = req.flag("sameAsInput", false);
  std::vector<std::string> out_formats = req.texts("outputFormats", !same_as_input);
  for (const auto& f : out_formats)
    if (!vorn::formats::find_format(module(), f)) req.refuse("outputFormats", "a list of picture format ids");
  if (!same_as_input && out_formats.empty()) req.refuse("outputFormats", "a list of at least one picture format id");
  sidecar::Payload rename = req.object("rename");
  std::string tmpl = rename.optional_text("template").value_or("{filename}.{ext}");
  if (tmpl.size() > kMaxTemplate) rename.refuse("template", "at most 4096 characters");
  // Names stay inside the output folder: a template (from a preset, too) cannot add folders.
  if (tmpl.find('/') != std::string::npos || tmpl.find('\\') != std::string::npos || tmpl.find("..") != std::string::npos ||
      tmpl.find('\0') != std::string::npos)
    rename.refuse("template", "a file name without folder separators or \"..\"");
  bool lowercase_ext = rename.flag("lowercaseExt", true);
  bool enforce_dir = rename.flag("enforceOutputDir", true);
  std::string conflict = req.choice("conflict", {"ask", "rename", "overwrite", "skip"}, "rename");
  // There is no "overwrite" choice here, so a plan never starts out replacing a source without
  // asking.
  std::string self = req.choice("selfConvert", {"ask", "rename", "skip"}, "ask");
  bool preserve = req.flag("preserveStructure", true);
  std::vector<std::string> roots = req.texts("sourceRoots", false);
  // A branch of its own in the output folder for each source root, so that one place below two roots
  // never names one output.
  std::vector<std::string> branches = req.texts("sourceBranches", false);
  if (!branches.empty() && branches.size() != roots.size()) req.refuse("sourceBranches", "one folder name per source root");
  for (const auto& b : branches)
    if (!sidecar::is_plain_folder_name(b)) req.refuse("sourceBranches", "one folder name per source root");
  // Leaves the rows out of the answer, which keeps it small for large plans; get_prepared_plan
  // then serves them page by page.
  bool omit = req.flag("omitRows", false);
  if (!output_dir.empty() && output_dir.front() != '/') req.refuse("outputDir", "an absolute path");
  if (output_dir.empty() && !same_as_input && enforce_dir) req.refuse("outputDir", "an output folder");

  auto plan = std::make_shared<Plan>();
  plan->output_dir = output_dir;
  Json warnings = Json::array();
  std::set<std::string> unwritable;
  // Outputs claimed by the rows of this plan so far, including rows that still wait for an answer.
  std::map<std::string, bool> taken;
  std::size_t skipped_own = 0, total = inputs.size();
  // One source gives one row per target, however often it is listed (as a file and inside a listed folder).
  std::set<std::string> listed;
  auto last_emit = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (ctx.cancelled()) throw CommandError{"Planning cancelled."};
    const Json& input = inputs[i];
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string() ||
        input["path"].get<std::string>().empty() || input["path"].get<std::string>().front() != '/')
      req.refuse("inputs", "a list of pictures with absolute paths");
    std::string path = input["path"];
    // "/a/./b.png" and "/a/b.png" count as one source. The comparison is on text, so links are not
    // resolved.
    if (!listed.insert(fs::path(path).lexically_normal().string()).second) continue;
    // A folder job does not take in its own earlier outputs.
    if (!output_dir.empty() && host::lies_below(path, output_dir) &&
        std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return host::lies_below(output_dir, r); })) {
      ++skipped_own;
      continue;
    }
    std::vector<std::string> targets = out_formats;
    // Replaces the requested formats, so each source gets exactly one row in its own format.
    if (same_as_input) targets = {format_of_extension(sidecar::lower_extension(path))};
    for (const auto& format : targets) {
      PlanRow row;
      // Ids count rows, not inputs: two formats for the first picture give "r1" and "r2". Skipped
      // rows take an id too.
      row.id = "r" + std::to_string(plan->rows.size() + 1);
      row.input = input;
      row.input_path = path;
      row.format = format;
      const auto* f = vorn::formats::find_format(module(), format);
      std::string ext = f ? std::string(f->extension) : format;
      if (!lowercase_ext) {
        std::string src_ext = fs::path(path).extension().string();
        // With source "B.JPG" and output extension "jpg" the result keeps "JPG". A real change of
        // format, such as to webp, uses the table's extension.
        if (src_ext.size() > 1 && host::ascii_lower(src_ext.substr(1)) == ext) ext = src_ext.substr(1);  // keep the source's spelling
      }
      // The index is the position in the input list, so all formats of one picture share it, and
      // repeated or left-out inputs leave gaps.
      std::string name = apply_template(tmpl, input, ext, format, i + 1);
      if (name.empty() || name == "." ) rename.refuse("template", "a template that gives a file name");
      // Without an output folder each result goes beside its source.
      fs::path folder = output_dir.empty() ? fs::path(path).parent_path() : fs::path(output_dir);
      if (preserve && !output_dir.empty()) folder /= relative_folder(path, roots, branches);
      // Normalized so that the text comparisons with the source and with `taken` below hold.
      row.output = (folder / name).lexically_normal().string();
      // The order of these cases matters. Unwritable rows come first, so they claim no name. The
      // source test must precede the test for an existing file, because a source normally exists
      // too and would otherwise fall under the general conflict policy, which may be "overwrite".
      if (!f || !can_write(format)) {
        row.decision = "skip";
        row.detail = "Skipped: " + unwritable_reason(format) + ".";
        unwritable.insert(format);
      } else if (row.output == fs::path(path).lexically_normal().string()) {
        row.conflict = "same-as-input";
        decide(row, self, taken);
      } else if (taken.count(row.output)) {
        // Two rows of this plan on one name: the later one always gets a free name.
        rename_to_free(row, taken);
      } else if (exists(row.output)) {
        row.conflict = "existing-output";
        decide(row, conflict, taken);
      }
      // Must follow the decision, since a rename changes the output. Waiting rows claim their name
      // as well, so a later row cannot move onto it.
      if (row.decision != "skip") taken[row.output] = true;
      plan->rows.push_back(std::move(row));
    }
    auto now = std::chrono::steady_clock::now();
    // Sends at most about five progress events a second, however fast the inputs go by.
    if (now - last_emit > std::chrono::milliseconds(200)) {
      last_emit = now;
      ctx.emit("plan-progress", {{"completed", i + 1}, {"total", total}, {"phase", "planning"}, {"currentInput", path}});
    }
  }
  ctx.emit("plan-progress", {{"completed", total}, {"total", total}, {"phase", "finalizing"}});
  Json findings = plan_findings(*plan, {unwritable.begin(), unwritable.end()}, ctx.cancel_token());
  if (skipped_own) warnings.push_back(std::to_string(skipped_own) + " file(s) inside the output folder were left out.");
  // Must come before the answer is built, which reads the plan's id. From here on other commands
  // can reach the plan, so later changes to its rows need the lock.
  plans_.hold(plan);
  Json answer = plan_counts(*plan);
  answer["planId"] = plan->id;
  answer["warnings"] = warnings;
  answer["preflightFindings"] = std::move(findings);
  answer["rows"] = Json::array();
  if (omit) answer["rowsOmitted"] = true;
  else
    for (const auto& r : plan->rows) answer["rows"].push_back(r.to_json());
  return answer;
}

Json Engine::get_prepared_plan(const Json& payload, CommandContext&) {
  sidecar::Payload req(payload);
  auto plan = this->plan(req.text("planId"));
  auto page = sidecar::RowPage::of(req);
  // Resolving conflicts and setting encodings change rows in place, so a page is read under the
  // same lock and never shows a half-changed row.
  std::lock_guard lock(mu_);
  Json answer = sidecar::page_rows(plan->rows, page);
  answer["rowCount"] = plan->rows.size();
  return answer;
}

// Settles waiting rows, either the one named by rowId or all of them, and answers with fresh
// counts. Rows already set to convert or skip stay as they are, so repeating a call does no harm,
// and naming a settled row is not an error.
Json Engine::resolve_prepared_plan_conflicts(const Json& payload, CommandContext&) {
  sidecar::Payload req(payload);
  auto plan = this->plan(req.text("planId"));
  // The empty default stands for "not given" and is refused next, so a missing resolution never
  // picks a policy silently.
  std::string resolution = req.choice("resolution", {"rename", "overwrite", "skip"}, "");
  if (resolution.empty()) req.refuse("resolution", "\"rename\", \"overwrite\" or \"skip\"");
  std::optional<std::string> row_id = req.optional_text("rowId");
  std::lock_guard lock(mu_);
  // The map used in planning is not kept, so the claimed names are rebuilt from the rows that will
  // be converted.
  std::map<std::string, bool> taken;
  for (const auto& r : plan->rows)
    if (r.decision == "convert") taken[r.output] = true;
  // Without a row id nothing has to be found, so a plan with no waiting rows still succeeds.
  bool found = !row_id;
  for (auto& r : plan->rows) {
    if (row_id && r.id != *row_id) continue;
    found = true;
    if (r.decision == "convert" || r.decision == "skip") continue;
    decide(r, resolution, taken);
    // Recorded at once, so that two renames in the same call cannot end on one name.
    if (r.decision == "convert") taken[r.output] = true;
  }
  if (!found) throw CommandError{"No row \"" + *row_id + "\" in plan " + plan->id + "."};
  return plan_counts(*plan);
}

// Sets the encoding on rows that share the named row's output format. With three webp rows, two of
// them from one folder, scope "folder" on one of those two gives matching 3 and affected 2.
Json Engine::apply_prepared_encoding_overrides(const Json& payload, CommandContext&) {
  sidecar::Payload req(payload);
  auto plan = this->plan(req.text("planId"));
  std::string row_id = req.text("rowId");
  std::string scope = req.choice("scope", {"row", "folder", "selected", "unselected", "all", "output-format"}, "row");
  // A missing encoding and a null one differ: without the key nothing changes and the call only
  // counts matching rows, while null clears the rows' own encoding.
  bool change = req.given("encoding");
  const Json& encoding = req.raw("encoding");
  if (change && !encoding.is_null() && !encoding.is_object()) req.refuse("encoding", "a picture encoding or null");
  std::lock_guard lock(mu_);
  auto target = std::find_if(plan->rows.begin(), plan->rows.end(), [&](const PlanRow& r) { return r.id == row_id; });
  if (target == plan->rows.end()) throw CommandError{"No row \"" + row_id + "\" in plan " + plan->id + "."};
  std::string format = target->format;
  // Compares the direct parent folder only, so pictures in subfolders are outside the "folder"
  // scope.
  std::string folder = fs::path(target->input_path).parent_path().string();
  std::size_t matching = 0, affected = 0;
  for (auto& r : plan->rows) {
    if (r.format != format) continue;
    ++matching;
    // "selected", "all" and "output-format" take every row of this format, and "unselected" takes
    // none, because the plan itself holds no selection.
    bool in_scope = scope == "row"      ? r.id == row_id
                    : scope == "folder" ? fs::path(r.input_path).parent_path().string() == folder
                    : scope != "unselected";
    if (!change || !in_scope) continue;
    r.quality = encoding;
    ++affected;
  }
  return {{"planId", plan->id}, {"outputFormat", format}, {"matchingFormatCount", matching},
          {"affectedCount", affected}, {"encoding", change ? encoding : Json()}};
}

}  // namespace picture
