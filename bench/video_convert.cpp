// Video conversion throughput: generated clips converted to H.264 (CRF 23, medium) and to VP9 through
// the video sidecar's convert_videos, with the encoders and threads the engine chooses, against the same
// encodes as raw ffmpeg commands run one after another with ffmpeg's own threading, as a user would type
// them; both sides pinned to the same cores (bench/figures.hpp), in the same run. Then the same for two
// clips of unequal weight, a clean one and a noisy one as long and as large, as H.264, and
// preview_encode of a 4 s sample against the raw ffmpeg command for that sample. Prints the times and
// ratios (raw / engine: 1.0 means no overhead) and the processor time of both sides.
// The sides take turns going first; the median of the rounds' ratios counts, so a burst of other work
// on the machine weighs on neither side alone.
//   BENCH_VIDEO_CLIPS (8), BENCH_VIDEO_SECONDS (20), BENCH_VIDEO_SIZE (1920x1080), BENCH_VIDEO_ROUNDS (3)
//   BENCH_VIDEO_PAIR_SECONDS (10; each clip of the unequal pair, 0 leaves it out),
//   BENCH_VIDEO_CODECS ("h264,vp9"), and BENCH_VIDEO_ENCODERS / BENCH_VIDEO_THREADS to try a choice of
//   the engine's encoders and threads instead of its own
//   bench_video_convert [sidecar path]; the sidecar defaults to bin/vorn-video-sidecar beside bench/.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"
#include "host/process.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

