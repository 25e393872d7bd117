// Streaming throughput of the file schemes: a 1 GiB file read through the loopback origin by the media
// scheme (16 MiB ranges) and by the asset scheme (whole, and 16 MiB ranges), against `cat file > /dev/null`
// in the same run. Prints MB/s for each and the ratios media/asset and media/cat.
//   bench_media_stream [--size-mib N] [--runs N]
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/asset_scheme.hpp"
#include "host/loopback_server.hpp"
#include "media_scheme.hpp"
// The tests' percent-encoder: header-only, no test framework in it.
#include "../tests/support/uri_component.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using test_support::encode_uri_component;

struct Sink {
  std::uint64_t bytes = 0;
};

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  static_cast<Sink*>(user)->bytes += size * n;
  return size * n;
}

// Fetches `url` in ranges of `chunk` bytes (0: one whole GET) over one kept-alive connection.
// Returns the seconds taken, or a negative value on a failure.
double fetch(CURL* curl, const std::string& url, std::uint64_t size, std::uint64_t chunk) {
  Sink sink;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  auto t0 = Clock::now();
  if (chunk == 0) {
    curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    if (curl_easy_perform(curl) != CURLE_OK) return -1;
  } else {
    for (std::uint64_t first = 0; first < size; first += chunk) {
      std::string range = std::to_string(first) + "-" + std::to_string(std::min(size, first + chunk) - 1);
      curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
      if (curl_easy_perform(curl) != CURLE_OK) return -1;
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      if (code != 206) return -1;
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (sink.bytes != size) {
    std::fprintf(stderr, "fetched %llu bytes of %llu from %s\n", static_cast<unsigned long long>(sink.bytes),
                 static_cast<unsigned long long>(size), url.c_str());
    return -1;
  }
  return secs;
}

double run_cat(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid;
  auto t0 = Clock::now();
  int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size_mib = 1024;
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--size-mib")) size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::uint64_t size = size_mib * 1024 * 1024;

  char tmpl[] = "/tmp/vorn-bench-media-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, path = dir + "/clip.mp4";
  {
    // Generated (not sparse) bytes, so every read copies real data; the file then sits in the page cache.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::uint64_t> block(1 << 19);  // 4 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
      for (auto& w : block) w = (x ^= x << 13, x ^= x >> 7, x ^= x << 17);
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, size - written));
      if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) return 1;
    }
    close(fd);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto scope = host::PathPolicy::of({"**"});
  host::Runtime runtime;  // the pools the app gives its schemes; outlives the server
  auto server = host::LoopbackServer::start(
      {{"media", [&runtime](host::SchemeRequest request, host::SchemeResponder responder) {
          vorn::media_scheme_handler(&runtime, std::move(request), std::move(responder));
        }},
       {"asset", host::make_asset_scheme_handler(scope, &runtime)}});
  if (!server.ok()) {
    std::fprintf(stderr, "loopback origin: %s\n", server.error().c_str());
    return 1;
  }
  const std::string origin = (*server)->origin();
  const std::string media_url = origin + "/media/" + encode_uri_component(path), asset_url = origin + "/asset/" + encode_uri_component(path);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);

  run_cat(path);  // warm the cache
  double best_cat = 1e9, best_media = 1e9, best_asset = 1e9, best_asset_ranges = 1e9;
  for (int r = 0; r < runs; ++r) {
    double c = run_cat(path), m = fetch(curl, media_url, size, vorn::MEDIA_CHUNK_LIMIT),
           a = fetch(curl, asset_url, size, 0), ar = fetch(curl, asset_url, size, vorn::MEDIA_CHUNK_LIMIT);
    if (c < 0 || m < 0 || a < 0 || ar < 0) {
      std::fprintf(stderr, "a run failed (cat %.3f, media %.3f, asset %.3f, asset ranges %.3f)\n", c, m, a, ar);
      return 1;
    }
    best_cat = std::min(best_cat, c);
    best_media = std::min(best_media, m);
    best_asset = std::min(best_asset, a);
    best_asset_ranges = std::min(best_asset_ranges, ar);
  }
  curl_easy_cleanup(curl);
  (*server)->stop();
  unlink(path.c_str());
  rmdir(dir.c_str());

  auto mbps = [&](double secs) { return static_cast<double>(size) / 1e6 / secs; };
  std::printf("media_stream: %llu MiB file, best of %d runs\n", static_cast<unsigned long long>(size_mib), runs);
  std::printf("  cat > /dev/null                 %9.1f MB/s\n", mbps(best_cat));
  std::printf("  asset scheme, whole file        %9.1f MB/s\n", mbps(best_asset));
  std::printf("  asset scheme, 16 MiB ranges     %9.1f MB/s\n", mbps(best_asset_ranges));
  std::printf("  media scheme, 16 MiB ranges     %9.1f MB/s\n", mbps(best_media));
  std::printf("  ratio media/asset               %9.2f   (target >= 0.70)\n", best_asset / best_media);
  std::printf("  ratio media/asset ranges        %9.2f\n", best_asset_ranges / best_media);
  std::printf("  ratio media/cat                 %9.2f\n", best_cat / best_media);
  return 0;
}
