#include "organize/near_duplicates.hpp"

#include <chromaprint.h>
#include <vips/vips.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/child_process.hpp"
#include "common/worker_pool.hpp"
#include "organize/audio_measure.hpp"
#include "organize/journal.hpp"
#include "organize/pictures_facts.hpp"
#include "organize/scan.hpp"
#include "organize/video_keyframes.hpp"

namespace organize {

using sidecar::Json;

namespace {

constexpr int kSampleRate = 11025;
constexpr int kFingerprintSeconds = 120;
// Fingerprint items come about eight a second: a shift of up to 64 items lines up a copy that starts
// up to eight seconds later (a trimmed or padded start).
constexpr int kMaxShift = 64;
constexpr std::size_t kMinItems = 20;
// A pair is compared in full when it shares at least this many items, and a twentieth of the items of
// the shorter; an item held by more files than kCommonItem is not counted.
constexpr std::size_t kMinSharedItems = 3;
constexpr std::size_t kCommonItem = 64;
// A picture is flat when its tiny grey picture spans no more than this (of 255), as for video frames:
// blank, unreadable-but-decoded and one-colour pictures, whose hashes are noise.
constexpr double kFlatPictureSpread = 10;
// The catalog fact of a picture's hash, or of why it has none ("skipped"); renamed when flat pictures
// were left out, so that hashes kept before are worked out again.
constexpr const char* kPictureHashFact = "phash2";

std::string hex16(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::string encode(const std::vector<std::uint32_t>& raw) {
  if (raw.empty()) return {};
  char* text = nullptr;
  int size = 0;
  std::vector<std::uint32_t> copy = raw;
  if (!chromaprint_encode_fingerprint(copy.data(), static_cast<int>(copy.size()), CHROMAPRINT_ALGORITHM_DEFAULT, &text, &size, 1))
    return {};
  std::string out(text, static_cast<std::size_t>(size));
  chromaprint_dealloc(text);
  return out;
}

std::vector<std::uint32_t> decode(const std::string& text) {
  if (text.empty()) return {};
  std::uint32_t* raw = nullptr;
  int size = 0, algorithm = 0;
  if (!chromaprint_decode_fingerprint(text.data(), static_cast<int>(text.size()), &raw, &size, &algorithm, 1)) return {};
  std::vector<std::uint32_t> out(raw, raw + size);
  chromaprint_dealloc(raw);
  return out;
}

bool vips_ready() {
  static const bool ready = [] {
    if (VIPS_INIT("vorn-organize-sidecar") != 0) return false;
    vips_cache_set_max(0);  // every picture is read once: nothing to gain from keeping operations
    return true;
  }();
  return ready;
}

struct UnionFind {
  std::vector<std::size_t> up;
  explicit UnionFind(std::size_t n) : up(n) { std::iota(up.begin(), up.end(), 0); }
  std::size_t find(std::size_t a) {
    while (up[a] != a) a = up[a] = up[up[a]];
    return a;
  }
  void join(std::size_t a, std::size_t b) { up[find(a)] = find(b); }
};

}  // namespace

std::vector<std::uint32_t> audio_fingerprint(const std::string& path, const sidecar::CancelToken* cancel) {
  if (ffmpeg_program().empty()) return {};
  sidecar::ChildOptions options;
  options.timeout = std::chrono::minutes(5);
  options.cancel = cancel;
  auto r = sidecar::run_child({ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error", "-i", path, "-map", "0:a:0",
                               "-t", std::to_string(kFingerprintSeconds), "-ac", "1", "-ar", std::to_string(kSampleRate), "-f",
                               "s16le", "-"},
                              options);
  if (!r.ok() || r.out.size() < 2) return {};
  ChromaprintContext* ctx = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
  std::vector<std::uint32_t> out;
  if (chromaprint_start(ctx, kSampleRate, 1) && chromaprint_feed(ctx, reinterpret_cast<const std::int16_t*>(r.out.data()),
                                                                 static_cast<int>(r.out.size() / 2)) &&
      chromaprint_finish(ctx)) {
    std::uint32_t* raw = nullptr;
    int size = 0;
    if (chromaprint_get_raw_fingerprint(ctx, &raw, &size) && raw) {
      out.assign(raw, raw + size);
      chromaprint_dealloc(raw);
    }
  }
  chromaprint_free(ctx);
  // Silence and steady tones give a run of equal items that matches any other such sound.
  std::set<std::uint32_t> distinct(out.begin(), out.end());
  if (out.size() < kMinItems || distinct.size() * 4 < out.size()) return {};
  return out;
}

double fingerprint_similarity(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
  const long need = std::max<long>(static_cast<long>(kMinItems), std::min(na, nb) / 2);
  double best = 0;
  for (long shift = -kMaxShift; shift <= kMaxShift; ++shift) {
    // a[i] against b[i + shift]
    long from = std::max(0L, -shift), to = std::min(na, nb - shift);
    if (to - from < need) continue;
    std::uint64_t differing = 0;
    for (long i = from; i < to; ++i) differing += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i + shift]));
    best = std::max(best, 1.0 - static_cast<double>(differing) / (32.0 * static_cast<double>(to - from)));
  }
  return best;
}

