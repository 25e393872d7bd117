// The organize catalog against plain tools in the same run (ratios are baseline time / engine time:
// above 1.0 the engine is the faster):
//  1. Index walk: catalog_index_walk over N generated files, first (each file's quick hash is read)
//     and again unchanged (nothing is read), against `find -printf` of each file's size, time and inode
//     (every file looked at, none read).
//  2. Inbox page: catalog_list_inbox of 500 open items of the Clean Up stage out of a catalog of M
//     findings, the first page and the last, through the engine's pipe, against the same COUNT and
//     SELECT timed by the sqlite3 shell on the same catalog file (best of three each).
// Sizes from the environment: BENCH_INDEX_FILES (100000), BENCH_INBOX_ITEMS (1000000).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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
  const int files = organize_bench::env_int("BENCH_INDEX_FILES", 100000);
  const int items = organize_bench::env_int("BENCH_INBOX_ITEMS", 1000000);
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
  run("find " + tree.string() + " -type f -print0 | xargs -0 cat > /dev/null");  // a warm page cache for both
  const double find_time = best_of_three([&] {
    run("find " + tree.string() + " -type f -printf '%s %T@ %i %p\\n' > /dev/null");
  });
  long walk_peak = 0;
  double first = 0, again = 0;
  {
    Sidecar sc(program, data.string(), "bench_organize_catalog");
    sc.call("get_capabilities", Json::object());  // the engine up and its catalog open before any timing
    const Json walk = {{"paths", {tree.string()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}};
    first = timed([&] { sc.call("catalog_index_walk", walk); });
    again = best_of_three([&] { sc.call("catalog_index_walk", walk); });
    walk_peak = sc.finish();
  }
  std::printf("index walk of %d files\n", files);
  std::printf("  baseline (find -printf size, time, inode): %.3f s\n", find_time);
  std::printf("  engine, first walk (quick hashes read):   %.3f s   ratio %.2fx\n", first, find_time / first);
  std::printf("  engine, unchanged walk:                   %.3f s   ratio %.2fx\n", again, find_time / again);
  std::printf("  engine peak memory: %.1f MiB\n", static_cast<double>(walk_peak) / 1024.0);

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
