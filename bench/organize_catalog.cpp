// The organize catalog against plain tools in the same run (ratios are baseline time / engine time:
// above 1.0 the engine is the faster):
//  1. Index walk: catalog_index_walk over N generated files into a new catalog, until its answer and
//     until the catalog is whole (its rows written), and again unchanged (nothing is read), against
//     `find -printf` of each file's size, time and inode (every file looked at, none read); the sides
//     take turns, a new catalog each round, and the medians count. Goal: the first walk until the
//     catalog is whole within 1.67 times find's time (ratio >= 0.6). Also the memory the first walk holds
//     a file: the engine's peak resident size less its size before the walk, over N, against a budget
//     of 300 bytes a file (ratio budget / held, goal >= 1.0).
//  2. Inbox page: catalog_list_inbox of 500 open items of the Clean Up stage out of a catalog of M
//     findings, the first page and the last, through the engine's pipe, against the same COUNT and
//     SELECT timed by the sqlite3 shell on the same catalog file (best of three each).
// Sizes from the environment: BENCH_INDEX_FILES (1000000), BENCH_INBOX_ITEMS (1000000), BENCH_ROUNDS
// (3 rounds of the index walk). Both sides pinned to the same cores (BENCH_CPUS, by default the first four).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "figures.hpp"
#include "organize_sidecar.hpp"

namespace {

using organize_bench::Json;
using organize_bench::Sidecar;
using organize_bench::timed;
namespace fs = std::filesystem;

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_organize_catalog: failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// The time the sqlite3 shell itself reports for `sql` (its ".timer"), once the file is open and its
// schema read, with the rows written nowhere.
double shell_seconds(const std::string& db, const std::string& sql) {
  std::string script = ".output /dev/null\nSELECT COUNT(*) FROM sqlite_schema;\n.timer on\n" + sql;
  fs::path file = fs::temp_directory_path() / ("bench-catalog-" + std::to_string(::getpid()) + ".sql");
  std::ofstream(file) << script;
  FILE* out = ::popen(("sqlite3 '" + db + "' < '" + file.string() + "'").c_str(), "r");
  if (!out) std::exit(1);
  double total = 0;
  char line[512];
  while (std::fgets(line, sizeof line, out)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1) total += real;
  }
  ::pclose(out);
  fs::remove(file);
  return total;
}

template <class F>
double best_of_three(F&& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) best = std::min(best, timed(f));
  return best;
}

}  // namespace

