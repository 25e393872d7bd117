// Exact duplicate finding of the organize engine against a plain hashing pipeline in the same run:
//  1. First scan: catalog_index_walk + catalog_analyze_duplicates of vorn-organize-sidecar over N
//     generated files (10% of them copies) against `find | xargs -P <cores> xxhsum -H2` (every file read
//     in full, the same parallelism). Goal: ratio >= 1.0.
//  2. Rescan of the unchanged tree against the first scan (the median of a few rescans). Goal: ratio >= 10.
//     The same rescan by a freshly started engine on the catalog (the app opened again), a new engine
//     each time: against the first scan (goal: ratio >= 5) and against a bare listing of the tree that
//     reads every file's status on as many threads (goal: within twice its time, ratio >= 0.5).
//  3. The same for the detector scan (scan_folder with duplicates only), which also lists every file.
//  4. When installed, `jdupes -r` and `rmlint` on the same tree, against the engine's first scan, in wall
//     and processor time (ratio raw / engine; goal >= 1.0), and jdupes' groups against the engine's
//     (they must be the same). Without jdupes that side is skipped with a line saying so.
// Both on a warm page cache and pinned to the same cores (BENCH_CPUS, by default the first four); the engine's peak memory (VmHWM) is printed for each. Sizes from the
// environment: BENCH_DUP_FILES (100000), BENCH_DUP_KB (36, the mean size: 3.6 GB in all),
// BENCH_DUP_RESCANS (9), BENCH_DUP_FIRST_SCANS (5: first scans and jdupes runs, each side's median taken).
// The tree is made under /tmp and removed at the end.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "figures.hpp"
#include "organize_sidecar.hpp"

namespace {

using organize_bench::Json;
using organize_bench::Sidecar;
using organize_bench::children_cpu_seconds;
using organize_bench::env_int;
using organize_bench::timed;

// The floor under any rescan: the tree's folders listed and every entry's status read (readdir and
// fstatat, what a rescan must ask the system for each file) on `threads` threads, nothing kept.
double bare_walk(const std::filesystem::path& root, unsigned threads) {
  std::mutex mu;
  std::vector<std::string> dirs = {root.string()};
  std::size_t busy = 0;
  auto work = [&] {
    for (;;) {
      std::string dir;
      {
        std::unique_lock lock(mu);
        if (dirs.empty()) {
          if (busy == 0) return;
          lock.unlock();
          std::this_thread::yield();
          continue;
        }
        dir = std::move(dirs.back());
        dirs.pop_back();
        ++busy;
      }
      std::vector<std::string> found;
      if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
          struct stat st{};
          if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) found.push_back(dir + "/" + e->d_name);
        }
        ::closedir(d);
      }
      std::lock_guard lock(mu);
      for (auto& f : found) dirs.push_back(std::move(f));
      --busy;
    }
  };
  return timed([&] {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  });
}
namespace fs = std::filesystem;

// `bytes` of noise, eight at a time.
std::string noise(std::mt19937_64& rng, std::size_t bytes) {
  std::string out(bytes, '\0');
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < bytes; ++i) out[i] = static_cast<char>(rng());
  return out;
}

// The groups of a `jdupes` listing: paths one a line, groups parted by an empty line.
std::set<std::set<std::string>> listed_groups(const fs::path& file) {
  std::set<std::set<std::string>> groups;
  std::set<std::string> group;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) group.insert(line);
    else if (!group.empty()) groups.insert(std::exchange(group, {}));
  }
  if (!group.empty()) groups.insert(group);
  return groups;
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

}  // namespace

