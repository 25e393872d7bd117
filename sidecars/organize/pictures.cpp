/*
 * Sorts pictures into categories and searches them, over an index file and an optional model pack
 * that are opened together on first use. start_analysis records a job and spawns run_analysis,
 * which walks the folders, analyses the pictures in chunks on the shared pool and writes the rows
 * to the index; listing and searching read those rows. The running job lives in one shared Json
 * guarded by a mutex: the run changes it, status calls copy it, and cancelling waits on it until
 * the run has written a final status. Only one analysis runs at a time.
 */
#include "organize/pictures.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>

#include "common/app_data.hpp"
#include "common/payload_audit.hpp"
#include "common/folder_walk.hpp"
#include "common/worker_pool.hpp"
#include "host/text.hpp"
#include "organize/journal.hpp"
#include "organize/path_tokens.hpp"
#include "organize/pictures_copy.hpp"
#include "organize/pictures_facts.hpp"
#include "organize/pictures_index.hpp"
#include "organize/pictures_model.hpp"

namespace organize {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

namespace {

// Names the group an analysis is spawned in; cancel_analysis stops it by this name, so both must
// use the same one. It differs from the groups of cancel_scan, which therefore leaves an analysis
// running.
constexpr const char* kAnalysisGroup = "picture-analysis";
constexpr const char* kProgressEvent = "picture-analysis-progress";

// One instance serves the whole process and is not destroyed while commands run, so the spawned
// analysis may keep a reference to it.
struct Pictures {
  std::unique_ptr<PictureIndex> index;
  std::unique_ptr<ModelStore> models;
  fs::path logs;
  std::mutex mu;  // guards `job`
  // Notified once the job has a final status; cancel_analysis waits on it with `mu`.
  std::condition_variable changed;
  Json job;  // the analysis that runs (null when none)
};

// The organiser's store, opened on first use; a job an ended engine left running reads "interrupted".
Pictures& pictures() {
  static std::mutex open_mu;
  static std::unique_ptr<Pictures> p;
  std::lock_guard lock(open_mu);
  // `p` is filled only as the last step, under the lock. When opening throws half way it stays
  // null, and the next call starts afresh instead of finding a half-made store.
  if (p) return *p;
  auto dir = sidecar::app_data_dir();
  if (!dir) throw CommandError{"The application data folder is not available (HOME is not set)."};
  auto made = std::make_unique<Pictures>();
  made->index = std::make_unique<PictureIndex>(*dir / "catalog" / "pictures.sqlite3");
  made->models = std::make_unique<ModelStore>(*dir / "pictures");
  made->logs = *dir / "pictures" / "copy-logs";
  close_interrupted_copies(*made->index);
  if (auto last = made->index->latest_job("analysis"); last && (*last)["status"] == "running") {
    (*last)["status"] = "interrupted";
    (*last)["message"] = "The analysis stopped when the engine closed; start it again (finished pictures are kept).";
    (*last)["finishedAt"] = (*last)["updatedAt"];
    made->index->save_job("analysis", *last);
  }
  p = std::move(made);
  return *p;
}

// The first rule that applies wins: what the facts say (screenshot, messaging, tiny) goes before
// the model's view, and the camera decides only when the model named nothing. A screenshot that
// looks like a beach therefore stays in "screenshots". `why` is set on every way out.
std::string category_for(const PictureFacts& f, const std::optional<std::pair<const ModelConcept*, double>>& seen,
                         std::string& why) {
  auto has = [&](const char* r) { return std::find(f.reasons.begin(), f.reasons.end(), r) != f.reasons.end(); };
  // The comma operator does two things in one return: it stores the reason in `why`, then yields
  // the category on its right.
  if (has(kReasonScreenshot)) return why = "a screenshot", "screenshots";
  if (has(kReasonMessaging)) return why = "saved from a messaging app", "messaging";
  if (has(kReasonTiny)) return why = "a tiny image", "tiny";
  if (seen) {
    char score[16];
    std::snprintf(score, sizeof score, "%.2f", seen->second);
    // A concept labelled "dogs" with a score of 0.314 gives the category "dogs" and the reason
    // "looks like dogs (0.31)".
    return why = "looks like " + seen->first->label + " (" + score + ")", seen->first->label;
  }
  if (!f.camera.empty()) return why = "taken with a camera", "photos";
  return why = "no camera recorded", "pictures";
}

// The order matters: run_analysis uses these values as indexes into its four counters, 0 for
// analysed up to 3 for failed.
enum class Outcome { Analyzed, Reused, Skipped, Failed };

struct FileResult {
  // Failed is the starting value, so an early return that sets only a note already reports a
  // failure. A slot no task has filled reads the same.
  Outcome outcome = Outcome::Failed;
  // Filled only for Analyzed; with the other outcomes there is nothing to write to the index.
  std::optional<PictureRow> row;
  std::string note;
};

// Runs on several pool threads at once, one file each. It only looks up the index and returns its
// result; the caller writes the rows, a chunk at a time.
FileResult analyse_file(PictureIndex& index, const sidecar::WalkedFile& w, PictureModel* model) {
  FileResult r;
  struct stat st{};
  if (::stat(w.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    r.outcome = Outcome::Skipped;  // gone since the walk, or empty
    return r;
  }
  // Seconds and nanoseconds become one number: 12 s and 5 ns give 12000000005. Two writes within
  // the same second can thus still be told apart.
  std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto old = index.find(w.path);
  // A row is reused only when the file's size, time and inode and the version of the facts all
  // match. With a model ready the row must also come from that model; without one, any row will
  // do, so taking the model pack away does not cause every picture to be analysed again.
  if (old && old->size == st.st_size && old->mtime_ns == mtime && old->inode == static_cast<std::int64_t>(st.st_ino) &&
      old->facts_version == kFactsVersion && (!model || old->model_id == model->id())) {
    r.outcome = Outcome::Reused;
    return r;
  }
  PictureFacts f = read_picture_facts(w.path, mtime);
  // The outcome stays Failed. The caller then takes the path out of the index, so a row from an
  // earlier, readable state does not linger.
  if (!f.readable) {
    r.note = f.error;
    return r;
  }
  PictureRow row;
  row.path = w.path;
  row.root = w.root;
  // Size and time come from the stat made before the picture was read. If the file is changed
  // during the analysis, they no longer match it, and the next run analyses it again.
  row.size = st.st_size;
  row.mtime_ns = mtime;
  row.inode = static_cast<std::int64_t>(st.st_ino);
  row.facts_version = kFactsVersion;
  row.camera = f.camera;
  row.reasons = f.reasons;
  row.data["width"] = f.width;
  row.data["height"] = f.height;
  if (f.date) {
    row.date_iso = f.date->iso;
    row.data["date"] = {{"iso", f.date->iso}, {"source", f.date->source}, {"confidence", f.date->confidence}};
  }
  std::optional<std::pair<const ModelConcept*, double>> seen;
  std::vector<std::string> signals = f.signals;
  if (model) {
    try {
      // The embedding comes first because it may throw: the model id is then left unset, which the
      // next run takes as a reason to try again and the search as a picture it cannot compare.
      row.embedding = model->embed(w.path);
      row.model_id = model->id();
      seen = model->best_category(row.embedding);
    } catch (const CommandError& e) {
      // A picture the model cannot take keeps its facts and gets a category without the model; the
      // failure is only noted among its signals.
      signals.push_back("Not searchable by description: " + e.message);
    }
  }
  std::string why;
  row.category = category_for(f, seen, why);
  // 1.0 stands in when the model named no category.
  row.data["score"] = seen ? seen->second : 1.0;
  // Put in front, so the reason for the category is the first signal in the list.
  signals.insert(signals.begin(), "In " + row.category + ": " + why);
  row.data["signals"] = signals;
  r.outcome = Outcome::Analyzed;
  r.row = std::move(row);
  return r;
}

// A null job is not final. Callers test for an object first, so that "no job yet" is not mistaken
// for one still running.
bool final_status(const Json& job) { return job.is_object() && job.value("status", "") != "running"; }

// The body of the spawned job. Every way out goes through finish(), since a job left at "running"
// would make start_analysis refuse all later ones. `roots` must not be empty.
void run_analysis(Pictures& P, CommandContext& ctx, std::vector<std::string> roots) {
  // Set one second back so that the first update is not held up by the 100 ms limit.
  auto last_emit = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto last_save = last_emit;
  // Changes the job under the lock; sends it out (at most every 100 ms unless `now`) and keeps it.
  auto update = [&](const std::function<void(Json&)>& change, bool now) {
    Json copy;
    {
      // The lock covers the change, the two timers and the copy. The event is sent after it is
      // released, so a slow send does not block commands that read the job.
      std::lock_guard lock(P.mu);
      change(P.job);
      P.job["updatedAt"] = now_ms();
      auto t = std::chrono::steady_clock::now();
      // Only the sending is skipped: the change is already in P.job, where get_analysis_job sees
      // it and the next event carries it.
      if (!now && t - last_emit < std::chrono::milliseconds(100)) return;
      last_emit = t;
      copy = P.job;
      copy["jobId"] = copy["id"];
      // Saving is rarer than sending: after more than two seconds, or at once for a forced update,
      // so a crash loses little of the progress shown.
      if (now || t - last_save > std::chrono::seconds(2)) {
        last_save = t;
        P.index->save_job("analysis", copy);
      }
    }
    ctx.emit(kProgressEvent, copy);
  };
  auto finish = [&](const std::string& status, const std::string& message, const std::string& error = {}) {
    // The status is final before the waiters are woken, so the condition cancel_analysis tests
    // holds when it looks. The phase is left as it was, which shows how far a stopped job came.
    update([&](Json& j) {
      j["status"] = status;
      j["message"] = message;
      j["finishedAt"] = now_ms();
      if (!error.empty()) j["error"] = error;
    }, true);
    P.changed.notify_all();
  };
  auto stopped = [&] {
    // The reason given with the cancel tells the two stops apart: an engine that closes leaves the
    // same status and message that pictures() writes after an abrupt end.
    bool shutdown = ctx.cancel_token().reason() == "shutdown";
    finish(shutdown ? "interrupted" : "cancelled",
           shutdown ? "The analysis stopped when the engine closed; start it again (finished pictures are kept)."
                    : "Analysis cancelled; the pictures analysed so far are kept.");
  };
  try {
    std::vector<std::string> offline;
    for (const auto& r : roots) {
      std::error_code ec;
      if (!fs::is_directory(r, ec)) offline.push_back(r);
    }
    // Some unreadable folders are only mentioned at the end; the job fails when all are. As
    // `roots` is not empty, offline.front() exists here.
    if (offline.size() == roots.size()) {
      finish("failed", "None of the chosen folders can be read.", "Not found or offline: " + offline.front());
      return;
    }
    sidecar::WalkOptions wo;
    wo.max_files = 5000000;
    wo.cancel = &ctx.cancel_token();
    wo.progress = [&](std::size_t found, const std::string& dir) {
      update([&](Json& j) {
        j["discovered"] = found;
        j["message"] = "Looking for pictures in " + dir;
      }, false);
    };
    auto walk = sidecar::walk_paths(roots, wo);
    if (walk.cancelled || ctx.cancelled()) return stopped();
    // One file is one picture: a second name of it (a hard link) or a second way to it (a folder chosen
    // inside another) is left out, the first path in path order kept.
    std::vector<sidecar::WalkedFile> eligible;
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    std::set<std::string> paths;
    for (const auto& f : walk.files) {
      if (!is_picture_extension(sidecar::lower_extension(f.path))) continue;
      if (!paths.insert(f.path).second) continue;
      // Inode 0 is not taken as an identity, or all files reporting it on one device would count
      // as a single picture; for those only the path decides.
      if (f.inode != 0 && !identities.insert({f.device, f.inode}).second) continue;
      eligible.push_back(f);
    }
    update([&](Json& j) {
      j["phase"] = "analyzing";
      // "discovered" counts every file of the walk and "eligible" only the distinct pictures, so
      // the first is often the larger.
      j["discovered"] = walk.files.size();
      j["eligible"] = eligible.size();
      j["remaining"] = eligible.size();
      j["message"] = "Analysing " + std::to_string(eligible.size()) + " pictures";
    }, true);

    // One model serves the whole run, so a pack installed meanwhile does not split its pictures
    // between two model ids. Null when no pack is ready.
    auto model = P.models->ready();
    std::size_t counts[4] = {0, 0, 0, 0};
    std::vector<std::string> failures;
    std::set<std::string> seen;
    // Twice the pool's size, but at least 8: three threads take 8 pictures at a time, eight
    // threads take 16. The chunk is also the unit of writing to the index and of progress.
    const std::size_t chunk = std::max<std::size_t>(8, sidecar::shared_pool().size() * 2);
    for (std::size_t from = 0; from < eligible.size(); from += chunk) {
      if (ctx.cancelled()) return stopped();
      std::size_t n = std::min(chunk, eligible.size() - from);
      std::vector<FileResult> results(n);
      // Each task writes only its own slot of `results`, so no lock is needed there.
      sidecar::shared_pool().run_all(n, [&](std::size_t i) {
        if (ctx.cancelled()) return;
        results[i] = analyse_file(*P.index, eligible[from + i], model.get());
      });
      // This second check is needed before anything is counted: tasks that saw the cancel left
      // their slot at Failed, and their pictures would be taken for unreadable and dropped from
      // the index. The pictures of this chunk are given up; earlier chunks are already stored.
      if (ctx.cancelled()) return stopped();
      std::vector<PictureRow> rows;
      std::vector<std::string> unreadable;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& path = eligible[from + i].path;
        // Failed and skipped pictures are noted too: the clean-up at the end asks only whether the
        // walk found the path.
        seen.insert(path);
        ++counts[static_cast<int>(results[i].outcome)];
        if (results[i].row) rows.push_back(std::move(*results[i].row));
        if (results[i].outcome == Outcome::Failed) {
          unreadable.push_back(path);
          // Only the first 20 failures are kept with their text, which bounds the size of the job;
          // the counter still counts them all.
          if (failures.size() < 20) failures.push_back(path + ": " + results[i].note);
        }
      }
      P.index->put(rows);
      P.index->forget(unreadable);
      const auto& last = eligible[from + n - 1];
      // With 20 pictures in chunks of 8, "remaining" goes 12, 4, 0. The last chunk forces its
      // update, so the final numbers are not lost to the time limit.
      update([&](Json& j) {
        j["analyzed"] = counts[0];
        j["reused"] = counts[1];
        j["skipped"] = counts[2];
        j["failed"] = counts[3];
        j["remaining"] = eligible.size() - (from + n);
        j["currentRoot"] = last.root;
        j["message"] = "Analysed " + last.path.substr(last.path.find_last_of('/') + 1);
      }, from + n == eligible.size());
    }

    // Pictures that are gone from a folder that was read whole leave the index (not those of an
    // offline folder, nor after a walk cut short).
    update([&](Json& j) {
      j["phase"] = "collections";
      j["message"] = "Updating collections";
    }, true);
    if (!walk.truncated)
      for (const auto& r : roots) {
        if (std::find(offline.begin(), offline.end(), r) != offline.end()) continue;
        std::vector<std::string> gone;
        // Compares with the paths kept in this run, so a hard link left out above also leaves the
        // index if an earlier run had stored it.
        for (auto& p : P.index->paths_under(r))
          if (!seen.count(p)) gone.push_back(p);
        P.index->forget(gone);
      }
    std::string message = "Analysed " + std::to_string(counts[0]) + ", reused " + std::to_string(counts[1]) + ", skipped " +
                          std::to_string(counts[2]) + ", failed " + std::to_string(counts[3]) + ".";
    if (!model) message += " No model pack: search by description is not available.";
    if (!offline.empty()) message += " Not found or offline: " + offline.front() + (offline.size() > 1 ? " and others." : ".");
    if (walk.truncated) message += " Stopped at " + std::to_string(wo.max_files) + " files.";
    // Need not be forced, since finish() follows at once and sends and saves the same job with
    // these changes in it.
    update([&](Json& j) {
      j["phase"] = "done";
      if (!failures.empty()) j["failures"] = failures;
    }, false);
    finish("complete", message);
  } catch (const CommandError& e) {
    // An exception ends the job as well, with its text in "error", so that a new analysis can be
    // started.
    finish("failed", "The analysis failed.", e.message);
  } catch (const std::exception& e) {
    finish("failed", "The analysis failed.", e.what());
  }
}

// Answers as soon as the job is recorded and spawned; progress then comes through events or
// get_analysis_job.
Json start_analysis(sidecar::Server& server, const Json& payload) {
  auto roots = sidecar::Payload(payload).texts("rootPaths", true);
  if (roots.empty()) throw CommandError{"Invalid payload: \"rootPaths\" must be a list of folders."};
  // Trailing slashes are cut, so "/pics//" becomes "/pics" while "/" stays. The empty test goes
  // before front(), which needs at least one character.
  for (auto& r : roots) {
    if (r.empty() || r.front() != '/') throw CommandError{"Choose folders by their absolute path: " + r};
    while (r.size() > 1 && r.back() == '/') r.pop_back();
  }
  Pictures& P = pictures();
  // Held from the check to the end, so two starts cannot both find no running job. The new run's
  // first update waits for this lock, so the job is complete before it is changed.
  std::unique_lock lock(P.mu);
  if (P.job.is_object() && !final_status(P.job))
    throw CommandError{"A picture analysis is already running (job " + std::to_string(P.job["id"].get<std::int64_t>()) + ")."};
  std::int64_t t = now_ms();
  Json job = {{"status", "running"}, {"phase", "discovering"}, {"rootPaths", roots}, {"discovered", 0}, {"eligible", 0},
              {"analyzed", 0}, {"reused", 0}, {"skipped", 0}, {"failed", 0}, {"remaining", 0},
              {"currentRoot", roots.front()}, {"message", "Looking for pictures"}, {"startedAt", t}, {"updatedAt", t},
              {"finishedAt", nullptr}, {"error", nullptr}};
  job["id"] = P.index->new_job("analysis", job);
  P.job = job;
  // The folders are copied into the task, which goes on after this call has returned; P may be
  // borrowed because it stays for the life of the process.
  bool started = server.spawn(kAnalysisGroup, [&P, roots](CommandContext& ctx) { run_analysis(P, ctx, roots); });
  // No run exists that could finish the job, so it is closed here; otherwise it would read
  // "running" and block every later start.
  if (!started) {
    P.job["status"] = "failed";
    P.job["error"] = P.job["message"] = "Too many commands are running; try again when one has finished.";
    P.job["finishedAt"] = t;
    P.index->save_job("analysis", P.job);
  }
  return {{"job", P.job}};
}

// For the current job it stops the run and waits for its end; for any other id it only returns the
// stored record.
Json cancel_analysis(sidecar::Server& server, const Json& payload) {
  std::int64_t id = sidecar::Payload(payload).integer("jobId", -1, 1, INT64_MAX);
  if (id < 0) throw CommandError{"Invalid payload: \"jobId\" must be an analysis job id."};
  Pictures& P = pictures();
  std::unique_lock lock(P.mu);
  if (P.job.is_object() && P.job["id"] == id) {
    if (!final_status(P.job)) {
      // run_analysis needs this lock to write its final status, so it is not held while the cancel
      // is sent; wait_for gives it up again while waiting.
      lock.unlock();
      server.cancel_group(kAnalysisGroup, "user requested");
      lock.lock();
      // Waits at most 20 seconds. If the run has not ended by then, the answer shows the job still
      // as "running".
      P.changed.wait_for(lock, std::chrono::seconds(20), [&] { return final_status(P.job); });
    }
    return {{"job", P.job}};
  }
  lock.unlock();
  auto stored = P.index->job("analysis", id);
  if (!stored) throw CommandError{"There is no analysis job " + std::to_string(id) + "."};
  return {{"job", *stored}};
}

// The job in memory goes first because it is newer than the stored one, which is saved only now
// and then. It stays there after it has finished; the store answers for jobs of earlier starts,
// with null when there are none.
Json get_analysis_job() {
  Pictures& P = pictures();
  {
    std::lock_guard lock(P.mu);
    if (P.job.is_object()) return {{"job", P.job}};
  }
  auto last = P.index->latest_job("analysis");
  return {{"job", last ? *last : Json()}};
}

std::string collection_of(const sidecar::Payload& p) {
  return p.has("collectionId") ? p.text("collectionId") : std::string("all");
}

Json list_items(const Json& payload) {
  sidecar::Payload p(payload);
  std::string collection = collection_of(p);
  std::int64_t offset = p.integer("offset", 0, 0, INT64_MAX), limit = p.integer("limit", 48, 1, 500);
  Pictures& P = pictures();
  P.index->check_collection(collection, false);
  Json items = Json::array();
  for (const auto& row : P.index->members(collection, offset, limit, false)) items.push_back(picture_item(row));
  // The total is that of the whole collection, not of this page, so a caller can tell whether more
  // pages follow.
  return {{"items", items}, {"total", P.index->count(collection)}};
}

// The file name holds every word of the query that says something (the whole query when none does).
bool name_matches(const std::string& path, const std::string& query) {
  // Words are looked for anywhere in the name, also inside other words: "cat" finds
  // "Education.png". The folder part is cut off first, so a folder's name does not match.
  std::string name = host::ascii_lower(path.substr(path.find_last_of('/') + 1));
  auto words = words_of(query);
  words.erase(std::remove_if(words.begin(), words.end(), is_filler_word), words.end());
  // Without this a query of filler words alone would leave nothing to test, and every picture
  // would match.
  if (words.empty()) words = {query};
  for (auto& w : words) {
    w = host::ascii_lower(w);
    if (name.find(w) == std::string::npos) return false;
  }
  return true;
}

// By file name always; by description when a model pack is ready and knows words of the query.
Json semantic_search(const Json& payload) {
  sidecar::Payload p(payload);
  std::string query = p.text("query");
  while (!query.empty() && std::isspace(static_cast<unsigned char>(query.back()))) query.pop_back();
  // A query of blanks is already empty after the loop above; erasing from position 0 is valid on
  // an empty text, and the next line refuses it.
  query.erase(0, query.find_first_not_of(" \t\r\n"));
  if (query.empty()) p.refuse("query", "a text to search for");
  std::string collection = collection_of(p);
  std::int64_t offset = p.integer("offset", 0, 0, INT64_MAX), limit = p.integer("limit", 48, 1, 500);
  Pictures& P = pictures();
  P.index->check_collection(collection, false);
  auto model = P.models->ready();
  std::optional<PictureModel::QueryMatch> match;
  if (model) match = model->match_query(query);
  // One known concept is enough for a search by description; the unknown words are then named in
  // the message.
  bool semantic = match && !match->concepts.empty();
  std::string mode = semantic ? "semantic" : "filename", message;
  if (!model) {
    Json status = P.models->status();
    message = status["state"] == "damaged" ? "The model pack is damaged, so only file names were searched. " + status["message"].get<std::string>()
                                           : "No model pack is installed, so only file names were searched.";
  } else if (!semantic) {
    message = "The model knows none of the words of \"" + query + "\", so only file names were searched.";
  }

  struct Hit {
    PictureRow row;
    double score;
  };
  // The whole collection is scored before the page is cut, since both the order and the total
  // depend on every hit.
  std::vector<Hit> hits;
  std::size_t without = 0;
  // A picture matches a description when it looks like any concept the query names; pictures that
  // match by description come first, those that also match by name before them.
  for (auto& row : P.index->members(collection, 0, -1, semantic)) {
    // A match by name alone scores 1.0. With a best likeness of 0.30 a match by description scores
    // 1.30 and one by both 2.30, which gives the order described above.
    double score = name_matches(row.path, query) ? 1.0 : 0.0;
    if (semantic) {
      // Vectors of different models cannot be compared, so such a picture can match by name only
      // and is counted for the message.
      if (row.model_id != model->id()) {
        ++without;
      } else {
        // -1 is the lowest value a cosine can take, so the first concept always replaces it.
        double best = -1;
        for (const auto* c : match->concepts) best = std::max(best, cosine(c->vector, row.embedding));
        if (best >= model->threshold()) score += 1.0 + best;
      }
    }
    if (score > 0) hits.push_back({std::move(row), score});
  }
  // Stable, so equal scores keep the order of the index. In a search by file name all hits score
  // 1.0, and pages fetched one after another would otherwise be free to overlap.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  if (semantic) {
    if (without) message = std::to_string(without) + " picture" + (without == 1 ? " was" : "s were") +
                           " analysed without this model; run the analysis again to search them by description.";
    if (!match->unknown.empty()) {
      std::string words;
      for (const auto& w : match->unknown) words += (words.empty() ? "" : ", ") + w;
      message += std::string(message.empty() ? "" : " ") + "Not known to the model: " + words + ".";
    }
  }
  Json items = Json::array();
  // An offset past the last hit gives an empty page, still with the full total.
  for (std::size_t i = static_cast<std::size_t>(offset); i < hits.size() && items.size() < static_cast<std::size_t>(limit); ++i) {
    Json item = picture_item(hits[i].row);
    item["searchScore"] = hits[i].score;
    items.push_back(item);
  }
  Json out = {{"items", items}, {"total", hits.size()}, {"mode", mode}};
  if (!message.empty()) out["message"] = message;
  return out;
}

}  // namespace

