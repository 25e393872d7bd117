// The audio engine against raw ffmpeg at the same parallelism: N generated stereo WAVs of S seconds
// converted to MP3 (V2), FLAC and Opus (128k) through run_conversion, and by `xargs -P <cores> ffmpeg`
// with the same encoder settings on the same files, in the same run, both sides pinned to the same
// cores (bench/figures.hpp). The sides take turns going first for R rounds; each format prints both
// times and the median ratio (raw time / engine time; 1.0 or more means the engine is no slower), with
// the processor time of both sides (children waited for) beside it. Then prepare_batch over a folder
// of M files (omitRows) against `find` listing them, with the engine's peak memory.
//   bench_audio_convert [--files N (200)] [--seconds S (30)] [--prepare-files M (50000; 0 leaves it out)]
//                       [--rounds R (3)]
// The same sizes come from BENCH_AUDIO_FILES, BENCH_AUDIO_SECONDS, BENCH_AUDIO_PREPARE_FILES and
// BENCH_AUDIO_ROUNDS; BENCH_AUDIO_FORMATS (e.g. "opus") measures only the formats it names.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "figures.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Processor time (user and system) of the children that were waited for: the engine with its
// encoders, or the shell with xargs and its encoders. Less sensitive to other work on the machine
// than the elapsed time.
double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double load_average() {
  double l[1] = {0};
  return ::getloadavg(l, 1) == 1 ? l[0] : -1;
}

// The audio engine as a child speaking JSON lines.
class Engine {
 public:
  Engine(const std::string& program, const fs::path& data) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("XDG_DATA_HOME", data.c_str(), 1);
      ::execl(program.c_str(), program.c_str(), "--gui", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Engine() {
    ::close(to_);
    int status;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  pid_t pid() const { return pid_; }
  // Sends a command and waits for its answer (events are read and dropped).
  Json call(const std::string& command, const Json& payload) {
    std::string id = "b" + std::to_string(++n_);
    std::string line = Json{{"type", "command"}, {"requestId", id}, {"command", command}, {"payload", payload}}.dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
      ssize_t k = ::write(to_, line.data() + done, line.size() - done);
      if (k <= 0) return Json();
      done += static_cast<std::size_t>(k);
    }
    for (;;) {
      auto nl = buf_.find('\n');
      while (nl == std::string::npos) {
        char chunk[65536];
        ssize_t k = ::read(from_, chunk, sizeof chunk);
        if (k <= 0) return Json();
        buf_.append(chunk, static_cast<std::size_t>(k));
        nl = buf_.find('\n');
      }
      Json j = Json::parse(buf_.substr(0, nl), nullptr, false);
      buf_.erase(0, nl + 1);
      if (!j.is_discarded() && j.value("type", "") == "response" && j.value("requestId", "") == id) return j;
    }
  }
  // Peak resident memory in KiB.
  long peak_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);)
      if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  int n_ = 0;
};

