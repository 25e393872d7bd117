// convert_images: the rows of a kept plan or of the request, run by the convert service in process,
// one libvips pipeline per slot, each output written under a temporary name and renamed when whole.
#include <malloc.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/convert_service.hpp"
#include "common/kept_original.hpp"
#include "common/size_text.hpp"
#include "common/worker_pool.hpp"
#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::ItemStatus;
using sidecar::Json;
namespace fs = std::filesystem;

namespace {

std::uint64_t size_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A row sent by the page (inline shape).
PlanRow row_from_json(const Json& j, std::size_t index) {
  if (!j.is_object() || !j.contains("input") || !j["input"].is_object() || !j["input"].contains("path") ||
      !j["input"]["path"].is_string() || !j.contains("outputFile") || !j["outputFile"].is_string() ||
      !j.contains("outputFormat") || !j["outputFormat"].is_string())
    throw CommandError{"Invalid payload: \"rows[" + std::to_string(index) +
                       "]\" must be a plan row with input.path, outputFile and outputFormat."};
  PlanRow row;
  row.id = j.value("id", "r" + std::to_string(index + 1));
  row.input = j["input"];
  row.input_path = j["input"]["path"];
  row.output = j["outputFile"];
  row.format = j["outputFormat"];
  row.conflict = j.value("conflictKind", "none");
  row.decision = j.value("decision", "convert");
  if (j.contains("detail") && j["detail"].is_string()) row.detail = j["detail"];
  if (j.contains("quality") && j["quality"].is_object()) row.quality = j["quality"];
  row.replaces = j.value("replacesExisting", false);
  if (row.input_path.empty() || row.input_path.front() != '/' || row.output.empty() || row.output.front() != '/')
    throw CommandError{"Invalid payload: \"rows[" + std::to_string(index) + "]\" must name absolute paths."};
  return row;
}

// "rowOverrides": [{id, decision?, outputFile?, quality?, detail?}] over a kept plan's rows, what the
// review changed: a decision ("convert" and "rename" write the row's name as it stands or as given,
// "overwrite" may replace a file on disk, "skip" leaves the row out, with its reason when given), a name,
// and the row's own encoding (null: the format's shared one again). Applied to the run's copy of the rows;
// the kept plan stays as it was planned. Refused in one form when wrong.
void apply_row_overrides(const sidecar::Payload& req, std::vector<PlanRow>& rows) {
  const Json& raw = req.raw("rowOverrides");
  if (raw.is_null()) return;
  if (!raw.is_array()) req.refuse("rowOverrides", "a list of row decisions");
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) index.emplace(rows[i].id, i);
  std::set<std::string> seen;
  for (const auto& entry : raw) {
    if (!entry.is_object()) req.refuse("rowOverrides", "a list of row decisions");
    sidecar::Payload o(entry);
    std::string id = o.text("id");
    if (!seen.insert(id).second) req.refuse("rowOverrides", "one decision per row");
    auto at = index.find(id);
    if (at == index.end()) throw CommandError{"The prepared plan has no row " + id + "."};
    PlanRow& row = rows[at->second];
    if (o.has("outputFile")) {
      std::string file = o.text("outputFile");
      if (file.empty() || file.front() != '/') o.refuse("outputFile", "an absolute path");
      row.output = file;
    }
    if (entry.contains("quality")) {
      const Json& q = entry["quality"];
      if (!q.is_null() && !q.is_object()) o.refuse("quality", "a picture encoding or null");
      row.quality = q;
    }
    if (!o.has("decision")) continue;
    std::string decision = o.choice("decision", {"convert", "rename", "overwrite", "skip"}, "convert");
    if (decision == "skip") {
      row.decision = "skip";
      row.replaces = false;
      if (auto detail = o.optional_text("detail")) row.detail = *detail;
      continue;
    }
    row.conflict = "none";
    row.decision = "convert";
    row.replaces = decision == "overwrite";
    row.detail.clear();
  }
}

}  // namespace

Json Engine::convert_images(const Json& payload, CommandContext& ctx) { return run_images(payload, ctx, nullptr); }

