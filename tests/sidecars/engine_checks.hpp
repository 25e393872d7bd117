// What the engine tests ask of an answer and of the files a run leaves: the payload of a successful
// answer, the error of a failed one, a probed duration, and the finished outputs of a folder tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/batch_runner.hpp"

namespace test_support {

// The payload of an answer that must have succeeded; the answer is shown when it did not.
inline nlohmann::json ok_payload(const nlohmann::json& response) {
  EXPECT_EQ(response.value("ok", false), true) << response.dump().substr(0, 2000);
  return response.value("payload", nlohmann::json());
}

// The error text of an answer that must have failed; the answer is shown when it did not.
inline std::string error_of(const nlohmann::json& response) {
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

}  // namespace test_support