std::uint64_t gradient_hash(const std::array<double, 72>& px) {
  std::uint64_t h = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) h = (h << 1) | (px[y * 9 + x] > px[y * 9 + x + 1] ? 1u : 0u);
  return h;
}

std::optional<std::uint64_t> picture_hash(const std::string& path, std::string* skipped) {
  if (!vips_ready()) return std::nullopt;
  // Some formats have no shrink-on-load: the thumbnail decodes the whole canvas the header declares.
  if (auto problem = oversized_picture(path)) {
    if (skipped) *skipped = *problem;
    return std::nullopt;
  }
  VipsImage *thumb = nullptr, *grey = nullptr, *band = nullptr, *plain = nullptr;
  std::optional<std::uint64_t> hash;
  if (vips_thumbnail(path.c_str(), &thumb, 9, "height", 8, "size", VIPS_SIZE_FORCE, nullptr) == 0 &&
      vips_colourspace(thumb, &grey, VIPS_INTERPRETATION_B_W, nullptr) == 0 &&
      vips_extract_band(grey, &band, 0, nullptr) == 0 && vips_cast(band, &plain, VIPS_FORMAT_DOUBLE, nullptr) == 0) {
    std::size_t size = 0;
    void* pixels = vips_image_write_to_memory(plain, &size);
    if (pixels && size == 72 * sizeof(double)) {
      std::array<double, 72> grey;
      std::memcpy(grey.data(), pixels, size);
      auto [lo, hi] = std::minmax_element(grey.begin(), grey.end());
      if (*hi - *lo > kFlatPictureSpread) hash = gradient_hash(grey);
    }
    g_free(pixels);
  }
  for (VipsImage* im : {thumb, grey, band, plain})
    if (im) g_object_unref(im);
  if (!hash) vips_error_clear();
  return hash;
}