void register_picture_commands(sidecar::Server& server) {
  // Paths travel as tokens when they are not UTF-8, as everywhere in this engine.
  auto add = [&server](const std::string& name, std::function<Json(const Json&, CommandContext&)> f, const std::string& group = {}) {
    // The stored handler holds its own copy of `f`, as the helper `add` is gone once registration
    // returns.
    server.add(name, [f](const Json& p, CommandContext& ctx) {
      const Json own = tokens_in(p);
      sidecar::audit_payload_copy(p, own);
      return tokens_out(f(own, ctx));
    }, group);
  };
  add("picture_model_status", [](const Json&, CommandContext&) -> Json { return {{"status", pictures().models->status()}}; });
  add("picture_install_model", [](const Json& p, CommandContext&) -> Json {
    auto& P = pictures();
    P.models->install(sidecar::require_string(p, "sourcePath"));
    return {{"status", P.models->status()}};
  });
  // The command itself ends quickly and has no group; the work it starts is what runs in the
  // analysis group.
  add("picture_start_analysis", [&server](const Json& p, CommandContext&) { return start_analysis(server, p); });
  add("picture_cancel_analysis", [&server](const Json& p, CommandContext&) { return cancel_analysis(server, p); });
  add("picture_get_analysis_job", [](const Json&, CommandContext&) { return get_analysis_job(); });
  add("picture_list_collections", [](const Json&, CommandContext&) { return pictures().index->list_collections(); });
  add("picture_list_items", [](const Json& p, CommandContext&) { return list_items(p); });
  add("picture_semantic_search", [](const Json& p, CommandContext&) { return semantic_search(p); });
  add("picture_set_labels", [](const Json& p, CommandContext&) -> Json {
    pictures().index->set_labels(sidecar::Payload(p).raw("labels"));
    return {{"saved", true}};
  });
  add("picture_build_copy_plan", [](const Json& p, CommandContext&) { return build_copy_plan(*pictures().index, p); });
  // Runs in a group of its own, so cancelling an analysis or a scan does not stop a copy under
  // way.
  add("picture_apply_copy_plan", [](const Json& p, CommandContext& ctx) {
    auto& P = pictures();
    return apply_copy_plan(*P.index, p, P.logs, ctx);
  }, "picture-copy");
  add("picture_undo_copy", [](const Json& p, CommandContext&) { return undo_copy(*pictures().index, p); });
  // A small version of an analysed picture, by its id: only pictures of the index are read.
  add("picture_thumbnail", [](const Json& p, CommandContext&) -> Json {
    sidecar::Payload req(p);
    const std::int64_t id = req.integer("fileId", -1, 1, INT64_MAX);
    if (id < 0) req.refuse("fileId", "a picture id");
    // The range of 16 to 1024 keeps the cast to int free of overflow.
    const int max_size = static_cast<int>(req.integer("maxSize", 160, 16, 1024));
    auto rows = pictures().index->by_ids({id});
    if (rows.empty()) throw CommandError{"There is no analysed picture " + std::to_string(id) + "; run the analysis again."};
    return picture_thumbnail(rows.front().path, max_size);
  });
}

}  // namespace organize
