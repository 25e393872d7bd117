#include "organize/near_duplicates.hpp"

#include <chromaprint.h>
#include <sys/stat.h>
#include <vips/vips.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/media_probe.hpp"
#include "common/child_process.hpp"
#include "common/worker_pool.hpp"
#include "organize/audio_measure.hpp"
#include "organize/journal.hpp"
#include "organize/keeper.hpp"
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
// Fewer than kMinItems come from a sound shorter than about four and a half seconds: a file its header
// says is shorter than this is not decoded at all (a folder of samples would start one decoder each).
constexpr double kMinFingerprintSeconds = 3.0;
// A pair is compared in full when it shares at least this many items, and a twentieth of the items of
// the shorter; an item held by more files than kCommonItem is not counted.
constexpr std::size_t kMinSharedItems = 3;
constexpr std::size_t kCommonItem = 64;
// A picture has detail when its tiny grey version steps up and down by more than kClearStep (of 255)
// at least kMinSteps times each, both across and down.
constexpr double kClearStep = 4;
constexpr int kMinSteps = 3;
// What a picture hash record holds changed when pictures without detail were left out, when the
// regions were added and when the sketch of the pixels was added: older records are measured again.
constexpr int kPictureHashVersion = 4;
// Agreement is judged a second at a time: a second agrees at this share of equal bits or more (the same
// sound re-encoded stays near 0.9 and above, different sounds near 0.5 to 0.65).
constexpr long kAgreementBlock = 8;
constexpr double kBlockMatch = 0.75;
constexpr double kLengthSlackSeconds = 2.0, kLengthSlackShare = 0.1;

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

std::string regions_text(const PictureRegions& regions) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(regions.size() * 2);
  for (std::uint8_t v : regions) out += digits[v >> 4], out += digits[v & 15];
  return out;
}

std::optional<PictureRegions> regions_of(const std::string& text) {
  PictureRegions out;
  if (text.size() != out.size() * 2) return std::nullopt;
  auto digit = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
  return out;
}

// Whether `path` is a symbolic link: a link is another name of its target, never a copy of it.
bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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

}  // namespace

std::vector<std::uint32_t> audio_fingerprint(const std::string& path, const sidecar::CancelToken* cancel) {
  if (ffmpeg_program().empty()) return {};
  // Checked once (media, not a playlist naming other files) and read through that descriptor.
  std::optional<sidecar::MediaSource> source;
  try {
    source.emplace(path, cancel);
  } catch (const sidecar::CommandError&) {
    return {};
  }
  sidecar::ChildOptions options;
  options.timeout = std::chrono::minutes(5);
  options.cancel = cancel;
  options.input_fd = source->fd();
  std::vector<std::string> argv = {ffmpeg_program(), "-hide_banner", "-nostdin", "-loglevel", "error"};
  for (auto& a : sound_input(*source)) argv.push_back(a);
  argv.insert(argv.end(), {"-map", "0:a:0", "-t", std::to_string(kFingerprintSeconds), "-ac", "1", "-ar", std::to_string(kSampleRate),
                           "-f", "s16le", "-"});
  auto r = sidecar::run_child(argv, options);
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

FingerprintAgreement fingerprint_agreement(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  const long na = static_cast<long>(a.size()), nb = static_cast<long>(b.size());
  const long need = std::max<long>(static_cast<long>(kMinItems), std::min(na, nb) / 2);
  FingerprintAgreement best;
  if (na == 0 || nb == 0) return best;
  for (long shift = -kMaxShift; shift <= kMaxShift; ++shift) {
    // a[i] against b[i + shift]
    long from = std::max(0L, -shift), to = std::min(na, nb - shift);
    if (to - from < need) continue;
    std::uint64_t differing = 0;
    long agreeing = 0;
    for (long block = from; block < to; block += kAgreementBlock) {
      const long end = std::min(to, block + kAgreementBlock);
      std::uint64_t bits = 0;
      for (long i = block; i < end; ++i) bits += static_cast<std::uint64_t>(std::popcount(a[i] ^ b[i + shift]));
      differing += bits;
      if (1.0 - static_cast<double>(bits) / (32.0 * static_cast<double>(end - block)) >= kBlockMatch) agreeing += end - block;
    }
    best.similarity = std::max(best.similarity, 1.0 - static_cast<double>(differing) / (32.0 * static_cast<double>(to - from)));
    best.coverage = std::max(best.coverage, static_cast<double>(agreeing) / static_cast<double>(std::max(na, nb)));
  }
  return best;
}

double fingerprint_similarity(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  return fingerprint_agreement(a, b).similarity;
}

bool same_recording(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::optional<double> seconds_a,
                    std::optional<double> seconds_b) {
  // The fingerprints cover the first two minutes only: past that, the lengths must agree as well.
  if (seconds_a && seconds_b && *seconds_a > 0 && *seconds_b > 0 &&
      std::abs(*seconds_a - *seconds_b) > std::max(kLengthSlackSeconds, kLengthSlackShare * std::max(*seconds_a, *seconds_b)))
    return false;
  auto agreement = fingerprint_agreement(a, b);
  return agreement.similarity >= kAudioMatch && agreement.coverage >= kAudioCoverage;
}

std::uint64_t gradient_hash(const std::array<double, 72>& px) {
  std::uint64_t h = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) h = (h << 1) | (px[y * 9 + x] > px[y * 9 + x + 1] ? 1u : 0u);
  return h;
}