Json near_duplicate_clusters(Catalog& catalog, const NearInput& in, sidecar::CommandContext& ctx,
                             const std::function<void(std::size_t, std::size_t, const std::string&)>& progress,
                             std::vector<std::string>& warnings) {
  const auto& files = *in.files;
  const auto& kinds = *in.kinds;
  const auto& probes = *in.probes;
  // Audio, pictures and videos, one path per file (a second name of a file is not a second copy).
  std::vector<std::size_t> audio, pictures, videos;
  std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i].file;
    if (f.size == 0 || (i < in.skip.size() && in.skip[i])) continue;
    if (kinds[i] != "audio" && kinds[i] != "image" && kinds[i] != "video") continue;
    if (!identities.insert({f.device, f.inode}).second) continue;
    (kinds[i] == "audio" ? audio : kinds[i] == "image" ? pictures : videos).push_back(i);
  }
  std::vector<std::size_t> all = audio;
  all.insert(all.end(), pictures.begin(), pictures.end());
  all.insert(all.end(), videos.begin(), videos.end());

  // Fingerprints and hashes, from the catalog while a file is unchanged.
  std::vector<std::vector<std::uint32_t>> prints(files.size());
  std::vector<std::optional<std::uint64_t>> hashes(files.size());
  std::vector<std::optional<VideoSignature>> signatures(files.size());
  std::mutex mu;
  std::vector<std::pair<sidecar::WalkedFile, Json>> fresh_prints, fresh_hashes, fresh_signatures;
  std::atomic<std::size_t> done{0};
  sidecar::shared_pool().run_all(all.size(), [&](std::size_t k) {
    if (ctx.cancelled()) return;
    std::size_t i = all[k];
    const auto& f = files[i].file;
    if (kinds[i] == "audio") {
      if (auto known = catalog.fact(f, "fingerprint")) {
        prints[i] = decode(known->value("fp", ""));
      } else {
        prints[i] = audio_fingerprint(f.path, &ctx.cancel_token());
        if (ctx.cancelled()) return;
        std::lock_guard lock(mu);
        fresh_prints.emplace_back(f, Json{{"fp", encode(prints[i])}});
      }
    } else if (kinds[i] == "video") {
      if (auto known = catalog.fact(f, "vkeys")) {
        signatures[i] = VideoSignature::from_json(*known);
      } else {
        signatures[i] = video_signature(f.path, &ctx.cancel_token());
        if (ctx.cancelled()) return;
        std::lock_guard lock(mu);
        fresh_signatures.emplace_back(f, signatures[i] ? signatures[i]->to_json() : Json::object());
      }
    } else {
      std::string skipped;
      if (auto known = catalog.fact(f, kPictureHashFact)) {
        if (known->contains("h")) hashes[i] = std::stoull((*known)["h"].get<std::string>(), nullptr, 16);
        skipped = known->value("skipped", "");
      } else {
        hashes[i] = picture_hash(f.path, &skipped);
        std::lock_guard lock(mu);
        fresh_hashes.emplace_back(f, hashes[i]         ? Json{{"h", hex16(*hashes[i])}}
                                     : skipped.empty() ? Json::object()
                                                       : Json{{"skipped", skipped}});
      }
      if (!skipped.empty()) {
        std::lock_guard lock(mu);
        warnings.push_back(skipped);
      }
    }
    std::size_t n = ++done;
    if (n % 64 == 0 || n == all.size()) {
      std::lock_guard lock(mu);
      progress(n, all.size(), f.path);
    }
  });
  catalog.put_facts(fresh_prints, "fingerprint");
  catalog.put_facts(fresh_hashes, kPictureHashFact);
  catalog.put_facts(fresh_signatures, "vkeys");
  if (ctx.cancelled()) return Json::array();

  UnionFind groups(files.size());
  // Audio: recordings of the same sound share many fingerprint items exactly, unrelated ones almost
  // none; only pairs that share enough are compared in full. An item found in very many files says
  // nothing about any pair and is left out of that count.
  std::vector<std::size_t> sounds;
  for (std::size_t i : audio)
    if (!prints[i].empty()) sounds.push_back(i);
  std::vector<std::vector<std::uint32_t>> items(sounds.size());
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> holders;  // item -> sounds holding it
  for (std::size_t x = 0; x < sounds.size(); ++x) {
    items[x] = prints[sounds[x]];
    std::sort(items[x].begin(), items[x].end());
    items[x].erase(std::unique(items[x].begin(), items[x].end()), items[x].end());
    for (std::uint32_t v : items[x]) holders[v].push_back(static_cast<std::uint32_t>(x));
  }
  std::vector<std::uint32_t> shared(sounds.size(), 0);
  std::vector<std::uint32_t> touched;
  for (std::size_t x = 0; x < sounds.size() && !ctx.cancelled(); ++x) {
    for (std::uint32_t v : items[x]) {
      const auto& list = holders[v];
      if (list.size() > kCommonItem) continue;
      for (std::uint32_t y : list)
        if (y > x && shared[y]++ == 0) touched.push_back(y);
    }
    for (std::uint32_t y : touched) {
      std::size_t need = std::max<std::size_t>(kMinSharedItems, std::min(items[x].size(), items[y].size()) / 20);
      if (shared[y] >= need && fingerprint_similarity(prints[sounds[x]], prints[sounds[y]]) >= kAudioMatch)
        groups.join(sounds[x], sounds[y]);
      shared[y] = 0;
    }
    touched.clear();
  }
  // Pictures: two hashes within kPictureMaxBits share at least one of their eight bytes, so only
  // hashes that share a byte are compared, each pair once (at the first byte they share).
  std::map<std::pair<int, unsigned>, std::vector<std::size_t>> buckets;
  for (std::size_t i : pictures)
    if (hashes[i])
      for (int b = 0; b < 8; ++b) buckets[{b, static_cast<unsigned>((*hashes[i] >> (8 * b)) & 0xff)}].push_back(i);
  for (const auto& [key, members] : buckets)
    for (std::size_t x = 0; x < members.size(); ++x)
      for (std::size_t y = x + 1; y < members.size(); ++y) {
        std::uint64_t diff = *hashes[members[x]] ^ *hashes[members[y]];
        bool first_shared = true;
        for (int b = 0; b < key.first; ++b) first_shared &= ((diff >> (8 * b)) & 0xff) != 0;
        if (first_shared && std::popcount(diff) <= kPictureMaxBits) groups.join(members[x], members[y]);
      }
  join_similar_videos(videos, signatures, [&](std::size_t a, std::size_t b) { groups.join(a, b); },
                      [&] { return ctx.cancelled(); });

  std::map<std::size_t, std::vector<std::size_t>> components;
  for (std::size_t i : all) components[groups.find(i)].push_back(i);
  std::erase_if(components, [](const auto& c) { return c.second.size() < 2; });

  // Each member's content hash, so that an apply can tell the file is still the one found.
  std::vector<std::size_t> members;
  for (const auto& [root, list] : components) members.insert(members.end(), list.begin(), list.end());
  std::map<std::size_t, std::string> contents;
  sidecar::shared_pool().run_all(members.size(), [&](std::size_t k) {
    if (ctx.cancelled()) return;
    std::size_t i = members[k];
    std::optional<std::string> h;
    if (!files[i].full.empty()) h = files[i].full;
    else if (auto known = catalog.fact(files[i].file, "near"); known && known->contains("fullHash")) h = (*known)["fullHash"];
    else h = full_hash(files[i].file.path, &ctx.cancel_token());
    std::lock_guard lock(mu);
    if (h) contents[i] = *h;
    else if (!ctx.cancelled()) warnings.push_back("Could not read " + files[i].file.path);
  });
  if (ctx.cancelled()) return Json::array();

  Json clusters = Json::array();
  std::vector<std::pair<sidecar::WalkedFile, Json>> records;
  for (auto& [root, list] : components) {
    std::erase_if(list, [&](std::size_t i) { return !contents.count(i); });
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return files[a].file.path < files[b].file.path; });
    const std::string& kind = kinds[list[0]];
    const bool sound = kind == "audio", video = kind == "video";
    // The copy to keep: the most detail (bit rate, or pixels), then the largest file, then not named
    // like a copy, then the oldest.
    auto detail = [&](std::size_t i) -> double {
      if (!probes[i] || probes[i]->contains("error")) return 0;
      const Json& p = *probes[i];
      if (sound) return static_cast<double>(p.value("audioBitRate", p.value("bitRate", std::int64_t{0})));
      return static_cast<double>(p.value("width", 0)) * static_cast<double>(p.value("height", 0));
    };
    auto better = [&](std::size_t a, std::size_t b) {
      if (detail(a) != detail(b)) return detail(a) > detail(b);
      if (files[a].file.size != files[b].file.size) return files[a].file.size > files[b].file.size;
      bool ca = looks_like_copy(files[a].file.path), cb = looks_like_copy(files[b].file.path);
      if (ca != cb) return !ca;
      return files[a].file.mtime_ns < files[b].file.mtime_ns;
    };
    std::size_t keep = 0;
    for (std::size_t k = 1; k < list.size(); ++k)
      if (better(list[k], list[keep])) keep = k;
    XXH3_state_t* state = XXH3_createState();
    XXH3_64bits_reset(state);
    for (std::size_t i : list) XXH3_64bits_update(state, files[i].file.path.c_str(), files[i].file.path.size() + 1);
    std::string id = "near-" + kind + "-" + hex16(XXH3_64bits_digest(state));
    XXH3_freeState(state);
    Json list_json = Json::array();
    for (std::size_t k = 0; k < list.size(); ++k) {
      std::size_t i = list[k], kept = list[keep];
      double score = k == keep ? 1.0
                     : sound  ? fingerprint_similarity(prints[i], prints[kept])
                     : video  ? video_similarity(*signatures[i], *signatures[kept]).value_or(0.0)
                              : 1.0 - std::popcount(*hashes[i] ^ *hashes[kept]) / 64.0;
      Json m = {{"path", files[i].file.path}, {"sizeBytes", files[i].file.size}, {"score", std::round(score * 100) / 100}};
      if (probes[i] && probes[i]->contains("bitRate")) m["bitrate"] = (*probes[i])["bitRate"];
      list_json.push_back(m);
      records.emplace_back(files[i].file, Json{{"cluster", id}, {"fullHash", contents[i]}});
    }
    clusters.push_back({{"id", id},
                        {"kind", kind},
                        {"strategy", sound ? "audio-fingerprint" : video ? "video-keyframe-hash" : "perceptual-image-hash"},
                        {"members", list_json},
                        {"recommendedKeepIndex", keep}});
  }
  catalog.put_facts(records, "near");
  return clusters;
}

std::optional<std::string> near_member_problem(Catalog& catalog, const std::string& cluster_id, const std::string& path,
                                               const sidecar::CancelToken* cancel) {
  auto f = regular_file(path);
  if (!f) return "Not found: " + path;
  auto record = catalog.fact(*f, "near");
  if (!record || record->value("cluster", "") != cluster_id)
    return "Not among the similar files found in this group, or changed since, left as it is: " + path;
  if (full_hash(path, cancel) != record->value("fullHash", "")) return "Changed since it was found, left as it is: " + path;
  return std::nullopt;
}

}  // namespace organize
