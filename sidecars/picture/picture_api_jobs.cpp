// Picture conversion jobs through the automation API, with the body every converting engine reads
// ({"inputs", "outputDirectory", "outputs": [{"format": picture format id}]}). The preview is the
// engine's kept plan of the scanned inputs, every input listed once with its outputs; a taken output
// name gets a free copy name, so nothing is written over. The run converts that kept plan.
#include "picture/picture_commands.hpp"

namespace picture {

using sidecar::Json;

namespace {

sidecar::JobPlan plan_job(sidecar::Server& server, const Json& body) {
  sidecar::JobBody job = sidecar::read_job_body(body, "pictures");
  Json scanned = server.call("scan_images", {{"paths", job.inputs}, {"recursive", false}, {"maxFiles", job.inputs.size()}});
  Json request = {{"inputs", scanned.value("files", Json::array())}, {"outputFormats", job.formats}, {"conflict", "rename"}};
  auto outputs_of = [](const Json& row) { return std::vector<std::string>{row.value("outputFile", "")}; };
  return sidecar::kept_plan_job(server, job, request, outputs_of, {{"outputFormat", job.formats.front()}, {"outputFormats", job.formats}});
}

sidecar::JobOutcome outcome_of(const Json& answer) {
  return sidecar::job_outcome(answer.value("cancelled", false), answer.value("completed", std::size_t{0}), answer.value("failed", std::size_t{0}));
}

}  // namespace

sidecar::JobsAdapter api_jobs_adapter() { return {plan_job, "convert_images", outcome_of}; }

}  // namespace picture
