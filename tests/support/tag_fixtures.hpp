// Audio files whose tags hold several values of one field, made by ffmpeg and then tagged by tools
// other than the suite (metaflac, mutagen), and the values read back by mutagen (the system's
// python3-mutagen, hence the system's interpreter).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/shell_command.hpp"

namespace test_support {

// A one-second tone at `path`, its kind by the extension (.flac, .mp3, .m4a, .opus, .ogg), with the
// field `key` (mutagen's name: "ARTIST" for Xiph comments, "TPE1" for ID3, "©ART" for MP4) set to
// `values`, each its own field or string. MP3 files get an ID3v2.4 tag.
inline bool make_multi_valued(const std::filesystem::path& path, const std::string& key, const std::vector<std::string>& values,
                              const std::string& title = "Song") {
  std::string ext = path.extension().string(), codec = ext == ".flac" ? "flac" : ext == ".mp3" ? "libmp3lame" : ext == ".m4a" ? "aac" : ext == ".opus" ? "libopus" : "libvorbis";
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=1 -c:a " + codec + " -metadata title=" + test_support::quoted(title) +
                    " " + test_support::quoted(path.string());
  if (std::system(cmd.c_str()) != 0) return false;
  if (ext == ".flac") {
    std::string tags = " --remove-tag=" + key;
    for (const auto& v : values) tags += " " + test_support::quoted("--set-tag=" + key + "=" + v);
    return std::system(("metaflac" + tags + " " + test_support::quoted(path.string())).c_str()) == 0;
  }
  std::string script =
      "import sys, json, mutagen\n"
      "from mutagen.id3 import ID3, Frames\n"
      "path, key, values = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])\n"
      "if path.endswith('.mp3'):\n"
      "    t = ID3(path)\n"
      "    t.add(Frames[key](encoding=3, text=values))\n"
      "    t.save(path, v2_version=4, v1=0)\n"
      "else:\n"
      "    f = mutagen.File(path)\n"
      "    f[key] = values\n"
      "    f.save()\n";
  return std::system(("/usr/bin/python3 -c " + test_support::quoted(script) + " " + test_support::quoted(path.string()) + " " + test_support::quoted(key) + " " + test_support::quoted(nlohmann::json(values).dump())).c_str()) == 0;
}

// The values of `key` as mutagen reads them (an ID3 frame's strings, an MP4 item's or Xiph
// comment's list); empty when the field is missing.
inline std::vector<std::string> mutagen_values(const std::filesystem::path& path, const std::string& key) {
  std::string script =
      "import sys, json, mutagen\n"
      "f = mutagen.File(sys.argv[1])\n"
      "v = f.tags.get(sys.argv[2]) if f is not None and f.tags is not None else None\n"
      "v = [] if v is None else (v.text if hasattr(v, 'text') else v)\n"
      "print(json.dumps([str(x) for x in v]))\n";
  auto j = nlohmann::json::parse(shell("/usr/bin/python3 -c " + test_support::quoted(script) + " " + test_support::quoted(path.string()) + " " + test_support::quoted(key)), nullptr, false);
  return j.is_array() ? j.get<std::vector<std::string>>() : std::vector<std::string>{};
}

// An MP3 file's bytes: an ID3v2.3 tag whose one APIC frame is a front cover of `mime` holding
// `picture`, before `audio` (an MP3 stream written without a tag of its own). Written here rather than
// by ffmpeg, which would decode the picture to learn its size.
inline std::string mp3_with_cover(const std::string& audio, const std::string& mime, const std::string& picture) {
  const std::string body = '\0' + mime + '\0' + '\x03' + '\0' + picture;
  auto be32 = [](std::size_t n) { return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; };
  const std::string frame = "APIC" + be32(body.size()) + std::string(2, '\0') + body;
  const std::size_t n = frame.size();
  const std::string syncsafe = {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
  return std::string("ID3\x03\0\0", 6) + syncsafe + frame + audio;
}

}  // namespace test_support
