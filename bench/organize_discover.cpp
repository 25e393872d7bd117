// Discover's "Standard" scan (duplicates, junk and metadata: scan_folder of vorn-organize-sidecar) on a
// library of small audio files, against the catalog's index walk plus duplicate analysis of the same
// tree (catalog_index_walk + catalog_analyze_duplicates), each on a catalog of its own, both first scans
// on a warm page cache, both pinned to the same cores (BENCH_CPUS, by default the first four). Goal:
// Standard takes at most 3 times as long (ratio Standard / index <= 3; as a figure, index / Standard
// >= 0.33). Both sides answer before their catalog writes are in (the rows, the hashes, what Standard
// learnt of each file): each is timed until it answered, and until its catalog is whole (a command
// after it, which waits for them). BENCH_ROUNDS (3) rounds of both, in turns; each figure is a median.
// The tree: BENCH_DISCOVER_FILES (50000) WAV files of 20 to 70 ms (about 4 KB each, as a folder of
// samples), every tenth a copy of an earlier one; made under /tmp and removed at the end.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "figures.hpp"
#include "organize_sidecar.hpp"

namespace {

using organize_bench::Json;
using organize_bench::Sidecar;
namespace fs = std::filesystem;

// A mono 16-bit 44.1 kHz WAV of `samples` samples: a tone with a little noise.
std::string wav(std::mt19937_64& rng, std::uint32_t samples) {
  const std::uint32_t rate = 44100, data = samples * 2;
  std::string out(44 + data, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, rate);
  put32(28, rate * 2);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, data);
  const double hz = 80.0 + static_cast<double>(rng() % 2000);
  for (std::uint32_t i = 0; i < samples; ++i) {
    double v = 9000.0 * std::sin(2 * M_PI * hz * i / rate) + static_cast<double>(static_cast<int>(rng() % 2001) - 1000);
    put16(44 + 2 * i, static_cast<std::uint16_t>(static_cast<std::int16_t>(v)));
  }
  return out;
}

}  // namespace

