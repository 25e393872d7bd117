/*
 * Answers the job requests of the automation API and runs one job at a time. route picks the
 * handler; preview only plans, while start plans, records the job under the id the caller chose
 * and runs it on a worker thread. The request handlers and the worker share jobs_ and running_
 * under mu_. A job counts as running while running_ holds its id, and the worker clears it after
 * storing the result. The free functions give an adapter its parts: a checked body, a preview with
 * its run payload, and the final status.
 */
#include "api_jobs.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace sidecar {

namespace {

constexpr std::size_t kMaxJobs = 128;  // finished jobs kept for their results
const std::regex kJobPath(R"(^/api/v1/jobs/([A-Za-z0-9_-]{1,128})(/results|/cancel)?$)");

ApiResponse refused(int status, const std::string& code, const std::string& message) {
  return ApiResponse{status, {{"ok", false}, {"error", {{"code", code}, {"message", message}}}}};
}

// No body counts as {}, and nullopt is kept for text that is no JSON. Whether the value is an
// object is not tested here.
std::optional<Json> body_of(const ApiRequest& request) {
  if (request.body.empty()) return Json::object();
  Json body = Json::parse(request.body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The message in read_job_body spells this number out, so both must change together.
constexpr std::size_t kMaxApiInputs = 10000;

}  // namespace

JobBody read_job_body(const Json& body, const std::string& what) {
  namespace fs = std::filesystem;
  Payload p(body);
  JobBody job;
  job.inputs = p.texts("inputs", true);
  if (job.inputs.empty() || job.inputs.size() > kMaxApiInputs) p.refuse("inputs", "a list of 1 to 10000 " + what);
  for (const auto& in : job.inputs)
    if (!fs::path(in).is_absolute() || !is_file(in)) throw CommandError{"The input " + in + " is not an existing file given by its absolute path."};
  job.folder = p.text("outputDirectory");
  if (!fs::path(job.folder).is_absolute()) p.refuse("outputDirectory", "an absolute path");
  const Json& outputs = p.raw("outputs");
  if (!outputs.is_array() || outputs.empty()) p.refuse("outputs", "a list of {\"format\": id}");
  for (const auto& o : outputs) {
    if (!o.is_object() || !o.contains("format") || !o["format"].is_string()) p.refuse("outputs", "a list of {\"format\": id}");
    job.formats.push_back(o["format"]);
  }
  return job;
}

Json job_preview(const JobBody& job, const std::map<std::string, std::vector<std::string>>& outputs_by_input, bool preserve_metadata) {
  Json files = Json::array();
  std::size_t output_count = 0;
  std::map<std::string, bool> seen;
  for (const auto& in : job.inputs) {
    auto found = outputs_by_input.find(in);
    // The map has one entry per path, so an input listed twice would count its outputs twice.
    // seen[in] is false at first sight and true at the second. One such input refuses the whole
    // job.
    if (found == outputs_by_input.end() || found->second.empty() || seen[in])
      throw CommandError{"The input " + in + " is not a file this engine converts, or is listed twice."};
    seen[in] = true;
    output_count += found->second.size();
    files.push_back({{"input", in}, {"outputs", found->second}});
  }
  Json echoed = Json::array();
  for (const auto& f : job.formats) echoed.push_back({{"format", f}});
  return {{"ok", true},
          {"inputCount", job.inputs.size()},
          {"outputCount", output_count},
          {"files", files},
          {"request", {{"outputDirectory", job.folder},
                       {"operations", {{"outputs", echoed}}},
                       {"options", {{"overwrite", false}, {"preserveMetadata", preserve_metadata}}}}}};
}

JobPlan kept_plan_job(Server& server, const JobBody& job, Json request, const std::function<std::vector<std::string>(const Json& row)>& outputs_of,
                      Json run_plan) {
  // Set on top of the given request, so these four entries win over anything it carried.
  request["outputDir"] = job.folder;
  request["selfConvert"] = "rename";
  request["preserveStructure"] = false;
  request["sourceRoots"] = Json::array();
  Json plan = server.call("plan_conversions", request);
  std::map<std::string, std::vector<std::string>> by_input;
  for (const auto& row : plan.value("rows", Json::array())) {
    // Skipped rows add no outputs, and an input left with none makes job_preview refuse the job.
    // Several rows for one input gather in one entry.
    if (!row.is_object() || row.value("decision", "") == "skip" || !row.contains("input") || !row["input"].is_object()) continue;
    auto& outputs = by_input[row["input"].value("path", "")];
    for (auto& o : outputs_of(row)) outputs.push_back(std::move(o));
  }
  run_plan["outputDir"] = job.folder;
  Json run = {{"plan", std::move(run_plan)}, {"usePreparedPlan", true}, {"planId", plan.value("planId", "")}, {"preparedPlanConflictResolution", "rename"}};
  return {job_preview(job, by_input, false), run};
}

// A cancel outranks the counts. 3 done and 1 failed is completed_with_errors, 0 done and 2 failed
// is failed, and 0 of both counts as completed.
JobOutcome job_outcome(bool cancelled, std::size_t completed, std::size_t failed) {
  std::string status = cancelled     ? "cancelled"
                       : failed == 0 ? "completed"
                       : completed > 0 ? "completed_with_errors"
                                       : "failed";
  return {status, completed};
}

ApiJobs::ApiJobs(Server& server, JobsAdapter adapter) : server_(server), adapter_(std::move(adapter)) {}

// The lock is let go before the join, because the worker needs mu_ to record its end and both
// would wait forever. Without the join, destroying a joinable thread would end the program.
ApiJobs::~ApiJobs() {
  {
    std::lock_guard lock(mu_);
    if (running_) jobs_[*running_].token->cancel("The automation API is stopping.");
  }
  if (worker_.joinable()) worker_.join();
}

// Reads fields the worker writes, so the caller must hold mu_.
Json ApiJobs::status_of(const Job& job) const {
  Json answer = {{"ok", true}, {"jobId", job.id}, {"status", job.status}, {"count", job.count}};
  if (!job.error.empty()) answer["error"] = job.error;
  return answer;
}

ApiResponse ApiJobs::preview(const ApiRequest& request) {
  auto body = body_of(request);
  if (!body) return refused(400, "INVALID_JSON", "The request body is not JSON.");
  try {
    return ApiResponse{200, adapter_.plan(server_, *body).preview};
  } catch (const CommandError& e) {
    return refused(400, "INVALID_JOB_REQUEST", e.message);
  }
}

ApiResponse ApiJobs::start(const ApiRequest& request) {
  static const std::regex kId("^[A-Za-z0-9_-]{1,128}$");
  if (!request.idempotency_key || !std::regex_match(*request.idempotency_key, kId))
    return refused(400, "IDEMPOTENCY_KEY_REQUIRED", "A job start names its job id as its Idempotency-Key.");
  const std::string id = *request.idempotency_key;
  auto body = body_of(request);
  if (!body) return refused(400, "INVALID_JSON", "The request body is not JSON.");
  {
    // Gives an early answer before any planning. The lock is not held while planning, so status
    // and cancel requests are still answered meanwhile.
    std::lock_guard lock(mu_);
    if (jobs_.count(id)) return refused(409, "JOB_EXISTS", "A job with this id exists already.");
    if (running_) return refused(409, "ENGINE_BUSY", "Another job is running.");
  }
  JobPlan plan;
  try {
    plan = adapter_.plan(server_, *body);
  } catch (const CommandError& e) {
    return refused(400, "INVALID_JOB_REQUEST", e.message);
  }
  std::lock_guard lock(mu_);
  // Another start may have got in while this one was planning.
  if (running_) return refused(409, "ENGINE_BUSY", "Another job is running.");
  // Assigning to a thread that is still joinable would end the program. Waiting under mu_ cannot
  // block: running_ is empty, so the worker has left its last locked section. For the same reason
  // the loop below drops only jobs that have ended.
  if (worker_.joinable()) worker_.join();  // the last job has ended: its thread is done
  while (jobs_.size() >= kMaxJobs) jobs_.erase(jobs_.begin());
  Job job;
  job.id = id;
  job.status = "running";
  // The larger of the two: 2 inputs in 3 formats give 6 outputs, so the count is 6.
  job.count = std::max(plan.preview.value("inputCount", std::size_t{0}), plan.preview.value("outputCount", std::size_t{0}));
  job.token = std::make_shared<CancelToken>();
  jobs_[id] = job;
  running_ = id;
  // The worker owns copies but shares the token, so a cancel through jobs_ reaches its call. It
  // cannot record an end before the answer below is built, as mu_ is held until then.
  worker_ = std::thread([this, id, payload = std::move(plan.run_payload), token = job.token] {
    JobOutcome outcome;
    std::string error;
    try {
      outcome = adapter_.outcome(server_.call(adapter_.run_command, payload, token));
    } catch (const CommandError& e) {
      // A cancelled call can end in a CommandError too, and the token tells it from a failure.
      outcome.status = token->cancelled() ? "cancelled" : "failed";
      error = e.message;
    } catch (const std::exception& e) {
      outcome.status = "failed";
      error = e.what();
    }
    std::lock_guard done(mu_);
    Job& j = jobs_[id];
    j.status = outcome.status;
    j.outputs = outcome.outputs;
    j.error = error;
    running_.reset();
  });
  return ApiResponse{201, status_of(jobs_[id])};
}

std::optional<ApiResponse> ApiJobs::route(const ApiRequest& request) {
  // Tested before kJobPath, which would match this path too and take "preview" for a job id.
  if (request.path == "/api/v1/jobs/preview") {
    if (request.method != "POST") return refused(405, "METHOD_NOT_ALLOWED", "Use POST.");
    return preview(request);
  }
  if (request.path == "/api/v1/jobs") {
    if (request.method != "POST") return refused(405, "METHOD_NOT_ALLOWED", "Use POST.");
    return start(request);
  }
  std::smatch m;
  if (!std::regex_match(request.path, m, kJobPath)) return std::nullopt;
  const std::string id = m[1];
  const std::string tail = m[2];
  const bool cancel = tail == "/cancel";
  if (request.method != (cancel ? "POST" : "GET")) return refused(405, "METHOD_NOT_ALLOWED", cancel ? "Use POST." : "Use GET.");
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return refused(404, "JOB_NOT_FOUND", "No job has this id.");
  Job& job = it->second;
  if (cancel) {
    // Cancelling a job that has ended changes nothing and answers 202 with its final status.
    if (running_ == id) {
      job.token->cancel("Cancelled through the automation API.");
      job.status = "cancelling";
    }
    return ApiResponse{202, status_of(job)};
  }
  if (tail.empty()) return ApiResponse{200, status_of(job)};
  if (running_ == id) return refused(409, "JOB_RUNNING", "The job has not ended yet.");
  Json answer = status_of(job);
  answer["summary"] = {{"outputs", job.outputs}};
  return ApiResponse{200, answer};
}

}  // namespace sidecar