int run(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += q + "' ";
  }
  return std::system(cmd.c_str());
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// CPU seconds (user + system) of the finished children of this process (the raw commands), and of a
// process with its finished children as /proc shows them (the engine with its encodes): unlike wall
// time, these do not grow when other work on the machine takes the cores.
double own_children_cpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpu_with_children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  // after the name: the state is field 3; utime, stime, cutime and cstime are fields 14 to 17
  for (int n = 3; n <= 17 && fields >> f; ++n)
    if (n >= 14) ticks += std::atof(f.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Runs the commands, `parallel` at a time; the wall time in seconds.
double run_parallel(const std::vector<std::vector<std::string>>& commands, int parallel) {
  auto t0 = Clock::now();
  std::mutex mu;
  std::size_t next = 0;
  bool failed = false;
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w)
    workers.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(mu);
          if (next >= commands.size()) return;
          i = next++;
        }
        if (run(commands[i]) != 0) {
          std::lock_guard lock(mu);
          failed = true;
        }
      }
    });
  for (auto& t : workers) t.join();
  if (failed) {
    std::fprintf(stderr, "bench: a raw ffmpeg command failed\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

class Sidecar {
 public:
  explicit Sidecar(const std::string& program) {
    host::process::SpawnOptions o;
    o.program = program;
    o.args = {"--gui"};
    o.stderr_mode = host::process::Stdio::Null;
    auto child = host::process::Child::spawn(o);
    if (!child) {
      std::fprintf(stderr, "bench: %s: %s\n", program.c_str(), child.error().c_str());
      std::exit(2);
    }
    child_ = *child;
    child_->read_output([this](host::process::OutputEvent e) {
      std::lock_guard lock(mu_);
      if (e.kind == host::process::OutputKind::Stdout) {
        Json j = Json::parse(e.data, nullptr, false);
        if (!j.is_discarded() && j.value("type", "") == "response") answers_.push_back(j);
      }
      if (e.kind == host::process::OutputKind::Terminated) ended_ = true;
      cv_.notify_all();
    });
  }
  ~Sidecar() {
    child_->close_stdin();
    if (!child_->wait_until(Clock::now() + std::chrono::seconds(10))) child_->kill();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
  }
  pid_t pid() const { return child_->pid(); }
  Json call(const std::string& command, const Json& payload) {
    std::string id = "b" + std::to_string(++counter_);
    Json line = {{"type", "command"}, {"requestId", id}, {"command", command}, {"payload", payload}};
    child_->write_stdin(line.dump() + "\n", Clock::now() + std::chrono::seconds(10));
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait(lock, [&] {
      for (const auto& a : answers_)
        if (a.value("requestId", "") == id) found = a;
      return !found.is_null() || ended_;
    });
    if (found.value("ok", false) != true) {
      std::fprintf(stderr, "bench: %s failed: %s\n", command.c_str(), found.dump().c_str());
      std::exit(1);
    }
    return found["payload"];
  }

 private:
  std::shared_ptr<host::process::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> answers_;
  bool ended_ = false;
  int counter_ = 0;
};

Json target(const std::string& container, const std::string& codec) {
  return {{"id", "bench-" + codec}, {"label", codec}, {"outputContainer", container},
          {"videoCodec", {{"codec", codec}, {"rateControl", "crf"}, {"qualityValue", 75}, {"preset", "medium"},
                          {"keyframeIntervalSeconds", 2}, {"twoPass", false}, {"hwAccel", "none"}}},
          {"metadata", {{"mode", "keep-all"}}}, {"conflict", "overwrite"}, {"webOptimize", true}};
}

}  // namespace

int main(int argc, char** argv) {
  const int clips = std::max(1, std::atoi(env_or("BENCH_VIDEO_CLIPS", "8").c_str()));
  const double length = std::max(1.0, std::atof(env_or("BENCH_VIDEO_SECONDS", "20").c_str()));
  const std::string size = env_or("BENCH_VIDEO_SIZE", "1920x1080");
  const int rounds = std::max(1, std::atoi(env_or("BENCH_VIDEO_ROUNDS", "3").c_str()));
  const std::string only = env_or("BENCH_VIDEO_CODECS", "h264,vp9");
  const int forced_encoders = std::atoi(env_or("BENCH_VIDEO_ENCODERS", "0").c_str());
  const int forced_threads = std::atoi(env_or("BENCH_VIDEO_THREADS", "0").c_str());
  const double pair_length = std::max(0.0, std::atof(env_or("BENCH_VIDEO_PAIR_SECONDS", "10").c_str()));
  fs::path self = fs::canonical("/proc/self/exe");
  std::string sidecar = argc > 1 ? argv[1] : (self.parent_path().parent_path() / "bin" / "vorn-video-sidecar").string();

  const unsigned cores = bench::pin_cores();
  std::string tmpl = (fs::temp_directory_path() / "bench-video-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  fs::path work(tmpl);
  fs::create_directories(work / "src");
  std::printf("video convert: %d clips of %.0f s at %s on %u cores; raw ffmpeg one clip after another; median of %d round(s)\n", clips,
              length, size.c_str(), cores, rounds);
  std::fflush(stdout);

  std::vector<std::string> sources;
  for (int i = 0; i < clips; ++i) {
    std::string path = (work / "src" / ("clip" + std::to_string(i) + ".mp4")).string();
    if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(length),
             "-f", "lavfi", "-i", "sine=frequency=" + std::to_string(300 + 50 * i) + ":duration=" + std::to_string(length),
             "-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", path}) != 0)
      return 1;
    sources.push_back(path);
  }

  Sidecar engine(sidecar);
  Json inputs = engine.call("scan_videos", {{"paths", Json::array({(work / "src").string()})}, {"recursive", true}})["files"];
  struct Codec {
    std::string container, codec;
    std::vector<std::string> raw;  // the same encode's arguments
  };
  const std::string g = "60";  // 2 s at 30 fps
  std::vector<Codec> codecs = {
      {"mp4", "h264", {"-c:v", "libx264", "-preset", "medium", "-crf", "23", "-g", g, "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags", "+faststart", "-f", "mp4"}},
      {"webm", "vp9", {"-c:v", "libvpx-vp9", "-deadline", "good", "-cpu-used", "3", "-row-mt", "1", "-crf", "25", "-b:v", "0", "-g", g,
                       "-pix_fmt", "yuv420p", "-c:a", "libopus", "-b:a", "128k", "-f", "webm"}},
  };
  bool all_ok = true;
  // One figure: `files` (as the scan gave them) through convert_videos against the raw commands one
  // after another, in the same order.
  auto compare = [&](const std::string& name, const std::string& what, const std::vector<std::string>& files, const Json& scanned, const Codec& c) {
    fs::path raw_dir = work / ("raw-" + name), engine_dir = work / ("engine-" + name);
    fs::create_directories(raw_dir);
    std::vector<std::vector<std::string>> commands;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", files[i], "-map", "0:v:0", "-map", "0:a?"};
      cmd.insert(cmd.end(), c.raw.begin(), c.raw.end());
      cmd.push_back((raw_dir / ("clip" + std::to_string(i) + "." + c.container)).string());
      commands.push_back(cmd);
    }
    Json t = target(c.container, c.codec);
    std::string chosen;
    auto engine_run = [&](double& cpu) {
      Json request = {{"inputs", scanned}, {"outputDir", engine_dir.string()}, {"targets", Json::array({t})}, {"selfConvert", "rename"},
                      {"preserveStructure", false}, {"sourceRoots", Json::array()}};
      std::error_code ec;
      fs::remove_all(engine_dir, ec);
      Json plan = engine.call("plan_conversions", request);
      Json run_plan = {{"outputDir", engine_dir.string()}, {"targets", Json::array({t})}};
      if (forced_encoders > 0) run_plan["maxConcurrentEncoders"] = forced_encoders;
      if (forced_threads > 0) run_plan["ffmpegThreadsPerEncoder"] = forced_threads;
      double cpu0 = cpu_with_children(engine.pid());
      auto t0 = Clock::now();
      Json result = engine.call("convert_videos", {{"plan", run_plan}, {"rows", plan["rows"]}});
      double s = seconds_since(t0);
      cpu = cpu_with_children(engine.pid()) - cpu0;
      chosen = std::to_string(result.value("encoders", 0)) + " encoders x " + std::to_string(result.value("threadsPerEncoder", 0)) + " threads";
      if (result.value("completed", 0) != static_cast<int>(files.size())) {
        std::fprintf(stderr, "bench: convert_videos did not complete every clip: %s\n", result.dump().c_str());
        all_ok = false;
      }
      return s;
    };
    auto raw_run = [&](double& cpu) {
      double cpu0 = own_children_cpu();
      double s = run_parallel(commands, 1);
      cpu = own_children_cpu() - cpu0;
      return s;
    };
    bench::Rounds r = bench::alternate(rounds, engine_run, raw_run, [&](int n, double engine_s, double engine_cpu, double raw_s, double raw_cpu) {
      std::printf("  %-5s round %d: raw ffmpeg %8.2f s (processor %.1f s)   convert_videos %8.2f s (processor %.1f s, %s)\n", name.c_str(), n,
                  raw_s, raw_cpu, engine_s, engine_cpu, chosen.c_str());
    });
    double wall = r.wall(), cpu = r.cpu();
    std::printf("  %-5s raw ffmpeg %8.2f s   convert_videos %8.2f s (medians)   ratio %.3f (goal >= 0.95)   processor-time ratio %.3f\n",
                name.c_str(), bench::median(r.baseline_times), bench::median(r.engine_times), wall, cpu);
    bench::print_figure(what, wall, cpu, "wall >= 0.95");
  };
  for (const auto& c : codecs) {
    if (only.find(c.codec) == std::string::npos) continue;
    compare(c.codec, "video " + std::to_string(clips) + " x " + std::to_string(static_cast<int>(length)) + " s " + size + " -> " +
                         (c.codec == "h264" ? "H.264 CRF 23 medium" : "VP9"),
            sources, inputs, c);
  }

  // Clips of unequal weight: a clean clip and one as long and as large with temporal noise (about three
  // times the encoder's work), as H.264 (when asked for): the engine must not leave cores idle while the
  // heavy one finishes alone.
  if (pair_length > 0 && only.find("h264") != std::string::npos) {
    fs::create_directories(work / "pair");
    std::vector<std::string> pair;
    for (const char* kind : {"light", "heavy"}) {
      std::string path = (work / "pair" / (std::string(kind) + ".mp4")).string();
      std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi",
                                      "-i", "testsrc2=size=" + size + ":rate=30:duration=" + std::to_string(pair_length),
                                      "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(pair_length)};
      if (std::string(kind) == "heavy") cmd.insert(cmd.end(), {"-vf", "noise=alls=8:allf=t"});
      cmd.insert(cmd.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac", path});
      if (run(cmd) != 0) return 1;
      pair.push_back(path);
    }
    Json scanned = engine.call("scan_videos", {{"paths", Json::array({(work / "pair").string()})}, {"recursive", true}})["files"];
    // the light clip first, as the scan lists them by name: the order that left cores idle
    std::sort(scanned.begin(), scanned.end(), [](const Json& a, const Json& b) {
      return (a.value("path", "").find("light") != std::string::npos) > (b.value("path", "").find("light") != std::string::npos);
    });
    compare("pair", "video light + heavy (noisy) clip, " + std::to_string(static_cast<int>(pair_length)) + " s " + size + " each -> H.264 CRF 23 medium",
            pair, scanned, codecs[0]);
  }

  // preview_encode of a 4 s sample against the raw command for the same sample
  double at = std::max(0.0, std::min(2.0, length - 4));
  double sample = std::min(4.0, length);
  auto t0 = Clock::now();
  if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", std::to_string(at), "-i", sources[0], "-t", std::to_string(sample), "-map", "0:v:0",
           "-map", "0:a?", "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-g", g, "-pix_fmt", "yuv420p", "-c:a", "aac",
           "-movflags", "+faststart", "-f", "mp4", (work / "raw-sample.mp4").string()}) != 0)
    return 1;
  double raw_preview = seconds_since(t0);
  t0 = Clock::now();
  Json preview = engine.call("preview_encode", {{"plan", {{"input", inputs[0]}, {"outputDir", ""}, {"atSeconds", at}, {"previewSeconds", sample},
                                                          {"mode", "clip"}, {"conflict", "overwrite"}, {"variants", Json::array({target("mp4", "h264")})}}}});
  double engine_preview = seconds_since(t0);
  double variant_s = preview["variants"][0].value("encodeMs", 0) / 1000.0;
  std::printf("  preview_encode %.2f s (its sample encode %.2f s; with the source still and playable sample) vs raw sample %.2f s: ratio %.3f, "
              "sample encode alone %.3f\n",
              engine_preview, variant_s, raw_preview, engine_preview > 0 ? raw_preview / engine_preview : 0.0,
              variant_s > 0 ? raw_preview / variant_s : 0.0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return all_ok ? 0 : 1;
}
