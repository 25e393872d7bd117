// Icon sets: one source picture made square (padded with the chosen colour), scaled once per pixel
// size, and written as the files of each platform: .ico, .icns, an app icon pack, Android mipmap
// folders, an iOS AppIcon set, web favicons and web app icons. Every target is written into a hidden
// staging folder first and moved to its final name (a free "name (n)" when taken) only when the whole
// set is done, so a cancelled or failed run leaves nothing under a final name.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <map>
#include <set>

#include "picture/icon_files.hpp"
#include "picture/picture_engine.hpp"

namespace picture {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kTargets = {"windows-ico", "macos-icns", "tauri-bundle", "android",
                                           "ios",         "web-favicon", "web-pwa"};
const std::vector<std::string> kDensities = {"mdpi", "hdpi", "xhdpi", "xxhdpi", "xxxhdpi"};
// Matched to kDensities by index, so both lists must keep the same order and length.
constexpr double kDensityScale[] = {1, 1.5, 2, 3, 4};
// Each size here has at least one entry type in icns_types; a size without one would be rendered
// and then left out of the .icns.
constexpr int kIcnsSizes[] = {16, 32, 64, 128, 256, 512, 1024};

// The options of the plan that decide what is written.
struct IconOptions {
  std::string source;
  // Kept as text because only make_icon_set parses and refuses it; a preview never looks at the
  // colour.
  std::string pad_text;
  bool upscale = false;
  // May be empty here: a preview needs no folder, while make_icon_set insists on an absolute one.
  std::string output_dir;
  std::vector<std::string> targets;
  std::vector<int> windows_sizes;
  // With pngForLargeSizes on, .ico entries of 256 px are stored as PNG; smaller ones are BMP
  // either way.
  bool windows_png_large, macos_legacy;
  bool tauri_pngs, tauri_ico, tauri_icns, tauri_tiles;
  bool android_launcher, android_foreground, android_round, android_xml;
  std::vector<std::string> densities;
  std::string android_background;
  std::string android_background_image;
  bool ios_store, ios_catalyst, ios_flat;
  bool fav_pngs, fav_ico, fav_touch;
  bool pwa_manifest;
};

// The switches of the target records: record, key, field and default.
struct Switch {
  const char* record;
  const char* key;
  // A pointer to member, so that one loop in read_options can fill every switch from the table.
  bool IconOptions::*field;
  bool fallback;
};
constexpr Switch kSwitches[] = {
    {"windows", "pngForLargeSizes", &IconOptions::windows_png_large, true},
    {"macos", "includeLegacy", &IconOptions::macos_legacy, false},
    {"tauri", "includeBundlePngs", &IconOptions::tauri_pngs, true},
    {"tauri", "includeIco", &IconOptions::tauri_ico, true},
    {"tauri", "includeIcns", &IconOptions::tauri_icns, true},
    {"tauri", "includeMsixTiles", &IconOptions::tauri_tiles, true},
    {"android", "includeLauncher", &IconOptions::android_launcher, true},
    {"android", "includeForeground", &IconOptions::android_foreground, true},
    {"android", "includeRound", &IconOptions::android_round, true},
    {"android", "includeAdaptiveXml", &IconOptions::android_xml, true},
    {"ios", "includeAppStore", &IconOptions::ios_store, true},
    {"ios", "includeMacCatalyst", &IconOptions::ios_catalyst, false},
    {"ios", "includeFlatTauriLayout", &IconOptions::ios_flat, false},
    {"webFavicon", "includePngs", &IconOptions::fav_pngs, true},
    {"webFavicon", "includeIco", &IconOptions::fav_ico, true},
    {"webFavicon", "includeAppleTouch", &IconOptions::fav_touch, true},
    {"web", "emitManifestSnippet", &IconOptions::pwa_manifest, true},
};

// Turns the payload into checked options for both the preview and the real run. Checks that matter
// only when files are written (pad colour, output folder, at least one target, Android background
// colour) are left to make_icon_set.
IconOptions read_options(const Json& payload) {
  Payload plan = Payload(payload).object("plan");
  if (!Payload(payload).has("plan")) Payload(payload).refuse("plan", "an icon set plan");
  IconOptions o{};
  Payload source = plan.object("source");
  o.source = source.text("path");
  if (o.source.front() != '/') source.refuse("path", "an absolute path");
  o.pad_text = source.optional_text("padToSquareColor").value_or("#00000000");
  o.upscale = source.flag("allowUpscale", false);
  o.output_dir = plan.optional_text("outputDir").value_or("");
  for (const auto& t : plan.texts("targets", true)) {
    if (std::find(kTargets.begin(), kTargets.end(), t) == kTargets.end())
      plan.refuse("targets", "a list of icon target ids (windows-ico, macos-icns, tauri-bundle, android, ios, web-favicon, web-pwa)");
    // A repeated target is dropped, keeping the first one's place. Two equal targets would share
    // one staging path, and the second move would find nothing left there.
    if (std::find(o.targets.begin(), o.targets.end(), t) == o.targets.end()) o.targets.push_back(t);
  }
  Payload windows = plan.object("windows");
  const Json& sizes = windows.raw("sizes");
  if (sizes.is_null()) o.windows_sizes = {16, 20, 24, 32, 40, 48, 64, 96, 128, 256};
  else {
    if (!sizes.is_array() || sizes.empty() || sizes.size() > 64) windows.refuse("sizes", "a list of 1 to 64 sizes");
    for (const auto& s : sizes) {
      // 256 is the largest size an .ico directory record can express, in a single byte where 0
      // stands for 256.
      if (!s.is_number_integer() || s.get<std::int64_t>() < 1 || s.get<std::int64_t>() > 256) windows.refuse("sizes", "a list of sizes from 1 to 256");
      o.windows_sizes.push_back(s.get<int>());
    }
  }
  // An absent record or key falls back to the table's default, so a new switch needs only a field
  // and a row in kSwitches.
  for (const auto& sw : kSwitches) o.*(sw.field) = plan.object(sw.record).flag(sw.key, sw.fallback);
  Payload android = plan.object("android");
  // The order and repeats of this list do not matter: the layout walks kDensities and only asks
  // whether each name is in here.
  o.densities = android.has("densities") ? android.texts("densities", true) : kDensities;
  for (const auto& d : o.densities)
    if (std::find(kDensities.begin(), kDensities.end(), d) == kDensities.end())
      android.refuse("densities", "a list of densities (mdpi, hdpi, xhdpi, xxhdpi, xxxhdpi)");
  o.android_background = android.optional_text("backgroundColor").value_or("#FFFFFF");
  o.android_background_image = android.optional_text("backgroundImagePath").value_or("");
  if (!o.android_background_image.empty() && o.android_background_image.front() != '/')
    android.refuse("backgroundImagePath", "an absolute path");
  return o;
}

bool is_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// "#RRGGBB" or "#RRGGBBAA" as RGBA.
std::optional<std::array<unsigned char, 4>> parse_pad(const std::string& text) {
  // Checking the length, the # and every digit first means std::stoi below only ever sees two hex
  // digits.
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#' || !is_hex(text.substr(1))) return std::nullopt;
  std::array<unsigned char, 4> rgba{0, 0, 0, 255};
  // Seven characters give three rounds and leave alpha at 255; nine give a fourth round that sets
  // it. "#FF8000" becomes 255, 128, 0, 255.
  for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i)
    rgba[i] = static_cast<unsigned char>(std::stoi(text.substr(1 + i * 2, 2), nullptr, 16));
  return rgba;
}