bool enough_detail(const std::array<double, 72>& px) {
  // Count the clear steps between neighbours, across (8 rows of 8) and down (7 rows of 9), by their
  // direction. A flat picture has none, a gradient steps one way only, stripes step along one axis only:
  // their hashes say nothing about what they show, and would match every other such picture.
  int right_up = 0, right_down = 0, below_up = 0, below_down = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 9; ++x) {
      const double v = px[y * 9 + x];
      if (x < 8) {
        const double d = px[y * 9 + x + 1] - v;
        right_up += d > kClearStep;
        right_down += d < -kClearStep;
      }
      if (y < 7) {
        const double d = px[(y + 1) * 9 + x] - v;
        below_up += d > kClearStep;
        below_down += d < -kClearStep;
      }
    }
  return std::min({right_up, right_down, below_up, below_down}) >= kMinSteps;
}

std::optional<PictureLook> picture_look(const std::string& path, std::string* skipped) {
  if (!vips_ready()) return std::nullopt;
  // Some formats have no shrink-on-load: the thumbnail decodes the whole canvas the header declares,
  // within the engine's decode budget.
  std::optional<sidecar::DecodeShare> share;
  if (auto problem = oversized_picture(path, &share)) {
    if (skipped) *skipped = *problem;
    return std::nullopt;
  }
  // The picture as stored: its size and how its orientation turns it.
  VipsImage* stored = vips_image_new_from_file(path.c_str(), nullptr);
  if (!stored) {
    vips_error_clear();
    return std::nullopt;
  }
  const int stored_width = stored->Xsize, stored_height = stored->Ysize, bands = stored->Bands, format = stored->BandFmt;
  const bool swap = vips_image_get_orientation_swap(stored);
  g_object_unref(stored);
  // One small version as stored, whose digest is the sketch; the look is taken of a small grey version
  // turned upright by the picture's orientation (this one turned, or, when the turn swaps its sides, one
  // made to fit once turned): two by two of its pixels make a region, four by four a pixel of the 9 x 8
  // version the hash is taken of.
  constexpr int kWidth = kRegionColumns * 2, kHeight = kRegionRows * 2;
  static_assert(kWidth == 9 * 4 && kHeight == 8 * 4);
  VipsImage *loaded = nullptr, *thumb = nullptr, *upright = nullptr, *grey = nullptr, *band = nullptr, *plain = nullptr;
  std::optional<PictureLook> look;
  std::string sketch;
  // The small version is made once, in memory (the picture is read once, top to bottom), and read twice.
  if (vips_thumbnail(path.c_str(), &loaded, kWidth, "height", kHeight, "size", VIPS_SIZE_FORCE, "no_rotate", TRUE, nullptr) == 0 &&
      (thumb = vips_image_copy_memory(loaded))) {
    std::size_t size = 0;
    void* pixels = vips_image_write_to_memory(thumb, &size);
    if (pixels) {
      const XXH128_hash_t digest = XXH3_128bits(pixels, size);
      char text[96];
      std::snprintf(text, sizeof text, "%dx%dx%d.%d:%016llx%016llx", stored_width, stored_height, bands, format,
                    static_cast<unsigned long long>(digest.high64), static_cast<unsigned long long>(digest.low64));
      sketch = text;
    }
    g_free(pixels);
  }
  if (!sketch.empty() &&
      (swap ? vips_thumbnail(path.c_str(), &upright, kWidth, "height", kHeight, "size", VIPS_SIZE_FORCE, nullptr)
            : vips_autorot(thumb, &upright, nullptr)) == 0 &&
      vips_colourspace(upright, &grey, VIPS_INTERPRETATION_B_W, nullptr) == 0 &&
      vips_extract_band(grey, &band, 0, nullptr) == 0 && vips_cast(band, &plain, VIPS_FORMAT_DOUBLE, nullptr) == 0) {
    // Grey of 16 bits is brought to the 0..255 the steps are measured in.
    const double scale = vips_image_get_format(band) == VIPS_FORMAT_USHORT ? 1.0 / 257 : 1.0;
    std::size_t size = 0;
    void* pixels = vips_image_write_to_memory(plain, &size);
    if (pixels && size == kWidth * kHeight * sizeof(double)) {
      const auto* px = static_cast<const double*>(pixels);
      auto mean = [&](int x0, int y0, int side) {
        double sum = 0;
        for (int y = y0; y < y0 + side; ++y)
          for (int x = x0; x < x0 + side; ++x) sum += px[y * kWidth + x];
        return sum * scale / (side * side);
      };
      std::array<double, 72> small;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x) small[y * 9 + x] = mean(x * 4, y * 4, 4);
      look.emplace();
      look->sketch = sketch;
      if (enough_detail(small)) {
        look->detailed = true;
        look->hash = gradient_hash(small);
        for (int y = 0; y < kRegionRows; ++y)
          for (int x = 0; x < kRegionColumns; ++x)
            look->regions[y * kRegionColumns + x] = static_cast<std::uint8_t>(std::clamp(std::lround(mean(x * 2, y * 2, 2)), 0L, 255L));
      }
    }
    g_free(pixels);
  }
  for (VipsImage* im : {loaded, thumb, upright, grey, band, plain})
    if (im) g_object_unref(im);
  if (!look) vips_error_clear();
  return look;
}