Json Engine::list_runs(const Json& payload, CommandContext&) { return convert_.list_runs(payload); }

Json Engine::resume_run(const Json& payload, CommandContext& ctx) {
  return convert_.resume_run(payload, [&](const Json& request, const sidecar::StoredRun* stored) { return run_images(request, ctx, stored); });
}

namespace {

// A run's rows through libvips in this process: one pipeline per slot, each slot given its share of
// the processors unless the request says, the concurrency given back when the run ends.
class PictureDriver final : public sidecar::ConvertDriver {
 public:
  PictureDriver(const std::vector<PlanRow>& rows, const std::map<std::string, EncodeSettings>& settings, const Json& plan_json,
                std::string output_dir, bool enforce, bool dry, bool compress, std::optional<std::int64_t> max_encoders,
                std::optional<std::int64_t> threads_per)
      : rows_(rows), settings_(settings), plan_json_(plan_json), output_dir_(std::move(output_dir)), enforce_(enforce), dry_(dry), compress_(compress),
        max_encoders_(max_encoders), threads_per_(threads_per), concurrency_(vips_concurrency_get()) {}
  ~PictureDriver() override { vips_concurrency_set(concurrency_); }

  std::vector<sidecar::ConvertRow> plan() override {
    std::vector<sidecar::ConvertRow> out;
    for (const auto& r : rows_)
      out.push_back({.input = r.input_path,
                     .output = r.output,
                     .folder = enforce_ ? output_dir_ : std::string(),
                     .label = r.format,
                     .converts = r.decision == "convert",
                     .record = r.to_json()});
    return out;
  }

  std::size_t slots(const std::vector<sidecar::ConvertRow>& rows) override {
    std::size_t cores = sidecar::WorkerPool::default_size();
    std::size_t n = max_encoders_ ? static_cast<std::size_t>(*max_encoders_) : cores;
    slots_ = std::max<std::size_t>(1, std::min(n, std::max<std::size_t>(rows.size(), 1)));
    vips_concurrency_set(threads_per_ ? static_cast<int>(*threads_per_) : static_cast<int>(std::max<std::size_t>(1, cores / slots_)));
    return slots_;
  }

  Json base(std::size_t i) const override {
    return {{"input", rows_[i].input_path}, {"output", rows_[i].output}, {"inputBytes", size_of(rows_[i].input_path)}};
  }

  sidecar::RowOutcome encode(std::size_t i, sidecar::BatchItem& item) override {
    // libvips keeps buffers for each thread that ran a pipeline until that thread says it is done; the
    // slots' threads live on after the run, so each gives its buffers back once its row is written.
    struct ThreadBuffers {
      ~ThreadBuffers() { vips_thread_shutdown(); }
    } release;
    return encode_row(i, item);
  }

