// Discover's "Standard" scan (duplicates, junk and metadata: scan_folder of vorn-organize-sidecar) on a
// library of small audio files, against the catalog's index walk plus duplicate analysis of the same
// tree (catalog_index_walk + catalog_analyze_duplicates), each on a catalog of its own, both first scans
// on a warm page cache, both pinned to the same cores (BENCH_CPUS, by default the first four). Goal:
// Standard takes at most 3 times as long (ratio Standard / index <= 3; as a figure, index / Standard
// >= 0.33). Both sides answer before their catalog writes are in (the rows, the hashes, what Standard
// learnt of each file): each is timed until it answered, and until its catalog is whole (a command
// after it, which waits for them).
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
  Sidecar index(sidecar, (work / "data-index").string(), "bench_organize_discover");
  index.call("get_capabilities", Json::object());
  std::string analysed;
  const double index_cpu_before = index.cpu_seconds();
  double answered = 0;
  const double index_time = organize_bench::timed([&] {
    answered = organize_bench::timed([&] {
      index.call_line("catalog_index_walk", walk);
      analysed = index.call_line("catalog_analyze_duplicates", Json::object());
    });
    index.call_line("catalog_list_roots", Json::object());  // waits for the rows and hashes
  });
  const double index_cpu = index.cpu_seconds() - index_cpu_before;
  index.finish();

  Sidecar standard(sidecar, (work / "data-standard").string(), "bench_organize_discover");
  standard.call("get_capabilities", Json::object());
  Json scan = walk;
  scan["categories"] = {{"dedupe", true}, {"junk", true}, {"metadata", true}};
  std::string scanned;
  const double standard_cpu_before = standard.cpu_seconds();
  double standard_answered = 0;
  const double standard_time = organize_bench::timed([&] {
    standard_answered = organize_bench::timed([&] { scanned = standard.call_line("scan_folder", scan); });
    standard.call_line("catalog_list_roots", Json::object());  // waits for its writes
  });
  const double standard_cpu = standard.cpu_seconds() - standard_cpu_before;
  standard.finish();

  // Both found the same copies.
  Json groups = Json::parse(analysed)["payload"]["groups"], result = Json::parse(scanned)["payload"];
  std::size_t exact = 0;
  for (const auto& c : result["clusters"]) exact += c["strategy"] == "exact-hash";
  if (result["files"].size() != static_cast<std::size_t>(files) || exact != groups.size() || groups.empty())
    return fail("the Standard scan and the duplicate analysis disagree");
  std::printf("index walk + duplicate analysis: %.3f s until the catalog is whole (answered after %.3f s), %.2f CPU-s (%zu groups)\n",
              index_time, answered, index_cpu, groups.size());
  std::printf("Discover Standard (duplicates, junk, metadata): answered after %.3f s, %.3f s until the catalog is whole, %.2f CPU-s"
              " (%zu clusters, %zu junk, %zu metadata)\n",
              standard_answered, standard_time, standard_cpu, result["clusters"].size(), result["junk"].size(),
              result["metadataProposals"].size());
  std::printf("ratio Standard / index: answered %.2fx, until whole %.2fx wall, %.2fx CPU (goal <= 3), %u cores\n",
              standard_answered / answered, standard_time / index_time, standard_cpu / index_cpu, cores);
  bench::print_figure("Discover Standard, " + std::to_string(files) + " WAV samples, against index + duplicates, answered",
                      answered / standard_answered, -1, "wall >= 0.33 (Standard within 3x)");
  bench::print_figure("Discover Standard, " + std::to_string(files) + " WAV samples, against index + duplicates, until the catalog is whole",
                      index_time / standard_time, index_cpu / standard_cpu, "wall >= 0.33 (Standard within 3x)");
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