// An Android colour resource value: #RGB, #ARGB, #RRGGBB or #AARRGGBB.
bool android_colour(const std::string& text) {
  // Empty text makes this wrap around to a huge number, but the emptiness test in the next line
  // stops before n is read.
  std::size_t n = text.size() - 1;
  return !text.empty() && text[0] == '#' && (n == 3 || n == 4 || n == 6 || n == 8) && is_hex(text.substr(1));
}

// How a picture of a file is made from the scaled source.
struct Render {
  int canvas = 0;   // the file's pixel size (square)
  // Equal to the canvas except for the Android foreground, where the source sits in a transparent
  // margin: 72 inside 108 at mdpi.
  int content = 0;  // the source's pixel size inside it
  enum Shape { Full, Round, Foreground, Background } shape = Full;
  bool opaque = false;  // transparency filled with white, no alpha channel
};

struct IconFile {
  std::string rel;  // path inside the target's folder; empty when the target is this one file
  enum Kind { Png, Ico, Icns, Text } kind = Png;
  Render render;
  // Ascending and without repeats, as container() leaves them; make_icon_set reads the last one as
  // the largest.
  std::vector<int> sizes;  // Ico, Icns
  std::string text;
};

// What one target asks for and writes.
struct TargetLayout {
  std::string target;
  std::string entry;  // the name in the output folder: a file, or a folder when `folder`
  bool folder = true;
  // Pixel sizes of the source, not of the files. `missing` is the part of `requested` that the
  // source is too small for.
  std::set<int> requested, missing;
  std::vector<IconFile> files;
  std::vector<std::string> warnings;
};

// %g drops trailing zeros, so 20 becomes "20" and 83.5 stays "83.5", as file names and
// Contents.json need them.
std::string fmt_size(double pt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", pt);
  return buf;
}

// Builds the file list of `target`; `fits` says whether the source gives a pixel size.
class LayoutBuilder {
 public:
  // The options are held by reference and must outlive the builder.
  LayoutBuilder(const IconOptions& o, std::function<bool(int)> fits) : o_(o), fits_(std::move(fits)) {}

  // Starts from an empty layout each time, so one builder serves all targets in turn. The branches
  // only fill t_ through the helpers below; nothing is drawn or written here, which is why a
  // preview can use the same code.
  TargetLayout build(const std::string& target) {
    t_ = TargetLayout{};
    t_.target = target;
    if (target == "windows-ico") {
      t_.entry = "icon.ico", t_.folder = false;
      ico("", o_.windows_sizes);
    } else if (target == "macos-icns") {
      t_.entry = "icon.icns", t_.folder = false;
      icns("");
      if (o_.macos_legacy) t_.warnings.push_back("macOS icon: legacy entries are not written; the .icns holds PNG entries for every size.");
    } else if (target == "tauri-bundle") {
      t_.entry = "icons";
      tauri();
    } else if (target == "android") {
      t_.entry = "android";
      android();
    } else if (target == "ios") {
      t_.entry = "ios";
      ios();
    } else if (target == "web-favicon") {
      t_.entry = "favicon";
      if (o_.fav_pngs)
        for (int s : {16, 32, 48}) png("favicon-" + std::to_string(s) + "x" + std::to_string(s) + ".png", s);
      // Sizes the source cannot give are left out of the .ico; the file itself is dropped only
      // when none of the three fits.
      if (o_.fav_ico) ico("favicon.ico", {16, 32, 48});
      if (o_.fav_touch) png("apple-touch-icon.png", 180, Render::Full, true);
    } else if (target == "web-pwa") {
      t_.entry = "pwa";
      Json icons = Json::array();
      // Only icons that were really added reach the manifest, so it never names a skipped size.
      for (int s : {192, 512})
        if (png("icon-" + std::to_string(s) + ".png", s))
          icons.push_back({{"src", "icon-" + std::to_string(s) + ".png"},
                           {"sizes", std::to_string(s) + "x" + std::to_string(s)}, {"type", "image/png"}});
      if (o_.pwa_manifest && !icons.empty()) text("manifest.icons.json", Json{{"icons", icons}}.dump(2) + "\n");
    }
    // Without a picture the set's lists (Contents.json, manifests, XML) would point at nothing.
    if (std::none_of(t_.files.begin(), t_.files.end(), [](const IconFile& f) { return f.kind != IconFile::Text; }))
      t_.files.clear();
    // An empty `requested` means that no switch asked for a picture. When pictures were asked for
    // but the source is too small, make_icon_set reports the missing sizes instead, so that case
    // gets no warning here.
    if (t_.files.empty() && t_.requested.empty())
      t_.warnings.push_back(target + ": none of its files is selected; nothing is written for it.");
    return std::move(t_);
  }

