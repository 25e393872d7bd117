// Auto-rip: a watcher looks at every drive every few seconds; a drive with a new disc gets a worker of
// its own (up to the batch's concurrency) that identifies the disc, rips an audio CD (albums the
// lookup does not know go to the review queue), copies a data disc's files, rips a DVD's main
// feature, and ejects after a clean run. Every change is sent as "batch-rip-update". "Stop" lets the
// discs being worked on finish and answers when they have.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "audio/audio_engine.hpp"
#include "audio/rip/album_lookup.hpp"
#include "audio/rip/ripper.hpp"
#include "common/pending_output.hpp"

namespace audio::rip {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;

namespace {

// Copies `from` into a file of its own made beside `to` and puts it in place under that name (over
// what stands there only with `replace`): a link standing at `to` is never written through. The
// reason on failure.
std::optional<std::string> copy_into_place(const fs::path& from, const fs::path& to, bool replace) {
  // The descriptor is closed on exec so that programs started meanwhile by other workers do not
  // inherit it and keep the disc in use.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::string(std::strerror(errno));
  // Closes the source on each way out, early returns and exceptions included.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_in{in};
  try {
    sidecar::PendingOutput out(to, 0644);
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      // A signal can interrupt the read before it delivers anything; that is no failure, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(std::strerror(errno));
      if (n == 0) break;
      // A write may take fewer bytes than offered. If 600,000 of 1,048,576 bytes go out, the next
      // turn offers the remaining 448,576 from that place on.
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out.fd(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::string(std::strerror(errno));
        done += w;
      }
    }
    // The data is forced to disk before the file gets its final name, so that after a power cut
    // the name does not stand for content that was not yet written.
    if (::fsync(out.fd()) != 0) return std::string(std::strerror(errno));
    return out.commit(replace);
  } catch (const CommandError& e) {
    return e.message;
  }
}

// What is known of one drive and its disc. Batch guards it with its mutex; a worker changes it
// through update(), and a drive that is taken out of its disc goes back to a fresh state.
struct DriveState {
  std::string id, name;
  std::string status = "idle", media = "empty", label, error, album_folder;
  std::chrono::steady_clock::time_point started{};
  // The elapsed time is reported only while this is set, that is, from claiming the disc to the
  // end of its worker.
  bool timing = false;
  Json progress;      // {phase, completed, total} or null
  Json data_results;  // data-copy outcomes or null
  int collisions = 0;
  bool handled = false;  // the disc in the drive has been dealt with (or failed); wait for another
  // Set by the watcher when it hands the drive to a worker and cleared by that worker at its end.
  // Meanwhile the watcher leaves the disc state alone, and acknowledging or ejecting is refused.
  bool busy = false;
};

// The settings of one run. Each worker gets its own copy, so it can read them without the lock.
struct Config {
  AlbumPlan album;  // root, formats, templates, switches
  bool auto_eject = true;
  std::string data_mode = "copy", dvd_mode = "rip-main", dvd_template = "{discLabel}";
  std::string preferred_art = "large";
  std::string discogs_token;
  int concurrency = 1;
};

// One watcher thread claims drives and starts a worker for each; page commands arrive on other
// threads and meet them at one mutex. That mutex is not recursive, so publish(), update() and
// state() must be called without holding it. Threads are detached, and their end is tracked by a
// count and a flag instead of a join.
class Batch {
 public:
  static Batch& instance() {
    static Batch* b = new Batch;  // its threads may outlive static destruction at exit
    return *b;
  }

  void bind(sidecar::Server& server) { server_ = &server; }

  void start(const Config& c) {
    std::unique_lock lock(mu_);
    if (running_) throw CommandError{"Auto-rip is already running."};
    // A worker left from the last run still counts in active_ and writes to its drive's state, so
    // a new run has to wait for it.
    if (active_ > 0) throw CommandError{"Auto-rip is still finishing the last discs; try again in a moment."};
    config_ = c;
    running_ = true;
    // A cancelled token stays cancelled, so each run needs a new one. The watcher holds a share of
    // it and does not depend on the member.
    token_ = std::make_shared<sidecar::CancelToken>();
    // The lock has to go before publish(), which takes it again.
    lock.unlock();
    std::thread([this, token = token_] { watch(token); }).detach();
    publish();
  }

