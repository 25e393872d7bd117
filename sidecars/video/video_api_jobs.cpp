// Video conversion jobs through the automation API, with the body every converting engine reads
// ({"inputs", "outputDirectory", "outputs": [{"format": container id}]}): each format is a target of
// that container with its usual codec and the engine's default quality. The preview is the engine's
// kept plan of the scanned inputs, every input listed once with its outputs; a taken output name gets
// a free copy name, so nothing is written over. The run converts that kept plan.
#include "video/video_commands.hpp"

namespace video {

using sidecar::CommandError;
using sidecar::Json;

namespace {

sidecar::JobPlan plan_job(sidecar::Server& server, const Json& body) {
  sidecar::JobBody job = sidecar::read_job_body(body, "video files");
  Json scanned = server.call("scan_videos", {{"paths", job.inputs}, {"recursive", false}, {"maxFiles", job.inputs.size()}});
  for (const auto& s : scanned.value("skipped", Json::array()))
    throw CommandError{"The input " + s.value("path", "") + " could not be read as a video: " + s.value("reason", "unknown reason") + "."};
  Json targets = Json::array();
  for (const auto& format : job.formats)
    targets.push_back({{"id", format}, {"label", format}, {"outputContainer", format}, {"conflict", "rename"}});
  auto outputs_of = [](const Json& row) { return row.value("outputFiles", std::vector<std::string>{}); };
  return sidecar::kept_plan_job(server, job, {{"inputs", scanned.value("files", Json::array())}, {"targets", targets}}, outputs_of, {{"targets", targets}});
}

sidecar::JobOutcome outcome_of(const Json& answer) {
  return sidecar::job_outcome(answer.value("cancelled", false), answer.value("completed", std::size_t{0}), answer.value("failed", std::size_t{0}));
}

}  // namespace

sidecar::JobsAdapter api_jobs_adapter() { return {plan_job, "convert_videos", outcome_of}; }

}  // namespace video