 private:
  // Notes the size as requested even when it does not fit, so the summary shows both what was
  // asked for and what was skipped.
  bool want(int pixels) {
    t_.requested.insert(pixels);
    if (fits_(pixels)) return true;
    t_.missing.insert(pixels);
    return false;
  }
  bool png(const std::string& rel, int size, Render::Shape shape = Render::Full, bool opaque = false, int content = 0) {
    // The test is on the content, not the canvas: a 108 px foreground with 72 px of content needs
    // a source of only 72 px. The result tells callers whether they may refer to the file.
    if (!want(content ? content : size)) return false;
    IconFile f;
    f.rel = rel;
    f.render = {size, content ? content : size, shape, opaque};
    t_.files.push_back(f);
    return true;
  }
  // An .ico or .icns file holding each of `sizes` the source gives.
  void container(const std::string& rel, IconFile::Kind kind, std::vector<int> sizes) {
    // Sorting lets the last element serve as the largest size. Dropping repeats matters because
    // the Windows sizes come from the user and may name one size twice.
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    IconFile f;
    f.rel = rel;
    f.kind = kind;
    for (int s : sizes)
      if (want(s)) f.sizes.push_back(s);
    // A container with no picture in it would be useless, so it is left out altogether; otherwise
    // it holds just the sizes that fit.
    if (!f.sizes.empty()) t_.files.push_back(f);
  }
  void ico(const std::string& rel, std::vector<int> sizes) { container(rel, IconFile::Ico, std::move(sizes)); }
  void icns(const std::string& rel) { container(rel, IconFile::Icns, {std::begin(kIcnsSizes), std::end(kIcnsSizes)}); }
  void text(const std::string& rel, const std::string& contents) {
    IconFile f;
    f.rel = rel;
    f.kind = IconFile::Text;
    f.text = contents;
    t_.files.push_back(f);
  }
  void tauri() {
    if (o_.tauri_pngs) {
      for (int s : {32, 64, 128}) png(std::to_string(s) + "x" + std::to_string(s) + ".png", s);
      // The @2x file holds twice the pixels of its name: 128 × 2 = 256.
      png("128x128@2x.png", 256);
      png("icon.png", 1024);
    }
    if (o_.tauri_ico) ico("icon.ico", o_.windows_sizes);
    if (o_.tauri_icns) icns("icon.icns");
    if (o_.tauri_tiles) {
      for (int s : {30, 44, 71, 89, 107, 142, 150, 284, 310})
        png("Square" + std::to_string(s) + "x" + std::to_string(s) + "Logo.png", s);
      png("StoreLogo.png", 50);
    }
  }
  // Lists the launcher, round and foreground pictures of each chosen density, then the adaptive
  // icon XML that ties the layers together. The XML comes last because it depends on whether a
  // foreground was added.
  void android() {
    bool any_foreground = false;
    for (std::size_t i = 0; i < kDensities.size(); ++i) {
      const std::string& d = kDensities[i];
      if (std::find(o_.densities.begin(), o_.densities.end(), d) == o_.densities.end()) continue;
      double f = kDensityScale[i];
      // The launcher is 48 dp and an adaptive layer 108 dp: at hdpi (1.5) that gives 72 and 162
      // px, at xxxhdpi (4) 192 and 432 px.
      int launcher = static_cast<int>(std::lround(48 * f)), layer = static_cast<int>(std::lround(108 * f));
      std::string dir = "mipmap-" + d + "/";
      if (o_.android_launcher) png(dir + "ic_launcher.png", launcher);
      if (o_.android_round) png(dir + "ic_launcher_round.png", launcher, Render::Round);
      // One density with a foreground is enough for the XML. With |= png() still runs after the
      // flag is set; a short-circuiting || would skip the remaining densities.
      if (o_.android_foreground)
        // The adaptive layer is 108 dp; the picture keeps to its 72 dp middle, which no mask cuts.
        any_foreground |= png(dir + "ic_launcher_foreground.png", layer, Render::Foreground, false,
                              static_cast<int>(std::lround(72 * f)));
      // Only the adaptive XML refers to this layer. It is added without want(), since it comes
      // from its own image and the size of the icon source has no bearing on it.
      if (o_.android_xml && !o_.android_background_image.empty()) {
        IconFile bg;
        bg.rel = dir + "ic_launcher_background.png";
        bg.render = {layer, layer, Render::Background, true};
        t_.files.push_back(bg);
      }
    }
    if (!o_.android_xml) return;
    if (!any_foreground) {
      t_.warnings.push_back("Android: the adaptive icon XML needs the foreground layer, which is not written; the XML is left out.");
      // With the XML gone nothing refers to the background pictures, so they are taken out again.
      // The launcher and round icons stay.
      t_.files.erase(std::remove_if(t_.files.begin(), t_.files.end(),
                                    [](const IconFile& f) { return f.render.shape == Render::Background; }),
                     t_.files.end());
      return;
    }
    bool image = !o_.android_background_image.empty();
    // The name must match what is written: the picture in each mipmap folder, or the colour
    // resource in the values file below.
    std::string background = image ? "@mipmap/ic_launcher_background" : "@color/ic_launcher_background";
    std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<adaptive-icon xmlns:android=\"http://schemas.android.com/apk/res/android\">\n"
                      "    <background android:drawable=\"" + background + "\" />\n"
                      "    <foreground android:drawable=\"@mipmap/ic_launcher_foreground\" />\n"
                      "</adaptive-icon>\n";
    // The v26 qualifier keeps this to Android 8 and later, where adaptive icons exist; earlier
    // systems use the PNGs of the density folders.
    text("mipmap-anydpi-v26/ic_launcher.xml", xml);
    if (o_.android_round) text("mipmap-anydpi-v26/ic_launcher_round.xml", xml);
    if (!image)
      text("values/ic_launcher_background.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<resources>\n    <color name=\"ic_launcher_background\">" +
               o_.android_background + "</color>\n</resources>\n");
  }
  // Walks a table of slots, each a device family, a size in points and a scale. Every slot gets an
  // entry in Contents.json, while slots of equal size and scale share one picture.
  void ios() {
    struct Slot {
      const char* idiom;
      // A double because one iPad slot is 83.5 points, which at scale 2 makes 167 px.
      double pt;
      int scale;
    };
    std::vector<Slot> slots = {{"iphone", 20, 2}, {"iphone", 20, 3}, {"iphone", 29, 2}, {"iphone", 29, 3},
                               {"iphone", 40, 2}, {"iphone", 40, 3}, {"iphone", 60, 2}, {"iphone", 60, 3},
                               {"ipad", 20, 1},   {"ipad", 20, 2},   {"ipad", 29, 1},   {"ipad", 29, 2},
                               {"ipad", 40, 1},   {"ipad", 40, 2},   {"ipad", 76, 1},   {"ipad", 76, 2},
                               {"ipad", 83.5, 2}};
    if (o_.ios_store) slots.push_back({"ios-marketing", 1024, 1});
    if (o_.ios_catalyst)
      for (double pt : {16, 32, 128, 256, 512})
        for (int scale : {1, 2}) slots.push_back({"mac", pt, scale});
    Json images = Json::array();
    std::set<std::string> written;
    for (const auto& s : slots) {
      int px = static_cast<int>(std::lround(s.pt * s.scale));
      std::string name = "Icon-" + fmt_size(s.pt) + (s.scale > 1 ? "@" + std::to_string(s.scale) + "x" : "") + ".png";
      Json image = {{"size", fmt_size(s.pt) + "x" + fmt_size(s.pt)}, {"idiom", s.idiom},
                    {"scale", std::to_string(s.scale) + "x"}};
      // The check of `written` comes first so that a shared picture joins the file list once; the
      // second slot only points to it.
      bool ok = written.count(name) || png("AppIcon.appiconset/" + name, px, Render::Full, true);
      if (ok) {
        written.insert(name);
        image["filename"] = name;
      }
      // A slot whose size does not fit is still listed, just without a filename.
      images.push_back(image);
    }
    text("AppIcon.appiconset/Contents.json", Json{{"images", images}, {"info", {{"author", "vorn"}, {"version", 1}}}}.dump(2) + "\n");
    if (!o_.ios_flat) return;
    // The flat layout of app icon packs: every iPhone and iPad size once, the store icon as 512 @2x.
    std::set<std::string> flat;
    for (const auto& s : slots) {
      // The Mac slots belong to the asset catalogue only.
      if (std::string(s.idiom) == "mac") continue;
      int px = static_cast<int>(std::lround(s.pt * s.scale));
      std::string name = std::string(s.idiom) == "ios-marketing"
                             ? "AppIcon-512@2x.png"
                             : "AppIcon-" + fmt_size(s.pt) + "x" + fmt_size(s.pt) + "@" + std::to_string(s.scale) + "x.png";
      // iPhone and iPad slots of the same size and scale give the same name, and the set lets only
      // the first through.
      if (flat.insert(name).second) png(name, px, Render::Full, true);
    }
  }