std::optional<std::string> decoded_pixels_digest(const std::string& path) {
  if (!vips_ready()) return std::nullopt;
  std::optional<sidecar::DecodeShare> share;
  if (oversized_picture(path, &share)) return std::nullopt;
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  // Read top to bottom a strip at a time, as a sequential load allows.
  XXH3_state_t* state = XXH3_createState();
  XXH3_128bits_reset(state);
  const int shape[] = {image->Xsize, image->Ysize, image->Bands, image->BandFmt};
  XXH3_128bits_update(state, shape, sizeof shape);
  VipsRegion* region = vips_region_new(image);
  const std::size_t line = VIPS_IMAGE_SIZEOF_LINE(image);
  bool read = true;
  for (int top = 0; read && top < image->Ysize; top += 16) {
    VipsRect strip = {0, top, image->Xsize, std::min(16, image->Ysize - top)};
    read = vips_region_prepare(region, &strip) == 0;
    for (int y = top; read && y < top + strip.height; ++y) XXH3_128bits_update(state, VIPS_REGION_ADDR(region, 0, y), line);
  }
  const XXH128_hash_t digest = XXH3_128bits_digest(state);
  XXH3_freeState(state);
  g_object_unref(region);
  g_object_unref(image);
  if (!read) {
    vips_error_clear();
    return std::nullopt;
  }
  return hex16(digest.high64) + hex16(digest.low64);
}

