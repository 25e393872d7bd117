/*
 * Gathers what a picture's header, metadata, name and folder tell about it, and makes small
 * previews. read_picture_facts takes the size from libvips and the tags from Exiv2, settles on the
 * first date source that gives a plausible date, and adds reasons and readable signals. An
 * unreadable picture gives facts with an error text, whereas picture_thumbnail throws. The
 * thumbnail path first has oversized_picture check the pixel and memory limits and keeps the
 * DecodeShare until it is done. oversized_picture does not start libvips itself, so
 * start_picture_readers has to come before it.
 */
#include "organize/pictures_facts.hpp"

#include <exiv2/exiv2.hpp>
#include <time.h>
#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <regex>

#include "common/picture_header.hpp"
#include "common/picture_metadata.hpp"
#include "host/text.hpp"
#include "vorn_generated/formats.hpp"

namespace organize {

namespace {

// Cleans metadata text, which may be padded with blanks or NULs: everything from the first NUL on
// is dropped, runs of whitespace become one blank, and the ends are trimmed.
std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') break;
    bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// "YYYY-MM-DDTHH:MM:SS" from its parts, when they make a plausible date.
std::optional<std::string> make_iso(int y, int mo, int d, int h, int mi, int s) {
  // February has 29 days in every year here, as the test is for plausibility and not against a
  // calendar.
  static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1900 || y > 2100 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      s < 0 || s > 60)
    return std::nullopt;
  char buf[32];
  // Second 60, a leap second, is accepted above and written as 59.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", y, mo, d, h, mi, std::min(s, 59));
  return std::string(buf);
}

// EXIF's "2023:07:14 10:22:03" (seconds and time optional).
std::optional<std::string> exif_date(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The count of fields read decides what is used. "2023-07-14" stops the first pattern after the
  // year, so the second one, with dashes and an uncounted "T" or blank, takes over.
  int n = std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  if (n < 3) n = std::sscanf(text.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  if (n < 3) return std::nullopt;
  // Parts that were not read become zero: "2023:07:14 10:22" gives 2023-07-14T10:22:00. A blank
  // date of all zeros parses too, but make_iso refuses its year.
  if (n < 6) h = n >= 4 ? h : 0, mi = n >= 5 ? mi : 0, s = 0;
  return make_iso(y, mo, d, h, mi, s);
}

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty text stands for a tag that is absent or blank alike.
struct ExifRead {
  bool ok = false;
  std::string original, digitized, modified, make, model, comment;
};

ExifRead read_exif(const std::string& path) {
  ExifRead r;
  try {
    // The second argument keeps Exiv2 from opening the path through its curl support.
    auto image = Exiv2::ImageFactory::open(path, false);
    if (!image.get()) return r;
    image->readMetadata();
    r.ok = true;
    auto text = [&](const Exiv2::ExifData& data, const char* key) {
      auto it = data.findKey(Exiv2::ExifKey(key));
      return it == data.end() ? std::string() : squeeze(it->toString());
    };
    const auto& exif = image->exifData();
    r.original = text(exif, "Exif.Photo.DateTimeOriginal");
    r.digitized = text(exif, "Exif.Photo.DateTimeDigitized");
    r.modified = text(exif, "Exif.Image.DateTime");
    r.make = text(exif, "Exif.Image.Make");
    r.model = text(exif, "Exif.Image.Model");
    auto comment = exif.findKey(Exiv2::ExifKey("Exif.Photo.UserComment"));
    if (comment != exif.end()) {
      r.comment = squeeze(comment->print(&exif));
      // Exiv2 may print the comment's character set in front: "charset=Ascii Screenshot" becomes
      // "Screenshot". Without a blank, npos + 1 is 0 and the text stays whole.
      if (starts_with(r.comment, "charset=")) r.comment = squeeze(r.comment.substr(r.comment.find(' ') + 1));
    }
    // XMP stands in only when EXIF has no original date; its ISO form is what the second pattern
    // of exif_date reads.
    if (r.original.empty()) {
      const auto& xmp = image->xmpData();
      auto it = xmp.findKey(Exiv2::XmpKey("Xmp.exif.DateTimeOriginal"));
      if (it != xmp.end()) r.original = squeeze(it->toString());
    }
  } catch (const std::exception&) {
    // Drops the fields read before the exception as well, so the caller gets a complete reading or
    // an empty one.
    r = ExifRead{};
  }
  return r;
}

}  // namespace

std::optional<std::string> start_picture_readers() {
  // The first call's outcome holds for the whole process: later callers get the same text, and a
  // failed start is not tried again.
  static std::once_flag once;
  static std::optional<std::string> problem;
  std::call_once(once, [] {
    if (VIPS_INIT("vorn-organize-sidecar") != 0) {
      const char* why = vips_error_buffer();
      problem = std::string("libvips could not start: ") + (why && *why ? why : "unknown error");
      vips_error_clear();
      return;
    }
    vips_concurrency_set(1);  // the analysis runs one picture per worker already
    sidecar::start_metadata();
  });
  return problem;
}

bool is_picture_extension(const std::string& ext) { return vorn::formats::is_analysed_picture_extension(ext); }

// A digit right before or after the match rules it out, so part of a longer number is not taken
// for a date. "IMG_20230714_102203.jpg" gives 2023-07-14T10:22:03, "IMG-20230714-WA0001.jpg" the
// same day at midnight. The pattern lets a month such as 19 through; make_iso then refuses it.
std::optional<std::string> date_from_file_name(const std::string& name) {
  // Year, month and day (with or without separators), then optionally the time of day.
  static const std::regex re(
    R"((?:^|[^0-9])((?:19|20)[0-9]{2})[-_.]?([01][0-9])[-_.]?([0-3][0-9])(?:(?:[ _T-]|[ _]at[ _])([0-2][0-9])[-_.:]?([0-5][0-9])[-_.:]?([0-5][0-9]))?(?:[^0-9]|$))",
    std::regex::icase);
  std::smatch m;
  if (!std::regex_search(name, m, re)) return std::nullopt;
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  return make_iso(num(1), num(2), num(3), num(4), num(5), num(6));
}

bool screenshot_name(const std::string& name) {
  static const char* kStarts[] = {"screenshot", "screen shot", "screen_shot", "screencapture", "bildschirmfoto",
                                  "captura de pantalla", "captura de tela", "capture d'écran", "capture d’écran",
                                  "schermafbeelding", "スクリーンショット"};
  // The name is lowered before comparing, so entries in kStarts have to be in lower case to match.
  std::string n = host::ascii_lower(name);
  for (const char* s : kStarts)
    if (starts_with(n, s)) return true;
  return false;
}

// The file name is tried before the folder, so a name that tells the app wins over where the file
// lies. Empty means no app was recognised.
std::string messaging_app_of(const std::string& path) {
  std::string name = host::ascii_lower(file_name_of(path));
  static const std::regex whatsapp_android(R"(^img-[0-9]{8}-wa[0-9]+)");
  static const std::regex telegram(R"(^photo_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2})");
  static const std::regex signal(R"(^signal-[0-9]{4}-[0-9]{2}-[0-9]{2})");
  if (starts_with(name, "whatsapp image") || std::regex_search(name, whatsapp_android)) return "WhatsApp";
  if (std::regex_search(name, telegram)) return "Telegram";
  if (std::regex_search(name, signal)) return "Signal";
  if (starts_with(name, "received_")) return "Messenger";
  // The folders these apps save into.
  std::string dir = host::ascii_lower(path.substr(0, path.size() - file_name_of(path).size()));
  // `dir` keeps its closing slash, and the slashes on both sides make the whole folder name match:
  // "/my whatsapp images/" does not count.
  if (dir.find("/whatsapp images/") != std::string::npos || dir.find("/whatsapp/media/") != std::string::npos)
    return "WhatsApp";
  if (dir.find("/telegram images/") != std::string::npos || dir.find("/telegram desktop/") != std::string::npos)
    return "Telegram";
  return {};
}

// Returns the reason to refuse a picture, or nothing. Nothing also comes back when libvips cannot
// open the file, which leaves that error to the caller's own attempt. The memory cost is checked
// only when `share` is given.
std::optional<std::string> oversized_picture(const std::string& path, std::optional<sidecar::DecodeShare>* share) {
  // The declared size is tested first, so a picture over the limit is refused before libvips opens
  // it.
  if (auto head = sidecar::read_picture_head(path))
    if (auto declared = sidecar::read_picture_header(*head))
      if (auto problem = sidecar::pixel_limit_problem(path, declared->width, declared->height)) return problem;
  VipsImage* image = vips_image_new_from_file(path.c_str(), nullptr);  // the header only
  if (!image) {
    vips_error_clear();
    return std::nullopt;
  }
  const auto width = static_cast<std::uint64_t>(vips_image_get_width(image)), height = static_cast<std::uint64_t>(vips_image_get_height(image));
  const auto bands = static_cast<std::uint64_t>(vips_image_get_bands(image));
  const auto sample = static_cast<std::uint64_t>(vips_format_sizeof(vips_image_get_format(image)));
  g_object_unref(image);
  auto problem = sidecar::pixel_limit_problem(path, width, height);
  if (!problem && share) {
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader) vips_error_clear();
    // A decoder that would hold more than the whole budget (a GIF's frame and canvas of 400
    // megapixels) is not started: the picture is told as too large rather than decoded past it.
    const std::uint64_t cost = sidecar::decode_cost(width, height, bands, sample, loader ? loader : "", true);
    if (cost > sidecar::kDecodeBudget) {
      char text[96];
      std::snprintf(text, sizeof text, " needs about %.1f GB of memory to decode, more than the %.1f GB this engine decodes at once.",
                    static_cast<double>(cost) / 1e9, static_cast<double>(sidecar::kDecodeBudget) / 1e9);
      return path + text;
    }
    // Built inside the caller's optional, so the share lasts as long as the caller keeps it.
    share->emplace(cost);
  }
  return problem;
}