  const IconOptions& o_;
  std::function<bool(int)> fits_;
  TargetLayout t_;
};

// The source's size after its orientation, and whether it is drawn (vector: any size renders sharp).
struct SourceInfo {
  int width = 0, height = 0;
  bool vector = false;
  // The longer side counts because the source is padded to a square of that side before scaling:
  // 300 × 200 serves sizes up to 300.
  int side() const { return std::max(width, height); }
};

SourceInfo source_info(const std::string& path) {
  // Read as checked: the image below reads the checked file while `picture` lives.
  std::optional<CheckedPicture> picture;
  ImageRef img;
  try {
    picture.emplace(path);
    img = open_picture(*picture, true);
  } catch (const CommandError& e) {
    // The check itself may have thrown, in which case `picture` is still empty and the message is
    // used as it came.
    throw CommandError{"Cannot use the source image: " + (picture ? picture->told(e.message) : e.message)};
  }
  SourceInfo info;
  info.width = vips_image_get_width(img.get());
  info.height = vips_image_get_height(img.get());
  int orientation = 1;
  // EXIF orientations 5 to 8 include a quarter turn, so the stored width and height trade places:
  // 4000 × 3000 with orientation 6 is shown as 3000 × 4000. These are the numbers the preview and
  // the warnings give.
  if (vips_image_get_typeof(img.get(), VIPS_META_ORIENTATION) &&
      vips_image_get_int(img.get(), VIPS_META_ORIENTATION, &orientation) == 0 && orientation >= 5 && orientation <= 8)
    std::swap(info.width, info.height);
  const char* loader = vips_foreign_find_load(picture->name().c_str());
  // libvips names its loaders after the format, so "Svg" in the name marks a drawing. No loader
  // found leaves this false.
  info.vector = loader && std::strstr(loader, "Svg") != nullptr;
  // A failed loader lookup leaves text in the libvips error buffer, which would otherwise turn up
  // in a later, unrelated message.
  vips_error_clear();
  return info;
}