int main() {
  const int files = organize_bench::env_int("BENCH_INDEX_FILES", 1000000);
  const int items = organize_bench::env_int("BENCH_INBOX_ITEMS", 1000000);
  const int rounds = organize_bench::env_int("BENCH_ROUNDS", 3);
  const unsigned cores = bench::pin_cores();
  const std::string program = organize_bench::sidecar_program();
  char tmpl[] = "/tmp/bench-catalog-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path work = tmpl, tree = work / "tree", data = work / "data";

  // 1. The index walk.
  for (int i = 0; i < files; ++i) {
    fs::path dir = tree / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << std::string(512 + i % 1024, static_cast<char>(i));
  }
  // A warm page cache for both, read on every pinned core at once.
  run("find " + tree.string() + " -type f -print0 | xargs -0 -n 1024 -P " + std::to_string(cores) + " cat > /dev/null");
  const Json walk = {{"paths", {tree.string()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}};
  std::vector<double> finds, answers, wholes, agains, held;
  long walk_peak = 0;
  // Each side starts with nothing left to write back from the side before it (the catalog a first walk
  // writes is hundreds of MB).
  auto find_side = [&](double&) {
    ::sync();
    return timed([&] { run("find " + tree.string() + " -type f -printf '%s %T@ %i %p\\n' > /dev/null"); });
  };
  // A new catalog each round: the first walk into it, to its answer and until its rows are in.
  auto engine_side = [&](double&) {
    std::error_code ec;
    fs::remove_all(data, ec);
    ::sync();
    Sidecar sc(program, data.string(), "bench_organize_catalog");
    sc.call("get_capabilities", Json::object());  // the engine up and its catalog open before any timing
    const long before = sc.resident_kib();
    sc.reset_peak();
    double answer = 0;
    const double whole = timed([&] {
      answer = timed([&] { sc.call("catalog_index_walk", walk); });
      sc.call("catalog_list_roots", Json::object());
    });
    held.push_back(static_cast<double>(sc.peak_kib() - before) * 1024.0 / files);
    answers.push_back(answer);
    wholes.push_back(whole);
    agains.push_back(timed([&] { sc.call("catalog_index_walk", walk); }));
    walk_peak = std::max(walk_peak, sc.finish());
    return whole;
  };
  bench::alternate(rounds, engine_side, find_side, [&](int r, double engine_s, double, double find_s, double) {
    finds.push_back(find_s);
    std::printf("  round %d: find %.3f s, engine first walk %.3f s to its answer, %.3f s until whole, %.0f bytes a file held;"
                " unchanged walk %.3f s\n", r, find_s, answers.back(), engine_s, held.back(), agains.back());
  });
  const double find_time = bench::median(finds), first = bench::median(answers), whole = bench::median(wholes),
               again = bench::median(agains), per_file = bench::median(held);
  std::printf("index walk of %d files on %u cores (medians of %d rounds, the sides taking turns)\n", files, cores, rounds);
  std::printf("  baseline (find -printf size, time, inode): %.3f s\n", find_time);
  std::printf("  engine, first walk to its answer:          %.3f s   ratio %.2fx\n", first, find_time / first);
  std::printf("  engine, first walk until the catalog is whole (rows written): %.3f s   ratio %.2fx (goal >= 0.6)\n", whole,
              find_time / whole);
  std::printf("  engine, unchanged walk:                   %.3f s   ratio %.2fx\n", again, find_time / again);
  std::printf("  engine memory held during a first walk: %.0f bytes a file (budget 300)   ratio %.2fx (goal >= 1.0)\n",
              per_file, 300.0 / per_file);
  std::printf("  engine peak memory: %.1f MiB\n", static_cast<double>(walk_peak) / 1024.0);
  bench::print_figure("catalog first walk until whole, " + std::to_string(files) + " files, against find -printf", find_time / whole, -1,
                      "wall >= 0.6");
  bench::print_figure("catalog first walk, 300 bytes a file over the bytes held a file", 300.0 / per_file, -1, ">= 1.0");

  // 2. The inbox page: findings put straight into the engine's catalog file.
  std::string catalog;
  {
    Sidecar sc(program, data.string(), "bench_organize_catalog");
    catalog = sc.call("get_capabilities", Json::object())["catalog"];
    sc.finish();
  }
  run("sqlite3 '" + catalog + "' \"DELETE FROM findings; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(items - 1) +
      ") INSERT INTO findings(kind, source_path, proposed_action, risk_level, reason, data, status, created_at)"
      " SELECT CASE i % 4 WHEN 0 THEN 'junk' WHEN 1 THEN 'exact_duplicate' WHEN 2 THEN 'loudness' ELSE 'metadata' END,"
      " printf('/library/d%04d/file%07d.flac', i / 1000, i), CASE i % 4 WHEN 2 THEN 'normalize' WHEN 3 THEN 'fix_metadata'"
      " ELSE 'recycle' END, 'low', 'Generated finding.', '{}', 'open', 0 FROM n;\" > /dev/null");
  const std::string where = "status = 'open' AND proposed_action NOT IN ('keep', 'none') AND kind IN ('exact_duplicate',"
                            " 'perceptual_duplicate', 'junk') AND 1";
  Sidecar sc(program, data.string(), "bench_organize_catalog");
  sc.call("get_capabilities", Json::object());
  std::int64_t total = 0;
  std::printf("inbox page of 500 out of %d findings (%s)\n", items, "Clean Up stage");
  for (const char* which : {"first", "last"}) {
    std::int64_t offset = 0;
    if (std::string(which) == "last") offset = std::max<std::int64_t>(0, (total - 1) / 500 * 500);
    Json answer;
    const Json page = {{"status", "open"}, {"kinds", {"exact_duplicate", "perceptual_duplicate", "junk"}}, {"limit", 500}, {"offset", offset}};
    double engine = best_of_three([&] { answer = sc.call("catalog_list_inbox", page); });
    total = answer["total"];
    // Half the findings are of the Clean Up stage's kinds; a page holds 500 of them, the last the rest.
    const std::int64_t want_total = (items + 3) / 4 + (items + 2) / 4;  // i % 4 == 0 (junk) and 1 (copies)
    const std::size_t want_items = static_cast<std::size_t>(std::min<std::int64_t>(500, want_total - offset));
    if (total != want_total || answer["items"].size() != want_items) {
      std::fprintf(stderr, "bench_organize_catalog: the %s page has %zu items of %lld, expected %zu of %lld\n", which,
                   answer["items"].size(), static_cast<long long>(total), want_items, static_cast<long long>(want_total));
      return 1;
    }
    double shell = 1e9;
    for (int i = 0; i < 3; ++i)
      shell = std::min(shell, shell_seconds(catalog, "SELECT COUNT(*) FROM findings WHERE " + where +
                                                         ";\nSELECT id, kind, source_path, destination_path, proposed_action,"
                                                         " risk_level, keep_score, reason FROM findings WHERE " + where +
                                                         " ORDER BY kind, source_path, id LIMIT 500 OFFSET " +
                                                         std::to_string(offset) + ";\n"));
    std::printf("  %s page (offset %lld, %zu items of %lld): sqlite3 shell %.4f s, engine %.4f s   ratio %.2fx\n", which,
                static_cast<long long>(offset), answer["items"].size(), static_cast<long long>(total), shell, engine, shell / engine);
  }
  std::printf("  engine peak memory: %.1f MiB\n", static_cast<double>(sc.finish()) / 1024.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
