// Audio conversion jobs through the automation API. A job body names its files, one output folder and
// the formats: {"inputs": [absolute paths], "outputDirectory": absolute path, "outputs": [{"format": id}]}.
// The preview is the engine's prepared batch, every input listed once with its outputs; nothing is ever
// written over: a taken output name gets a free copy name. The run converts that prepared batch.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "audio/commands.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// The refusal text in plan_job spells this number out, so the two must change together.
constexpr std::size_t kMaxApiInputs = 10000;
// Sent whole with each batch, since a job body has no field for choosing input groups.
const char* const kInputGroups[] = {"wav", "aiff", "flac", "mp3", "m4a", "ogg", "wma", "midi", "other"};

// stat follows symbolic links, so a link to a regular file counts; a directory or a missing path
// does not.
bool is_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Checks the job body, has the engine prepare a batch from it, then returns two things: the
// preview built from the planned rows and the payload that later starts the run.
sidecar::JobPlan plan_job(sidecar::Server& server, const Json& body) {
  Payload p(body);
  auto inputs = p.texts("inputs", true);
  if (inputs.empty() || inputs.size() > kMaxApiInputs) p.refuse("inputs", "a list of 1 to 10000 audio files");
  for (const auto& in : inputs)
    if (!fs::path(in).is_absolute() || !is_file(in)) throw CommandError{"The input " + in + " is not an existing file given by its absolute path."};
  std::string folder = p.text("outputDirectory");
  if (!fs::path(folder).is_absolute()) p.refuse("outputDirectory", "an absolute path");
  const Json& outputs = p.raw("outputs");
  if (!outputs.is_array() || outputs.empty()) p.refuse("outputs", "a list of {\"format\": id}");
  Json formats = Json::array();
  Json echoed = Json::array();
  for (const auto& o : outputs) {
    if (!o.is_object() || !o.contains("format") || !o["format"].is_string()) p.refuse("outputs", "a list of {\"format\": id}");
    formats.push_back(o["format"]);
    // Only the format is copied, so other keys of an output entry do not appear in the preview's
    // request.
    echoed.push_back({{"format", o["format"]}});
  }

  Json prepare = {{"inputFormats", kInputGroups},
                  {"inputFiles", inputs},
                  {"outputPath", folder},
                  {"outputFormats", formats},
                  {"policy", {{"onConflict", "rename"}, {"onSelfConvert", "rename"}, {"dedupeInputs", false}, {"preserveStructure", false}}}};
  Json plan = server.call("prepare_batch", prepare);

  // Every input once, in the order given, with its outputs.
  std::map<std::string, Json> by_input;
  // There can be several rows for one input, and this gathers their outputs under it. A new map
  // entry is a null Json, which push_back turns into an array.
  for (const auto& row : plan.value("rows", Json::array())) by_input[row.value("inputFile", "")].push_back(row.value("outputFile", ""));
  Json files = Json::array();
  std::size_t output_count = 0;
  std::map<std::string, bool> seen;
  for (const auto& in : inputs) {
    auto found = by_input.find(in);
    // Inputs are matched to rows by their exact path text. One without rows is refused, and so is
    // a repeated one: seen[in] starts out false and is set below on the first pass.
    if (found == by_input.end() || seen[in]) throw CommandError{"The input " + in + " is not an audio file this engine converts, or is listed twice."};
    seen[in] = true;
    output_count += found->second.size();
    files.push_back({{"input", in}, {"outputs", found->second}});
  }
  Json preview = {{"ok", true},
                  {"inputCount", inputs.size()},
                  {"outputCount", output_count},
                  {"files", files},
                  {"request", {{"outputDirectory", folder},
                               {"operations", {{"outputs", echoed}}},
                               {"options", {{"overwrite", false}, {"preserveMetadata", true}}}}}};
  // The run names the plan by id and does not repeat inputs or formats, so it stays tied to the
  // rows that were previewed.
  Json run = {{"planId", plan.value("planId", "")}, {"preparedBatchConflictResolution", "rename-pending"}, {"outputFilePath", folder}};
  return {preview, run};
}

// The order of the tests decides the status. Cancelled wins over any failures; otherwise 0 failed
// is "completed", 3 completed with 1 failed is "completed_with_errors", and 0 completed with 2
// failed is "failed".
sidecar::JobOutcome outcome_of(const Json& answer) {
  const Json summary = answer.value("summary", Json::object());
  const std::size_t completed = summary.value("completedCount", std::size_t{0});
  const std::size_t failed = summary.value("failedCount", std::size_t{0});
  std::string status = answer.value("cancelled", false) ? "cancelled"
                       : failed == 0                     ? "completed"
                       : completed > 0                   ? "completed_with_errors"
                                                         : "failed";
  return {status, completed};
}

}  // namespace

// The command named here has to accept the run payload that plan_job builds, and outcome_of reads
// the summary in its answer.
sidecar::JobsAdapter api_jobs_adapter() { return {plan_job, "run_conversion", outcome_of}; }

}  // namespace audio
