// The catalog's duplicate analysis: byte-identical files found among the indexed ones (same size, then
// the same quick hash, then the same full hash), their groups listed for the page with the copy to keep,
// and the groups the user set aside.
#include <sys/stat.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <tuple>

#include "common/exit_hold.hpp"
#include "common/sqlite.hpp"
#include "common/prefault.hpp"
#include "common/worker_pool.hpp"
#include "organize/catalog.hpp"
#include "organize/catalog_rows.hpp"
#include "organize/kept_beside.hpp"
#include "organize/keeper.hpp"
#include "organize/path_tokens.hpp"
#include "organize/saved_copies.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;
using Stmt = sidecar::sql::Statement;
using namespace catalog_detail;

namespace {

bool is_full_hash(const std::string& h) {
  return h.size() == 32 && h.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using Candidate = Catalog::Candidate;

// A first walk's candidates take their rows once the walk has written them: their hashes are then
// stored by row rather than looked up by path.
void take_rows(std::vector<std::vector<Candidate>>& groups, const std::vector<std::uint32_t>& rows) {
  for (auto& g : groups)
    for (auto& r : g)
      if (!r.id && r.walk_index >= 0 && static_cast<std::size_t>(r.walk_index) < rows.size()) r.id = rows[r.walk_index];
}

// The page's duplicate groups, made from byte-identical files given in (full hash, path) order: one
// path per file (a second name of the same file frees nothing; the name the keeper rule prefers stands
// for it), groups of one file left out, and the copy to keep chosen in each. Backups (copies Save files
// wrote and checked) are listed apart in `backupCopies`, never as a copy to remove.
class GroupListing {
 public:
  explicit GroupListing(const std::filesystem::path& catalog_file)
      : saved_(SavedCopies::load(catalog_file.parent_path() / "saves.sqlite3")) {}
  // `link`: whether the name is a symbolic link to the file, when known (else it is looked at).
  void add(std::string_view hash, std::string path, std::int64_t size, std::int64_t mtime_ns, std::int64_t device,
           std::int64_t inode, Json header, std::string root, std::optional<bool> link = std::nullopt) {
    if (hash != hash_) {
      close();
      hash_ = std::string(hash);
    }
    bool saved = saved_.contains(path, static_cast<std::uint64_t>(device), static_cast<std::uint64_t>(inode),
                                 static_cast<std::uint64_t>(size));
    // The header is pointed to once the name has its place (see close).
    files_[{device, inode}].push_back(
        {keeper_candidate(std::move(path), std::move(root), static_cast<std::uint64_t>(size), mtime_ns, nullptr, link),
         std::move(header), saved});
    size_ = size;
  }
  Json finish() {
    close();
    Json answer = {{"totalReclaimableBytes", reclaimable_}};
    answer["groups"] = std::move(groups_);
    return answer;
  }

 private:
  struct Name {
    KeeperCandidate copy;
    Json header;
    bool saved;
  };
  void close() {
    std::vector<KeeperCandidate> copies;
    std::vector<std::string> backups;
    Json links = Json::array();  // the other names of a listed file, as links to it
    for (auto& [id, names] : files_) {
      for (auto& n : names) n.copy.probe = &n.header;
      std::size_t one = 0;
      if (names.size() > 1) {
        std::vector<KeeperCandidate> each;
        for (const auto& n : names) each.push_back(n.copy);
        one = choose_keeper(each, false).index;
      }
      for (std::size_t k = 0; k < names.size(); ++k)
        if (k != one) links.push_back(link_entry(names[k].copy.path, names[one].copy.path, names[k].copy.size));
      bool saved = std::any_of(names.begin(), names.end(), [](const Name& n) { return n.saved; });
      if (saved) backups.push_back(names[one].copy.path);
      else copies.push_back(names[one].copy);
    }
    if (copies.size() > 1) {
      std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
      std::sort(backups.begin(), backups.end());
      reclaimable_ += size_ * static_cast<std::int64_t>(copies.size() - 1);
      const KeeperChoice keep = choose_keeper(copies, false);
      Json paths = Json::array();
      for (const auto& c : copies) paths.push_back(c.path);
      Json group = {{"fullHash", hash_},
                    {"recommendedKeepPath", copies[keep.index].path},
                    {"recommendedKeepReason", keep.reason},
                    {"fileCount", copies.size()},
                    {"sizeBytes", size_}};
      group["paths"] = std::move(paths);
      if (!backups.empty()) group["backupCopies"] = backups;
      if (!links.empty()) {
        std::sort(links.begin(), links.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
        group["links"] = std::move(links);
      }
      groups_.push_back(std::move(group));
    }
    files_.clear();
  }
  SavedCopies saved_;
  Json groups_ = Json::array();
  std::int64_t reclaimable_ = 0, size_ = 0;
  std::string hash_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Name>> files_;  // by identity, each name
};

// Still the file that was indexed: same size, modification time and inode.
bool unchanged(const Candidate& r) {
  struct stat st{};
  return ::stat(r.path.c_str(), &st) == 0 && still_indexed(st, {r.size, r.mtime_ns, r.inode});
}

// A file as the duplicate groups list it: its row, its media header's text when a scan read it, and
// the source it lies under.
struct ListedFile {
  std::string hash, path;
  std::int64_t size, mtime_ns, device, inode;
  std::optional<std::string> header;
  std::string root;
  std::optional<bool> link = std::nullopt;  // known from the walk that found it
};

// What a listing was made from, in (full hash, path) order, as one 128-bit hash: two listings made
// from the same files are the same listing.
using ListingKey = std::pair<std::uint64_t, std::uint64_t>;

// Hashes the files of a listing one at a time, without keeping them.
class ListingKeyHash {
 public:
  ListingKeyHash() : state_(XXH3_createState()) { XXH3_128bits_reset(state_); }
  ~ListingKeyHash() { XXH3_freeState(state_); }
  ListingKeyHash(const ListingKeyHash&) = delete;
  ListingKeyHash& operator=(const ListingKeyHash&) = delete;
  void add(std::string_view hash, std::string_view path, std::int64_t size, std::int64_t mtime_ns, std::int64_t device,
           std::int64_t inode, std::optional<std::string_view> header, std::string_view root) {
    text(hash);
    text(path);
    const std::int64_t numbers[] = {size, mtime_ns, device, inode, header ? 1 : 0};
    XXH3_128bits_update(state_, numbers, sizeof numbers);
    if (header) text(*header);
    text(root);
  }
  ListingKey key() const {
    const XXH128_hash_t h = XXH3_128bits_digest(state_);
    return {h.high64, h.low64};
  }

 private:
  void text(std::string_view t) {
    const std::uint64_t n = t.size();
    XXH3_128bits_update(state_, &n, sizeof n);
    XXH3_128bits_update(state_, t.data(), t.size());
  }
  XXH3_state_t* state_;
};

ListingKey key_of(const std::vector<ListedFile>& files) {
  ListingKeyHash key;
  for (const auto& f : files)
    key.add(f.hash, f.path, f.size, f.mtime_ns, f.device, f.inode, f.header ? std::optional<std::string_view>(*f.header) : std::nullopt, f.root);
  return key.key();
}

Json listing_from(const std::filesystem::path& catalog_file, std::vector<ListedFile>&& files) {
  GroupListing listing(catalog_file);
  for (auto& f : files)
    listing.add(f.hash, std::move(f.path), f.size, f.mtime_ns, f.device, f.inode,
                f.header ? Json::parse(*f.header, nullptr, false) : Json(), std::move(f.root), f.link);
  return listing.finish();
}

// The groups made from candidates that all have their full hash, as the catalog lists them once those
// hashes are in: set-aside groups left out, each file with its media header when a scan read it.
std::pair<Json, ListingKey> listing_of(sidecar::sql::Database& db, const std::filesystem::path& catalog_file,
                                       const std::vector<std::vector<Candidate>>& groups) {
  sidecar::sql::ReadTogether together(db);
  std::set<std::string> ignored;
  {
    Stmt q(db, "SELECT full_hash FROM ignored_duplicates");
    while (q.step()) ignored.insert(q.text(0));
  }
  std::vector<const Candidate*> listed;
  for (const auto& g : groups)
    for (const auto& r : g)
      if (!ignored.count(r.full)) listed.push_back(&r);
  std::sort(listed.begin(), listed.end(),
            [](const Candidate* a, const Candidate* b) { return std::tie(a->full, a->path) < std::tie(b->full, b->path); });
  Stmt probe(db, "SELECT data FROM facts WHERE path = ? AND kind = 'probe' AND size = ? AND mtime_ns = ? AND inode = ?");
  Stmt root(db, "SELECT r.root_path FROM files f JOIN roots r ON r.id = f.root_id WHERE f.path = ?");
  std::vector<ListedFile> files;
  files.reserve(listed.size());
  for (const Candidate* r : listed) {
    probe.reset();
    probe.bind(1, r->path).bind(2, r->size).bind(3, r->mtime_ns).bind(4, r->inode);
    std::optional<std::string> header;
    if (probe.step()) header = probe.text(0);
    // A first walk's rows may not be written yet: its files name their source themselves.
    std::string source = r->root;
    if (source.empty()) {
      root.reset();
      root.bind(1, r->path);
      if (root.step()) source = root.text(0);
    }
    files.push_back({r->full, r->path, r->size, r->mtime_ns, r->device, r->inode, std::move(header), std::move(source), r->link});
  }
  ListingKey key = key_of(files);
  return {listing_from(catalog_file, std::move(files)), key};
}

}  // namespace

std::size_t Catalog::store_full_hashes(std::vector<const Candidate*> block) {
  if (block.empty()) return 0;
  // In row order: the candidates come by size, so their rows lie all over the table. Those of a first
  // walk are known by path (and come in path order, the rows' order).
  std::sort(block.begin(), block.end(),
            [](const Candidate* a, const Candidate* b) { return a->id != b->id ? a->id < b->id : a->path < b->path; });
  std::size_t stored = 0;
  // The rows kept for the next walk hold no full hash: they stay as they are.
  const bool rows_current = known_rows_ && known_rows_->state == std::make_pair(file_writes_.load(), data_version());
  exec("BEGIN IMMEDIATE");
  try {
    // Guarded by size, time and inode: a file re-indexed meanwhile keeps its cleared hash.
    Stmt by_row(*db_, "UPDATE files SET full_hash = ? WHERE rowid = ? AND path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    Stmt by_path(*db_, "UPDATE files SET full_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
    for (const Candidate* row : block) {
      const Candidate& r = *row;
      if (r.id) {
        by_row.reset();
        by_row.bind_view(1, r.full).bind(2, r.id).bind_view(3, r.path).bind(4, r.size).bind(5, r.mtime_ns).bind(6, r.inode).step();
      } else {
        by_path.reset();
        by_path.bind_view(1, r.full).bind_view(2, r.path).bind(3, r.size).bind(4, r.mtime_ns).bind(5, r.inode).step();
      }
      stored += static_cast<std::size_t>(db_->changes());
    }
    exec("COMMIT");
    if (rows_current) known_rows_->state = {file_writes_.load(), data_version()};
  } catch (...) {
    db_->try_exec("ROLLBACK");
    throw;
  }
  return stored;
}

sidecar::sql::Database& Catalog::reader() {
  if (!reader_) {
    reader_ = std::make_unique<sidecar::sql::Database>(file_, "Catalog");
    reader_->try_exec("PRAGMA query_only=ON");
  }
  return *reader_;
}

std::vector<std::vector<Candidate>> Catalog::candidates_from_walk(const FirstWalk& walk) {
  // Every file of a size another shares has its quick hash (or was not indexed): no file is unread.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < walk.files.size(); ++i)
    if (walk.files[i].size > 0 && walk.quick[i]) order.push_back(i);
  auto key = [&](std::size_t i) { return std::tie(walk.files[i].size, *walk.quick[i]); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
  std::vector<std::vector<Candidate>> groups;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    bool copies = false;  // more than one file, not only names of one
    const auto& first = walk.files[order[i]];
    for (; j < order.size() && key(order[j]) == key(order[i]); ++j)
      copies = copies || walk.files[order[j]].device != first.device || walk.files[order[j]].inode != first.inode;
    if (copies) {
      auto& g = groups.emplace_back();
      for (std::size_t k = i; k < j; ++k) {
        const auto& f = walk.files[order[k]];
        g.push_back({f.path, static_cast<std::int64_t>(f.size), f.mtime_ns, static_cast<std::int64_t>(f.device),
                     static_cast<std::int64_t>(f.inode), quick_hash_text(*walk.quick[order[k]]), "", 0, host::trim_ascii(f.root.str()), f.link,
                     static_cast<std::int64_t>(order[k])});
      }
    }
    i = j;
  }
  return groups;
}

std::vector<std::vector<Candidate>> Catalog::candidates_from_catalog(sidecar::CommandContext& ctx, std::vector<std::string>& warnings,
                                                                     std::pair<std::uint64_t, std::int64_t>& read_at) {
  // Candidates: files sharing their size and quick hash with a different file (not another name of
  // the same one: hard links and links to a file share device and inode), found in one ordered read
  // of the size and quick hash index. A file indexed alone of its size has no quick hash: one that now
  // shares its size with another (found by another walk, under another source) is read first, while
  // it is still the file indexed, and the index is read again.
  std::vector<std::vector<Candidate>> groups;
  for (int round = 0;; ++round) {
    std::vector<Candidate> unread;
    {
      std::lock_guard lock(mu_);
      std::vector<std::int64_t> unread_ids;
      std::vector<std::vector<std::int64_t>> candidate_ids;
      {
        Stmt q(*db_, "SELECT size, quick_hash, rowid FROM files WHERE size > 0 ORDER BY size, quick_hash");
        std::int64_t size = -1;
        std::vector<std::pair<std::string, std::int64_t>> same_size;  // (quick hash, row), by quick hash
        auto close_size = [&] {
          for (std::size_t i = 0; same_size.size() > 1 && i < same_size.size();) {
            std::size_t j = i;
            std::vector<std::int64_t> ids;
            for (; j < same_size.size() && same_size[j].first == same_size[i].first; ++j) ids.push_back(same_size[j].second);
            if (same_size[i].first.empty()) unread_ids.insert(unread_ids.end(), ids.begin(), ids.end());
            else if (ids.size() > 1) candidate_ids.push_back(std::move(ids));
            i = j;
          }
          same_size.clear();
        };
        while (q.step()) {
          if (q.integer(0) != size) {
            close_size();
            size = q.integer(0);
          }
          same_size.emplace_back(q.text_view(1), q.integer(2));
        }
        close_size();
      }
      Stmt row(*db_, "SELECT path, size, mtime_ns, device, inode, quick_hash, full_hash FROM files WHERE rowid = ?");
      auto read_row = [&](std::int64_t id) {
        row.reset();
        row.bind(1, id).step();
        return Candidate{row.text(0), row.integer(1), row.integer(2), row.integer(3), row.integer(4), row.text(5),
                         row.is_null(6) ? "" : row.text(6), id, {}};
      };
      if (round == 0 && !unread_ids.empty()) {
        std::sort(unread_ids.begin(), unread_ids.end());
        for (auto id : unread_ids) unread.push_back(read_row(id));
      } else {
        read_at = {file_writes_, data_version()};
        // Read in row order (the table's order), each row into its group.
        std::vector<std::pair<std::int64_t, std::size_t>> order;
        for (std::size_t g = 0; g < candidate_ids.size(); ++g)
          for (auto id : candidate_ids[g]) order.emplace_back(id, g);
        std::sort(order.begin(), order.end());
        groups.resize(candidate_ids.size());
        for (const auto& [id, g] : order) groups[g].push_back(read_row(id));
        groups.erase(std::remove_if(groups.begin(), groups.end(),
                                    [](const std::vector<Candidate>& g) {
                                      for (const auto& r : g)
                                        if (r.device != g.front().device || r.inode != g.front().inode) return false;
                                      return true;
                                    }),
                     groups.end());
      }
    }
    if (unread.empty()) return groups;
    sidecar::shared_pool().run_all(unread.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      Candidate& r = unread[k];
      if (!unchanged(r)) return;
      if (auto h = quick_hash(r.path, static_cast<std::uint64_t>(r.size))) r.quick = *h;
    });
    std::lock_guard lock(mu_);
    exec("BEGIN IMMEDIATE");
    try {
      Stmt up(*db_, "UPDATE files SET quick_hash = ? WHERE path = ? AND size = ? AND mtime_ns = ? AND inode = ?");
      for (const auto& r : unread) {
        if (r.quick.empty()) {
          if (!ctx.cancelled()) warnings.push_back((unchanged(r) ? "Could not read " : "Changed or gone since it was indexed: ") + r.path);
          continue;
        }
        up.reset();
        up.bind(1, r.quick).bind(2, r.path).bind(3, r.size).bind(4, r.mtime_ns).bind(5, r.inode).step();
      }
      exec("COMMIT");
    } catch (...) {
      db_->try_exec("ROLLBACK");
      throw;
    }
  }
}

Json Catalog::analyze_duplicates(sidecar::CommandContext& ctx) {
  ScanProgress report(ctx);
  auto progress = [&](std::size_t done, std::size_t total, const std::string& message) {
    report("duplicate-analysis", done, total, total, message);
  };
  // Right after a first walk, with nothing asked of the catalog since, the walk's files are the catalog.
  std::shared_ptr<FirstWalk> walk;
  {
    std::lock_guard lock(first_walk_mu_);
    walk = std::move(first_walk_);
  }
  if (walk && walk->asked != writes_asked_.load()) walk.reset();
  ++writes_asked_;
  // Its files stand for the rows the next walk compares with: made meanwhile, beside the analysis.
  if (walk) make_rows_of_walk_apart(walk);
  if (!walk && answer_settled(ctx, report)) return Json();
  progress(0, 0, "Grouping indexed files by size");
  std::vector<std::string> warnings;
  CatalogState read_at;  // the catalog's state the candidates were read from
  std::vector<std::vector<Candidate>> groups = walk ? candidates_from_walk(*walk) : candidates_from_catalog(ctx, warnings, read_at);
  // Read in full only what has no full hash yet, and only while it is still the file that was indexed.
  std::vector<Candidate*> todo;
  for (auto& g : groups)
    for (auto& r : g)
      if (r.full.empty()) todo.push_back(&r);
  std::atomic<std::size_t> done{0};
  std::mutex report_mu;
  progress(0, todo.size(), "Hashing " + std::to_string(todo.size()) + " files");
  // In path order, a run of files a task (mostly of one folder, which is opened once for them): up to
  // 32 files and 8 MiB, so that large files still spread over the pool.
  std::sort(todo.begin(), todo.end(), [](const Candidate* a, const Candidate* b) { return a->path < b->path; });
  std::vector<std::size_t> runs;
  for (std::size_t k = 0, bytes = 0; k < todo.size(); ++k) {
    if (runs.empty() || k - runs.back() == 32 || bytes >= (8u << 20)) runs.push_back(k), bytes = 0;
    bytes += static_cast<std::size_t>(std::max<std::int64_t>(todo[k]->size, 0));
  }
  runs.push_back(todo.size());
  sidecar::shared_pool().run_all(runs.size() - 1, [&](std::size_t run) {
    FolderHasher hasher;
    for (std::size_t k = runs[run]; k < runs[run + 1] && !ctx.cancelled(); ++k) {
      Candidate& r = *todo[k];
      auto h = hasher.full_if_unchanged(r.path, {r.size, r.mtime_ns, r.inode}, &ctx.cancel_token());
      std::size_t n = ++done;
      std::lock_guard lock(report_mu);
      if (h.hash) r.full = *h.hash;
      else if (!ctx.cancelled())
        warnings.push_back((h.changed ? "Changed or gone since it was indexed: " : "Could not read ") + r.path);
      if (n % 64 == 0 || n == todo.size())
        progress(n, todo.size(), r.path);
    }
  });
  bool cancelled = ctx.cancelled();
  std::sort(warnings.begin(), warnings.end());
  std::vector<const Candidate*> computed;
  for (const Candidate* r : todo)
    if (!r->full.empty()) computed.push_back(r);
  report.finished("duplicate-analysis", todo.size(), cancelled ? "Duplicate analysis cancelled" : "Duplicate analysis finished");
  const bool whole = !cancelled && warnings.empty();
  if (whole && answer_whole(ctx, walk, groups, computed, read_at)) return Json();
  std::unique_lock lock(mu_);
  std::optional<CatalogState> at = read_at;
  if (walk) {
    // Stored and listed from the catalog once the walk's rows are in (this waited for them).
    std::lock_guard closed(walk->mu);
    at = walk->written;
    take_rows(groups, walk->rows);
  }
  std::size_t hashed = store_and_settle(computed, at, whole);
  Json answer = list_groups_locked();
  lock.unlock();
  answer["cancelled"] = cancelled;
  answer["filesHashed"] = hashed;
  answer["warnings"] = warnings;
  return answer;
}

namespace {

// What the backups of the groups are told by (the saves' store beside the catalog): its files' sizes
// and times, kept with a stored answer, which stands only while they are the same.
std::string saves_state(const std::filesystem::path& catalog_file) {
  std::string state;
  for (const char* side : {"", "-wal"}) {
    struct stat st{};
    const std::string file = (catalog_file.parent_path() / "saves.sqlite3").string() + side;
    if (::stat(file.c_str(), &st) == 0)
      state += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    state += ";";
  }
  return state;
}

}  // namespace

bool Catalog::answer_settled(sidecar::CommandContext& ctx, const ScanProgress& report) {
  // Nothing written to the files, here or by another process, since an analysis that left nothing
  // unread: its groups stand. An engine started since takes that from the catalog (its counts of
  // changes are those the analysis stored), with the answer it stored when that still stands.
  std::string text;
  {
    std::lock_guard lock(mu_);
    if (!settled_ || settled_->first != file_writes_ || settled_->second != data_version()) {
      settled_.reset();
      std::optional<std::string> stored;
      {
        Stmt q(*db_, "SELECT settled_at = file_changes, answer_at = group_changes AND answer_saves = ?, answer FROM catalog_state");
        q.bind(1, saves_state(file_));
        if (!q.step() || q.is_null(0) || !q.integer(0)) return false;
        // (An answer stored before answers were kept beside the catalog is its own text.)
        if (!q.is_null(1) && q.integer(1) && !q.is_null(2)) {
          if (!is_kept_beside_stub(q.text_view(2))) {
            stored = q.text(2);
          } else if (auto kept = read_kept_beside(kept_answer_file(), q.text_view(2))) {
            stored.emplace();
            sidecar::reserve_resident(*stored, kept->bytes().size());
            stored->assign(kept->bytes());
          }
        }
        settled_.emplace(file_writes_.load(), data_version());
      }
      // The same answer as the groups listed now: taken for them, and listed only when they change.
      if (stored) settled_text_.emplace(listing_state(), std::move(*stored));
    }
    const bool made = !settled_text_ || settled_text_->first != listing_state();
    const std::string& answer = settled_text_locked();
    if (made) store_settled_answer_locked(false);
    // With room for the envelope that goes around it (a copy of megabytes is not made twice).
    sidecar::reserve_resident(text, answer.size() + 256);
    text = answer;
  }
  report.finished("duplicate-analysis", 0, "Duplicate analysis finished");
  ctx.answer_encoded(std::move(text));
  return true;
}

const std::string& Catalog::settled_text_locked() {
  if (settled_text_ && settled_text_->first == listing_state()) return settled_text_->second;
  // The same answer as last time, most likely: sent as the text it was written as then (every
  // organize answer carries names that are not UTF-8 as tokens).
  Json answer = list_groups_locked();
  answer["cancelled"] = false;
  answer["filesHashed"] = 0;
  answer["warnings"] = Json::array();
  settled_text_.emplace(groups_listed_->first, sidecar::dump(sidecar::tokens_out(std::move(answer))));
  return settled_text_->second;
}

void Catalog::store_settled_answer_locked(bool settles) {
  // Stamped in one transaction with the counts it is made at, so that no other process's change
  // falls between them. Only a help for the next engine: a failure to keep it fails nothing.
  std::string stub;
  try {
    KeptBesideWriter out(kept_answer_file());
    out.write(settled_text_locked());
    stub = out.finish();
  } catch (const CommandError& e) {
    std::fprintf(stderr, "[vorn-organize-sidecar] The duplicate groups were not kept for the next start: %s\n", e.message.c_str());
    return;
  }
  const std::string began = db_->try_exec("BEGIN IMMEDIATE");
  if (!began.empty()) {
    std::fprintf(stderr, "[vorn-organize-sidecar] The duplicate groups were not kept for the next start: %s\n", began.c_str());
    return;
  }
  try {
    if (settles && data_version() != settled_->second) {
      settled_.reset();  // another process wrote meanwhile
      exec("UPDATE catalog_state SET settled_at = NULL");
    } else if (settles) {
      Stmt q(*db_, "UPDATE catalog_state SET settled_at = file_changes, answer_at = group_changes, answer_saves = ?, answer = ?");
      q.bind(1, saves_state(file_)).bind(2, stub).step();
    } else {
      Stmt q(*db_, "UPDATE catalog_state SET answer_at = group_changes, answer_saves = ?, answer = ? WHERE settled_at = file_changes");
      q.bind(1, saves_state(file_)).bind(2, stub).step();
    }
    exec("COMMIT");
  } catch (...) {
    db_->try_exec("ROLLBACK");
    log_late_failure("The duplicate groups were not kept for the next start");
  }
}

std::size_t Catalog::store_and_settle(const std::vector<const Candidate*>& hashes, std::optional<CatalogState> at, bool settles,
                                      std::optional<std::pair<ListingKey, Json>>* made) {
  std::size_t stored = store_full_hashes(hashes);
  if (settles && at && file_writes_ == at->first + stored && data_version() == at->second) {
    settled_ = {file_writes_, at->second};
    list_groups_locked(made);
    store_settled_answer_locked(true);
  } else {
    settled_.reset();
    db_->try_exec("UPDATE catalog_state SET settled_at = NULL");
  }
  return stored;
}

bool Catalog::answer_whole(sidecar::CommandContext& ctx, const std::shared_ptr<FirstWalk>& walk, std::vector<std::vector<Candidate>>& groups,
                           std::vector<const Candidate*>& computed, CatalogState read_at) {
  // Every candidate has its full hash: the groups are made here from them, as the catalog lists them
  // once the hashes are in, and sent at once. The hashes are stored after the answer; whatever comes
  // next waits for them, as the catalog is held from before the answer leaves until then.
  // The listing is kept too: once the hashes are in, the catalog's listing is made from the same files,
  // and that one need not be made again.
  struct Held {
    std::vector<std::vector<Candidate>> groups;
    std::vector<const Candidate*> computed;
    std::optional<std::pair<ListingKey, Json>> listing;
  };
  auto held = std::make_shared<Held>();
  if (walk) {
    std::lock_guard lock(reader_mu_);
    auto [listing, key] = listing_of(reader(), file_, groups);
    held->listing.emplace(key, std::move(listing));
  } else {
    std::lock_guard lock(mu_);
    if (file_writes_ == read_at.first && data_version() == read_at.second) {
      auto [listing, key] = listing_of(*db_, file_, groups);
      held->listing.emplace(key, std::move(listing));
    }
  }
  if (!held->listing) return false;
  // The answer is the listing with the analysis's own figures, written out from the listing itself
  // (copying every group of it cost as much as making it) before anything else may take it.
  Json& listing = held->listing->second;
  const Json own = {{"cancelled", false}, {"filesHashed", computed.size()}, {"warnings", Json::array()}};
  for (const auto& [key, value] : own.items()) listing[key] = value;
  ctx.answer_encoded(sidecar::encode_payload(listing));
  for (const auto& [key, value] : own.items()) listing.erase(key);
  held->groups = std::move(groups);
  held->computed = std::move(computed);
  auto store_held = [this, held](std::optional<CatalogState> at, const FirstWalk* rows_from) {
    try {
      if (rows_from) take_rows(held->groups, rows_from->rows);
      store_and_settle(held->computed, at, true, &held->listing);
    } catch (...) {
      log_late_failure("The duplicate analysis's hashes were not stored");
    }
  };
  if (walk) {
    // The walk's rows still going in: its writer stores the hashes before it lets the catalog go.
    std::lock_guard lock(walk->mu);
    if (!walk->closed) {
      walk->then = [store_held, walk = walk.get()] { store_held(walk->written, walk); };
      return true;
    }
    read_at = walk->written.value_or(CatalogState{0, -1});
    take_rows(held->groups, walk->rows);
  }
  auto took = std::make_shared<std::promise<void>>();
  auto taken = took->get_future();
  storing_ = std::async(std::launch::async, [this, took, store_held, read_at, hold = std::make_shared<sidecar::ExitHold>()] {
    std::lock_guard lock(mu_);
    took->set_value();
    store_held(read_at, nullptr);
  });
  taken.wait();
  return true;
}

std::pair<std::uint64_t, std::int64_t> Catalog::listing_state() { return {group_writes_.load(), data_version()}; }

Json Catalog::list_duplicate_groups() {
  std::lock_guard lock(mu_);
  return list_groups_locked();
}

const Json& Catalog::list_groups_locked(std::optional<std::pair<ListingKey, Json>>* made) {
  // Listed again unchanged (a rescan that found nothing new, the panel opened again): the last answer.
  const std::pair<std::uint64_t, std::int64_t> state = listing_state();
  if (groups_listed_ && groups_listed_->first == state) return groups_listed_->second;
  // Only candidates (files sharing size and quick hash with another) carry a full hash; a group of
  // one file (or of names of one file) is left out.
  // With each file's media header when the scan read it, for the tags that tell the organised copy.
  Stmt q(*db_, "SELECT f.full_hash, f.path, f.size, f.mtime_ns, f.device, f.inode, p.data, r.root_path FROM files f"
               " JOIN roots r ON r.id = f.root_id"
               " LEFT JOIN facts p ON p.path = f.path AND p.kind = 'probe' AND p.size = f.size AND p.mtime_ns = f.mtime_ns"
               " AND p.inode = f.inode WHERE f.full_hash IS NOT NULL"
               " AND f.full_hash NOT IN (SELECT full_hash FROM ignored_duplicates) ORDER BY f.full_hash, f.path");
  // A listing made by the analysis from the same files (the one it answered with) is this listing:
  // the files are only hashed to tell, and read again to be listed when they differ.
  if (made && *made) {
    ListingKeyHash key;
    while (q.step())
      key.add(q.text_view(0), q.text_view(1), q.integer(2), q.integer(3), q.integer(4), q.integer(5),
              q.is_null(6) ? std::nullopt : std::optional<std::string_view>(q.text_view(6)), q.text_view(7));
    if (key.key() == (*made)->first) {
      groups_listed_.emplace(state, std::move((*made)->second));
      return groups_listed_->second;
    }
    q.reset();
  }
  std::vector<ListedFile> files;
  while (q.step())
    files.push_back({q.text(0), q.text(1), q.integer(2), q.integer(3), q.integer(4), q.integer(5),
                     q.is_null(6) ? std::nullopt : std::optional<std::string>(q.text(6)), q.text(7)});
  groups_listed_.emplace(state, listing_from(file_, std::move(files)));
  return groups_listed_->second;
}

void Catalog::ignore_duplicate(const std::string& hash, const std::optional<std::string>& reason) {
  if (!is_full_hash(hash)) throw CommandError{"Invalid payload: \"fullHash\" must be 32 lower-case hex digits."};
  std::lock_guard lock(mu_);
  Stmt q(*db_, "INSERT INTO ignored_duplicates(full_hash, reason, ignored_at) VALUES(?, ?, ?)"
               " ON CONFLICT(full_hash) DO UPDATE SET reason = excluded.reason");
  q.bind(1, hash);
  if (reason && !host::trim_ascii(*reason).empty()) q.bind(2, host::trim_ascii(*reason));
  else q.bind_null(2);
  q.bind(3, now_ms()).step();
}

bool Catalog::unignore_duplicate(const std::string& hash) {
  if (!is_full_hash(hash)) throw CommandError{"Invalid payload: \"fullHash\" must be 32 lower-case hex digits."};
  std::lock_guard lock(mu_);
  Stmt q(*db_, "DELETE FROM ignored_duplicates WHERE full_hash = ?");
  q.bind(1, hash).step();
  return db_->changes() > 0;
}

Json Catalog::list_ignored_duplicates() {
  std::lock_guard lock(mu_);
  Stmt q(*db_, "SELECT full_hash, reason FROM ignored_duplicates ORDER BY ignored_at DESC, full_hash");
  Json groups = Json::array();
  while (q.step()) {
    Json g = {{"fullHash", q.text(0)}};
    if (!q.is_null(1)) g["reason"] = q.text(1);
    groups.push_back(g);
  }
  return {{"groups", groups}};
}

}  // namespace organize