  void stop() {
    std::unique_lock lock(mu_);
    running_ = false;
    // Workers have cancel tokens of their own, which is why this one reaches the watcher alone.
    if (token_) token_->cancel("stop");  // ends the watcher; running discs finish
    cv_.notify_all();
    // Waits for both: the watcher must be gone so that it claims no further disc, and the count
    // must be 0 so that no worker is left. The wait gives the mutex up, without which neither
    // could finish. If nothing runs, it returns at once.
    idle_.wait(lock, [&] { return active_ == 0 && !watching_; });
    lock.unlock();
    publish();
  }

  Json state() {
    std::lock_guard lock(mu_);
    return state_locked();
  }

  // Clears a drive's error after the user has seen it, and either ejects the disc or lets the
  // watcher take it up again.
  void acknowledge(const std::string& id, bool eject) {
    std::unique_ptr<Drive> d;
    {
      std::lock_guard lock(mu_);
      auto it = drives_.find(id);
      if (it == drives_.end()) throw CommandError{"Unknown drive: " + id + "."};
      if (it->second.busy) throw CommandError{"The drive is still working on its disc."};
      it->second.error.clear();
      it->second.status = "idle";
      it->second.progress = nullptr;
      // With ejecting, the mark is set before the tray opens, so the watcher does not claim the
      // disc again in between.
      it->second.handled = eject;  // without ejecting, the whole disc is tried again
    }
    // The drive is worked on outside the lock, so a slow tray does not hold up status requests or
    // other workers.
    if (eject) open_drive(id)->eject();
    publish();
    cv_.notify_all();
  }

  void eject(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = drives_.find(id);
      // A drive the watcher has not listed is not refused here; open_drive has to deal with its
      // id.
      if (it != drives_.end() && it->second.busy) throw CommandError{"The drive is busy; wait until its disc is finished."};
    }
    open_drive(id)->eject();
    publish();
  }

