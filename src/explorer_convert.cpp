// The Explorer hand-off, shell side: request files in, pending list out.
#include "explorer_convert.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <system_error>
#include <utility>

#include "host/file_handle.hpp"
#include "host/path_containment.hpp"
#include "host/paths.hpp"
#include "host/text.hpp"
#include "sidecar_env.hpp"

namespace vorn {

namespace fs = std::filesystem;
using host::Json;
using host::make_error;
using host::Result;

namespace {

// These sentences are also compared as identifiers: take_in, note_rejection and
// handle_request_args test an error's text against kOutside, kMissing or kTooLarge. Return them
// unchanged, with no prefix, and keep each text distinct.
constexpr const char* kOutside = "Explorer convert request is outside the request directory.";
constexpr const char* kMissing = "Explorer convert request file is missing.";
constexpr const char* kTooLarge = "Explorer convert request exceeds the size cap.";
constexpr const char* kUnreadable = "Explorer convert request file could not be read.";
constexpr const char* kNotJson = "Explorer convert request is not valid JSON.";
constexpr const char* kNotObject = "Explorer convert request must be an object.";
constexpr const char* kVersion = "Explorer convert request version is not supported.";
constexpr const char* kNoRequestId = "Explorer convert request is missing requestId.";
constexpr const char* kAction = "Explorer request action is not supported.";
constexpr const char* kModule = "Explorer convert request module is not supported.";
constexpr const char* kNoOutput = "Explorer convert request is missing output.";
constexpr const char* kOutputIncomplete = "Explorer convert request output is incomplete.";
constexpr const char* kNotShipped = "Explorer convert request output is not a shipped convert type.";
constexpr const char* kPathsNotArray = "Explorer request paths must be an array.";
constexpr const char* kTooManyPaths = "Explorer convert request has too many paths.";
constexpr const char* kNoPaths = "Explorer convert request has no paths.";
// Stands in for a receivedAt that is absent or not a string; a request is not refused for lacking
// one.
constexpr const char* kEpoch = "1970-01-01T00:00:00.000Z";

// Inside the folder: both resolved (links followed) when both resolve, else both lexically
// normalised, so that ".." cannot lead out of the folder either way.
bool inside_request_dir(const fs::path& file, const fs::path& dir) {
  std::error_code ec1, ec2;
  // canonical fails on a path that does not exist, so both results are needed before either is
  // used; a resolved path is never compared with an unresolved one. Without links,
  // "/d/explorer-requests/../x.json" becomes "/d/x.json" in both branches and is refused.
  fs::path cf = fs::canonical(file, ec1);
  fs::path cd = fs::canonical(dir, ec2);
  if (!ec1 && !ec2) return host::lies_at_or_below(cf, cd);
  std::error_code ec;
  fs::path af = fs::absolute(file, ec).lexically_normal();
  if (ec) return false;
  fs::path ad = fs::absolute(dir, ec).lexically_normal();
  if (ec) return false;
  return host::lies_at_or_below(af, ad);
}

// A failure, or a file already gone, is ignored. Callers depend on this, since one request file
// may be removed on loading and again when its request is taken.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The two failures are treated differently by load_request_file: TooLarge deletes the file,
// Unreadable leaves it in place.
enum class ReadOutcome { Ok, TooLarge, Unreadable };

// Reads a regular file of at most the cap. A file that grew past the cap while it was read counts as
// over the cap; anything that is not a regular file cannot be read.
ReadOutcome read_capped(const fs::path& p, std::string& out) {
  auto opened = host::open_for_reading(p.string());
  if (!opened.handle.valid()) return ReadOutcome::Unreadable;
  struct stat st{};
  // The check is made on the open handle, so the type and size belong to the file being read even
  // if its name is replaced meanwhile.
  if (::fstat(opened.handle.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadOutcome::Unreadable;
  if (static_cast<std::uint64_t>(st.st_size) > kRequestFileMaxBytes) return ReadOutcome::TooLarge;
  out.clear();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(opened.handle.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::Unreadable;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so `out` passes the cap by at most one buffer before the read
    // stops.
    if (out.size() > kRequestFileMaxBytes) return ReadOutcome::TooLarge;
  }
  return ReadOutcome::Ok;
}

// The request files of the folder, in listing order; unreadable entries are passed over.
std::vector<fs::path> request_files(const fs::path& dir) {
  // The names are gathered before any file is handled, because the callers delete and move files
  // of this folder, and an open directory iterator need not reflect such changes.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // The scan does not descend, so files under "rejected" are not found again. A folder named
    // "x.json" does get listed, and read_capped then refuses it.
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  return files;
}

// A value of another type counts as absent; the caller's later check of the text decides whether
// that matters.
std::string string_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string trim(std::string_view text) { return std::string(host::trim_white_space(text)); }

// A file in the folder that fails to load only this recently may still be being written; it is read
// again at the next start instead of being set aside.
constexpr std::chrono::seconds kSetAsideAge{60};

// Moves a file that holds no valid request into the folder's "rejected" subfolder.
void set_aside(const fs::path& file, const fs::path& dir) {
  std::error_code ec;
  // Both calls share `ec` and neither throws: if the subfolder cannot be made, the rename fails
  // too and the file stays where it was. A file of the same name already set aside is replaced.
  fs::create_directories(rejected_dir(dir), ec);
  fs::rename(file, rejected_dir(dir) / file.filename(), ec);
}

// Loads a request file; one that is there but holds no valid request (not one outside the folder, nor
// one too large, which is deleted) is set aside once it is at least `min_age` old.
Result<ExplorerConvertRequest> take_in(const fs::path& file, const fs::path& dir, std::chrono::seconds min_age) {
  auto request = load_request_file(file, dir);
  if (request) return request;
  const std::string& why = request.error();
  if (why == kOutside || why == kMissing || why == kTooLarge) return request;
  std::error_code ec;
  auto modified = fs::last_write_time(file, ec);
  // With a minimum of 60 seconds, a file changed 59 seconds ago stays and one changed 60 seconds
  // ago is moved. A file whose age cannot be read, or whose time lies in the future, stays as
  // well.
  if (ec || fs::file_time_type::clock::now() - modified < min_age) return request;
  set_aside(file, dir);
  return request;
}

// Deletes the files of the taken requests: each one's own file, then one scan of the folder for other
// files of their ids. Blocking file work.
void delete_files_of_taken(host::App* app, const std::vector<ExplorerConvertRequest>& taken,
                           std::set<std::string, std::less<>> ids) {
  for (const auto& r : taken) {
    if (!r.source.empty()) remove_quietly(r.source);
    // `ids` is the function's own copy and grows here, so a single scan below covers the ids
    // passed in and those of the taken requests. With none of either, the scan ends before listing
    // the folder.
    ids.insert(r.requestId);
  }
  if (auto dir = request_dir_of(app)) delete_request_files_of(*dir, ids);
}

// Null when the app holds no such state; callers must check before use.
ExplorerConvertState* state_of(host::App& app) {
  return app.has_state<ExplorerConvertState>() ? &app.state<ExplorerConvertState>() : nullptr;
}

// Keeps the sentence of a request file that was refused inside the folder, for the page to show.
void note_rejection(ExplorerConvertState* state, const std::string& why) {
  if (!state || why == kOutside || why == kMissing) return;
  std::lock_guard lock(state->mutex);
  state->rejected.push_back(why);
  // One sentence is added per call, so dropping the oldest one is enough to keep the list within
  // its bound.
  if (state->rejected.size() > kRejectionsKept) state->rejected.erase(state->rejected.begin());
}

}  // namespace

std::optional<std::span<const vorn::formats::Format* const>> shipped_outputs(std::string_view module) {
  if (const auto* m = vorn::formats::find_module(module)) return m->menu;
  return std::nullopt;
}

std::optional<std::string_view> expected_output_kind(std::string_view module) {
  if (const auto* m = vorn::formats::find_module(module)) return m->kind;
  return std::nullopt;
}

// The data namespace picks the folder, so channels with different folder names keep their requests
// apart.
Result<fs::path> request_dir(std::string_view app_data_namespace) {
  auto base = host::paths::local_data_dir();
  if (!base) return make_error("XDG_DATA_HOME: " + base.error());
  return *base / namespace_folder_name(app_data_namespace) / "explorer-requests";
}

Result<fs::path> request_dir() { return request_dir(default_release_channel().appDataNamespace); }

Result<fs::path> request_dir_of(const host::App* app) { return request_dir(release_channel_of(app).appDataNamespace); }

// Checks the document in a fixed order and returns the sentence of the first check that fails. It
// touches no file or state, so both the loading of a request and the search for files by id use
// it.
Result<ExplorerConvertRequest> parse_request(std::string_view bytes) {
  if (bytes.size() > kRequestFileMaxBytes) return make_error(kTooLarge);
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line tests.
  Json doc = Json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return make_error(kNotJson);
  if (!doc.is_object()) return make_error(kNotObject);

  auto version = doc.find("version");
  // Only a non-negative integer passes the type test, so 1 is accepted while 1.0, "1" and -1 are
  // refused.
  if (version == doc.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
    return make_error(kVersion);

  ExplorerConvertRequest r;
  auto id = doc.find("requestId");
  if (id == doc.end() || !id->is_string()) return make_error(kNoRequestId);
  // The id is stored trimmed, so " a1 " becomes "a1". Later comparisons are exact, including that
  // of the acknowledge command, which must send the trimmed form.
  r.requestId = trim(id->get_ref<const std::string&>());
  if (r.requestId.empty()) return make_error(kNoRequestId);

  auto action = doc.find("action");
  if (action == doc.end() || !action->is_string()) return make_error(kAction);
  r.action = action->get<std::string>();
  if (r.action == kActionConvert) {
    r.module = string_or_empty(doc, "module");
    auto outputs = shipped_outputs(r.module);
    if (!outputs) return make_error(kModule);
    auto output = doc.find("output");
    if (output == doc.end() || !output->is_object()) return make_error(kNoOutput);
    auto out_id = output->find("id");
    if (out_id == output->end() || !out_id->is_string()) return make_error(kOutputIncomplete);
    r.output.id = trim(out_id->get_ref<const std::string&>());
    if (r.output.id.empty()) return make_error(kOutputIncomplete);
    r.output.kind = string_or_empty(*output, "kind");
    bool shipped = false;
    for (const auto* o : *outputs) shipped = shipped || r.output.id == o->id;
    // Dereferencing the kind is sound because shipped_outputs has already found this module
    // through the same lookup. Both must match: an id from the module's menu and the module's own
    // kind.
    if (!shipped || r.output.kind != *expected_output_kind(r.module)) return make_error(kNotShipped);
  } else if (r.action == kActionCatalogAdd) {
    // Module and output are fixed for this action; whatever the document says about them is not
    // read.
    r.module = "cleanup";
    r.output = {"catalog-root", "folder"};
  } else {
    return make_error(kAction);
  }

  auto paths = doc.find("paths");
  if (paths == doc.end() || !paths->is_array()) return make_error(kPathsNotArray);
  // The cap counts raw entries, before blank and non-string ones are dropped.
  if (paths->size() > kRequestMaxPaths) return make_error(kTooManyPaths);
  for (const auto& p : *paths) {
    if (!p.is_string()) continue;
    std::string t = trim(p.get_ref<const std::string&>());
    if (!t.empty()) r.paths.push_back(std::move(t));
  }
  // Unusable entries are skipped singly, and the request fails only when none is left: ["", 5, "
  // /a "] gives the one path "/a", while ["", 5] fails here.
  if (r.paths.empty()) return make_error(kNoPaths);

  auto received = doc.find("receivedAt");
  r.receivedAt = received != doc.end() && received->is_string() ? received->get<std::string>() : kEpoch;
  return r;
}

// Checks the location before touching the file, then reads and parses it. A valid or oversized
// file is deleted; after other failures it is left for take_in to judge by age.
Result<ExplorerConvertRequest> load_request_file(const fs::path& file, const fs::path& dir) {
  if (!inside_request_dir(file, dir)) return make_error(kOutside);
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || !fs::exists(status)) return make_error(kMissing);
  if (fs::is_regular_file(status)) {
    auto size = fs::file_size(file, ec);
    // Spares opening a file already known to be oversized. read_capped repeats the test, as the
    // file may grow between the two.
    if (!ec && size > kRequestFileMaxBytes) {
      remove_quietly(file);
      return make_error(kTooLarge);
    }
  }
  std::string bytes;
  switch (read_capped(file, bytes)) {
    case ReadOutcome::TooLarge:
      remove_quietly(file);
      return make_error(kTooLarge);
    case ReadOutcome::Unreadable:
      return make_error(kUnreadable);
    case ReadOutcome::Ok:
      break;
  }
  auto request = parse_request(bytes);
  if (!request) return request;
  // Only a parsed request gives up its file. Should this removal fail, `source` lets
  // delete_files_of_taken try again once the request is taken.
  remove_quietly(file);
  request->source = file;
  return request;
}

fs::path rejected_dir(const fs::path& dir) { return dir / "rejected"; }

void push_pending(ExplorerConvertState& state, ExplorerConvertRequest request) {
  std::lock_guard lock(state.mutex);
  // The first request with an id wins and a later one is dropped, so a file that is read twice is
  // still listed once. Search and insertion share one lock, or two threads could both add it.
  for (const auto& p : state.pending)
    if (p.requestId == request.requestId) return;
  state.pending.push_back(std::move(request));
}

void delete_request_files_of(const fs::path& dir, const std::set<std::string, std::less<>>& request_ids) {
  if (request_ids.empty()) return;
  for (const auto& file : request_files(dir)) {
    std::string bytes;
    if (read_capped(file, bytes) != ReadOutcome::Ok) continue;
    // The id stands only inside the file, so each candidate is parsed in full. Files that hold no
    // valid request are left alone, whatever id they may mention.
    auto request = parse_request(bytes);
    if (request && request_ids.count(request->requestId)) remove_quietly(file);
  }
}

void delete_request_files_by_id(const fs::path& dir, std::string_view request_id) {
  delete_request_files_of(dir, {std::string(request_id)});
}

std::optional<std::string> request_path_in_args(const std::vector<std::string>& args) {
  const std::string flag = kRequestFileFlag;
  const std::string joined = flag + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An argument that ends right after "=" fails the length test and is not the bare flag either,
    // so the search goes on past it.
    if (a.size() > joined.size() && a.compare(0, joined.size(), joined) == 0) return a.substr(joined.size());
    if (a != flag) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string& next = args[i + 1];
    // A following argument that is empty or starts with "-" is not taken as a path. For flag,
    // "-x", flag, "/a.json" the index moves from 0 to 2 and the result is "/a.json".
    if (next.empty() || next.front() == '-') {
      ++i;  // both are passed over
      continue;
    }
    return next;
  }
  return std::nullopt;
}

// `source` is left out, so the page does not learn where the request file lay.
Json request_to_json(const ExplorerConvertRequest& r) {
  return Json{{"version", r.version},
              {"requestId", r.requestId},
              {"action", r.action},
              {"module", r.module},
              {"output", {{"kind", r.output.kind}, {"id", r.output.id}}},
              {"paths", r.paths},
              {"receivedAt", r.receivedAt}};
}

void handle_request_args(host::App& app, const std::vector<std::string>& args) {
  auto path = request_path_in_args(args);
  if (!path) return;
  auto dir = request_dir_of(&app);
  if (!dir) return;
  // The file was written whole before this start was made.
  auto request = take_in(fs::path(*path), *dir, std::chrono::seconds(0));
  ExplorerConvertState* state = state_of(app);
  if (!request) {
    note_rejection(state, request.error());
    // The event carries null and only signals a change; the requests and refusals themselves are
    // handed out by the drain commands.
    if (request.error() != kOutside && request.error() != kMissing) app.emit(kRequestsEvent, Json());
    return;
  }
  if (!state) return;
  // Stored before the event goes out, so a page that drains as soon as it hears of it finds the
  // request.
  push_pending(*state, std::move(*request));
  app.emit(kRequestsEvent, Json());
}

void init_explorer_requests(host::App& app) { init_explorer_requests(app, host::current_arguments()); }

void init_explorer_requests(host::App& app, const std::vector<std::string>& args) {
  auto dir = request_dir_of(&app);
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // The file named in the arguments is handled before the scan and without a minimum age. Left to
  // the scan, a broken one less than 60 seconds old would stay in the folder unreported.
  handle_request_args(app, args);
  ExplorerConvertState* state = state_of(app);
  if (!state) return;
  for (const auto& file : request_files(*dir)) {
    auto request = take_in(file, *dir, kSetAsideAge);
    // A refusal is noted only if the file has left the folder, deleted as oversized or set aside.
    // A young broken file stays unmentioned and is tried again at the next start.
    if (request) push_pending(*state, std::move(*request));
    else if (!fs::exists(file, ec)) note_rejection(state, request.error());
  }
}

void focus_main_window(host::App& app) {
  auto window = app.get_window("main");
  // Without a main window there is nothing to raise. The results of the steps below are ignored,
  // so one that fails does not stop the next.
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance(host::App& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;
  // The window is brought forward whether or not the arguments name a request, so a plain second
  // start shows the running app.
  handle_request_args(app, args);
  focus_main_window(app);
}

void register_explorer_intake_commands(host::CommandTable& table) {
  table.add("explorer_convert_drain_rejections", host::RunOn::Blocking,
            [](host::CommandCall& call, const host::Args&) -> Result<Json> {
              auto state = host::state_of<ExplorerConvertState>(call);
              if (!state) return state.failure();
              std::lock_guard lock((*state)->mutex);
              // The list is handed over and emptied under one lock, so each sentence is delivered
              // once and none added meanwhile is lost.
              Json out = Json(std::move((*state)->rejected));
              (*state)->rejected.clear();
              return out;
            });
  table.add("explorer_convert_drain_requests", host::RunOn::Blocking,
            [](host::CommandCall& call, const host::Args&) -> Result<Json> {
              auto state = host::state_of<ExplorerConvertState>(call);
              if (!state) return state.failure();
              std::vector<ExplorerConvertRequest> taken;
              {
                std::lock_guard lock((*state)->mutex);
                // The swap empties the shared list in one step, so two drains cannot return the
                // same request, and the slow file work below runs without the lock.
                taken.swap((*state)->pending);
              }
              delete_files_of_taken(call.app, taken, {});
              Json out = Json::array();
              for (const auto& r : taken) out.push_back(request_to_json(r));
              return out;
            });
  table.add("explorer_convert_ack_request", host::RunOn::Blocking,
            [](host::CommandCall& call, const host::Args& args) -> Result<Json> {
              auto id = args.get<std::string>("requestId");
              if (!id) return id.failure();
              auto state = host::state_of<ExplorerConvertState>(call);
              if (!state) return state.failure();
              std::vector<ExplorerConvertRequest> taken;
              {
                std::lock_guard lock((*state)->mutex);
                auto& pending = (*state)->pending;
                for (auto it = pending.begin(); it != pending.end();) {
                  if (it->requestId != *id) {
                    ++it;
                    continue;
                  }
                  taken.push_back(std::move(*it));
                  // erase returns the next element, which is why the iterator advances only in the
                  // branch that keeps an entry.
                  it = pending.erase(it);
                }
              }
              // The id is passed even when nothing pending matched, for instance after a drain, so
              // files in the folder that carry it are still deleted. An unknown id is no error and
              // also answers null.
              delete_files_of_taken(call.app, taken, {*id});
              return Json();
            });
}

}  // namespace vorn
