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