long arg_or_env(int argc, char** argv, const char* flag, const char* env, long fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == flag) return std::atol(argv[i + 1]);
  if (const char* v = std::getenv(env)) return std::atol(v);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  long files = arg_or_env(argc, argv, "--files", "BENCH_AUDIO_FILES", 200);
  long secs = arg_or_env(argc, argv, "--seconds", "BENCH_AUDIO_SECONDS", 30);
  long prepare_files = arg_or_env(argc, argv, "--prepare-files", "BENCH_AUDIO_PREPARE_FILES", 50000);
  long rounds = std::max(1L, arg_or_env(argc, argv, "--rounds", "BENCH_AUDIO_ROUNDS", 3));
  const char* only = std::getenv("BENCH_AUDIO_FORMATS");
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string program = (self.parent_path().parent_path() / "bin" / "vorn-audio-sidecar").string();
  if (!fs::exists(program)) {
    std::fprintf(stderr, "bench: %s is not built\n", program.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/bench-audio-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path work = tmpl;
  fs::path src = work / "src";
  fs::create_directories(src);
  unsigned slots = bench::pin_cores();

  // Sources: one generated WAV, copied.
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i " + quoted("sine=frequency=330:sample_rate=44100:duration=" + std::to_string(secs)) +
                     " -f lavfi -i " + quoted("anoisesrc=color=pink:sample_rate=44100:amplitude=0.05:duration=" + std::to_string(secs)) +
                     " -filter_complex amerge=inputs=2 -ac 2 " + quoted((src / "s0.wav").string());
  if (std::system(make.c_str()) != 0) return 1;
  for (long i = 1; i < files; ++i) fs::copy_file(src / "s0.wav", src / ("s" + std::to_string(i) + ".wav"));

  struct Format {
    const char* id;
    const char* name;
    const char* ending;
    Json encoding;
    const char* ffmpeg_args;
  };
  const Format formats[] = {
      {"mp3", "MP3 (V2)", ".mp3", {{"rateControl", "vbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", 2}}, "-c:a libmp3lame -q:a 2 -f mp3"},
      {"flac", "FLAC", ".flac", {{"rateControl", "vbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", 5}}, "-c:a flac -compression_level 5 -f flac"},
      {"opus", "Opus 128k", ".opus", {{"rateControl", "cbr"}, {"useDirectValue", true}, {"qualityLevel", 6}, {"directValue", 128}}, "-c:a libopus -b:a 128k -f opus"},
  };
  std::printf("== audio conversion: %ld stereo WAVs of %ld s, %u cores for both sides (engine run_conversion against xargs -P %u ffmpeg), "
              "median of %ld rounds\n", files, secs, slots, slots, rounds);
  bool all_converted = true;
  for (const auto& f : formats) {
    if (only && *only && std::string(only).find(f.id) == std::string::npos) continue;
    fs::path engine_out = work / (std::string("engine-") + f.id), raw_out = work / (std::string("raw-") + f.id);
    Json items = Json::array();
    for (long i = 0; i < files; ++i)
      items.push_back({{"inputFile", (src / ("s" + std::to_string(i) + ".wav")).string()},
                       {"outputFile", (engine_out / ("s" + std::to_string(i) + f.ending)).string()},
                       {"outputFormat", f.id}, {"outputEncoding", f.encoding}});
    std::string raw = "ls " + quoted(src.string()) + " | xargs -P " + std::to_string(slots) + " -I{} sh -c " +
                      quoted("ffmpeg -nostdin -v error -y -i " + quoted(src.string()) + "/{} -map 0:a:0 -map_metadata 0 " +
                             f.ffmpeg_args + " " + quoted(raw_out.string()) + "/{}" + f.ending);
    // Each side with a fresh output folder; the time and processor time of one run.
    auto engine_side = [&](double& cpu) {
      fs::remove_all(engine_out);
      fs::create_directories(engine_out);
      double cpu0 = children_cpu_seconds(), s;
      Json answer;
      {
        Engine engine(program, work / "data");
        engine.call("list_soundfonts", Json::object());  // started and answering
        auto t = Clock::now();
        answer = engine.call("run_conversion", {{"conversionItems", items}, {"outputFilePath", engine_out.string()}, {"omitSuccessfulResultRows", true}});
        s = seconds_since(t);
      }
      cpu = children_cpu_seconds() - cpu0;
      long done = answer.value("payload", Json::object()).value("summary", Json::object()).value("completedCount", -1L);
      if (done != files) std::fprintf(stderr, "bench: the engine converted %ld of %ld files to %s\n", done, files, f.name);
      all_converted = all_converted && done == files;
      return s;
    };
    auto raw_side = [&](double& cpu) {
      fs::remove_all(raw_out);
      fs::create_directories(raw_out);
      double cpu0 = children_cpu_seconds();
      auto t = Clock::now();
      if (std::system(raw.c_str()) != 0) std::fprintf(stderr, "bench: raw ffmpeg failed for %s\n", f.name);
      double s = seconds_since(t);
      cpu = children_cpu_seconds() - cpu0;
      return s;
    };
    bench::Rounds r = bench::alternate(static_cast<int>(rounds), engine_side, raw_side, [&](int n, double engine_s, double engine_cpu, double raw_s, double raw_cpu) {
      std::printf("   %-9s round %d: engine %7.2f s (processor %.1f s)   raw ffmpeg %7.2f s (processor %.1f s)   load average %.1f\n", f.name, n,
                  engine_s, engine_cpu, raw_s, raw_cpu, load_average());
    });
    double wall = r.wall(), cpu = r.cpu();
    std::printf("   %-9s engine %7.2f s   raw ffmpeg %7.2f s (medians)   ratio raw/engine %.2f %s   processor-time ratio %.2f\n", f.name,
                bench::median(r.engine_times), bench::median(r.baseline_times), wall, wall >= 1.0 ? "(goal >= 1.0 met)" : "(goal >= 1.0 NOT met)", cpu);
    bool opus = std::string(f.id) == "opus";
    bench::print_figure(std::string("audio ") + std::to_string(files) + " x " + std::to_string(secs) + " s WAV -> " + f.name, wall, cpu,
                        opus ? "wall >= 1.0, cpu >= 0.98" : "wall >= 1.0");
    fs::remove_all(engine_out);
    fs::remove_all(raw_out);
  }

  // prepare_batch over a large folder against find.
  if (prepare_files <= 0) {
    fs::remove_all(work);
    return all_converted ? 0 : 1;
  }
  fs::path many = work / "many";
  for (long i = 0; i < prepare_files; ++i) {
    fs::path dir = many / ("d" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(dir);
    int fd = ::open((dir / ("f" + std::to_string(i) + ".wav")).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, "RIFF", 4);
      ::close(fd);
    }
  }
  std::printf("== prepare_batch: %ld files in one folder tree, omitRows (engine against find)\n", prepare_files);
  auto t = Clock::now();
  if (std::system(("find " + quoted(many.string()) + " -type f > /dev/null").c_str()) != 0) return 1;
  double find_s = seconds_since(t);
  Engine engine(program, work / "data");
  engine.call("list_soundfonts", Json::object());
  t = Clock::now();
  Json plan = engine.call("prepare_batch", {{"inputFormats", {"wav"}}, {"inputFolders", {many.string()}}, {"outputPath", (work / "planned").string()},
                                            {"outputFormats", {"mp3"}}, {"policy", {{"onConflict", "rename"}, {"onSelfConvert", "rename"}}},
                                            {"omitRows", true}});
  double prepare_s = seconds_since(t);
  long rows = plan.value("payload", Json::object()).value("rowCount", -1L);
  std::printf("   engine %.2f s for %ld rows   find %.3f s   ratio engine/find %.1f   engine peak memory %.1f MiB\n", prepare_s, rows,
              find_s, prepare_s / find_s, static_cast<double>(engine.peak_kib()) / 1024.0);
  fs::remove_all(work);
  return all_converted && rows == prepare_files ? 0 : 1;
}
