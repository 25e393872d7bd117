// The audio engine: scanning sources, preparing a batch into a plan held by the engine (paged to the
// page), running it on the batch runner with ffmpeg (validation, quarantine, pause, resume, cancel),
// and keeping each run as a job in the engine's data folder for result windows, retry and restore.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/convert_service.hpp"
#include "common/folder_walk.hpp"
#include "common/held_plans.hpp"
#include "common/protocol.hpp"

namespace audio {

// One planned output.
struct PlanRow {
  std::string id;
  std::string input;
  std::string output;
  std::string format;
  std::string conflict = "none";    // ConflictKind
  std::string decision = "convert"; // RowDecision
  std::string fingerprint;          // "<size>-<mtime ns>" of the source when planned
  sidecar::Json encoding;           // a per-row encoding record, or null
  std::string problem;              // why its source will fail (it cannot be read), or ""
  sidecar::Json to_json() const;
};

struct Plan {
  std::string id;
  std::vector<PlanRow> rows;
  std::string output_root;
  sidecar::Json findings = sidecar::Json::array();
  sidecar::Json pin;
  bool compress = false;  // planned for a compress run (each input in its own format)
};

// Cancel group and batch group of conversions.
inline constexpr const char* kConvertGroup = "convert";

class Engine {
 public:
  static Engine& instance();

  sidecar::Json scan_files(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json list_soundfonts(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json group_same_name(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json prepare_batch(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json get_prepared_batch(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json apply_prepared_encoding_overrides(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json run_conversion(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json retry_failed_job(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json get_conversion_result_window(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json restore_quarantined_output(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json list_jobs(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json delete_job(const sidecar::Json& payload, sidecar::CommandContext& ctx);

  // The plan of an id (the newest when the id is empty); refuses an unknown one.
  std::shared_ptr<Plan> plan(const std::string& id);

 private:
  struct RunSpec;
  sidecar::Json execute(RunSpec& spec, sidecar::CommandContext& ctx);

  std::mutex mu_;
  sidecar::HeldPlans<Plan> plans_{"plan-" + std::to_string(::getpid()) + "-"};
  sidecar::ConvertService convert_{"audio", kConvertGroup,
                                   "An audio conversion is already running. Wait for it to finish or cancel it before starting another.", "audio",
                                   {.progress = "conversion-progress", .phased = true}};
  sidecar::Json last_result_;  // the last run's job, for result windows
};

// "<stem>-copy(<n>)<ext>", keeping a double extension ".opus.<ext>" / ".alac.<ext>".
std::string copy_name(const std::string& path, int n);
using sidecar::path_key;
// Removes what jobs cut off by a crash or a kill left half written in their output folders (jobs left
// "running" by an engine that is gone, even when another process has taken its id since).
void remove_leftovers_of_interrupted_jobs();

}  // namespace audio