PictureFacts read_picture_facts(const std::string& path, std::int64_t mtime_ns) {
  PictureFacts f;
  if (auto problem = start_picture_readers()) {
    f.error = *problem;
    return f;
  }
  // Opening reads the header; the pixels are not decoded, as only width and height are asked for.
  VipsImage* image = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (!image) {
    const char* why = vips_error_buffer();
    std::string text = why && *why ? squeeze(why) : "unknown format";
    vips_error_clear();
    f.error = "Not a readable picture: " + text;
    return f;
  }
  f.readable = true;
  f.width = vips_image_get_width(image);
  f.height = vips_image_get_height(image);
  g_object_unref(image);

  const std::string name = file_name_of(path);
  ExifRead exif = read_exif(path);
  // Sources run from the time of taking down to the file's own time, and one that does not parse
  // falls through to the next. The modified tag is consulted only when the digitized one is empty.
  if (auto iso = exif_date(exif.original)) {
    f.date = PictureDate{*iso, "exif_original", "high"};
    f.signals.push_back("Date taken from EXIF");
  } else if (auto iso2 = exif_date(!exif.digitized.empty() ? exif.digitized : exif.modified)) {
    f.date = PictureDate{*iso2, "exif", "medium"};
    f.signals.push_back("Date from EXIF (not the time of taking)");
  } else if (auto iso3 = date_from_file_name(name)) {
    f.date = PictureDate{*iso3, "file_name", "medium"};
    f.signals.push_back("Date from the file name");
  } else if (mtime_ns > 0) {
    // The file time is turned into local time, so the result depends on the machine's time zone.
    // tm counts years from 1900 and months from 0.
    time_t secs = static_cast<time_t>(mtime_ns / 1000000000);
    struct tm tm{};
    if (::localtime_r(&secs, &tm))
      if (auto iso4 = make_iso(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)) {
        f.date = PictureDate{*iso4, "file_time", "low"};
        f.signals.push_back("Date from the file's modification time");
      }
  }

  std::string make = exif.make, model = exif.model;
  auto first_word = [](const std::string& s) { return host::ascii_lower(s.substr(0, s.find(' '))); };
  // Avoids naming the maker twice: make "ACME Corp" with model "Acme X100" gives "Acme X100",
  // while model "X100" gives "ACME Corp X100".
  if (!model.empty() && !make.empty() && first_word(model) == first_word(make)) make.clear();
  f.camera = squeeze(make + " " + model);
  if (!f.camera.empty()) f.signals.push_back("Camera: " + f.camera);

  // One branch at most applies, so the screenshot reason is not added twice. The messaging and
  // tiny tests below are independent and can add theirs to it.
  if (screenshot_name(name)) {
    f.reasons.push_back(kReasonScreenshot);
    f.signals.push_back("Screenshot: its file name says so");
  } else if (host::ascii_lower(exif.comment) == "screenshot") {
    f.reasons.push_back(kReasonScreenshot);
    f.signals.push_back("Screenshot: marked as one in its EXIF comment");
  }
  std::string app = messaging_app_of(path);
  if (!app.empty()) {
    f.reasons.push_back(kReasonMessaging);
    f.signals.push_back("Saved from " + app);
  }
  // Judged by the longer side, so a long narrow strip is not tiny; a side of exactly kTinyLongSide
  // is not either.
  if (std::max(f.width, f.height) < kTinyLongSide) {
    f.reasons.push_back(kReasonTiny);
    f.signals.push_back("Tiny: " + std::to_string(f.width) + " × " + std::to_string(f.height) + " pixels");
  }
  return f;
}