int main() {
  int files = env_int("BENCH_DUP_FILES", 100000);
  int kb = env_int("BENCH_DUP_KB", 36);
  int rescans = env_int("BENCH_DUP_RESCANS", 9);
  const int first_scans = std::max(1, env_int("BENCH_DUP_FIRST_SCANS", 5));
  // Every side on the same cores (the engine's worker pool counts the cores it may use).
  const unsigned cores = bench::pin_cores();
  std::string sidecar = organize_bench::sidecar_program();
  // Room for the tree and the catalog, with a margin left for everyone else on the disk.
  double need = static_cast<double>(files) * kb * 1024 * 1.1 + 1024.0 * 1024 * 1024;
  struct statvfs disk{};
  if (::statvfs("/tmp", &disk) == 0 && static_cast<double>(disk.f_bavail) * disk.f_frsize < need) {
    std::fprintf(stderr, "bench_organize_duplicates: /tmp has %.1f GB free, %.1f GB are needed\n",
                 static_cast<double>(disk.f_bavail) * disk.f_frsize / 1e9, need / 1e9);
    return 2;
  }
  organize_bench::Scratch scratch("bench_organize_duplicates");
  const fs::path work = scratch.dir, tree = work / "tree";
  auto fail = [&](const char* why) { return scratch.fail(why); };
  // Sizes vary around the mean so that most files meet no other of their size, as in a real library;
  // every tenth file is a copy of an earlier one.
  std::mt19937_64 rng(7);
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    fs::path dir = tree / ("d" + std::to_string(i / 500));
    if (i % 500 == 0) fs::create_directories(dir);
    std::string bytes;
    if (i % 10 == 9) bytes = contents[rng() % contents.size()];
    else {
      bytes = noise(rng, static_cast<std::size_t>(kb) * 512 + rng() % (static_cast<std::size_t>(kb) * 1024));
      contents.push_back(bytes);
      if (contents.size() > 64) contents.erase(contents.begin());
    }
    if (!organize_bench::write_file(dir / ("f" + std::to_string(i) + ".bin"), bytes)) return fail("could not write the tree");
  }
  // Written out before any timing (so that no write-back runs beside it), then read into the cache
  // before each side is timed: a side that uses much memory (rmlint) can push part of the tree out of
  // the cache, and the side timed after it would read that part from the disk.
  ::sync();
  // Read on every pinned core at once: on a busy machine a single reader took minutes for the tree.
  auto warm = [&] {
    return std::system(("find " + tree.string() + " -type f -print0 | xargs -0 -n 1024 -P " + std::to_string(cores) + " cat > /dev/null").c_str()) == 0;
  };
  if (!warm()) return fail("could not read the tree");
  std::printf("%d files of about %d KiB (10%% copies), %u cores\n", files, kb, cores);

  bool have_xxhsum = std::system("command -v xxhsum > /dev/null") == 0;
  std::string hasher = have_xxhsum ? "xxhsum -H2" : "cksum";
  double base = timed([&] {
    std::string cmd = "find " + tree.string() + " -type f -print0 | xargs -0 -n 256 -P " + std::to_string(cores) + " " +
                      hasher + " > " + (work / "baseline.txt").string() + " 2> /dev/null";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  });

  // The duplicate finders people use, when installed, each as it runs by default on a tree.
  struct Finder {
    const char* name;
    std::string cmd;
    double seconds = 0, cpu = 0;
    bool installed = false;
    std::vector<double> walls = {}, cpus = {};
  };
  std::vector<Finder> finders = {
      {"jdupes -r", "jdupes -r -q " + tree.string() + " > " + (work / "jdupes.txt").string() + " 2> /dev/null"},
      {"rmlint", "cd " + work.string() + " && rmlint -T df -o json:" + (work / "rmlint.json").string() + " " + tree.string() +
                     " > /dev/null 2>&1"},
  };
  for (auto& f : finders) {
    const std::string program = std::string(f.name).substr(0, std::string(f.name).find(' '));
    f.installed = std::system(("command -v " + program + " > /dev/null").c_str()) == 0;
  }
  auto run_finder = [&](Finder& f) {
    if (!f.installed) return;
    if (!warm()) std::exit(fail("could not read the tree"));
    const double cpu_before = children_cpu_seconds();
    f.walls.push_back(timed([&] { std::system(f.cmd.c_str()); }));
    f.cpus.push_back(children_cpu_seconds() - cpu_before);
  };
  run_finder(finders[1]);  // rmlint takes long: once

  // First scans, each into a new catalog, taking turns with jdupes: a first scan's processor time
  // varies by a tenth from run to run on a shared machine, so each side's median counts. The last
  // engine stays for the rescans.
  Json walk = {{"paths", {tree.string()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}};
  // Times run until the engine's answer has arrived; it is parsed and checked afterwards.
  auto payload = [](const std::string& line) { return Json::parse(line)["payload"]; };
  std::string first_line;
  std::vector<double> firsts, wholes, first_cpus;
  std::unique_ptr<Sidecar> engine;
  for (int round = 0; round < first_scans; ++round) {
    run_finder(finders[0]);
    if (!warm()) return fail("could not read the tree");
    if (engine) engine->finish();
    engine = std::make_unique<Sidecar>(sidecar, (work / ("data-" + std::to_string(round))).string(), "bench_organize_duplicates");
    engine->call("get_capabilities", Json::object());  // the engine up and its catalog open before any timing
    const double engine_cpu_before = engine->cpu_seconds();
    firsts.push_back(timed([&] {
      engine->call_line("catalog_index_walk", walk);
      first_line = engine->call_line("catalog_analyze_duplicates", Json::object());
    }));
    // The answer comes before the catalog is whole: a first walk writes its rows, and the analysis
    // stores its hashes, after answering, holding the catalog. The next command waits for them.
    wholes.push_back(firsts.back() + timed([&] { engine->call_line("catalog_list_roots", Json::object()); }));
    first_cpus.push_back(engine->cpu_seconds() - engine_cpu_before);
  }
  for (auto& f : finders)
    if (!f.walls.empty()) f.seconds = median(f.walls), f.cpu = median(f.cpus);
  Sidecar& sc = *engine;
  const double first = median(firsts), whole = median(wholes), first_cpu = median(first_cpus);
  Json groups = payload(first_line)["groups"];
  // The engine's groups are jdupes' groups, path for path.
  std::size_t grouped_files = 0;
  std::set<std::set<std::string>> engine_groups;
  for (const auto& g : groups) {
    engine_groups.insert(g["paths"].get<std::set<std::string>>());
    grouped_files += g["paths"].size();
  }
  const bool have_jdupes = finders[0].installed;
  if (have_jdupes && listed_groups(work / "jdupes.txt") != engine_groups) {
    std::fprintf(stderr, "bench_organize_duplicates: the engine found %zu groups, jdupes %zu, and they differ\n",
                 engine_groups.size(), listed_groups(work / "jdupes.txt").size());
    return fail("the engine's groups are not jdupes' groups");
  }
  long first_peak = sc.peak_kib();
  sc.reset_peak();
  std::vector<double> walks, dupes;
  for (int r = 0; r < rescans; ++r) {
    std::string walked, again;
    walks.push_back(timed([&] { walked = sc.call_line("catalog_index_walk", walk); }));
    dupes.push_back(timed([&] { again = sc.call_line("catalog_analyze_duplicates", Json::object()); }));
    if (payload(walked)["filesIndexed"] != files) std::exit(fail("the rescan lost files"));
    if (payload(again)["filesHashed"] != 0) {
      std::fprintf(stderr, "bench_organize_duplicates: the rescan hashed %s files again\n",
                   payload(again)["filesHashed"].dump().c_str());
      std::exit(fail("the rescan read files it had already hashed"));
    }
    if (payload(again)["groups"] != groups) {
      std::fprintf(stderr, "bench_organize_duplicates: first groups %s\nrescan groups %s\n",
                   groups.dump().substr(0, 600).c_str(), payload(again)["groups"].dump().substr(0, 600).c_str());
      std::exit(fail("the rescan found other groups"));
    }
  }
  long rescan_peak = sc.peak_kib();
  sc.finish();
  // The same rescan by an engine started afresh on the catalog (as when the app is opened again): a
  // new engine each time, up and its catalog open before the timing.
  const fs::path last_data = work / ("data-" + std::to_string(first_scans - 1));
  std::vector<double> fresh_walks, fresh_dupes, fresh_totals;
  long fresh_peak = 0;
  for (int r = 0; r < rescans; ++r) {
    Sidecar fresh(sidecar, last_data.string(), "bench_organize_duplicates");
    fresh.call("get_capabilities", Json::object());
    std::string walked, again;
    fresh_walks.push_back(timed([&] { walked = fresh.call_line("catalog_index_walk", walk); }));
    fresh_dupes.push_back(timed([&] { again = fresh.call_line("catalog_analyze_duplicates", Json::object()); }));
    fresh_totals.push_back(fresh_walks.back() + fresh_dupes.back());
    if (payload(walked)["filesIndexed"] != files) std::exit(fail("the rescan by a new engine lost files"));
    if (payload(again)["filesHashed"] != 0) std::exit(fail("the rescan by a new engine read files already hashed"));
    if (payload(again)["groups"] != groups) std::exit(fail("the rescan by a new engine found other groups"));
    fresh_peak = std::max(fresh_peak, fresh.finish());
  }
  std::vector<double> bare;
  for (int r = 0; r < rescans; ++r) bare.push_back(bare_walk(tree, cores));

  // The page's detector scan (duplicates only) on a catalog of its own: the first and the unchanged rescans.
  Sidecar scanner(sidecar, (work / "data-scan").string(), "bench_organize_duplicates");
  scanner.call("get_capabilities", Json::object());
  Json scan = walk;
  scan["categories"] = {{"dedupe", true}};
  std::string scanned;
  double scan_first = timed([&] { scanned = scanner.call_line("scan_folder", scan); });
  Json scan_clusters = payload(scanned)["clusters"];
  long scan_first_peak = scanner.peak_kib();
  scanner.reset_peak();
  std::vector<double> scan_again;
  for (int r = 0; r < rescans; ++r) {
    scan_again.push_back(timed([&] { scanned = scanner.call_line("scan_folder", scan); }));
    Json again = payload(scanned);
    if (again["clusters"] != scan_clusters || again["files"].size() != static_cast<std::size_t>(files))
      std::exit(fail("the detector rescan found other clusters"));
  }
  long scan_rescan_peak = scanner.peak_kib();
  scanner.finish();
  std::vector<double> totals;
  for (int r = 0; r < rescans; ++r) totals.push_back(walks[r] + dupes[r]);
  double again = median(totals);
  std::printf("baseline (%s, every file in full): %.3f s\n", hasher.c_str(), base);
  std::printf("engine first scan (index + duplicates, %zu groups of %zu files; medians of %d, each into a new catalog, in turn"
              " with jdupes): %.3f s, %.2f CPU-s   ratio %.2fx (goal >= 1.0)\n",
              groups.size(), grouped_files, first_scans, first, first_cpu, base / first);
  std::printf("engine first scan, until the catalog is whole (its rows and hashes stored): %.3f s\n", whole);
  for (const auto& f : finders) {
    if (f.seconds > 0) {
      std::printf("%s (the same tree, median of %zu): %.3f s, %.2f CPU-s   ratio %s / engine first scan: wall %.2fx, CPU %.2fx (goal >= 1.0)\n",
                  f.name, f.walls.size(), f.seconds, f.cpu, f.name, f.seconds / first, f.cpu / first_cpu);
      bench::print_figure("catalog first scan, " + std::to_string(files) + " files, against " + f.name, f.seconds / first, f.cpu / first_cpu,
                          "wall and cpu >= 1.0");
    } else std::printf("%s: not installed, so that side is skipped\n", f.name);
  }
  if (have_jdupes) std::printf("groups: the engine's %zu groups are jdupes' groups, path for path\n", groups.size());
  std::printf("engine rescan, nothing changed (median of %d): %.3f s (walk %.3f s, duplicates %.3f s)   ratio %.2fx"
              " against the first scan's answer (goal >= 10), %.2fx against the first scan until the catalog is whole\n",
              rescans, again, median(walks), median(dupes), first / again, whole / again);
  std::printf("the same tree listed bare (readdir and fstatat of every entry on %u threads, nothing kept; median of %d): %.3f s,"
              " the rescan takes %.2fx that\n", cores, rescans, median(bare), again / median(bare));
  const double fresh = median(fresh_totals);
  std::printf("engine rescan, nothing changed, the first after the first scan: %.3f s (walk %.3f s, duplicates %.3f s), %.2fx the"
              " median rescan\n", totals[0], walks[0], dupes[0], totals[0] / again);
  std::printf("engine rescan, nothing changed, by a freshly started engine (median of %d, a new engine each): %.3f s (walk %.3f s,"
              " duplicates %.3f s)   ratio %.2fx against the first scan's answer (goal >= 5), %.2fx the bare listing (goal <= 2),"
              " %.2fx the running engine's rescan\n",
              rescans, fresh, median(fresh_walks), median(fresh_dupes), first / fresh, fresh / median(bare), fresh / again);
  bench::print_figure("catalog unchanged rescan by a fresh engine, against the first scan", first / fresh, -1, "wall >= 5");
  bench::print_figure("catalog unchanged rescan by a fresh engine, against a bare listing", median(bare) / fresh, -1, "wall >= 0.5");
  bench::print_figure("catalog unchanged rescan, against the first scan's answer", first / again, -1, "wall >= 10");
  bench::print_figure("catalog unchanged rescan, against the first scan until the catalog is whole", whole / again, -1, "wall >= 10");
  std::printf("engine peak memory: first scan %.1f MiB, rescans %.1f MiB, rescan by a fresh engine %.1f MiB\n",
              static_cast<double>(first_peak) / 1024.0, static_cast<double>(rescan_peak) / 1024.0,
              static_cast<double>(fresh_peak) / 1024.0);
  std::printf("detector scan (scan_folder, duplicates): first %.3f s (%zu clusters), rescan nothing changed (median of %d)"
              " %.3f s   ratio %.2fx\n", scan_first, scan_clusters.size(), rescans, median(scan_again),
              scan_first / median(scan_again));
  std::printf("detector scan peak memory: first scan %.1f MiB, rescans %.1f MiB\n",
              static_cast<double>(scan_first_peak) / 1024.0, static_cast<double>(scan_rescan_peak) / 1024.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