bool regions_agree(const PictureRegions& a, const PictureRegions& b) {
  const double mean_a = std::accumulate(a.begin(), a.end(), 0.0) / a.size(), mean_b = std::accumulate(b.begin(), b.end(), 0.0) / b.size();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::abs((a[i] - mean_a) - (b[i] - mean_b)) > kRegionStep) return false;
  return true;
}

void CompleteLinkage::match(std::size_t a, std::size_t b, double closeness) {
  if (a == b) return;
  if (a > b) std::swap(a, b);
  if (matches_.insert({a, b}).second) pairs_.push_back({closeness, a, b});
}

std::vector<std::vector<std::size_t>> CompleteLinkage::groups() {
  std::stable_sort(pairs_.begin(), pairs_.end(), [](const Pair& x, const Pair& y) { return x.closeness > y.closeness; });
  std::unordered_map<std::size_t, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  auto group = [&](std::size_t i) {
    auto [it, fresh] = group_of.try_emplace(i, groups.size());
    if (fresh) groups.push_back({i});
    return it->second;
  };
  for (const auto& p : pairs_) {
    std::size_t ga = group(p.a), gb = group(p.b);
    if (ga == gb) continue;
    bool all = true;
    for (std::size_t x : groups[ga])
      for (std::size_t y : groups[gb]) all = all && matches_.count({std::min(x, y), std::max(x, y)});
    if (!all) continue;
    for (std::size_t y : groups[gb]) group_of[y] = ga;
    groups[ga].insert(groups[ga].end(), groups[gb].begin(), groups[gb].end());
    groups[gb].clear();
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

namespace {

// One search for near duplicates among a scan's files: the audio, pictures and videos it looks at,
// what it reads of each (fingerprints, picture hashes, video signatures), and what its steps share.
struct NearPass {
  NearPass(Catalog& catalog, const NearInput& in, sidecar::CommandContext& ctx,
           const std::function<void(std::size_t, std::size_t, const std::string&)>& progress, std::vector<std::string>& warnings)
      : catalog(catalog), in(in), ctx(ctx), progress(progress), warnings(warnings), files(*in.files), kinds(*in.kinds),
        probes(*in.probes), prints(files.size()), looks(files.size()), pixels(files.size()), signatures(files.size()) {}

  Catalog& catalog;
  const NearInput& in;
  sidecar::CommandContext& ctx;
  const std::function<void(std::size_t, std::size_t, const std::string&)>& progress;
  std::vector<std::string>& warnings;
  const std::vector<Catalog::IndexedFile>& files;
  const std::vector<std::string>& kinds;
  const std::vector<std::optional<Json>>& probes;
  std::vector<std::size_t> audio, pictures, videos;
  // Fingerprints and hashes, from the catalog while a file is unchanged.
  std::vector<std::vector<std::uint32_t>> prints;
  std::vector<std::optional<PictureLook>> looks;
  std::vector<std::string> pixels;  // the digest of a picture's decoded pixels, when one shares its sketch
  std::vector<std::optional<VideoSignature>> signatures;
  std::mutex mu;

  std::optional<double> seconds(std::size_t i) const {
    if (!probes[i] || !probes[i]->contains("duration") || !(*probes[i])["duration"].is_number()) return std::nullopt;
    return (*probes[i])["duration"].get<double>();
  }

  // Audio, pictures and videos, one path per file (a second name of a file is not a second copy, and
  // a symbolic link is never taken for the file it names).
  void sort_media() {
    std::set<std::pair<std::uint64_t, std::uint64_t>> identities;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i].file;
      if (f.size == 0 || (i < in.skip.size() && in.skip[i])) continue;
      if (kinds[i] != "audio" && kinds[i] != "image" && kinds[i] != "video") continue;
      if (is_link(f.path) || !identities.insert({f.device, f.inode}).second) continue;
      (kinds[i] == "audio" ? audio : kinds[i] == "image" ? pictures : videos).push_back(i);
    }
  }

  // Each file's fingerprint, picture hash or video signature, over the pool; those read fresh go to
  // the catalog.
  void read_signatures() {
    std::vector<std::size_t> all = audio;
    all.insert(all.end(), pictures.begin(), pictures.end());
    all.insert(all.end(), videos.begin(), videos.end());
    std::vector<std::pair<sidecar::WalkedFile, Json>> fresh_prints, fresh_hashes, fresh_signatures;
    std::atomic<std::size_t> done{0};
    sidecar::shared_pool().run_all(all.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      std::size_t i = all[k];
      const auto& f = files[i].file;
      if (kinds[i] == "audio") {
        if (auto length = seconds(i); length && *length < kMinFingerprintSeconds) {
          // Too short to fingerprint: left out of near matching, as it would be after decoding.
        } else if (auto known = catalog.fact(f, "fingerprint")) {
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
        read_picture(i, fresh_hashes);
      }
      std::size_t n = ++done;
      if (n % 64 == 0 || n == all.size()) {
        std::lock_guard lock(mu);
        progress(n, all.size(), f.path);
      }
    });
    catalog.put_facts(fresh_prints, "fingerprint");
    catalog.put_facts(fresh_hashes, "phash");
    catalog.put_facts(fresh_signatures, "vkeys");
  }

  // The look of picture `i`, known or read (a picture read is added to `fresh`); a picture that cannot
  // be compared is warned of.
  void read_picture(std::size_t i, std::vector<std::pair<sidecar::WalkedFile, Json>>& fresh) {
    const auto& f = files[i].file;
    std::string skipped;
    if (auto known = catalog.fact(f, "phash"); known && known->value("v", 0) == kPictureHashVersion) {
      if (known->contains("s")) {
        PictureLook look;
        look.sketch = known->value("s", "");
        if (known->contains("h"))
          if (auto regions = regions_of(known->value("r", ""))) {
            look.detailed = true;
            look.hash = std::stoull((*known)["h"].get<std::string>(), nullptr, 16);
            look.regions = *regions;
          }
        looks[i] = look;
      }
      skipped = known->value("skipped", "");
    } else {
      looks[i] = picture_look(f.path, &skipped);
      Json record = {{"v", kPictureHashVersion}};
      if (looks[i]) {
        record["s"] = looks[i]->sketch;
        if (looks[i]->detailed) {
          record["h"] = hex16(looks[i]->hash);
          record["r"] = regions_text(looks[i]->regions);
        }
      } else if (!skipped.empty()) {
        record["skipped"] = skipped;
      }
      std::lock_guard lock(mu);
      fresh.emplace_back(f, record);
    }
    if (!skipped.empty()) {
      std::lock_guard lock(mu);
      warnings.push_back(skipped);
    }
  }

  // Audio: recordings of the same sound share many fingerprint items exactly, unrelated ones almost
  // none; only pairs that share enough are compared in full. An item found in very many files (a loop
  // or a jingle many songs use) says nothing about any pair and is left out of that count, and out of
  // the items the count is measured against.
  void match_sounds(CompleteLinkage& groups) const {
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
    std::vector<std::size_t> telling(sounds.size(), 0);  // per sound: its items not held by very many files
    for (std::size_t x = 0; x < sounds.size(); ++x)
      for (std::uint32_t v : items[x]) telling[x] += holders[v].size() <= kCommonItem;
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
        std::size_t need = std::max<std::size_t>(kMinSharedItems, std::min(telling[x], telling[y]) / 20);
        const std::size_t i = sounds[x], j = sounds[y];
        if (shared[y] >= need && same_recording(prints[i], prints[j], seconds(i), seconds(j)))
          groups.match(i, j, fingerprint_similarity(prints[i], prints[j]));
        shared[y] = 0;
      }
      touched.clear();
    }
  }

  // Pictures: two hashes within kPictureMaxBits share at least one of their eight bytes, so only
  // hashes that share a byte are compared, each pair once (at the first byte they share).
  void match_pictures(CompleteLinkage& groups) const {
    std::map<std::pair<int, unsigned>, std::vector<std::size_t>> buckets;
    // Alike overall, they must agree region by region as well.
    for (std::size_t i : pictures)
      if (looks[i] && looks[i]->detailed)
        for (int b = 0; b < 8; ++b) buckets[{b, static_cast<unsigned>((looks[i]->hash >> (8 * b)) & 0xff)}].push_back(i);
    for (const auto& [key, members] : buckets)
      for (std::size_t x = 0; x < members.size(); ++x)
        for (std::size_t y = x + 1; y < members.size(); ++y) {
          const PictureLook &a = *looks[members[x]], &b = *looks[members[y]];
          std::uint64_t diff = a.hash ^ b.hash;
          bool first_shared = true;
          for (int k = 0; k < key.first; ++k) first_shared &= ((diff >> (8 * k)) & 0xff) != 0;
          if (first_shared && std::popcount(diff) <= kPictureMaxBits && regions_agree(a.regions, b.regions))
            groups.match(members[x], members[y], 1.0 - std::popcount(diff) / 64.0);
        }
  }

  // Pictures with the same decoded pixels, whatever their detail and metadata (a copy with its camera
  // data stripped, its orientation with it): those of one sketch are decoded in full and compared, and
  // their digests kept in the catalog while a file is unchanged. Pictures without detail, which no look
  // compares, are compared so with every other of their size as well (a small version taken another
  // way, as from a PNG of a JPEG's pixels, would differ). Closer than any look-alike.
  void match_same_pixels(CompleteLinkage& groups) {
    std::map<std::string, std::vector<std::size_t>> by_sketch;
    for (std::size_t i : pictures) {
      if (!looks[i] || looks[i]->sketch.empty()) continue;
      by_sketch[looks[i]->sketch].push_back(i);
      if (!looks[i]->detailed) by_sketch["size " + looks[i]->sketch.substr(0, looks[i]->sketch.find(':'))].push_back(i);
    }
    std::set<std::size_t> candidates;
    for (const auto& [sketch, members] : by_sketch)
      if (members.size() > 1) candidates.insert(members.begin(), members.end());
    const std::vector<std::size_t> todo(candidates.begin(), candidates.end());
    std::vector<std::pair<sidecar::WalkedFile, Json>> fresh;
    sidecar::shared_pool().run_all(todo.size(), [&](std::size_t k) {
      if (ctx.cancelled()) return;
      const std::size_t i = todo[k];
      const auto& f = files[i].file;
      std::optional<std::string> digest;
      if (auto known = catalog.fact(f, "pixels"); known && known->contains("d")) {
        digest = (*known)["d"].get<std::string>();
      } else {
        digest = decoded_pixels_digest(f.path);
        std::lock_guard lock(mu);
        fresh.emplace_back(f, digest ? Json{{"d", *digest}} : Json::object());
      }
      std::lock_guard lock(mu);
      if (digest) pixels[i] = *digest;
    });
    catalog.put_facts(fresh, "pixels");
    if (ctx.cancelled()) return;
    for (const auto& [sketch, members] : by_sketch)
      for (std::size_t x = 0; x < members.size(); ++x)
        for (std::size_t y = x + 1; y < members.size(); ++y)
          if (!pixels[members[x]].empty() && pixels[members[x]] == pixels[members[y]]) groups.match(members[x], members[y], 2.0);
  }

  // Each member's content hash, so that an apply can tell the file is still the one found; a member
  // that cannot be read is warned of and has none.
  std::map<std::size_t, std::string> contents_of(const std::vector<std::vector<std::size_t>>& components) {
    std::vector<std::size_t> members;
    for (const auto& list : components) members.insert(members.end(), list.begin(), list.end());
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
    return contents;
  }

  // The cluster of the files `list` (two or more, in order of path) with its keeper; each member's
  // record of the cluster is added to `records`.
  Json cluster_of(const std::vector<std::size_t>& list, std::map<std::size_t, std::string>& contents,
                  std::vector<std::pair<sidecar::WalkedFile, Json>>& records) const {
    const std::string& kind = kinds[list[0]];
    const bool sound = kind == "audio", video = kind == "video";
    std::vector<KeeperCandidate> candidates;
    for (std::size_t i : list)
      candidates.push_back(keeper_candidate(files[i].file.path, files[i].file.root.str(), files[i].file.size, files[i].file.mtime_ns,
                                            probes[i] ? &*probes[i] : nullptr, false));
    const KeeperChoice choice = choose_keeper(candidates, true);
    const std::size_t keep = choice.index;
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
                     : !pixels[i].empty() && pixels[i] == pixels[kept] ? 1.0
                     : looks[i]->detailed && looks[kept]->detailed ? 1.0 - std::popcount(looks[i]->hash ^ looks[kept]->hash) / 64.0
                                                                   : 0.0;
      Json m = {{"path", files[i].file.path}, {"sizeBytes", files[i].file.size}, {"score", std::round(score * 100) / 100}};
      if (probes[i] && probes[i]->contains("bitRate")) m["bitrate"] = (*probes[i])["bitRate"];
      list_json.push_back(m);
      records.emplace_back(files[i].file, Json{{"cluster", id}, {"fullHash", contents[i]}});
    }
    return {{"id", id},
            {"kind", kind},
            {"strategy", sound ? "audio-fingerprint" : video ? "video-keyframe-hash" : "perceptual-image-hash"},
            {"members", list_json},
            {"recommendedKeepIndex", keep},
            {"recommendedKeepReason", choice.reason}};
  }
};

}  // namespace