std::vector<TargetLayout> layouts(const IconOptions& o, const SourceInfo& info) {
  // A raster source of 300 × 200 gives 256 but not 512, unless upscaling is allowed; a drawing
  // gives every size.
  auto fits = [&](int px) { return info.vector || o.upscale || px <= info.side(); };
  LayoutBuilder builder(o, fits);
  std::vector<TargetLayout> out;
  for (const auto& t : o.targets) out.push_back(builder.build(t));
  return out;
}

Json size_summary(const TargetLayout& t) {
  // Both sets are ordered, so the lists come out ascending and without repeats.
  return {{"target", t.target},
          {"requestedSizes", std::vector<int>(t.requested.begin(), t.requested.end())},
          {"missingSizes", std::vector<int>(t.missing.begin(), t.missing.end())}};
}

// A picture made sRGB, 8-bit RGBA and copied out of libvips.
Bitmap to_bitmap(ImageRef img, const std::string& what) {
  ImageRef out;
  // Checks one libvips call and makes its result the input of the next, so the steps below can be
  // chained or left out freely.
  auto step = [&](int rc) {
    if (rc != 0) throw CommandError{"Could not prepare " + what + ": " + vips_problem()};
    img = std::move(out);
  };
  // The embedded profile describes the original values, so it has to be applied before any other
  // colour conversion changes them.
  if (vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME))
    step(vips_icc_transform(img.get(), out.out(), "srgb", "embedded", TRUE, nullptr));
  if (vips_image_get_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB)
    step(vips_colourspace(img.get(), out.out(), VIPS_INTERPRETATION_sRGB, nullptr));
  // The cast clips to 0–255 and does not rescale, so it must follow the conversion to sRGB, which
  // brings the values into that range.
  if (vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) step(vips_cast_uchar(img.get(), out.out(), nullptr));
  // A picture without transparency gets an alpha of 255, because the scaling, padding and
  // rendering code steps through pixels four bytes at a time.
  if (vips_image_get_bands(img.get()) == 3) step(vips_bandjoin_const1(img.get(), out.out(), 255, nullptr));
  if (vips_image_get_bands(img.get()) != 4) throw CommandError{"Could not prepare " + what + ": unexpected colour channels."};
  size_t len = 0;
  // libvips works lazily: the steps above mostly set up a pipeline, and the pixels are computed
  // here. A decoding error inside the picture can therefore first show at this point.
  void* mem = vips_image_write_to_memory(img.get(), &len);
  if (!mem) throw CommandError{"Could not prepare " + what + ": " + vips_problem()};
  Bitmap b;
  b.width = vips_image_get_width(img.get());
  b.height = vips_image_get_height(img.get());
  b.pixels.assign(static_cast<unsigned char*>(mem), static_cast<unsigned char*>(mem) + len);
  g_free(mem);
  return b;
}