 private:
  sidecar::RowOutcome encode_row(std::size_t i, sidecar::BatchItem& item) {
    const PlanRow& row = rows_[i];
    Json data = base(i);
    const std::uint64_t in_bytes = data["inputBytes"];
    if (row.decision != "convert") {
      // The reason the plan gave; a row sent without one is told why by its format where that is the cause.
      std::string why = !row.detail.empty()  ? row.detail
                        : !can_write(row.format) ? "Skipped: " + unwritable_reason(row.format) + "."
                                                 : "Skipped: the conflict was not decided.";
      return {ItemStatus::Skipped, why, {}, 0, 0, data};
    }
    if (dry_) return {ItemStatus::Completed, "Dry run: nothing was written.", {}, 0, 0, data};
    auto failed = [&](std::string detail) { return sidecar::RowOutcome{ItemStatus::Failed, std::move(detail), {}, 0, 0, data}; };
    auto cancelled = [&] { return sidecar::RowOutcome{ItemStatus::Cancelled, {}, {}, 0, 0, data}; };
    if (item.wait_while_paused()) return cancelled();
    std::error_code ec;
    fs::create_directories(fs::path(row.output).parent_path(), ec);
    if (ec) return failed("Cannot make the output folder: " + ec.message() + ".");
    EncodeSettings own = settings_.at(row.format);
    if (row.quality.is_object()) own = read_settings(plan_json_, row.format, row.quality);
    std::optional<sidecar::PendingOutput> pending;
    try {
      pending.emplace(row.output);
    } catch (const CommandError& e) {
      return failed(e.message);
    }
    sidecar::PendingOutput& out = *pending;
    // Between steps: a pause holds the item there, a cancel ends it.
    auto stop = [&] { return item.wait_while_paused(); };
    // Written into the file made above, whatever its name points to meanwhile.
    PagesWritten pages;
    try {
      read_shared_errors();  // forgets what an earlier row of this slot read
      try {
        encode_file(row.input_path, out.in_process_path(), own, stop, &pages);
      } catch (const CommandError&) {
        // A reason read from libvips's one error buffer while other slots decode may be theirs: the
        // row runs again alone, and what that run says is its own.
        if (slots_ < 2 || item.cancelled() || !read_shared_errors()) throw;
        DecodeShare alone = DecodeShare::alone(stop);
        if (!alone.held()) throw CommandError{"Cancelled."};
        vips_error_clear();
        encode_file(row.input_path, out.in_process_path(), own, stop, &pages);
      }
    } catch (const PictureFailure& e) {
      if (item.cancelled()) return cancelled();
      if (!e.technical.empty()) data["technicalDetail"] = e.technical;
      return failed(e.message);
    } catch (const CommandError& e) {
      if (item.cancelled()) return cancelled();
      return failed(e.message);
    }
    if (item.cancelled()) return cancelled();
    // Compress never loses a frame or a page, and never keeps a file that is not smaller: the
    // original stays as it is, copied into the output folder so that the folder holds every picture
    // of the run (the rule every engine shares), and the run counts no saving for it.
    if (compress_) {
      struct stat made {};
      const std::uint64_t made_bytes = ::fstat(out.fd(), &made) == 0 ? static_cast<std::uint64_t>(made.st_size) : 0;
      std::string reason;
      if (pages.written < pages.source)
        reason = "its " + std::to_string(pages.source) + (pages.animated ? " frames" : " pages") + " cannot all be kept in a compressed file.";
      else if (made_bytes >= in_bytes)
        reason = "compressing it gave no smaller file (" + sidecar::size_text(static_cast<double>(in_bytes)) + " before, " +
                 sidecar::size_text(static_cast<double>(made_bytes)) + " after).";
      if (!reason.empty()) {
        out.discard();
        sidecar::KeptOriginal kept = sidecar::keep_original(row.input_path, row.output, reason, copy_name);
        if (kept.copy.empty()) data.erase("output");
        else data["output"] = kept.copy;
        return {ItemStatus::Skipped, kept.detail, {}, 0, 0, data};
      }
    }
    auto problem = out.commit(row.replaces);
    // A name taken on disk since the plan was made: the output takes the next free "-copy(n)" name.
    for (int n = 1; problem && *problem == sidecar::PendingOutput::kTaken && !row.replaces && n < 10000; ++n) {
      out.retarget(copy_name(row.output, n));
      problem = out.commit(false);
      if (!problem) data["output"] = out.final_path().string();
    }
    if (problem) return failed("Could not save " + row.output + ": " + *problem + ".");
    std::uint64_t out_bytes = size_of(out.final_path().string());
    data["outputBytes"] = out_bytes;
    return {ItemStatus::Completed, {}, out.final_path().string(), in_bytes, out_bytes, data};
  }

 private:
  const std::vector<PlanRow>& rows_;
  const std::map<std::string, EncodeSettings>& settings_;
  const Json& plan_json_;
  const std::string output_dir_;
  const bool enforce_, dry_;
  const bool compress_;  // each picture into its own format, kept as it is unless that makes it smaller
  const std::optional<std::int64_t> max_encoders_, threads_per_;
  const int concurrency_;
  std::size_t slots_ = 1;
};

}  // namespace