Json near_duplicate_clusters(Catalog& catalog, const NearInput& in, sidecar::CommandContext& ctx,
                             const std::function<void(std::size_t, std::size_t, const std::string&)>& progress,
                             std::vector<std::string>& warnings) {
  NearPass near(catalog, in, ctx, progress, warnings);
  near.sort_media();
  near.read_signatures();
  if (ctx.cancelled()) return Json::array();

  CompleteLinkage groups;
  near.match_sounds(groups);
  near.match_same_pixels(groups);
  near.match_pictures(groups);
  join_similar_videos(near.videos, near.signatures, [&](std::size_t a, std::size_t b) {
        groups.match(a, b, video_similarity(*near.signatures[a], *near.signatures[b]).value_or(0.0));
      }, [&] { return ctx.cancelled(); });
  const auto& files = *in.files;
  auto components = groups.groups();
  auto by_path = [&](std::size_t a, std::size_t b) { return files[a].file.path < files[b].file.path; };
  for (auto& list : components) std::sort(list.begin(), list.end(), by_path);
  std::sort(components.begin(), components.end(), [&](const auto& x, const auto& y) { return by_path(x[0], y[0]); });

  auto contents = near.contents_of(components);
  if (ctx.cancelled()) return Json::array();

  Json clusters = Json::array();
  std::vector<std::pair<sidecar::WalkedFile, Json>> records;
  for (auto& list : components) {
    std::erase_if(list, [&](std::size_t i) { return !contents.count(i); });
    if (list.size() < 2) continue;
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) { return files[a].file.path < files[b].file.path; });
    clusters.push_back(near.cluster_of(list, contents, records));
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
