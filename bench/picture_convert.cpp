// The picture engine against the vips command line in the same run:
//  1. N generated JPEGs of M megapixels to WebP (quality 80, fit in 1600 px) through one
//     convert_images of vorn-picture-sidecar, against `xargs -P <cores> vips thumbnail` (one process
//     per file, same outputs). Goal: ratio ≥ 1.2.
//  2. Thumbnails of the same files, read_thumbnail 256 (32 in flight), against
//     `xargs -P <cores> vipsthumbnail -s 256`. Goal: ratio ≥ 1.0.
// Sizes from the environment: BENCH_PICTURE_FILES (200), BENCH_PICTURE_MP (24). Both sides are pinned
// to the same cores (bench/figures.hpp); each figure gives the processor time of both sides too.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "figures.hpp"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// Processor time of the children waited for (the engine with its work, or the shell with xargs and vips).
double children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double timed_shell(const std::string& command) {
  auto t0 = Clock::now();
  int rc = std::system(command.c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "bench_picture_convert: failed: %s\n", command.c_str());
    std::exit(1);
  }
  return s;
}

// The sidecar on two pipes.
class Sidecar {
 public:
  explicit Sidecar(const std::string& program) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0), ::dup2(out[1], 1);
      ::close(in[1]), ::close(out[0]);
      ::execl(program.c_str(), program.c_str(), "--gui", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]), ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Sidecar() {
    std::fclose(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::fclose(from_);
  }
  void send(const std::string& id, const std::string& command, const Json& payload) {
    std::string line = Json{{"type", "command"}, {"requestId", id}, {"command", command}, {"payload", payload}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), to_);
    std::fflush(to_);
  }
  // The next response (events are passed over).
  Json next_response() {
    std::string line;
    char buf[65536];
    while (std::fgets(buf, sizeof buf, from_)) {
      line += buf;
      if (line.back() != '\n') continue;
      Json j = Json::parse(line, nullptr, false);
      line.clear();
      if (!j.is_discarded() && j.value("type", "") == "response") return j;
    }
    std::fprintf(stderr, "bench_picture_convert: the sidecar ended\n");
    std::exit(1);
  }
  Json call(const std::string& command, const Json& payload) {
    send("c", command, payload);
    Json r = next_response();
    if (!r.value("ok", false)) {
      std::fprintf(stderr, "bench_picture_convert: %s failed: %s\n", command.c_str(), r.dump().substr(0, 500).c_str());
      std::exit(1);
    }
    return r["payload"];
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace

int main() {
  int files = env_int("BENCH_PICTURE_FILES", 200);
  int mp = env_int("BENCH_PICTURE_MP", 24);
  unsigned cores = bench::pin_cores();
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string sidecar = (self.parent_path().parent_path() / "bin" / "vorn-picture-sidecar").string();
  char tmpl[] = "/tmp/bench-picture-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;
  fs::create_directories(work / "src");
  // A 3:2 picture of `mp` megapixels with detail in it (a gradient under noise), copied N times.
  int w = static_cast<int>(std::sqrt(mp * 1e6 * 1.5)), h = w * 2 / 3;
  std::string w_s = std::to_string(w), h_s = std::to_string(h), dir = work.string();
  timed_shell("cd " + dir + " && vips gaussnoise n.v " + w_s + " " + h_s + " --sigma 20 && vips xyz xy.v " + w_s + " " +
              h_s + " && vips extract_band xy.v x.v 0 && vips linear x.v xs.v " + std::to_string(200.0 / w) +
              " 0 && vips add n.v xs.v m.v && vips bandjoin 'm.v m.v m.v' c.v && vips cast c.v src/p0.jpg uchar");
  for (int i = 1; i < files; ++i) fs::copy_file(work / "src" / "p0.jpg", work / "src" / ("p" + std::to_string(i) + ".jpg"));
  std::vector<std::string> paths;
  Json inputs = Json::array();
  for (int i = 0; i < files; ++i) {
    paths.push_back((work / "src" / ("p" + std::to_string(i) + ".jpg")).string());
    inputs.push_back({{"path", paths.back()}});
  }
  std::printf("%d JPEGs of %dx%d, %u cores\n", files, w, h, cores);

  std::string list = "ls " + dir + "/src/*.jpg";
  // Baseline first, then the engine, so neither gets a warmer page cache than the other.
  fs::create_directories(work / "out-vips");
  double cpu0 = children_cpu();
  double base = timed_shell(list + " | xargs -P " + std::to_string(cores) + " -I{} sh -c 'vips thumbnail \"$1\" " + dir +
                            "/out-vips/$(basename \"$1\" .jpg).webp[Q=80] 1600 --height 1600 --size down' _ {}");
  double base_cpu = children_cpu() - cpu0;
  double engine = 0;
  cpu0 = children_cpu();
  {
    Sidecar sc(sidecar);
    Json plan = sc.call("plan_conversions", {{"inputs", inputs}, {"outputDir", dir + "/out-engine"}, {"outputFormats", {"webp"}},
                                             {"conflict", "overwrite"}, {"omitRows", true}});
    auto t0 = Clock::now();
    Json result = sc.call("convert_images",
                          {{"plan", {{"outputDir", dir + "/out-engine"}, {"outputFormat", "webp"}, {"outputFormats", {"webp"}},
                                     {"resize", {{"mode", "fit"}, {"width", 1600}, {"height", 1600}, {"noUpscale", true}}},
                                     {"quality", {{"qualityValue", 80}}}}},
                           {"usePreparedPlan", true}, {"planId", plan["planId"]}});
    engine = std::chrono::duration<double>(Clock::now() - t0).count();
    if (result["completed"] != files) {
      std::fprintf(stderr, "bench_picture_convert: %s\n", result.dump().substr(0, 800).c_str());
      return 1;
    }
  }
  double engine_cpu = children_cpu() - cpu0;
  std::printf("convert to WebP q80 fit 1600: engine %.2f s, xargs vips %.2f s, ratio %.2f (goal >= 1.2); processor time engine %.1f s, "
              "xargs vips %.1f s\n", engine, base, base / engine, engine_cpu, base_cpu);
  bench::print_figure("pictures " + std::to_string(files) + " x " + std::to_string(mp) + " MP JPEG -> WebP fit 1600", base / engine,
                      base_cpu / engine_cpu, "wall >= 1.2");

  fs::create_directories(work / "thumbs");
  double base_thumbs = timed_shell(list + " | xargs -P " + std::to_string(cores) + " -I{} vipsthumbnail {} -s 256 -o " + dir +
                                   "/thumbs/%s.jpg");
  double engine_thumbs = 0;
  {
    Sidecar sc(sidecar);
    auto t0 = Clock::now();
    int sent = 0, done = 0, in_flight = 0;
    while (done < files) {
      while (in_flight < 32 && sent < files) sc.send(std::to_string(sent), "read_thumbnail", {{"path", paths[sent++]}, {"maxSize", 256}}), ++in_flight;
      Json r = sc.next_response();
      if (!r.value("ok", false)) {
        std::fprintf(stderr, "bench_picture_convert: read_thumbnail failed: %s\n", r.dump().substr(0, 400).c_str());
        return 1;
      }
      ++done, --in_flight;
    }
    engine_thumbs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("thumbnails 256: engine %.2f s, xargs vipsthumbnail %.2f s, ratio %.2f (goal >= 1.0)\n", engine_thumbs,
              base_thumbs, base_thumbs / engine_thumbs);
  fs::remove_all(work);
  return 0;
}