  // Takes the entry off the review queue only; the ripped files stay where they are.
  void dismiss(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find_if(unmatched_.begin(), unmatched_.end(), [&](const Json& e) { return e["id"] == id; });
      if (it == unmatched_.end()) throw CommandError{"No album waits for review under " + id + "."};
      unmatched_.erase(it);
    }
    publish();
  }

 private:
  // The caller must hold the mutex. Drives come out ordered by id, as the map keeps them, so the
  // page's list does not jump about.
  Json state_locked() {
    Json drives = Json::array();
    for (const auto& [id, d] : drives_) {
      Json j = {{"driveId", id}, {"drive", {{"id", id}, {"displayName", d.name}}}, {"status", d.status}, {"mediaType", d.media}};
      if (!d.label.empty()) j["currentLabel"] = d.label;
      if (d.timing)
        j["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - d.started).count();
      if (!d.progress.is_null()) j["progress"] = d.progress;
      if (!d.error.empty()) j["error"] = d.error;
      if (!d.album_folder.empty()) {
        j["albumFolder"] = d.album_folder;
        j["lastResult"] = {{"albumFolder", d.album_folder}};
      }
      // Null means that no data copy has reported for this disc, so both members are left out.
      if (!d.data_results.is_null()) {
        j["dataCopyResults"] = d.data_results;
        j["dataCopyCollisionCount"] = d.collisions;
      }
      drives.push_back(j);
    }
    return {{"running", running_}, {"drives", drives}, {"unmatchedQueue", unmatched_}, {"concurrency", config_.concurrency}};
  }

  void publish() {
    // The snapshot is taken under the lock and sent after it is released, so a slow receiver does
    // not block the workers.
    Json s = state();
    if (server_) server_->emit("batch-rip-update", s);
  }

  // Changes one drive's state under the lock and then sends the news. The function passed in runs
  // with the mutex held, so it must be short and must not call update(), publish() or state(),
  // which would lock up.
  template <class F>
  void update(const std::string& id, F f) {
    {
      std::lock_guard lock(mu_);
      f(drives_[id]);
    }
    publish();
  }

  static int poll_ms() {
    const char* env = std::getenv("VORN_RIP_POLL_MS");
    // Text that is no number reads as 0, and 0 or a negative value falls back to 2000 ms; "250"
    // gives a pass every 250 ms.
    int v = env ? std::atoi(env) : 0;
    return v > 0 ? v : 2000;
  }

  void watch(std::shared_ptr<sidecar::CancelToken> token) {
    {
      std::lock_guard lock(mu_);
      watching_ = true;
    }
    while (!token->cancelled()) {
      std::vector<std::unique_ptr<Drive>> found;
      // A failed listing leaves the list empty, so nothing changes in this pass and the next one
      // tries again.
      try {
        found = list_drives();
      } catch (...) {
      }
      bool changed = false;
      for (auto& d : found) {
        DriveInfo info = d->info();
        // Taken anew for each drive and only after info() has answered, so that talking to a drive
        // does not happen under the lock.
        std::lock_guard lock(mu_);
        auto& s = drives_[info.id];
        s.id = info.id;
        s.name = info.display_name;
        if (s.busy) continue;
        // An empty drive is reset completely. This is what clears the handled mark and an old
        // error, so the next disc counts as new.
        if (!info.media_present()) {
          // Compared before the reset wipes the old values, so that a drive which stays empty does
          // not cause an update on each pass.
          changed = changed || s.media != "empty" || s.status != "idle";
          s = DriveState();
          s.id = info.id;
          s.name = info.display_name;
          continue;
        }
        // A disc that is done, failed or cannot be handled stays untouched until it is taken out
        // or acknowledged.
        if (s.handled || s.status == "error" || s.status == "unsupported") continue;
        // Goes on instead of leaving the loop, because the drives after this one still need their
        // names and empty states refreshed. With a limit of 2 and three discs, the third waits for
        // a later pass.
        if (active_ >= config_.concurrency) continue;
        // The claim and the count are made under the lock before the thread starts, so the next
        // pass cannot give the same drive to a second worker or go over the limit.
        s.busy = true;
        s.status = "detecting";
        s.media = info.media;
        s.error.clear();
        s.album_folder.clear();
        s.data_results = nullptr;
        s.started = std::chrono::steady_clock::now();
        s.timing = true;
        ++active_;
        changed = true;
        // Id and settings are copied into the thread, since the local info is gone by the time it
        // runs.
        std::thread([this, id = info.id, cfg = config_] { work(id, cfg); }).detach();
      }
      if (changed) publish();
      std::unique_lock lock(mu_);
      // Only a cancel ends the wait early; a place freed by a worker is used on the next pass.
      cv_.wait_for(lock, std::chrono::milliseconds(poll_ms()), [&] { return token->cancelled(); });
    }
    std::lock_guard lock(mu_);
    // Tells stop() that no further disc will be claimed.
    watching_ = false;
    idle_.notify_all();
  }

  // Handles one disc from opening the drive to ejecting it. The branches only record an outcome in
  // the three variables below, and the last block turns that into the drive's state. Errors from
  // the disc work are caught, because an exception that leaves a detached thread ends the whole
  // program.
  void work(const std::string& id, const Config& cfg) {
    bool ok = false;
    std::string failure;
    bool unsupported = false;
    sidecar::CancelToken cancel;  // a batch disc is not cancelled by the page's rip cancel
    std::unique_ptr<Drive> drive;
    try {
      drive = open_drive(id);
      std::string media = drive->info().media;
      if (media == "cd-audio") {
        update(id, [](DriveState& s) { s.status = "identifying"; });
        Toc toc = drive->read_toc();
        Json found = lookup_disc(toc, cfg.preferred_art, load_services(), &cancel, cfg.discogs_token);
        // The list always holds at least the disc's own match, so the first entry exists. It is a
        // reference into the lookup's answer, which must stay alive during the rip.
        const Json& match = found["matches"][0];
        AlbumPlan plan = plan_from_match(toc, match);
        plan.drive_id = id;
        // The settings are copied one by one because the configured album has no tracks; assigning
        // it whole would wipe those just planned.
        const AlbumPlan& c = cfg.album;
        plan.output_root = c.output_root;
        plan.conflict_policy = c.conflict_policy;
        plan.formats = c.formats;
        plan.embed_art = c.embed_art;
        plan.playlists = c.playlists;
        plan.folder_template = c.folder_template;
        plan.file_template = c.file_template;
        plan.secure = c.secure;
        // The first image is a stopgap that a front image replaces. For A, B marked as front, and
        // C, the address goes from A to B, and C no longer changes it.
        for (const auto& im : match.value("coverArt", Json::array()))
          if (plan.art_url.empty() || im.value("isFront", false)) plan.art_url = im.value("url", "");
        std::string label = match.value("artist", "") + " - " + match.value("title", "");
        update(id, [&](DriveState& s) {
          s.status = "ripping";
          s.label = label;
        });
        RipEvents events;
        int total = static_cast<int>(plan.tracks.size());
        // The callback refers to local variables, which is fine because the events are used while
        // rip_album runs.
        events.progress = [&](const Json& p) {
          update(id, [&](DriveState& s) {
            std::string phase = p.value("phase", "");
            s.status = phase == "writing-playlists" ? "finalizing" : "ripping";
            s.progress = {{"phase", phase == "encoding-track" ? "Encoding" : phase == "writing-playlists" ? "Writing playlists" : "Ripping tracks"},
                          {"completed", p.value("completedTracks", 0)}, {"total", total}};
          });
        };
        Json result = rip_album(*drive, toc, plan, cancel, events);
        std::string folder = result["albumFolder"];
        int failed = result["failedTrackCount"];
        update(id, [&](DriveState& s) { s.album_folder = folder; });
        // These names mean that no database knew the disc, so the album is saved and also queued
        // for a person to look at.
        std::string source = match.value("source", "");
        if (source == "CD-Text" || source == "Default names") {  // only the disc's own names
          Json files = Json::array();
          for (const auto& t : result["tracks"])
            for (const auto& o : t["outputs"]) files.push_back(o["outputFile"]);
          // The lookup's own failure is the better reason when there is one, since "no match"
          // would be untrue if the service could not be asked.
          std::string reason = found.contains("lookupError") ? found["lookupError"].get<std::string>()
                                                             : "The album lookup found no match for this disc; it was saved with " +
                                                                   std::string(source == "CD-Text" ? "its CD-Text names." : "default names.");
          // The lock ends with this block; the later update() calls take the same mutex.
          std::lock_guard lock(mu_);
          // The counter only goes up while the program runs, so the id of a dismissed entry is not
          // given to another album.
          unmatched_.push_back({{"id", "unmatched-" + std::to_string(++next_unmatched_)}, {"albumFolder", folder}, {"reason", reason}, {"files", files}});
        }
        // One failed track is enough to keep the disc in the drive and show an error, though the
        // good tracks stay in the folder.
        if (failed > 0) failure = std::to_string(failed) + " track(s) could not be ripped; see the album folder.";
        ok = failed == 0;
      } else if (media == "data") {
        if (cfg.data_mode != "copy") {
          unsupported = true;
          failure = "Data discs are set to be ignored.";
        } else {
          copy_data(*drive, id, cfg);
          ok = true;
        }
      } else if (media == "dvd") {
        if (cfg.dvd_mode != "rip-main") {
          unsupported = true;
          failure = "DVD-Video discs are set to be ignored.";
        } else {
          update(id, [](DriveState& s) { s.status = "identifying"; });
          DvdInfo info = dvd_info(*drive, &cancel);
          // The title marked as the main feature, else the longest.
          int main = 0;
          double longest = -1;
          // A marked title ends the search at once, even after longer ones. Without a mark,
          // lengths of 300, 5400 and 1200 seconds choose the second title. Starting the comparison
          // at -1 lets a title of length 0 be chosen too.
          for (const auto& t : info.titles)
            if (t.main_feature) {
              main = t.index;
              break;
            } else if (t.duration_seconds > longest) {
              main = t.index;
              longest = t.duration_seconds;
            }
          if (!main) throw CommandError{"The DVD has no titles."};
          update(id, [&](DriveState& s) {
            s.status = "ripping";
            s.label = info.label;
          });
          Json r = rip_dvd_titles(*drive, cfg.album.output_root, {main}, cfg.dvd_template, cancel, [&](const Json& p) {
            update(id, [&](DriveState& s) { s.progress = {{"phase", "Ripping main feature"}, {"completed", p.value("completedTitles", 0)}, {"total", 1}}; });
          });
          update(id, [&](DriveState& s) { s.album_folder = r["outputFolder"]; });
          ok = r["failedCount"] == 0;
          // Only one title was asked for, so the first entry holds the reason.
          if (!ok) failure = r["titles"][0].value("error", "The main feature could not be ripped.");
        }
      } else {
        unsupported = true;
        failure = "The disc in the drive is not one Auto-rip can handle.";
      }
    } catch (const CommandError& e) {
      failure = e.message;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Only a clean run opens the tray; after a failure the disc stays in so that it can be tried
    // again.
    if (ok && cfg.auto_eject && drive) {
      update(id, [](DriveState& s) { s.status = "ejecting"; });
      try {
        // Only the disc that was ripped is ejected: a changed disc keeps the tray closed.
        drive->eject();
      } catch (const CommandError& e) {
        // If the tray does not open, the run counts as failed although the files are complete, so
        // the user learns why the disc is still inside.
        failure = e.message;
        ok = false;
      }
    }
    {
      // The drive is released and the count lowered in one step under the lock, so the watcher and
      // stop() do not see one without the other.
      std::lock_guard lock(mu_);
      auto& s = drives_[id];
      s.busy = false;
      // Set for failures as well; otherwise the watcher would take the same disc again on its next
      // pass.
      s.handled = true;
      s.timing = false;
      s.progress = nullptr;
      s.status = ok ? "idle" : unsupported ? "unsupported" : "error";
      s.error = ok ? "" : failure;
      --active_;
      idle_.notify_all();
    }
    cv_.notify_all();
    publish();
  }

  void copy_data(Drive& drive, const std::string& id, const Config& cfg) {
    update(id, [](DriveState& s) { s.status = "copying-data"; });
    std::string from = drive.data_root();
    if (from.empty()) throw CommandError{"The data disc is not mounted, so its files cannot be copied."};
    std::string name = safe_name_part(fs::path(from).filename().string());
    fs::path root = fs::path(cfg.album.output_root).lexically_normal();
    fs::path target = root / "Data discs" / (name.empty() ? "Data disc" : name);
    std::vector<fs::path> files;
    std::error_code ec;
    // The files are gathered before copying starts, so that the progress has a fixed total. The
    // link test is needed because is_regular_file follows links and would accept one that leads to
    // a file.
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    Json results = Json::array();
    int collisions = 0, done = 0, total = static_cast<int>(files.size());
    for (const auto& f : files) {
      // Keeps the folder structure: "music/a.txt" below the disc's root goes to "music/a.txt"
      // below the target.
      fs::path to = target / fs::path(f).lexically_relative(from);
      bool collision = fs::exists(fs::symlink_status(to, ec));  // a link at that name too, even one that leads nowhere
      std::string op = "copy";
      if (collision) {
        ++collisions;
        if (cfg.album.conflict_policy == "skip") op = "skip";
        else if (cfg.album.conflict_policy == "overwrite") op = "overwrite";
        else {
          op = "rename";
          // The numbers are applied to the first name each time, so they do not pile up. Counting
          // stops after 999 tries.
          std::string base = to.string();
          for (int n = 1; fs::exists(fs::symlink_status(to, ec)) && n < 1000; ++n) to = copy_name(base, n);
        }
      }
      Json r = {{"status", "copied"}, {"operation", op}, {"target", to.string()}, {"collision", collision}};
      if (op == "skip") r["status"] = "skipped";
      else {
        fs::create_directories(to.parent_path(), ec);
        // Replacing is allowed for "overwrite" alone, so under the other policies a file that
        // appears after the check is not overwritten. A failed file is noted in its result and the
        // loop goes on with the next.
        if (auto why = copy_into_place(f, to, op == "overwrite")) {
          r["status"] = "failed";
          r["error"] = *why;
        }
      }
      results.push_back(r);
      ++done;
      // Sends the whole list of results after each file, skipped and failed ones included, so that
      // the count reaches the total.
      update(id, [&](DriveState& s) {
        s.progress = {{"phase", "Copying files"}, {"completed", done}, {"total", total}};
        s.data_results = results;
        s.collisions = collisions;
        s.album_folder = target.string();
      });
    }
  }

  // Guards the members below, except the server pointer, which is set when the commands are
  // registered.
  std::mutex mu_;
  // The first wakes the watcher from its pause; the second wakes stop() when a worker or the
  // watcher has ended.
  std::condition_variable cv_, idle_;
  sidecar::Server* server_ = nullptr;
  bool running_ = false, watching_ = false;
  // The number of workers running, which is held below the run's limit and must be back at 0
  // before another run starts.
  int active_ = 0;
  Config config_;
  std::shared_ptr<sidecar::CancelToken> token_;
  std::map<std::string, DriveState> drives_;
  // Begins as an array so that an empty queue is sent as an empty list and not as null.
  Json unmatched_ = Json::array();
  int next_unmatched_ = 0;
};

Config config_from_json(const Json& payload) {
  sidecar::Payload p(payload);
  sidecar::Payload c = p.object("config");
  const Json& raw = p.raw("config");
  if (!raw.is_object()) p.refuse("config", "an Auto-rip configuration");
  Config cfg;
  // The album part is read as a plan of no tracks.
  Json plan = raw;
  plan["driveId"] = "batch";
  plan["tracks"] = Json::array({{{"number", 1}}});
  cfg.album = plan_from_json(plan);
  cfg.album.tracks.clear();
  cfg.auto_eject = c.flag("autoEject", true);
  cfg.data_mode = c.choice("dataDiscMode", {"copy", "ignore"}, "copy");
  cfg.dvd_mode = c.choice("dvdMode", {"rip-main", "ignore"}, "rip-main");
  cfg.dvd_template = c.optional_text("dvdFolderTemplate").value_or("{discLabel}");
  cfg.preferred_art = c.choice("preferredArtSize", {"small", "large", "original"}, "large");
  cfg.discogs_token = c.optional_text("discogsToken").value_or("");
  int hw = static_cast<int>(std::thread::hardware_concurrency());
  // One processor is left free by default: 8 give 7 workers. The count may be reported as 0 when
  // it is unknown, and max() then still gives 1.
  cfg.concurrency = static_cast<int>(c.integer("maxConcurrent", std::max(1, hw - 1), 1, 64));
  return cfg;
}

}  // namespace

