// Audio conversion jobs through the automation API. A job body names its files, one output folder and
// the formats: {"inputs": [absolute paths], "outputDirectory": absolute path, "outputs": [{"format": id}]}.
// The preview is the engine's prepared batch, every input listed once with its outputs; nothing is ever
// written over: a taken output name gets a free copy name. The run converts that prepared batch.
#include <map>

#include "audio/audio_commands.hpp"
#include "audio/audio_formats.hpp"

namespace audio {

using sidecar::Json;

namespace {

sidecar::JobPlan plan_job(sidecar::Server& server, const Json& body) {
  sidecar::JobBody job = sidecar::read_job_body(body, "audio files");
  Json prepare = {{"inputFormats", input_group_ids()},
                  {"inputFiles", job.inputs},
                  {"outputPath", job.folder},
                  {"outputFormats", job.formats},
                  {"policy", {{"onConflict", "rename"}, {"onSelfConvert", "rename"}, {"dedupeInputs", false}, {"preserveStructure", false}}}};
  Json plan = server.call("prepare_batch", prepare);
  std::map<std::string, std::vector<std::string>> by_input;
  for (const auto& row : plan.value("rows", Json::array())) by_input[row.value("inputFile", "")].push_back(row.value("outputFile", ""));
  Json run = {{"planId", plan.value("planId", "")}, {"preparedBatchConflictResolution", "rename-pending"}, {"outputFilePath", job.folder}};
  return {sidecar::job_preview(job, by_input, true), run};
}

sidecar::JobOutcome outcome_of(const Json& answer) {
  const Json summary = answer.value("summary", Json::object());
  return sidecar::job_outcome(answer.value("cancelled", false), summary.value("completedCount", std::size_t{0}),
                              summary.value("failedCount", std::size_t{0}));
}

}  // namespace

sidecar::JobsAdapter api_jobs_adapter() { return {plan_job, "run_conversion", outcome_of}; }

}  // namespace audio