// Decodes `path` fitted into a `box` square (shrink-on-load; enlarged only when `grow`), turned upright.
Bitmap load_fitted(const std::string& path, int box, bool grow, bool crop, const std::string& what) {
  // Checked once and read as checked.
  std::optional<CheckedPicture> picture;
  // The share stays in scope until the function returns, which covers the decoding that to_bitmap
  // sets off. `picture` is declared before it and so outlives it.
  DecodeShare share = [&] {
    try {
      picture.emplace(path);
      return decode_share(*picture, {}, true);
    } catch (const CommandError& e) {
      throw CommandError{"Cannot decode " + what + ": " + (picture ? picture->told(e.message) : e.message)};
    }
  }();
  ImageRef img;
  // Without cropping, the longer side meets the box: 1200 × 800 in a box of 1024 becomes 1024 ×
  // 683. With cropping, the centre fills the whole square. A file that is cut off is an error
  // here, not a half-empty picture.
  if (vips_thumbnail(picture->name().c_str(), img.out(), box, "height", box, "size", grow ? VIPS_SIZE_BOTH : VIPS_SIZE_DOWN, "crop",
                     crop ? VIPS_INTERESTING_CENTRE : VIPS_INTERESTING_NONE, "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
    throw CommandError{"Cannot decode " + what + ": " + picture->told(vips_problem())};
  return to_bitmap(std::move(img), what);
}

// Scales a square bitmap to `size` × `size`.
Bitmap scaled(const Bitmap& square, int size) {
  // Comparing the width is enough, since the input is square by contract.
  if (square.width == size) return square;
  ImageRef img(vips_image_new_from_memory(square.pixels.data(), square.pixels.size(), square.width, square.height, 4,
                                          VIPS_FORMAT_UCHAR));
  if (!img) throw CommandError{"Could not scale the icon: " + vips_problem()};
  ImageRef out;
  // Raw memory says nothing about its colour space, so this tags the bands as sRGB before the
  // scaler works on them.
  if (vips_copy(img.get(), out.out(), "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) != 0)
    throw CommandError{"Could not scale the icon: " + vips_problem()};
  img = std::move(out);
  // Alpha-aware (premultiplied) Lanczos in both directions, to exactly size × size.
  if (vips_thumbnail_image(img.get(), out.out(), size, "height", size, "size", VIPS_SIZE_FORCE, nullptr) != 0)
    throw CommandError{"Could not scale the icon: " + vips_problem()};
  Bitmap b = to_bitmap(std::move(out), "the icon");
  // Renderer and the .ico and .icns writers take the requested size as the real one, so a bitmap
  // that is off by a pixel must not get past here.
  if (b.width != size || b.height != size) throw CommandError{"Could not scale the icon to " + std::to_string(size) + " px."};
  return b;
}

// The source square: the picture centred on a pad-coloured square of its longer side.
Bitmap pad_square(const Bitmap& src, std::array<unsigned char, 4> pad) {
  int side = std::max(src.width, src.height);
  Bitmap sq;
  sq.width = sq.height = side;
  sq.pixels.resize(static_cast<std::size_t>(side) * side * 4);
  for (std::size_t i = 0; i < sq.pixels.size(); i += 4) std::copy(pad.begin(), pad.end(), sq.pixels.begin() + i);
  // The division rounds down, so an odd difference leaves the extra line at the bottom or right:
  // 300 × 201 gets 49 rows above and 50 below.
  int x0 = (side - src.width) / 2, y0 = (side - src.height) / 2;
  // Whole rows are copied, alpha included, not blended. Transparent parts of the picture stay
  // transparent and the pad colour shows only around it.
  for (int y = 0; y < src.height; ++y)
    std::copy(src.at(0, y), src.at(0, y) + src.width * 4, sq.at(x0, y0 + y));
  return sq;
}

// Steps over the alpha bytes of a four-channel bitmap; it would read colours as alpha on an RGB
// one.
bool has_transparency(const Bitmap& b) {
  for (std::size_t i = 3; i < b.pixels.size(); i += 4)
    if (b.pixels[i] != 255) return true;
  return false;
}

// Makes the pictures of the files, each scaled size once.
class Renderer {
 public:
  Renderer(Bitmap square, std::optional<Bitmap> background) : square_(std::move(square)), background_(std::move(background)) {}

  // Scales from the full square each time, not from a smaller copy. The reference stays valid
  // while other sizes are added, since std::map does not move its elements; the .ico branch of
  // make_icon_set keeps pointers to several at once.
  const Bitmap& at(int size) {
    auto it = cache_.find(size);
    if (it == cache_.end()) it = cache_.emplace(size, scaled(square_, size)).first;
    return it->second;
  }

  Bitmap render(const Render& r) {
    // The background has its own image and ignores the icon source. `background_` must be set
    // here, which make_icon_set ensures whenever a layout holds a Background file.
    if (r.shape == Render::Background) return flatten(scaled(*background_, r.canvas));
    // Copied because the shapes below may change the pixels, while the cached bitmap serves other
    // files too. For Full and Round the content already has the size of the canvas.
    Bitmap content = at(r.content);
    Bitmap out = content;
    if (r.shape == Render::Foreground) {
      out.width = out.height = r.canvas;
      // All zero bytes make a fully transparent canvas, on which the content is then centred.
      out.pixels.assign(static_cast<std::size_t>(r.canvas) * r.canvas * 4, 0);
      // At mdpi (108 - 72) / 2 = 18 px of margin on each side; at xxxhdpi (432 - 288) / 2 = 72.
      int off = (r.canvas - r.content) / 2;
      for (int y = 0; y < r.content; ++y)
        std::copy(content.at(0, y), content.at(0, y) + r.content * 4, out.at(off, off + y));
    } else if (r.shape == Render::Round) {
      // A circle with a one-pixel soft edge.
      double c = r.canvas / 2.0;
      for (int y = 0; y < r.canvas; ++y)
        for (int x = 0; x < r.canvas; ++x) {
          // Measured from the middle of the pixel, hence the 0.5. On a 48 px canvas the centre is
          // 24, and the corner pixel lies about 33.2 away.
          double d = std::hypot(x + 0.5 - c, y + 0.5 - c);
          // 1 well inside the circle, 0 well outside, and a slope one pixel wide between. In the
          // 48 px case the corner gives 24 - 33.2 + 0.5, clamped to 0.
          double cover = std::clamp(c - d + 0.5, 0.0, 1.0);
          unsigned char* p = out.at(x, y);
          // Multiplying keeps the transparency the source already had. The colours need no change
          // because alpha is not premultiplied.
          p[3] = static_cast<unsigned char>(std::lround(p[3] * cover));
        }
    }
    return r.opaque ? flatten(out) : out;
  }

 private:
  // Transparency filled with white; RGB only.
  static Bitmap flatten(const Bitmap& b) {
    Bitmap out;
    out.width = b.width, out.height = b.height, out.channels = 3;
    out.pixels.resize(static_cast<std::size_t>(b.width) * b.height * 3);
    for (std::size_t i = 0, j = 0; i < b.pixels.size(); i += 4, j += 3) {
      int a = b.pixels[i + 3];
      // The 127 rounds to the nearest value instead of down. Black at alpha 128 becomes (0 + 255 ×
      // 127 + 127) / 255 = 127; white stays 255 at any alpha.
      for (int k = 0; k < 3; ++k) out.pixels[j + k] = static_cast<unsigned char>((b.pixels[i + k] * a + 255 * (255 - a) + 127) / 255);
    }
    return out;
  }

  Bitmap square_;
  std::optional<Bitmap> background_;
  // Keyed by pixel size and kept for the whole run, so targets that ask for the same size share
  // one scaling.
  std::map<int, Bitmap> cache_;
};

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw CommandError{"Cannot make the folder " + path.parent_path().string() + ": " + ec.message() + "."};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed before the check, because buffered bytes may reach the disk only now and a full disk
  // would show up here.
  out.close();
  if (!out) throw CommandError{"Cannot write " + path.string() + ": " + std::strerror(errno) + "."};
}

// A hidden folder inside the output folder; removed with its contents unless emptied by the moves.
class Staging {
 public:
  explicit Staging(const fs::path& parent) {
    // Placed inside the output folder so that the final move is a rename on the same file system,
    // without copying.
    std::string pattern = (parent / ".vorn-icons-XXXXXX").string();
    // mkdtemp replaces the X characters in `pattern` itself, so the string holds the real folder
    // name afterwards.
    if (!::mkdtemp(pattern.data()))
      throw CommandError{"Cannot write into the output folder " + parent.string() + ": " + std::strerror(errno) + "."};
    path_ = pattern;
  }
  // Runs on success, cancellation and exceptions alike. Errors are swallowed, since a destructor
  // must not throw.
  ~Staging() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// "name (n).ext" for a file, "name (n)" for a folder.
std::string numbered(const std::string& entry, bool folder, int n) {
  if (n == 0) return entry;
  fs::path p(entry);
  std::string suffix = " (" + std::to_string(n) + ")";
  // "icon.ico" with n = 2 becomes "icon (2).ico". A folder takes the suffix at the very end, so a
  // dot in its name is not read as an extension.
  return folder ? entry + suffix : p.stem().string() + suffix + p.extension().string();
}

// Moves a finished entry to its name in the output folder, never over an existing one: the first
// free "name (n)" takes it.
fs::path place(const fs::path& staged, const fs::path& dir, const std::string& entry, bool folder) {
  for (int n = 0; n < 10000; ++n) {
    fs::path target = dir / numbered(entry, folder, n);
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so a file that
    // appears meanwhile is not overwritten. With n = 0 the plain name is tried first.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST || errno == ENOTEMPTY) continue;
    if (errno == EINVAL || errno == ENOSYS) {
      // No no-replace rename on this file system: a name that is free now is taken.
      std::error_code ec;
      // symlink_status looks at the link itself, so a link that points nowhere still counts as a
      // taken name.
      if (fs::exists(fs::symlink_status(target, ec))) continue;
      if (::rename(staged.c_str(), target.c_str()) == 0) return target;
    }
    throw CommandError{"Cannot save " + target.string() + ": " + std::strerror(errno) + "."};
  }
  throw CommandError{"Cannot find a free name for " + entry + " in " + dir.string() + "."};
}

Json progress(const std::string& phase, const std::string& target, const std::string& detail, std::size_t current,
              std::size_t total) {
  Json p = {{"phase", phase}, {"current", current}, {"total", total}};
  // Empty target and detail are left out of the event instead of being sent as empty strings.
  if (!target.empty()) p["currentTarget"] = target;
  if (!detail.empty()) p["detail"] = detail;
  return p;
}

}  // namespace

// Answers which sizes each target would get, from the same layouts the real run uses, so both
// agree on what is skipped. It decodes no full picture and writes nothing.
Json preview_icon_set(const Json& payload, CommandContext&) {
  IconOptions o = read_options(payload);
  SourceInfo info = source_info(o.source);
  Json targets = Json::array();
  for (const auto& t : layouts(o, info)) targets.push_back(size_summary(t));
  return {{"sourceWidth", info.width}, {"sourceHeight", info.height}, {"targets", targets}};
}

// Checks the plan, lays out all targets, decodes and pads the source once, renders every file into
// the staging folder and finally moves each target to its name. Requests that can be refused
// outright are refused before the output folder is created.
Json make_icon_set(const Json& payload, CommandContext& ctx) {
  IconOptions o = read_options(payload);
  Payload plan = Payload(payload).object("plan");
  auto pad = parse_pad(o.pad_text);
  if (!pad) plan.object("source").refuse("padToSquareColor", "a colour \"#RRGGBB\" or \"#RRGGBBAA\"");
  if (o.output_dir.empty() || o.output_dir.front() != '/') plan.refuse("outputDir", "an absolute folder path");
  if (o.targets.empty()) plan.refuse("targets", "a list of at least one icon target id");
  // The background colour is checked only if it can end up in the Android XML; a bad value for an
  // unused setting does not stop the run.
  bool uses_android_xml = std::find(o.targets.begin(), o.targets.end(), "android") != o.targets.end() && o.android_xml;
  if (uses_android_xml && o.android_background_image.empty() && !android_colour(o.android_background))
    plan.object("android").refuse("backgroundColor", "a colour \"#RRGGBB\" (or #RGB, #ARGB, #AARRGGBB)");
  fs::path dir(o.output_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The error of create_directories is not looked at; what counts is whether a folder is there
  // afterwards.
  if (!fs::is_directory(dir, ec)) throw CommandError{"The output folder " + o.output_dir + " cannot be made or is not a folder."};

  SourceInfo info = source_info(o.source);
  std::vector<TargetLayout> sets = layouts(o, info);
  // Loading the source counts as one step besides the files, which is why `done` later starts at 1
  // as well.
  std::size_t total = 1;
  int largest = 0;
  bool background_needed = false;
  for (const auto& t : sets)
    for (const auto& f : t.files) {
      ++total;
      // Containers have their sizes sorted, so back() is their largest; text files add 0. The
      // result decides how large the source is decoded.
      largest = std::max({largest, f.render.content, f.sizes.empty() ? 0 : f.sizes.back()});
      background_needed |= f.render.shape == Render::Background;
    }
  ctx.emit("icon-progress", progress("loading-source", "", o.source, 0, total));
  Json warnings = Json::array();
  Json outputs = Json::array();
  Json summary = Json::array();
  for (const auto& t : sets) {
    summary.push_back(size_summary(t));
    for (const auto& w : t.warnings) warnings.push_back(w);
    if (!t.missing.empty()) {
      std::string sizes;
      for (int s : t.missing) sizes += (sizes.empty() ? "" : ", ") + std::to_string(s);
      warnings.push_back(t.target + ": the source (" + std::to_string(info.width) + " × " + std::to_string(info.height) +
                         " px) is too small for " + sizes + " px; those sizes are skipped.");
    }
  }
  // The answer to every cancelled run: no outputs and a single warning, with the size summary
  // kept. Returning it also destroys the staging folder if there is one yet.
  auto cancelled = [&] {
    Json w = Json::array({"Icon set generation cancelled: nothing was written."});
    return Json{{"outputs", Json::array()}, {"warnings", w}, {"sizeSummary", summary}};
  };
  // No layout holds a picture, so the source is not decoded; the warnings gathered above explain
  // why.
  if (largest == 0) return {{"outputs", outputs}, {"warnings", warnings}, {"sizeSummary", summary}};

  // The source once, at the largest size any file needs (a drawing is drawn at that size).
  Bitmap source = load_fitted(o.source, std::min(largest, info.vector ? largest : info.side()), info.vector, false,
                              "the source image");
  Bitmap square = pad_square(source, *pad);
  std::optional<Bitmap> background;
  if (background_needed) {
    try {
      // Opened once up front and the result dropped, so that an unusable background image is
      // reported in its own words before the decoding starts.
      open_picture(o.android_background_image, true);
    } catch (const CommandError& e) {
      throw CommandError{"Cannot use the Android background image: " + e.message};
    }
    // 432 px is the largest layer (108 dp at xxxhdpi, scale 4). The image is enlarged and cropped
    // to that square, and the other densities are scaled down from it.
    background = load_fitted(o.android_background_image, 432, true, true, "the Android background image");
  }
  // Must be read before the next line moves `square` away. The padding counts too: an opaque but
  // oblong photo with a transparent pad colour is transparent here.
  bool transparent = has_transparency(square);
  Renderer renderer(std::move(square), std::move(background));
  if (ctx.cancelled()) return cancelled();

  Staging staging(dir);
  std::size_t done = 1;
  // A set, so a target with many opaque files gets one warning.
  std::set<std::string> flattened;
  // Holds pointers into `sets`, which must not change until the moves at the end are done.
  std::vector<std::pair<const TargetLayout*, fs::path>> staged;
  for (const auto& t : sets) {
    if (t.files.empty()) continue;
    // For a target that is one file, such as icon.ico, this path is the file itself and its `rel`
    // is empty.
    fs::path root = staging.path() / t.entry;
    for (const auto& f : t.files) {
      // Asked before each file, so a cancelled run stops after at most the one file in progress.
      if (ctx.cancelled()) return cancelled();
      ctx.emit("icon-progress", progress("rendering", t.target, f.rel.empty() ? t.entry : f.rel, done, total));
      fs::path path = f.rel.empty() ? root : root / f.rel;
      if (f.kind == IconFile::Text) {
        write_bytes(path, f.text);
      } else if (f.kind == IconFile::Ico) {
        std::vector<IcoEntry> entries;
        for (int s : f.sizes) entries.push_back({&renderer.at(s), s >= 256 && o.windows_png_large});
        write_bytes(path, make_ico(entries));
      } else if (f.kind == IconFile::Icns) {
        std::vector<std::pair<std::string, std::string>> entries;
        for (int s : f.sizes) {
          // Encoded once per size and stored under each of its types: the 32 px PNG goes in as
          // both icp5 and ic11.
          std::string png = encode_png(renderer.at(s));
          for (const char* type : icns_types(s)) entries.emplace_back(type, png);
        }
        write_bytes(path, make_icns(entries));
      } else {
        // Background layers are left out because they do not come from the source, so its
        // transparency says nothing about them.
        if (f.render.opaque && f.render.shape != Render::Background && transparent) flattened.insert(t.target);
        write_bytes(path, encode_png(renderer.render(f.render)));
      }
      ++done;
    }
    staged.emplace_back(&t, root);
  }
  // The last point where the run can be cancelled; after this the targets take their final names.
  if (ctx.cancelled()) return cancelled();
  for (const auto& target : flattened)
    warnings.push_back(target + ": these icons cannot be transparent; transparent parts are filled with white.");

  ctx.emit("icon-progress", progress("finalizing", "", o.output_dir, done, total));
  for (const auto& [t, root] : staged) {
    // The name may differ from the one in the layout, for instance "icon (1).ico" when the first
    // is taken, so the result reports the path that place() returns.
    fs::path final_path = place(root, dir, t->entry, t->folder);
    Json out = {{"target", t->target}, {"path", final_path.string()}};
    if (t->folder) {
      Json files = Json::array();
      // Paths relative to the target's folder, which stay correct even if that folder was given a
      // number.
      for (const auto& f : t->files) files.push_back(f.rel);
      out["files"] = files;
    }
    outputs.push_back(out);
  }
  ctx.emit("icon-progress", progress("done", "", "", total, total));
  return {{"outputs", outputs}, {"warnings", warnings}, {"sizeSummary", summary}};
}

}  // namespace picture
