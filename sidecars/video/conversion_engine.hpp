// The video engine's plans and runs: planning rows (one per input and target, with their conflicts),
// keeping the plan for paging and conflict decisions, and running rows through FFmpeg on the batch
// runner with progress in output time, worker statistics, pause, resume and cancel.
#pragma once

#include <unistd.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/convert_service.hpp"
#include "common/run_record.hpp"
#include "common/folder_walk.hpp"
#include "common/held_plans.hpp"
#include "common/protocol.hpp"

namespace video {

struct PlanRow {
  std::string id;
  sidecar::Json input;  // the VideoInput as given
  std::string target_id, target_label, container;
  std::vector<std::string> outputs;
  std::string conflict = "none";  // none, existing-output, same-as-input, duplicate-in-batch
  std::string decision = "convert";
  std::string detail;
  bool replaces = false;
  std::string input_path() const;
  bool pending() const { return conflict != "none" && decision != "skip"; }
  sidecar::Json to_json() const;
  static PlanRow from_json(const sidecar::Json& row);
};

// The cancel group (and pause group) of conversions.
inline constexpr const char* kConvertGroup = "convert";

struct Plan {
  std::string id;
  std::vector<PlanRow> rows;
  sidecar::Json targets = sidecar::Json::array();  // the targets the rows name (compress ones derived)
  std::string output_dir;
};

class Engine {
 public:
  static Engine& instance();
  sidecar::Json plan_conversions(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json get_prepared_plan(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json resolve_conflicts(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json convert_videos(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  // The runs kept on disk (interrupted ones to resume), and the resume of one: its unfinished rows only.
  sidecar::Json list_runs(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json resume_run(const sidecar::Json& payload, sidecar::CommandContext& ctx);

 private:
  // A run of convert_videos, or the resume of the stored run `resumed` (its request as the payload).
  sidecar::Json run_videos(const sidecar::Json& payload, sidecar::CommandContext& ctx, const sidecar::StoredRun* resumed);
  std::shared_ptr<Plan> plan(const std::string& id);
  std::mutex mu_;  // the held plans' rows, converted_
  sidecar::HeldPlans<Plan> plans_{"video-plan-" + std::to_string(::getpid()) + "-"};
  sidecar::ConvertService convert_{"video", kConvertGroup,
                                   "A video conversion is already running. Wait for it to finish or cancel it before starting another.",
                                   "videos"};
  // Rows converted by earlier runs: row id -> the output it made and its size. A retry that sends a
  // finished row again (every row of an input with a failed output) keeps that output.
  std::map<std::string, std::pair<std::string, std::uintmax_t>> converted_;
};

// The videos scans found, kept by record id so that a plan can name them instead of carrying every
// probed video back (a plan of 50,000 videos no longer fits in one command line). Records are kept as
// compact JSON; the oldest scans are let go once more than kMaxRecords are held (never the newest).
class ScannedVideos {
 public:
  static constexpr std::size_t kMaxRecords = 200000;
  // Holds the records of one scan, giving each its "recordId".
  void hold(std::vector<sidecar::Json>& files);
  // The record of an id, or null when it is unknown or was let go.
  sidecar::Json find(const std::string& record_id) const;

 private:
  struct Scan {
    std::string id;
    std::vector<std::string> records;
  };
  mutable std::mutex mu_;
  std::deque<Scan> scans_;  // oldest first
  std::size_t held_ = 0;
  std::uint64_t next_ = 0;
};
ScannedVideos& scanned_videos();


using sidecar::path_key;
// "<stem>-copy(<n>)<.ext>", as the page names copies.
std::string copy_name(const std::string& path, int n);

}  // namespace video