Json Engine::run_images(const Json& payload, CommandContext& ctx, const sidecar::StoredRun* resumed) {
  sidecar::Payload req(payload);
  sidecar::Payload plan_req = req.object("plan");
  const Json& plan_json = req.raw("plan");
  std::vector<PlanRow> rows;
  if (req.flag("usePreparedPlan", false)) {
    auto kept = plan(req.text("planId"));
    std::string policy = req.choice("preparedPlanConflictResolution", {"rename", "overwrite", "skip", ""}, "");
    std::lock_guard lock(mu_);
    if (!policy.empty()) {
      // The caller's policy decides what still waits.
      std::map<std::string, bool> taken;
      for (const auto& r : kept->rows)
        if (r.decision == "convert") taken[r.output] = true;
      for (auto& r : kept->rows) {
        if (r.decision == "convert" || r.decision == "skip") continue;
        if (policy == "rename") rename_to_free(r, taken), r.decision = "convert";
        else if (policy == "overwrite") r.decision = "convert", r.replaces = true;
        else r.decision = "skip";
        if (r.decision == "convert") taken[r.output] = true;
      }
    }
    rows = kept->rows;
  } else {
    const Json& list = req.raw("rows");
    if (!list.is_array()) req.refuse("rows", "a list of plan rows");
    for (std::size_t i = 0; i < list.size(); ++i) rows.push_back(row_from_json(list[i], i));
  }
  // What the review changed on a kept plan travels beside its id.
  if (req.flag("usePreparedPlan", false)) apply_row_overrides(req, rows);
  std::string output_dir = plan_req.optional_text("outputDir").value_or("");
  bool enforce = plan_req.object("rename").flag("enforceOutputDir", true);
  bool dry = plan_req.flag("dryRun", false);
  bool compress = plan_req.flag("sameAsInput", false);
  plan_req.choice("conflict", {"ask", "rename", "overwrite", "skip"}, "rename");
  auto max_encoders = plan_req.optional_integer("maxConcurrentEncoders", 1, 64);
  auto threads_per = plan_req.optional_integer("ffmpegThreadsPerEncoder", 1, 64);
  const Json& by_format = plan_req.raw("qualityByFormat");
  const Json& first_quality = plan_req.raw("quality");
  std::string first_format = plan_req.optional_text("outputFormat").value_or("");

  // Settings per output format, read once (a bad record fails the command before anything runs).
  std::map<std::string, EncodeSettings> settings;
  for (const auto& r : rows) {
    if (settings.count(r.format)) continue;
    Json enc = by_format.is_object() && by_format.contains(r.format) ? by_format[r.format]
               : r.format == first_format                           ? first_quality
                                                                    : Json();
    settings[r.format] = read_settings(plan_json, r.format, enc);
  }

  // No two rows of one run write one file: a later row aimed at a name an earlier row claims takes a
  // free name instead, and may no longer replace anything (its overwrite was meant for a file on disk,
  // not for another output of this run). No row ever replaces its own source.
  {
    std::map<std::string, bool> claimed;
    for (auto& r : rows) {
      if (r.decision != "convert") continue;
      std::string key = fs::path(r.output).lexically_normal().string();
      if (key == fs::path(r.input_path).lexically_normal().string()) r.replaces = false;
      if (claimed.count(key)) {
        r.replaces = false;
        rename_to_free(r, claimed);
        key = fs::path(r.output).lexically_normal().string();
      }
      claimed[key] = true;
    }
  }

  Json answer;
  {
    PictureDriver driver(rows, settings, plan_json, output_dir, enforce, dry, compress, max_encoders, threads_per);
    sidecar::ConvertRequest request;
    request.attempt_id = req.optional_text("attemptId").value_or("");
    request.dry_run = dry;
    request.record = {{"outputDir", output_dir}, {"plan", plan_json}};
    request.resumed = resumed;
    answer = convert_.run(driver, request, ctx);
  }
  // The decoders' buffers are freed by now, but the allocator keeps freed memory in the heap of each
  // thread that used it: after a batch of large pictures the engine would hold hundreds of MB it no
  // longer uses for the rest of its life. They go back to the system before the answer.
  ::malloc_trim(0);
  return answer;
}

}  // namespace picture
