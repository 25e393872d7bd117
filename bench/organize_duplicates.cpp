// Exact duplicate finding of the organize engine against a plain hashing pipeline in the same run:
//  1. First scan: catalog_index_walk + catalog_analyze_duplicates of vorn-organize-sidecar over N
//     generated files (10% of them copies) against `find | xargs -P <cores> xxhsum -H2` (every file read
//     in full, the same parallelism). Goal: ratio >= 1.0.
//  2. Rescan of the unchanged tree against the first scan. Goal: ratio >= 10.
// Both on a warm page cache. Sizes from the environment: BENCH_DUP_FILES (20000), BENCH_DUP_KB (64).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "organize_sidecar.hpp"

namespace {

using organize_bench::Json;
using organize_bench::Sidecar;
using organize_bench::env_int;
using organize_bench::timed;
namespace fs = std::filesystem;

}  // namespace

int main() {
  int files = env_int("BENCH_DUP_FILES", 20000);
  int kb = env_int("BENCH_DUP_KB", 64);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::string sidecar = organize_bench::sidecar_program();
  char tmpl[] = "/tmp/bench-dupes-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl, tree = work / "tree";
  // Sizes vary around the mean so that most files meet no other of their size, as in a real library;
  // every tenth file is a copy of an earlier one.
  std::mt19937_64 rng(7);
  std::vector<std::string> contents;
  for (int i = 0; i < files; ++i) {
    fs::path dir = tree / ("d" + std::to_string(i / 500));
    fs::create_directories(dir);
    std::string bytes;
    if (i % 10 == 9) bytes = contents[rng() % contents.size()];
    else {
      bytes.resize(static_cast<std::size_t>(kb) * 512 + rng() % (static_cast<std::size_t>(kb) * 1024));
      for (auto& c : bytes) c = static_cast<char>(rng());
      contents.push_back(bytes);
      if (contents.size() > 64) contents.erase(contents.begin());
    }
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << bytes;
  }
  if (std::system(("find " + tree.string() + " -type f -print0 | xargs -0 cat > /dev/null").c_str()) != 0) return 1;
  std::printf("%d files of about %d KiB (10%% copies), %u cores\n", files, kb, cores);

  bool have_xxhsum = std::system("command -v xxhsum > /dev/null") == 0;
  std::string hasher = have_xxhsum ? "xxhsum -H2" : "cksum";
  double base = timed([&] {
    std::string cmd = "find " + tree.string() + " -type f -print0 | xargs -0 -n 256 -P " + std::to_string(cores) + " " +
                      hasher + " > " + (work / "baseline.txt").string() + " 2> /dev/null";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  });

  Sidecar sc(sidecar, (work / "data").string(), "bench_organize_duplicates");
  sc.call("get_capabilities", Json::object());  // the engine up and its catalog open before any timing
  Json walk = {{"paths", {tree.string()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}};
  std::size_t groups = 0;
  double first = timed([&] {
    sc.call("catalog_index_walk", walk);
    groups = sc.call("catalog_analyze_duplicates", Json::object())["groups"].size();
  });
  double again_walk = timed([&] { sc.call("catalog_index_walk", walk); });
  double again_dupes = timed([&] { sc.call("catalog_analyze_duplicates", Json::object()); });
  double again = again_walk + again_dupes;
  long peak_kib = sc.finish();
  std::printf("baseline (%s, every file in full): %.3f s\n", hasher.c_str(), base);
  std::printf("engine first scan (index + duplicates, %zu groups): %.3f s   ratio %.2fx (goal >= 1.0)\n", groups, first,
              base / first);
  std::printf("engine rescan, nothing changed: %.3f s (walk %.3f s, duplicates %.3f s)   ratio %.2fx against the first"
              " scan (goal >= 10)\n", again, again_walk, again_dupes, first / again);
  std::printf("engine peak memory: %.1f MiB\n", static_cast<double>(peak_kib) / 1024.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
