// Exact duplicate finding of the organize engine against a plain hashing pipeline in the same run:
//  1. First scan: catalog_index_walk + catalog_analyze_duplicates of vorn-organize-sidecar over N
//     generated files (10% of them copies) against `find | xargs -P <cores> xxhsum -H2` (every file read
//     in full, the same parallelism). Goal: ratio >= 1.0.
//  2. Rescan of the unchanged tree against the first scan. Goal: ratio >= 10.
// Both on a warm page cache. Sizes from the environment: BENCH_DUP_FILES (20000), BENCH_DUP_KB (64).
#include <sys/resource.h>
#include <sys/wait.h>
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

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// The sidecar on two pipes, answering one command at a time.
class Sidecar {
 public:
  Sidecar(const std::string& program, const std::string& data_home) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0), ::dup2(out[1], 1);
      ::close(in[1]), ::close(out[0]);
      ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--gui", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // Closes the engine's input and returns its peak resident size in KiB.
  long finish() {
    std::fclose(to_);
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    std::fclose(from_);
    return usage.ru_maxrss;
  }
  Json call(const std::string& command, const Json& payload) {
    std::string line = Json{{"type", "command"}, {"requestId", "b"}, {"command", command}, {"payload", payload}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
    std::string text;
    static char buf[1 << 16];
    while (std::fgets(buf, sizeof buf, from_)) {
      text += buf;
      if (text.back() != '\n') continue;
      Json j = Json::parse(text, nullptr, false);
      text.clear();
      if (j.is_discarded() || j.value("type", "") != "response") continue;
      if (!j.value("ok", false)) {
        std::fprintf(stderr, "bench_organize_duplicates: %s failed: %s\n", command.c_str(), j.dump().substr(0, 500).c_str());
        std::exit(1);
      }
      return j["payload"];
    }
    std::fprintf(stderr, "bench_organize_duplicates: the sidecar ended\n");
    std::exit(1);
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

template <class F>
double timed(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  int files = env_int("BENCH_DUP_FILES", 20000);
  int kb = env_int("BENCH_DUP_KB", 64);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string sidecar = (self.parent_path().parent_path() / "bin" / "vorn-organize-sidecar").string();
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

  Sidecar sc(sidecar, (work / "data").string());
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