int main() {
  const int files = organize_bench::env_int("BENCH_DISCOVER_FILES", 50000);
  const unsigned cores = bench::pin_cores();
  std::string sidecar = organize_bench::sidecar_program();
  organize_bench::Scratch scratch("bench_organize_discover");
  const fs::path work = scratch.dir, tree = work / "samples";
  auto fail = [&](const char* why) { return scratch.fail(why); };
  std::mt19937_64 rng(11);
  std::vector<std::string> earlier;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    fs::path dir = tree / ("kit" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    std::string body = i % 10 == 9 ? earlier[rng() % earlier.size()] : wav(rng, 882 + static_cast<std::uint32_t>(rng() % 2205));
    if (i % 10 != 9) {
      earlier.push_back(body);
      if (earlier.size() > 64) earlier.erase(earlier.begin());
    }
    bytes += body.size();
    if (!organize_bench::write_file(dir / ("hit" + std::to_string(i) + ".wav"), body)) return fail("could not write the tree");
  }
  ::sync();
  if (std::system(("find " + tree.string() + " -type f -print0 | xargs -0 cat > /dev/null").c_str()) != 0)
    return fail("could not read the tree");
  std::printf("%d WAV files, %.0f MB (10%% copies)\n", files, static_cast<double>(bytes) / 1e6);

  Json walk = {{"paths", {tree.string()}}, {"includeAllFiles", true}, {"maxFiles", 5000000}};
  Json scan = walk;
  scan["categories"] = {{"dedupe", true}, {"junk", true}, {"metadata", true}};
  // One first scan, on a catalog of its own: until it answered, until its catalog is whole, and its
  // processor time; its answer is kept.
  struct Side {
    double answered = 0, whole = 0, cpu = 0;
    std::string answer;
  };
  auto first_scan = [&](bool standard, int round) {
    Side side;
    Sidecar engine(sidecar, (work / ((standard ? "data-standard-" : "data-index-") + std::to_string(round))).string(), "bench_organize_discover");
    engine.call("get_capabilities", Json::object());
    const double cpu_before = engine.cpu_seconds();
    side.whole = organize_bench::timed([&] {
      side.answered = organize_bench::timed([&] {
        if (standard) {
          side.answer = engine.call_line("scan_folder", scan);
        } else {
          engine.call_line("catalog_index_walk", walk);
          side.answer = engine.call_line("catalog_analyze_duplicates", Json::object());
        }
      });
      engine.call_line("catalog_list_roots", Json::object());  // waits for the rows, hashes and facts
    });
    side.cpu = engine.cpu_seconds() - cpu_before;
    engine.finish();
    return side;
  };

  // Rounds in turns (the index side first in even rounds), each figure the median of its rounds: a
  // shared machine's second of noise is a third of either side.
  const int rounds = organize_bench::env_int("BENCH_ROUNDS", 3);
  std::vector<double> index_answered, index_whole, index_cpu, standard_answered, standard_whole, standard_cpu;
  std::string analysed, scanned;
  for (int round = 0; round < rounds; ++round) {
    Side index, standard;
    if (round % 2 == 0) {
      index = first_scan(false, round);
      standard = first_scan(true, round);
    } else {
      standard = first_scan(true, round);
      index = first_scan(false, round);
    }
    std::printf("round %d: index answered after %.3f s, whole after %.3f s, %.2f CPU-s; Standard answered after %.3f s, whole after %.3f s, %.2f CPU-s\n",
                round + 1, index.answered, index.whole, index.cpu, standard.answered, standard.whole, standard.cpu);
    std::fflush(stdout);
    index_answered.push_back(index.answered);
    index_whole.push_back(index.whole);
    index_cpu.push_back(index.cpu);
    standard_answered.push_back(standard.answered);
    standard_whole.push_back(standard.whole);
    standard_cpu.push_back(standard.cpu);
    analysed = std::move(index.answer);
    scanned = std::move(standard.answer);
  }

  // Both found the same copies.
  Json groups = Json::parse(analysed)["payload"]["groups"], result = Json::parse(scanned)["payload"];
  std::size_t exact = 0;
  for (const auto& c : result["clusters"]) exact += c["strategy"] == "exact-hash";
  if (result["files"].size() != static_cast<std::size_t>(files) || exact != groups.size() || groups.empty())
    return fail("the Standard scan and the duplicate analysis disagree");
  const double answered = bench::median(index_answered), index_time = bench::median(index_whole), icpu = bench::median(index_cpu);
  const double sanswered = bench::median(standard_answered), standard_time = bench::median(standard_whole), scpu = bench::median(standard_cpu);
  std::printf("index walk + duplicate analysis (median of %d): %.3f s until the catalog is whole (answered after %.3f s), %.2f CPU-s (%zu groups)\n",
              rounds, index_time, answered, icpu, groups.size());
  std::printf("Discover Standard (duplicates, junk, metadata; median of %d): answered after %.3f s, %.3f s until the catalog is whole, %.2f CPU-s"
              " (%zu clusters, %zu junk, %zu metadata)\n",
              rounds, sanswered, standard_time, scpu, result["clusters"].size(), result["junk"].size(), result["metadataProposals"].size());
  std::printf("ratio Standard / index: answered %.2fx, until whole %.2fx wall, %.2fx CPU (goal <= 3), %u cores\n", sanswered / answered,
              standard_time / index_time, scpu / icpu, cores);
  bench::print_figure("Discover Standard, " + std::to_string(files) + " WAV samples, against index + duplicates, answered",
                      answered / sanswered, -1, "wall >= 0.33 (Standard within 3x)");
  bench::print_figure("Discover Standard, " + std::to_string(files) + " WAV samples, against index + duplicates, until the catalog is whole",
                      index_time / standard_time, icpu / scpu, "wall >= 0.33 (Standard within 3x)");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