sidecar::Json picture_thumbnail(const std::string& path, int max_size) {
  if (auto why = start_picture_readers()) throw sidecar::CommandError{*why};
  // Declared at function level because it has to outlast the save below, where pixels may still be
  // decoded.
  std::optional<sidecar::DecodeShare> share;
  if (auto problem = oversized_picture(path, &share)) throw sidecar::CommandError{*problem};
  // VIPS_SIZE_DOWN only shrinks: with max_size 256, 4000 × 3000 becomes 256 × 192 and 100 × 80
  // stays as it is.
  VipsImage* thumb = nullptr;
  // Shrinks on load where the format allows.
  if (vips_thumbnail(path.c_str(), &thumb, max_size, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
    std::string why = vips_error_buffer();
    vips_error_clear();
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw sidecar::CommandError{"Could not read " + path + (why.empty() ? "." : ": " + why)};
  }
  const bool alpha = vips_image_hasalpha(thumb);
  void* buf = nullptr;
  std::size_t len = 0;
  // JPEG has no transparency, so pictures with an alpha channel go out as PNG. libvips works
  // lazily, so damaged pixel data may first show as an error here.
  const int rc = alpha ? vips_pngsave_buffer(thumb, &buf, &len, "compression", 6, nullptr)
                       : vips_jpegsave_buffer(thumb, &buf, &len, "Q", 80, "strip", TRUE, nullptr);
  sidecar::Json out;
  if (rc == 0)
    out = {{"mimeType", alpha ? "image/png" : "image/jpeg"},
           {"base64", host::base64_encode(static_cast<const std::uint8_t*>(buf), len)},
           {"width", vips_image_get_width(thumb)},
           {"height", vips_image_get_height(thumb)}};
  // Buffer and image are released before the error check, so the throw below leaks neither; `out`
  // already holds its own encoded text.
  g_free(buf);
  g_object_unref(thumb);
  if (rc != 0) {
    vips_error_clear();
    throw sidecar::CommandError{"Could not make a small version of " + path + "."};
  }
  return out;
}

}  // namespace organize
