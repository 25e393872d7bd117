// What the engine tests ask of an answer and of the files a run leaves: the payload of a successful
// answer, the error of a failed one, a probed duration, and the finished outputs of a folder tree.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/batch_runner.hpp"
#include "support/shell_command.hpp"

namespace test_support {

// The payload of an answer that must have succeeded; the answer is shown when it did not.
inline nlohmann::json ok_payload(const nlohmann::json& response) {
  if (!response.is_object()) {
    ADD_FAILURE() << "no answer came in time";
    return nlohmann::json();
  }
  EXPECT_EQ(response.value("ok", false), true) << response.dump().substr(0, 2000);
  return response.value("payload", nlohmann::json());
}

// The error text of an answer that must have failed; the answer is shown when it did not.
inline std::string error_of(const nlohmann::json& response) {
  if (!response.is_object()) {
    ADD_FAILURE() << "no answer came in time";
    return "";
  }
  EXPECT_EQ(response.value("ok", true), false) << response.dump().substr(0, 2000);
  return response.value("error", "");
}

// The duration in seconds of ffprobe's JSON for a file.
inline double seconds(const nlohmann::json& probe) { return std::stod(probe["format"].value("duration", "0")); }

// The files in a folder tree that are not temporary outputs (none when the folder is missing).
inline std::vector<std::filesystem::path> finished_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && !sidecar::is_pending_output_name(e.path().filename().string())) out.push_back(e.path());
  return out;
}

// The temporary outputs (names of PendingOutput's form) left in a folder.
inline std::vector<std::string> pending_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (sidecar::is_pending_output_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// Links to `victim` planted at the names an engine of process `pid` once wrote its first outputs for
// `final_path` under (".<stem>.part-<pid>-<n><ext>", a counter from 0), which it followed.
inline void plant_links(const std::filesystem::path& final_path, pid_t pid, const std::filesystem::path& victim) {
  for (int n = 0; n < 4; ++n) {
    auto link = final_path.parent_path() / ("." + final_path.stem().string() + ".part-" + std::to_string(pid) + "-" + std::to_string(n) +
                                            final_path.extension().string());
    std::filesystem::create_symlink(victim, link);
  }
}

// A path with a Latin-1 "é" in its last name, not UTF-8, and the token it crosses the protocol as.
inline std::filesystem::path latin1_path(const std::filesystem::path& dir, const std::string& ext) { return dir / ("caf\xE9." + ext); }
inline std::string latin1_token(const std::filesystem::path& dir, const std::string& ext) {
  return "vorn-path:" + dir.string() + "/caf%E9." + ext;
}

// A whole file's bytes (empty when it cannot be read), in one pass over the stream's buffer: a
// character at a time costs seconds per thousand files in an unoptimised sanitizer build.
inline std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  return std::move(out).str();
}

// An ffmpeg on a PATH of its own that notes, as each copy starts, how many copies run at that moment,
// then runs the real one: an engine started with `path` as its PATH shows how many it runs at once.
struct CountingFfmpeg {
  std::filesystem::path running, counts;
  std::string path;

  explicit CountingFfmpeg(const std::filesystem::path& dir) : running(dir / "running"), counts(dir / "ffmpeg-counts.txt") {
    const std::filesystem::path bin = dir / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(running);
    std::string real = shell("command -v ffmpeg");
    real = real.substr(0, real.find_last_not_of('\n') + 1);
    std::ofstream(bin / "ffmpeg") << "#!/bin/sh\ntouch '" << running.string() << "'/$$\nls '" << running.string() << "' | wc -l >> '"
                                  << counts.string() << "'\n'" << real << "' \"$@\"\nrc=$?\nrm -f '" << running.string() << "'/$$\nexit $rc\n";
    std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
    path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  }
  // How many copies started, and the most that ran at once.
  std::pair<int, int> runs_and_most() const {
    std::ifstream noted(counts);
    int most = 0, runs = 0;
    for (int n = 0; noted >> n; ++runs) most = std::max(most, n);
    return {runs, most};
  }
};

}  // namespace test_support
