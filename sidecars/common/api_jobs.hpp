// Conversion jobs through the automation API: POST /jobs/preview answers what a job would do, POST
// /jobs starts it under the caller's idempotency key as its id, GET /jobs/<id> and /jobs/<id>/results
// follow it, and POST /jobs/<id>/cancel stops it. One job runs at a time, on a thread of its own, through
// the program's own command table; what a request body means is the program's (a JobsAdapter).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_server.hpp"
#include "protocol.hpp"

namespace sidecar {

// What a job would do: the preview answer (inputCount, outputCount, files, request) and the payload
// of the command that does it.
struct JobPlan {
  Json preview;
  Json run_payload;
};

// How a finished run reads: its status ("completed", "completed_with_errors", "cancelled" or
// "failed") and the number of outputs it wrote.
struct JobOutcome {
  std::string status;
  std::size_t outputs = 0;
};

// A job body as every converting engine reads it: {"inputs": [absolute paths of existing files],
// "outputDirectory": absolute path, "outputs": [{"format": id}]}. Refused (CommandError) in one form
// when a member is wrong; `what` names the inputs ("audio files") in the refusal.
struct JobBody {
  std::vector<std::string> inputs;
  std::string folder;
  std::vector<std::string> formats;
};
JobBody read_job_body(const Json& body, const std::string& what);

// The preview answer of a planned job: every input once, in the order given, with the outputs the
// plan made for it (refused when an input has none: the engine does not convert it). Nothing is ever
// written over, so "overwrite" is false.
Json job_preview(const JobBody& job, const std::map<std::string, std::vector<std::string>>& outputs_by_input, bool preserve_metadata);

// A job planned as an engine's kept plan ("plan_conversions" of the picture and video engines): the
// request gets the job's output folder and the job policies (a taken name or the source's own gets a
// copy name, no folder structure); `outputs_of` names the outputs of a planned row that runs. The run
// converts the kept plan by its id, with `run_plan` as its "plan".
JobPlan kept_plan_job(Server& server, const JobBody& job, Json request, const std::function<std::vector<std::string>(const Json& row)>& outputs_of,
                      Json run_plan);

// How a run with these counts reads.
JobOutcome job_outcome(bool cancelled, std::size_t completed, std::size_t failed);

struct JobsAdapter {
  // Plans a job from a request body; throws CommandError for a body it cannot do.
  std::function<JobPlan(Server&, const Json& body)> plan;
  std::string run_command;
  std::function<JobOutcome(const Json& answer)> outcome;
};

class ApiJobs {
 public:
  ApiJobs(Server& server, JobsAdapter adapter);
  ~ApiJobs();  // cancels a running job and waits for it
  ApiJobs(const ApiJobs&) = delete;
  ApiJobs& operator=(const ApiJobs&) = delete;

  // The answer for a /api/v1/jobs... request, or nullopt for any other path.
  std::optional<ApiResponse> route(const ApiRequest& request);

 private:
  struct Job {
    std::string id;
    std::string status;
    std::size_t count = 0;
    std::size_t outputs = 0;
    std::string error;
    std::shared_ptr<CancelToken> token;
  };
  ApiResponse preview(const ApiRequest& request);
  ApiResponse start(const ApiRequest& request);
  Json status_of(const Job& job) const;

  Server& server_;
  JobsAdapter adapter_;
  std::mutex mu_;
  std::map<std::string, Job> jobs_;
  std::optional<std::string> running_;  // the id of the job that runs
  std::thread worker_;
};

}  // namespace sidecar