void register_batch_commands(sidecar::Server& server) {
  // The server is bound before a command can start a run, so that the first update already has
  // somewhere to go.
  Batch::instance().bind(server);
  // Answers as soon as the watcher is started; the progress comes through the updates.
  server.add("start_batch_rip", [](const Json& p, CommandContext&) {
    Batch::instance().start(config_from_json(p));
    return Json::object();
  });
  // This answer can take as long as the discs still being worked on, since stop() waits for them.
  server.add("stop_batch_rip", [](const Json&, CommandContext&) {
    Batch::instance().stop();
    return Json::object();
  });
  server.add("get_batch_rip_status", [](const Json&, CommandContext&) { return Batch::instance().state(); });
  server.add("acknowledge_batch_rip_drive", [](const Json& payload, CommandContext&) {
    sidecar::Payload p(payload);
    // Without the eject flag the disc is tried again, so leaving it out means a retry.
    Batch::instance().acknowledge(p.text("driveId"), p.flag("eject", false));
    return Json::object();
  });
  server.add("eject_drive", [](const Json& payload, CommandContext&) {
    sidecar::Payload p(payload);
    Batch::instance().eject(p.text("driveId"));
    return Json::object();
  });
  server.add("dismiss_unmatched_rip", [](const Json& payload, CommandContext&) {
    sidecar::Payload p(payload);
    Batch::instance().dismiss(p.text("id"));
    return Json::object();
  });
}

}  // namespace audio::rip
