#include "organize/media_fact.hpp"

#include <cctype>
#include <variant>

#include "common/media_probe.hpp"
#include "host/text.hpp"

namespace organize {

using sidecar::CommandError;
using sidecar::Json;

namespace {

}  // namespace

Json media_fact(const Json& p) {
  Json fact = {{"audio", false}, {"video", false}};
  Json tags = Json::object();
  auto add_tags = [&](const Json& t) {
    if (!t.is_object()) return;
    for (const auto& [k, v] : t.items())
      if (v.is_string() && !tags.contains(host::ascii_lower(k))) tags[host::ascii_lower(k)] = v;
  };
  const Json& format = p.contains("format") ? p["format"] : Json::object();
  if (format.contains("tags")) add_tags(format["tags"]);
  auto as_number = [](const Json& v) -> std::optional<double> {
    try {
      if (v.is_string()) return std::stod(v.get<std::string>());
      if (v.is_number()) return v.get<double>();
    } catch (...) {
    }
    return std::nullopt;
  };
  if (format.contains("duration"))
    if (auto d = as_number(format["duration"])) fact["duration"] = *d;
  if (format.contains("bit_rate"))
    if (auto b = as_number(format["bit_rate"])) fact["bitRate"] = static_cast<std::int64_t>(*b);
  for (const auto& s : p.value("streams", Json::array())) {
    std::string type = s.value("codec_type", "");
    bool cover = s.contains("disposition") && s["disposition"].value("attached_pic", 0) == 1;
    if (type == "audio" && !fact["audio"].get<bool>()) {
      fact["audio"] = true;
      fact["codec"] = s.value("codec_name", "");
      if (s.contains("bit_rate"))
        if (auto b = as_number(s["bit_rate"])) fact["audioBitRate"] = static_cast<std::int64_t>(*b);
      if (s.contains("tags")) add_tags(s["tags"]);
      if (!fact.contains("bitRate") && s.contains("bit_rate"))
        if (auto b = as_number(s["bit_rate"])) fact["bitRate"] = static_cast<std::int64_t>(*b);
    } else if (type == "video" && !cover) {
      fact["video"] = true;
      fact["width"] = s.value("width", 0);
      fact["height"] = s.value("height", 0);
    }
  }
  fact["tags"] = tags;
  return fact;
}

Json probe_fact(const std::string& path, const sidecar::CancelToken* cancel) {
  try {
    auto read = sidecar::probe_by_signature(path, cancel);
    // A WAV of plain samples (a folder of samples holds thousands) has no tags and one stream: its
    // fact is made from its header's figures, as its document would give them.
    // Its members go in in their order, each at the end of the object (no temporaries, no search).
    if (const auto* wav = std::get_if<sidecar::PlainWav>(&read)) {
      Json fact = Json::object();
      auto& members = fact.get_ref<Json::object_t&>();
      members.emplace_hint(members.end(), "audio", true);
      members.emplace_hint(members.end(), "audioBitRate", static_cast<std::int64_t>(wav->stream_bit_rate));
      members.emplace_hint(members.end(), "bitRate", wav->bit_rate > 0 ? wav->bit_rate : static_cast<std::int64_t>(wav->stream_bit_rate));
      members.emplace_hint(members.end(), "codec", wav->codec);
      members.emplace_hint(members.end(), "duration", wav->duration);
      members.emplace_hint(members.end(), "tags", Json::object());
      members.emplace_hint(members.end(), "video", false);
      return fact;
    }
    return media_fact(std::get<Json>(read));
  } catch (const CommandError& e) {
    return {{"error", e.message}};
  }
}

}  // namespace organize
