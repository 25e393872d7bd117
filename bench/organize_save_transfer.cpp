// A save transfer of the organize engine against plain tools in the same run: N MiB of generated photos
// copied to two folders with every copy flushed, read back and compared, against `cp -r` to both folders
// and `sha256sum` (SHA-256, the engine's check) of all three trees; once with a `sync` after the copies (the same
// durability as the engine) and once without. The ratio is the tools' time over the engine's time,
// goal >= 1.0. Both sides start with the source in the page cache (the engine's inventory check read it).
// Size: BENCH_SAVE_MIB (512; 5120 for the 5 GB run), in files of 256 KiB to 8 MiB.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "organize_sidecar.hpp"

namespace {

using Json = nlohmann::json;
using organize_bench::timed;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_organize_save_transfer: %s\n", why.c_str());
  std::exit(1);
}

// Asks the engine again every 20 ms until `done` holds.
template <class F>
Json until(organize_bench::Sidecar& engine, const std::string& command, const Json& payload, F&& done) {
  for (;;) {
    Json j = engine.call(command, payload);
    if (done(j)) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) die("failed: " + cmd);
}

}  // namespace

int main() {
  const long mib = organize_bench::env_int("BENCH_SAVE_MIB", 512);
  const std::string program = organize_bench::sidecar_program();
  char tmpl[] = "/tmp/bench-save-XXXXXX";
  if (!::mkdtemp(tmpl)) die("no work folder");
  fs::path work = tmpl, src = work / "source";
  if (std::system("command -v sha256sum > /dev/null") != 0) die("sha256sum is not installed");

  std::mt19937_64 rng(11);
  std::uint64_t total = 0, goal = static_cast<std::uint64_t>(mib) << 20;
  int files = 0;
  std::vector<char> block(8 << 20);
  while (total < goal) {
    std::size_t size = std::min<std::uint64_t>(goal - total, (256 << 10) + rng() % ((8 << 20) - (256 << 10)));
    for (std::size_t i = 0; i < size; i += 8) {
      std::uint64_t v = rng();
      std::memcpy(block.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    fs::path dir = src / ("roll" + std::to_string(files / 100));
    fs::create_directories(dir);
    std::ofstream(dir / ("photo" + std::to_string(files) + ".jpg"), std::ios::binary).write(block.data(), static_cast<std::streamsize>(size));
    total += size;
    ++files;
  }
  run("sync");
  std::printf("%d files, %.1f MiB, to two folders on the same drive, %u cores\n", files, total / 1048576.0,
              std::thread::hardware_concurrency());

  organize_bench::Sidecar engine(program, (work / "data").string(), "bench_organize_save_transfer");
  Json inv = engine.call("catalog_start_save_inventory", {{"rootPath", src.string()}})["inventory"];
  inv = until(engine, "catalog_get_save_inventory", {{"inventoryId", inv["id"]}}, [](const Json& j) {
    const Json& i = j["inventory"];
    return i["status"] != "running" && i.contains("enrichment") && i["enrichment"]["status"] != "running";
  })["inventory"];
  if (inv["filesSeen"] != files) die("the inventory found " + inv["filesSeen"].dump() + " files");

  auto tools = [&](bool with_sync) {
    fs::path a = work / "cp-a", b = work / "cp-b";
    double t = timed([&] {
      run("cp -r " + src.string() + " " + a.string() + " && cp -r " + src.string() + " " + b.string() +
          (with_sync ? " && sync" : ""));
      for (const auto& tree : {src, a, b})
        run("find " + tree.string() + " -type f -print0 | xargs -0 sha256sum > " + (work / "sums.txt").string());
    });
    fs::remove_all(a);
    fs::remove_all(b);
    run("sync");
    return t;
  };
  double base_sync = tools(true);
  double base = tools(false);

  Json dests = Json::array();
  for (const char* name : {"save-a", "save-b"}) {
    fs::create_directories(work / name);
    Json d = engine.call("catalog_inspect_save_folder", {{"path", (work / name).string()}});
    dests.push_back({{"path", (work / name).string()}, {"directoryIdentity", d["directoryIdentity"]}});
  }
  Json job;
  double mine = timed([&] {
    Json plan = engine.call("catalog_prepare_save_transfer", {{"inventoryId", inv["id"]}, {"categories", {"image"}},
                                                               {"omissionsAcknowledged", false}, {"destinations", dests}});
    job = engine.call("catalog_start_save_transfer", {{"planId", plan["id"]}, {"confirmed", true}});
    job = until(engine, "catalog_get_save_transfer", {{"id", job["id"]}}, [](const Json& j) { return j["status"] != "running"; });
  });
  if (job["status"] != "completed" || job["verifiedFiles"] != files) die("the transfer ended " + job.dump().substr(0, 500));

  std::printf("tools (cp to both, sync, sha256sum of three trees): %.2f s\n", base_sync);
  std::printf("tools without sync:                                %.2f s\n", base);
  std::printf("engine transfer (every copy flushed, read back, compared): %.2f s, %.1f MiB/s of copies\n", mine,
              2 * total / 1048576.0 / mine);
  std::printf("ratio against the tools with sync: %.2fx (goal >= 1.0); without sync: %.2fx\n", base_sync / mine, base / mine);
  engine.finish();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
