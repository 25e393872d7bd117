#include "organize/keeper.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <set>

#include "organize/media_fact.hpp"
#include "organize/scan.hpp"

namespace organize {

using sidecar::Json;

namespace {

// Letters and digits only, in lower case: "The Band!" and "the_band" are the same folder name.
std::string folded(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (std::isalnum(c) || c >= 0x80) out += static_cast<char>(std::tolower(c));
  return out;
}

std::vector<std::string> folders_of(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;  // the last part (the file's name) is left out
}

// The folders between the copy's source and its name.
std::vector<std::string> folders_in_source(const KeeperCandidate& c) {
  std::string root = c.root;
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  if (!root.empty() && c.path.size() > root.size() && c.path.compare(0, root.size(), root) == 0 &&
      (c.path[root.size()] == '/' || c.path[root.size()] == '\\' || root == "/"))
    return folders_of(c.path.substr(root.size()));
  return folders_of(c.path);
}

// Folders where files are put to be sorted later, by their folded names.
bool loose_folder(const std::string& name) {
  static const std::set<std::string> names = {
      "fromphone", "frommyphone", "phone",   "odd",     "odds",    "misc",     "miscellaneous", "unsorted",
      "tosort",    "sortlater",   "downloads", "download", "newfolder", "untitledfolder", "inbox", "incoming",
      "temp",      "tmp",         "desktop", "stuff",   "various", "random",   "dump",          "old",
      "backup",    "backups",     "copy",    "copies"};
  return names.count(folded(name)) > 0;
}

// 1 for a copy in an organised folder, 0 for a loose one: directly in its source (as on a removable
// drive's root) or below a folder of things to sort later.
double organised_folder(const KeeperCandidate& c) {
  auto folders = folders_in_source(c);
  return folders.empty() || std::any_of(folders.begin(), folders.end(), loose_folder) ? 0 : 1;
}

const Json& tags_of(const KeeperCandidate& c) {
  static const Json none = Json::object();
  if (!c.probe || !c.probe->is_object() || !c.probe->contains("tags") || !(*c.probe)["tags"].is_object()) return none;
  return (*c.probe)["tags"];
}

// How many of the artist, album artist and album tags name a folder the file is in.
double organised(const KeeperCandidate& c) {
  const Json& tags = tags_of(c);
  std::vector<std::string> folders;
  for (const auto& f : folders_of(c.path)) folders.push_back(folded(f));
  int named = 0;
  for (const char* key : {"artist", "album_artist", "albumartist", "album"}) {
    if (!tags.contains(key) || !tags[key].is_string()) continue;
    std::string value = folded(tags[key].get<std::string>());
    if (value.size() < 2) continue;
    named += std::any_of(folders.begin(), folders.end(), [&](const std::string& f) {
      return f == value || (value.size() >= 4 && f.find(value) != std::string::npos);
    });
  }
  return named;
}

double tag_count(const KeeperCandidate& c) {
  const Json& tags = tags_of(c);
  return static_cast<double>(std::count_if(tags.begin(), tags.end(), [](const Json& v) {
    return v.is_string() && !v.get<std::string>().empty();
  }));
}

bool readable(const KeeperCandidate& c) { return c.probe && c.probe->is_object() && !c.probe->contains("error"); }

double pixels(const KeeperCandidate& c) {
  if (!readable(c)) return 0;
  return static_cast<double>(c.probe->value("width", 0)) * static_cast<double>(c.probe->value("height", 0));
}

// A sound: audio that shows no pictures (a cover is not a picture stream of its own).
bool sound(const KeeperCandidate& c) { return readable(c) && c.probe->value("audio", false) && pixels(c) == 0; }

std::string codec_of(const KeeperCandidate& c) {
  if (!readable(c) || !c.probe->contains("codec") || !(*c.probe)["codec"].is_string()) return {};
  return (*c.probe)["codec"].get<std::string>();
}

// Whether an audio codec keeps every sample as it came (a copy in it holds all its source held).
bool lossless_codec(const std::string& codec) {
  static const std::set<std::string> names = {"flac", "alac", "wavpack", "ape", "tta", "tak", "mlp", "truehd", "shorten", "wmalossless", "ralf"};
  return codec.rfind("pcm_", 0) == 0 || names.count(codec) > 0;
}

double lossless(const KeeperCandidate& c) { return sound(c) && lossless_codec(codec_of(c)) ? 1 : 0; }

double bit_rate(const KeeperCandidate& c) {
  if (!readable(c)) return 0;
  return static_cast<double>(c.probe->value("audioBitRate", c.probe->value("bitRate", std::int64_t{0})));
}

// Bit rates of one codec tell which copy holds more; across codecs they do not.
bool same_codec(const KeeperCandidate& a, const KeeperCandidate& b) { return !codec_of(a).empty() && codec_of(a) == codec_of(b); }

// Sizes a few hundredths apart are the same to the rule of the largest file: what sets them apart is a
// tag or two, an embedded thumbnail, not more of the picture.
bool sizes_apart(const KeeperCandidate& a, const KeeperCandidate& b) {
  const std::uint64_t larger = std::max(a.size, b.size), smaller = std::min(a.size, b.size);
  return (larger - smaller) * 32 > larger;
}

struct Rule {
  // Higher is better; long enough to tell apart modification times a nanosecond apart.
  std::function<long double(const KeeperCandidate&)> score;
  const char* reason;
  // Whether the rule weighs these two copies at all (else the next rule decides); always when unset.
  std::function<bool(const KeeperCandidate&, const KeeperCandidate&)> weighs = nullptr;
};

const char* const kMostDetail = "Kept: the most detail (bit rate or pixels) of the group.";

}  // namespace

KeeperChoice choose_keeper(const std::vector<KeeperCandidate>& copies, bool by_detail) {
  // Look-alikes are weighed as sounds when one is a sound and none shows pictures.
  const bool sounds = by_detail && std::any_of(copies.begin(), copies.end(), sound) &&
                      std::none_of(copies.begin(), copies.end(), [](const KeeperCandidate& c) { return pixels(c) > 0; });
  std::vector<Rule> rules;
  if (sounds) {
    rules.push_back({lossless, kMostDetail});
  } else if (by_detail) {
    rules.push_back({pixels, kMostDetail});
    rules.push_back({[](const KeeperCandidate& c) { return static_cast<double>(c.size); }, "Kept: the largest file of the group.", sizes_apart});
  }
  rules.push_back({[](const KeeperCandidate& c) { return c.link ? 0.0 : 1.0; }, "Kept: the file itself, not a link to it."});
  rules.push_back({[](const KeeperCandidate& c) { return looks_like_copy(c.path) ? 0.0 : 1.0; }, "Kept: its name is the original, not a copy's."});
  rules.push_back({organised, "Kept: in the folders of its artist or album."});
  rules.push_back({organised_folder, "Kept: in an organised folder, not a loose one."});
  if (sounds) rules.push_back({bit_rate, kMostDetail, same_codec});
  rules.push_back({tag_count, "Kept: it carries the most tags."});
  rules.push_back({[](const KeeperCandidate& c) { return -static_cast<long double>(c.mtime_ns); }, "Kept: the oldest copy."});
  rules.push_back({[](const KeeperCandidate& c) { return -static_cast<double>(folders_in_source(c).size()); }, "Kept: in the fewest folders."});
  rules.push_back({[](const KeeperCandidate& c) { return -static_cast<double>(c.path.size()); }, "Kept: the shortest path."});
  // Each rule scores a copy once, when first asked (a name matched against the copy patterns costs
  // more than the rest of the choice).
  std::vector<std::vector<std::optional<long double>>> scores(rules.size(), std::vector<std::optional<long double>>(copies.size()));
  auto score = [&](std::size_t r, std::size_t k) {
    if (!scores[r][k]) scores[r][k] = rules[r].score(copies[k]);
    return *scores[r][k];
  };
  // The first rule that tells two copies apart decides between them.
  auto decider = [&](std::size_t a, std::size_t b) -> int {
    for (std::size_t r = 0; r < rules.size(); ++r)
      if (score(r, a) != score(r, b) && (!rules[r].weighs || rules[r].weighs(copies[a], copies[b]))) return static_cast<int>(r);
    return -1;
  };
  auto better = [&](std::size_t a, std::size_t b) {
    int r = decider(a, b);
    return r >= 0 && score(static_cast<std::size_t>(r), a) > score(static_cast<std::size_t>(r), b);
  };
  KeeperChoice choice;
  for (std::size_t k = 1; k < copies.size(); ++k)
    if (better(k, choice.index)) choice.index = k;
  // The reason is what set the keeper apart from the closest other copy.
  int deciding = -1;
  for (std::size_t k = 0; k < copies.size(); ++k) {
    if (k == choice.index) continue;
    int r = decider(choice.index, k);
    if (r < 0) continue;
    deciding = std::max(deciding, r);
  }
  choice.reason = deciding >= 0 ? rules[static_cast<std::size_t>(deciding)].reason : "Kept: the first of identical copies by name.";
  return choice;
}

KeeperCandidate keeper_candidate(std::string path, std::string root, std::uint64_t size, std::int64_t mtime_ns,
                                 const sidecar::Json* header, std::optional<bool> link) {
  if (!link) {
    struct stat st{};
    link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  return {std::move(path), header, mtime_ns, size, std::move(root), *link};
}

bool keeper_reads_header(const std::string& path) {
  const std::string kind = file_kind(path);
  return kind == "audio" || kind == "video";
}

sidecar::Json keeper_header(const std::string& path, const sidecar::CancelToken* cancel) { return probe_fact(path, cancel); }

sidecar::Json link_entry(const std::string& path, const std::string& file, std::uint64_t size) {
  struct stat st{};
  const bool symbolic = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  return {{"path", path}, {"sizeBytes", size}, {"linkKind", symbolic ? "symbolic link" : "hard link"}, {"linkOf", file}};
}

}  // namespace organize
