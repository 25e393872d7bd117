// The picture sidecar end to end: pictures made at test time by the vips command, converted by the
// engine, and read back by tools that did not make them (ImageMagick's identify; vipsheader for
// JPEG XL, which this identify cannot read).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/decode_budget.hpp"
#include "common/picture_header.hpp"
#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

const auto& run = test_support::shell_output;
const auto& q = test_support::quoted;
const auto& have = test_support::has_program;

// "<width>x<height>" of a file as an outside decoder reads it ("" when it cannot).
std::string dims(const std::string& path) {
  if (fs::path(path).extension() == ".jxl") {
    // "<path>: <width>x<height> uchar, 3 bands, ..."
    const std::string header = run("vipsheader " + q(path));
    const auto from = header.rfind(": ", header.find(" uchar")), to = header.find(' ', from + 2);
    return from == std::string::npos || to == std::string::npos ? "" : header.substr(from + 2, to - from - 2);
  }
  const auto sizes = test_support::picture_sizes({path});
  return sizes.count(path) ? sizes.at(path) : "";
}

// dims() of several files, by path, reading every file identify reads with one identify.
std::map<std::string, std::string> dims_of(const std::vector<std::string>& paths) {
  std::vector<std::string> pictures;
  std::map<std::string, std::string> jxl;
  for (const auto& path : paths) {
    if (fs::path(path).extension() == ".jxl") jxl[path] = dims(path);
    else pictures.push_back(path);
  }
  auto by_path = test_support::picture_sizes(pictures);
  by_path.merge(jxl);
  return by_path;
}

// A JPEG with an EXIF block: orientation 6 (turn right), a copyright and a GPS latitude reference.
void add_exif(const std::string& jpeg) {
  std::ifstream in(jpeg, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  auto u16 = [](std::string& s, int v) { s += char(v & 255), s += char(v >> 8 & 255); };
  auto u32 = [&](std::string& s, unsigned v) { u16(s, v & 0xffff), u16(s, v >> 16); };
  std::string t = "II*";
  t += '\0';
  u32(t, 8);
  u16(t, 3);  // IFD0: orientation, copyright, GPS pointer
  u16(t, 0x0112), u16(t, 3), u32(t, 1), u16(t, 6), u16(t, 0);
  u16(t, 0x8298), u16(t, 2), u32(t, 5), u32(t, 68);
  u16(t, 0x8825), u16(t, 4), u32(t, 1), u32(t, 50);
  u32(t, 0);
  u16(t, 1);  // the GPS directory: latitude reference "N"
  u16(t, 1), u16(t, 2), u32(t, 2), t += "N", t += '\0', t += '\0', t += '\0';
  u32(t, 0);
  t += std::string("Vorn\0", 5);
  std::string app1 = "\xFF\xE1";
  int len = static_cast<int>(2 + 6 + t.size());
  app1 += char(len >> 8), app1 += char(len & 255);
  app1 += std::string("Exif\0\0", 6) + t;
  data.insert(2, app1);
  std::ofstream(jpeg, std::ios::binary) << data;
}

// A JPEG with an XMP packet giving a GPS position, a camera model, a copyright and a field of an
// application's own namespace.
void add_xmp(const std::string& jpeg, std::string packet = {}) {
  std::ifstream in(jpeg, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), {});
  if (packet.empty())
    packet =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\""
      " xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:vorn=\"http://example.com/vorn/1.0/\""
      " exif:GPSLatitude=\"51,30.0N\" tiff:Model=\"Cam One\" vorn:Album=\"Lake trip\">"
      "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">Vorn</rdf:li></rdf:Alt></dc:rights>"
      "</rdf:Description></rdf:RDF></x:xmpmeta>";
  std::string body = std::string("http://ns.adobe.com/xap/1.0/", 28) + '\0' + packet;
  std::string app1 = "\xFF\xE1";
  app1 += char((body.size() + 2) >> 8), app1 += char((body.size() + 2) & 255);
  data.insert(2, app1 + body);
  std::ofstream(jpeg, std::ios::binary) << data;
}

// The XMP packet of a JPEG as Python finds it in the file ("" when there is none).
std::string xmp_of(const std::string& jpeg) {
  return run("/usr/bin/python3 -c \"import sys;d=open(sys.argv[1],'rb').read();i=d.find(b'<x:xmpmeta');"
             "print(d[i:d.find(b'</x:xmpmeta>')].decode() if i>=0 else '')\" '" + jpeg + "'");
}

// A pixel of a picture as ImageMagick reads it: "r g b" in 0..255.
std::string pixel(const std::string& path, int x, int y) {
  return run("convert " + q(path) + " -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
             " -format '%[fx:int(255*r+.5)] %[fx:int(255*g+.5)] %[fx:int(255*b+.5)]' info:");
}
// pixel() at several places of a picture, read by one ImageMagick.
std::vector<std::string> pixels(const std::string& path, const std::vector<std::pair<int, int>>& places) {
  std::string format;
  for (const auto& [x, y] : places) {
    const std::string at = "p{" + std::to_string(x) + "," + std::to_string(y) + "}";
    format += "%[fx:int(255*" + at + ".r+.5)] %[fx:int(255*" + at + ".g+.5)] %[fx:int(255*" + at + ".b+.5)]\\n";
  }
  std::vector<std::string> out;
  std::istringstream lines(run("convert " + q(path) + " -format '" + format + "' info:"));
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  out.resize(places.size());
  return out;
}
bool near(const std::string& rgb, int r, int g, int b, int tolerance = 40) {
  int pr = -999, pg = -999, pb = -999;
  std::sscanf(rgb.c_str(), "%d %d %d", &pr, &pg, &pb);
  return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
}

// A photo as a phone leaves it: grey with a red band along the top of its stored pixels, stored turned
// (`orientation` as EXIF numbers it), with the place, the camera and its owner in EXIF and in XMP.
void phone_photo(const std::string& path, int orientation, int width = 600, int height = 1100) {
  run("convert -size " + std::to_string(width) + "x" + std::to_string(height) + " 'xc:srgb(153,153,153)' -fill red -draw 'rectangle 0,0 " +
      std::to_string(width - 1) + ",99' -quality 90 " + q(path));
  run("exiftool -q -overwrite_original -Orientation#=" + std::to_string(orientation) +
      " -Make=Pixelcam -Model='Pixel X' -SerialNumber=SN4711 -Artist='Jo Doe' -GPSLatitude=48.8583 -GPSLatitudeRef=N"
      " -GPSLongitude=2.2945 -GPSLongitudeRef=E '-XMP-exif:GPSLatitude=48.8583 N' -XMP-tiff:Make=Pixelcam " + q(path));
}

// Every tag exiftool reads from a file, as group:name → value.
// The tags of several files read by one exiftool (a process of its own takes about a second to start),
// by path.
std::map<std::string, Json> exif_tags(const std::vector<std::string>& paths) {
  std::string args;
  for (const auto& path : paths) args += " " + q(path);
  Json all = Json::parse(run("exiftool -j -a -G1" + args), nullptr, false);
  std::map<std::string, Json> by_path;
  if (all.is_array())
    for (auto& one : all) by_path[one.value("SourceFile", "")] = one;
  return by_path;
}

Json exif_tags(const std::string& path) {
  const auto tags = exif_tags(std::vector<std::string>{path});
  return tags.count(path) ? tags.at(path) : Json::object();
}

constexpr const char* kSourceFormats[] = {"jpg", "png", "webp", "tif", "gif"};

// Made once for all the shards of a run (made_once_all) and copied into each test's folder: each vips
// command takes about half a second to start, several on a loaded machine. The commands work in a
// temporary folder of their own.
std::string in_scratch(const std::string& commands) {
  return "t=$(mktemp -d) && (" + commands + "); s=$?; rm -rf \"$t\"; exit $s";
}

// A 64 × 48 gradient, saved in several source formats (pic.<format>).
const test_support::TempDir& gradient_sources() {
  static const test_support::TempDir made("picture-sources");
  static const bool done = [] {
    std::string cmd = "vips xyz \"$t/xy.v\" 64 48 && vips extract_band \"$t/xy.v\" \"$t/x.v\" 0 && vips bandjoin_const \"$t/x.v\" \"$t/g.v\" '40 200'";
    std::vector<fs::path> dests;
    for (const char* ext : kSourceFormats) {
      cmd += " && vips cast \"$t/g.v\" {out" + std::to_string(dests.size()) + "} uchar";
      dests.push_back(made / ("pic." + std::string(ext)));
    }
    return test_support::made_once_all(in_scratch(cmd), dests);
  }();
  EXPECT_TRUE(done) << "the gradient sources were not made";
  return made;
}

// A 1800 × 1800 noise PNG, slow to encode and to convert, made once.
const std::string& noise_png() {
  static const test_support::TempDir made("picture-noise");
  static const std::string png = [] {
    const fs::path big = made / "big.png";
    EXPECT_TRUE(test_support::made_once(in_scratch("vips gaussnoise \"$t/n.v\" 1800 1800 --seed 7 && vips cast \"$t/n.v\" {out} uchar"), big));
    return big.string();
  }();
  return png;
}

class PictureEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have("vips") || !have("identify")) GTEST_SKIP() << "needs the vips command and ImageMagick's identify";
    ASSERT_TRUE(dir_.ok());
    src_ = dir_ / "src";
    out_ = dir_ / "out";
    fs::create_directories(src_);
    for (const char* ext : kSourceFormats) {
      const std::string name = "pic." + std::string(ext);
      ASSERT_TRUE(fs::exists(gradient_sources() / name)) << name;
      fs::copy_file(gradient_sources() / name, src_ + "/" + name);
    }
  }
  Json plan(const Json& inputs, const Json& formats, Json extra = Json::object()) {
    Json req = {{"inputs", inputs}, {"outputDir", out_}, {"outputFormats", formats}, {"conflict", "rename"},
                {"selfConvert", "ask"}, {"preserveStructure", false}, {"sourceRoots", Json::array()}};
    req.update(extra);
    return sc_.call("plan_conversions", req);
  }
  // Converts one file to one output with the given settings; the result item.
  Json convert_one(const std::string& input, const std::string& format, const std::string& output, Json settings) {
    Json row = {{"id", "r1"}, {"input", {{"path", input}}}, {"outputFile", output}, {"outputFormat", format},
                {"conflictKind", "none"}, {"decision", "convert"}};
    Json p = {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", format}, {"outputFormats", {format}}};
    p.update(settings);
    Json r = sc_.call("convert_images", {{"plan", p}, {"rows", Json::array({row})}});
    EXPECT_TRUE(r.value("ok", false)) << r.dump();
    return r["payload"]["results"][0];
  }
  static Json inputs_of(const std::vector<std::string>& paths) {
    Json list = Json::array();
    for (const auto& p : paths) list.push_back({{"path", p}});
    return list;
  }

  test_support::TempDir dir_{"picture-engine"};
  std::string src_, out_;
  test_support::SidecarProcess sc_{"vorn-picture-sidecar", {"--gui"}};
};

TEST_F(PictureEngine, EveryReadableInputBecomesEveryWritableOutputWithItsSize) {
  Json caps = sc_.call("get_capabilities")["payload"];
  for (const char* id : {"jpeg", "png", "webp", "tiff", "gif"}) EXPECT_TRUE(caps["formats"][id]["read"]) << id;
  // Sources only: nothing in libvips writes them.
  for (const char* id : {"psd", "svg"}) EXPECT_FALSE(caps["formats"][id]["write"]) << id;
  Json formats = Json::array();
  for (auto& [id, rw] : caps["formats"].items())
    if (rw["write"].get<bool>()) formats.push_back(id);
  ASSERT_GE(formats.size(), 8u);
  std::vector<std::string> sources;
  for (const char* ext : {"jpg", "png", "webp", "tif", "gif"}) sources.push_back(src_ + "/pic." + ext);
  Json planned = plan(inputs_of(sources), formats, {{"omitRows", true}});
  ASSERT_TRUE(planned["ok"]) << planned.dump();
  EXPECT_EQ(planned["payload"]["rowCount"], sources.size() * formats.size());
  Json done = sc_.call("convert_images", {{"plan", {{"outputDir", out_}}}, {"usePreparedPlan", true},
                                          {"planId", planned["payload"]["planId"]}});
  ASSERT_TRUE(done["ok"]) << done.dump();
  EXPECT_EQ(done["payload"]["completed"], sources.size() * formats.size()) << done.dump().substr(0, 2000);
  std::vector<std::string> outputs;
  for (const auto& item : done["payload"]["results"]) outputs.push_back(item["output"]);
  const auto sizes = dims_of(outputs);
  for (const auto& item : done["payload"]["results"]) {
    const std::string output = item["output"];
    EXPECT_EQ(sizes.count(output) ? sizes.at(output) : "", "64x48") << item["input"] << " -> " << output;
  }
}

TEST_F(PictureEngine, SettingsLandInTheOutput) {
  std::string jpg = src_ + "/pic.jpg";
  struct Case {
    Json resize;
    std::string expected;
  };
  const Case cases[] = {
      {{{"mode", "fit"}, {"width", 32}, {"height", 32}}, "32x24"},
      {{{"mode", "fit"}, {"width", 640}, {"height", 640}}, "64x48"},  // never enlarged
      {{{"mode", "fill"}, {"width", 20}, {"height", 20}}, "20x20"},
      {{{"mode", "stretch"}, {"width", 10}, {"height", 30}}, "10x30"},
      {{{"mode", "exact"}, {"width", 40}, {"height", 40}}, "40x40"},
      {{{"mode", "percent"}, {"percent", 50}}, "32x24"},
      {{{"mode", "fit"}, {"width", 16}, {"height", 16}, {"filter", "neighbor"}}, "16x12"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = out_ + "/r" + std::to_string(++n) + ".png";
    Json item = convert_one(jpg, "png", out, {{"resize", c.resize}});
    EXPECT_EQ(item["status"], "completed") << item.dump();
    EXPECT_EQ(dims(out), c.expected) << c.resize.dump();
  }
  // JPEG quality in its q:v scale: 2 is the best, 31 the worst.
  convert_one(jpg, "jpeg", out_ + "/best.jpg", {{"quality", {{"qualityValue", 2}}}});
  convert_one(jpg, "jpeg", out_ + "/worst.jpg", {{"quality", {{"qualityValue", 31}}}});
  EXPECT_GT(std::stoi(run("identify -format %Q " + q(out_ + "/best.jpg"))), 90);
  EXPECT_LT(std::stoi(run("identify -format %Q " + q(out_ + "/worst.jpg"))), 20);

  // Pure green stored in a wide-gamut profile: a format that cannot carry the profile gets the
  // colours the profile meant (sRGB green), one that can keeps both.
  std::string wide = src_ + "/p3.png";
  run("vips black " + q(dir_ / "k.v") + " 8 8 --bands 3 && vips linear " + q(dir_ / "k.v") + " " + q(dir_ / "green.v") +
      " '1 1 1' '0 255 0' --uchar && vips icc_transform " + q(dir_ / "green.v") + " " + q(wide) + " p3 --input-profile srgb");
  ASSERT_EQ(run("vips getpoint " + q(wide) + " 2 2"), "117 251 76");
  for (const char* format : {"gif", "ppm"}) {
    std::string out = out_ + "/green." + format;
    convert_one(wide, format, out, {{"color", {{"iccOut", "keep"}}}});
    int r = -1, g = -1, b = -1;
    std::sscanf(run("vips getpoint " + q(out) + " 2 2").c_str(), "%d %d %d", &r, &g, &b);
    EXPECT_TRUE(r < 8 && g > 247 && b < 8) << format << ": " << r << " " << g << " " << b;
  }
  convert_one(wide, "png", out_ + "/green.png", {{"color", {{"iccOut", "keep"}}}});
  EXPECT_EQ(run("vips getpoint " + q(out_ + "/green.png") + " 2 2"), "117 251 76");
}

TEST_F(PictureEngine, RotationAndMetadataPolicies) {
  std::string jpg = src_ + "/pic.jpg";
  add_exif(jpg);
  ASSERT_EQ(run("identify -format '%[EXIF:GPSLatitudeRef]' " + q(jpg)), "N");
  auto exif = [](const std::string& path, const char* tag) {
    return run("identify -format '%[EXIF:" + std::string(tag) + "]' " + q(path));
  };
  convert_one(jpg, "jpeg", out_ + "/keep.jpg", {{"autoRotate", false}});
  EXPECT_EQ(dims(out_ + "/keep.jpg"), "64x48");
  EXPECT_EQ(exif(out_ + "/keep.jpg", "GPSLatitudeRef"), "N");
  convert_one(jpg, "jpeg", out_ + "/turned.jpg", {{"autoRotate", true}, {"metadata", {{"mode", "keep-all"}, {"stripGps", true}}}});
  EXPECT_EQ(dims(out_ + "/turned.jpg"), "48x64");
  EXPECT_EQ(exif(out_ + "/turned.jpg", "GPSLatitudeRef"), "");
  EXPECT_EQ(exif(out_ + "/turned.jpg", "Copyright"), "Vorn");
  convert_one(jpg, "jpeg", out_ + "/bare.jpg", {{"metadata", {{"mode", "strip-all"}}}});
  EXPECT_EQ(exif(out_ + "/bare.jpg", "Copyright"), "");
}

TEST_F(PictureEngine, StripGpsAndDeviceAlsoTrimTheXmpPacket) {
  std::string jpg = src_ + "/pic.jpg";
  add_xmp(jpg);
  ASSERT_NE(xmp_of(jpg).find("GPSLatitude"), std::string::npos);
  struct Case {
    Json metadata;
    bool gps, model, rights;
  };
  const Case cases[] = {
      {{{"mode", "keep-all"}}, true, true, true},
      {{{"mode", "keep-all"}, {"stripGps", true}}, false, true, true},
      {{{"mode", "keep-all"}, {"stripDeviceIdentity", true}}, true, false, true},
      {{{"mode", "safe"}}, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string out = out_ + "/x" + std::to_string(++n) + ".jpg";
    EXPECT_EQ(convert_one(jpg, "jpeg", out, {{"metadata", c.metadata}})["status"], "completed");
    std::string xmp = xmp_of(out);
    EXPECT_EQ(xmp.find("GPSLatitude") != std::string::npos, c.gps) << c.metadata << xmp;
    EXPECT_EQ(xmp.find("Cam One") != std::string::npos, c.model) << c.metadata << xmp;
    EXPECT_EQ(xmp.find("Vorn") != std::string::npos, c.rights) << c.metadata << xmp;
    EXPECT_EQ(xmp.find("Lake trip") != std::string::npos, c.rights) << c.metadata << xmp;
  }
  // A damaged packet cannot be trimmed: the row fails rather than keep what it was asked to remove.
  std::string broken = src_ + "/broken.jpg";
  run("vips copy " + q(src_ + "/pic.png") + " " + q(broken));
  add_xmp(broken, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><oops");
  Json item = convert_one(broken, "jpeg", out_ + "/broken.jpg", {{"metadata", {{"mode", "keep-all"}, {"stripGps", true}}}});
  EXPECT_EQ(item["status"], "failed");
  EXPECT_NE(item.value("detail", "").find("XMP metadata is damaged"), std::string::npos) << item.dump();
  EXPECT_FALSE(fs::exists(out_ + "/broken.jpg"));
}

TEST_F(PictureEngine, PlanFindingsTellWhatWillFailOrBeLost) {
  std::string jpg = src_ + "/pic.jpg", icc = src_ + "/icc.jpg", alpha = src_ + "/alpha.png";
  add_exif(jpg);
  run("vips icc_transform " + q(src_ + "/pic.png") + " " + q(icc) + " srgb --input-profile srgb");
  run("vips bandjoin_const " + q(src_ + "/pic.png") + " " + q(alpha) + " 128");
  std::ofstream(src_ + "/empty.jpg").close();
  Json scanned = sc_.call("scan_images", {{"paths", {jpg, icc, alpha}}})["payload"]["files"];
  ASSERT_EQ(scanned.size(), 3u);
  scanned.push_back({{"path", src_ + "/gone.jpg"}});
  scanned.push_back({{"path", src_ + "/empty.jpg"}});
  scanned.push_back({{"path", src_ + "/pic.png"}, {"width", "wide"}, {"hasAlpha", "yes"}});  // odd fields are no sizes
  Json planned = plan(scanned, {"ppm", "svg"})["payload"];
  std::map<std::string, std::string> rows;  // row id -> input
  for (const auto& r : planned["rows"]) rows[r["id"]] = r["input"]["path"];
  std::map<std::string, Json> by_code;
  for (const auto& f : planned["preflightFindings"]) by_code[f["code"]] = f;
  struct Case {
    const char* code;
    const char* severity;
    const char* row_input;  // the finding names that source's row, or nullptr
    const char* says;
  };
  const Case cases[] = {
      {"source-missing", "warning", "gone.jpg", "no longer exists"},
      {"source-empty", "warning", "empty.jpg", "empty (0 bytes)"},
      {"alpha-channel-lost", "warning", "alpha.png", "alpha.png has transparency that PPM"},
      {"metadata-fields-dropped", "info", nullptr, "EXIF metadata (GPS position, copyright or author)"},
      {"icc-profile-stripped", "info", nullptr, "1 picture has an embedded colour profile"},
      {"unsupported-output-format", "warning", nullptr, "SVG files are read but never written; its rows are skipped."},
      {"estimated-size-larger-than-source", "info", nullptr, "2 PPM outputs will likely be larger"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(by_code.count(c.code)) << c.code << " in " << planned["preflightFindings"].dump();
    const Json& f = by_code[c.code];
    EXPECT_EQ(f["severity"], c.severity) << c.code;
    EXPECT_NE(f["message"].get<std::string>().find(c.says), std::string::npos) << f.dump();
    if (c.row_input) EXPECT_EQ(fs::path(rows[f["rowId"]]).filename(), c.row_input) << f.dump();
    else EXPECT_FALSE(f.contains("rowId")) << f.dump();
  }
  EXPECT_EQ(by_code.size(), std::size(cases)) << planned["preflightFindings"].dump();
  // The same sources to a format that keeps all of it: the sources that will fail and the size remain.
  std::set<std::string> clean;
  Json png_plan = plan(scanned, {"png"});
  for (const auto& f : png_plan["payload"]["preflightFindings"]) clean.insert(f["code"]);
  EXPECT_EQ(clean, (std::set<std::string>{"source-missing", "source-empty", "estimated-size-larger-than-source"}));
  // An output folder that cannot be written blocks the run (root may write anywhere).
  if (::geteuid() != 0) {
    fs::create_directories(dir_ / "locked");
    fs::permissions(dir_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    Json locked = plan(inputs_of({src_ + "/pic.png"}), {"png"}, {{"outputDir", dir_ / "locked/out"}})["payload"];
    ASSERT_EQ(locked["preflightFindings"].size(), 1u) << locked.dump();
    EXPECT_EQ(locked["preflightFindings"][0]["code"], "output-volume-readonly");
    EXPECT_EQ(locked["preflightFindings"][0]["severity"], "blocker");
    fs::permissions(dir_ / "locked", fs::perms::owner_all);
  }
}

TEST_F(PictureEngine, BadInputFailsItsRowAndTheEngineLives) {
  std::string jpg = src_ + "/pic.jpg";
  std::ofstream(src_ + "/empty.jpg").close();
  std::ofstream(src_ + "/words.jpg") << "not a picture at all";
  {
    std::ifstream in(jpg, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(src_ + "/cut.jpg", std::ios::binary) << data.substr(0, data.size() / 2);
  }
  // A header that claims 900 megapixels.
  std::ofstream(src_ + "/bomb.ppm", std::ios::binary) << "P6\n30000 30000\n255\n" << std::string(64, '\x7f');
  // Each failure is a sentence about the file; the decoder's own words are kept apart.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"empty.jpg", "empty (0 bytes)", ""}, {"words.jpg", "not a picture", ""},
      {"cut.jpg", "This picture is damaged or incomplete.", "Premature end"}, {"bomb.ppm", "too large to decode", ""}};
  for (const auto& [name, detail, technical] : cases) {
    Json item = convert_one(src_ + "/" + name, "png", out_ + "/" + name + ".png", Json::object());
    EXPECT_EQ(item["status"], "failed") << name;
    EXPECT_NE(item.value("detail", "").find(detail), std::string::npos) << name << ": " << item.dump();
    EXPECT_NE(item.value("technicalDetail", "").find(technical), std::string::npos) << name << ": " << item.dump();
    EXPECT_FALSE(fs::exists(out_ + "/" + name + ".png")) << name;
  }
  EXPECT_TRUE(sc_.call("get_capabilities")["ok"]);
  EXPECT_FALSE(sc_.call("read_thumbnail", {{"path", src_ + "/bomb.ppm"}})["ok"]);
}

// A GIF of 40 bytes whose screen and one image declare width x height, every pixel the background.
std::string declared_gif(unsigned width, unsigned height) {
  auto u16 = [](unsigned v) { return std::string{char(v & 255), char(v >> 8 & 255)}; };
  std::string head = "GIF89a" + u16(width) + u16(height) + std::string(3, '\0');
  std::string image = "\x2c" + u16(0) + u16(0) + u16(width) + u16(height) + std::string(1, '\0') + "\x02";
  std::size_t data = 40 - head.size() - image.size() - 3;
  return head + image + char(data) + "\x84\x01" + std::string(data - 2, '\0') + std::string(1, '\0') + "\x3b";
}

// The engine kept every decoded picture in libvips' operation cache after answering (ten 8000 x 8000
// GIFs left 2.6 GB resident), and its budget counted a GIF's RGB frame only, while the decoder also
// holds an RGBA canvas. What a batch of tiny files declaring large canvases holds stays within the
// budget while it runs, and is given back when it ends.
TEST_F(PictureEngine, DecodedPicturesStayWithinTheBudgetAndAreGivenBackAfterTheAnswer) {
  Json rows = Json::array();
  for (int i = 0; i < 6; ++i) {
    const std::string name = "wide" + std::to_string(i);
    std::ofstream(src_ + "/" + name + ".gif", std::ios::binary) << declared_gif(8000, 8000);
    rows.push_back({{"id", name}, {"input", {{"path", src_ + "/" + name + ".gif"}}}, {"outputFile", out_ + "/" + name + ".jpg"},
                    {"outputFormat", "jpeg"}, {"conflictKind", "none"}, {"decision", "convert"}});
  }
  ASSERT_EQ(run("vipsheader -f width " + q(src_ + "/wide0.gif")), "8000");
  const long before = test_support::resident_mb(sc_.child().pid());
  Json plan = {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", "jpeg"}, {"outputFormats", {"jpeg"}}};
  Json r = sc_.call("convert_images", {{"plan", plan}, {"rows", rows}}, 300s);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  for (const auto& item : r["payload"]["results"]) EXPECT_EQ(item["status"], "completed") << item.dump();
  EXPECT_EQ(dims(out_ + "/wide5.jpg"), "8000x8000");
  const long peak = test_support::peak_resident_mb(sc_.child().pid()), after = test_support::resident_mb(sc_.child().pid());
  EXPECT_LT(peak, static_cast<long>(sidecar::kDecodeBudget / 1000000) + 300) << "peak MB";
  // What the cache kept was gigabytes; what the allocator keeps of freed buffers after a batch varies
  // with the machine's load (70-250 MB measured on a loaded machine), so the bound is set above that.
  EXPECT_LT(after, before + 400) << "MB resident after the batch, " << before << " before";
}

// libvips keeps one error buffer for the process: with eight slots failing at once, rows carried
// another file's error (or none). Every row names its own file's fault.
TEST_F(PictureEngine, RowsFailingAtOnceKeepTheirOwnErrors) {
  run("vips xyz " + q(dir_ / "big.v") + " 1200 900 && vips cast " + q(dir_ / "big.v") + " " + q(dir_ / "big.jpg") +
      " uchar && vips cast " + q(dir_ / "big.v") + " " + q(dir_ / "big.png") + " uchar");
  auto cut = [&](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(to, std::ios::binary) << data.substr(0, data.size() / 3);
  };
  Json rows = Json::array();
  std::map<std::string, std::string> fault;  // input -> the words its own error has
  for (int i = 0; i < 24; ++i) {
    bool jpeg = i % 2 == 0;
    std::string input = src_ + "/cut" + std::to_string(i) + (jpeg ? ".jpg" : ".png");
    cut(dir_ / (jpeg ? "big.jpg" : "big.png"), input);
    fault[input] = jpeg ? "VipsJpeg" : "png";
    rows.push_back({{"id", "r" + std::to_string(i)}, {"input", {{"path", input}}}, {"outputFile", out_ + "/o" + std::to_string(i) + ".webp"},
                    {"outputFormat", "webp"}, {"conflictKind", "none"}, {"decision", "convert"}});
  }
  Json plan = {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", "webp"}, {"outputFormats", {"webp"}},
               {"maxConcurrentEncoders", 8}};
  Json r = sc_.call("convert_images", {{"plan", plan}, {"rows", rows}}, 120s);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  for (const auto& item : r["payload"]["results"]) {
    // The row's sentence is about the user's file; the decoder's own words stay behind it.
    std::string input = item["input"], detail = item.value("technicalDetail", "");
    EXPECT_EQ(item["status"], "failed") << input;
    EXPECT_EQ(item.value("detail", ""), "This picture is damaged or incomplete.") << item.dump();
    EXPECT_NE(detail.find(fault[input]), std::string::npos) << input << ": " << detail;
    EXPECT_EQ(detail.find(fault[input] == "png" ? "VipsJpeg" : "png"), std::string::npos) << input << ": " << detail;
  }
}

// Memory for decoding is budgeted by decoded size, not by pixels: a 16-bit picture of 380 megapixels
// (2.3 GB decoded) is under the pixel limit but over the whole budget, and is refused before decoding.
TEST_F(PictureEngine, APictureNeedingMoreThanTheDecodeBudgetIsRefused) {
  const std::string deep = src_ + "/deep.ppm";
  std::ofstream(deep, std::ios::binary) << "P6\n20000 19000\n65535\n" << std::string(64, '\x7f');
  const std::string sentence = "deep.ppm needs about 2.3 GB of memory to decode, more than the 1.6 GB this engine decodes at once.";
  Json item = convert_one(deep, "png", out_ + "/deep.png", Json::object());
  EXPECT_EQ(item["status"], "failed");
  EXPECT_EQ(item.value("detail", ""), sentence) << item.dump();
  Json thumb = sc_.call("read_thumbnail", {{"path", deep}});
  EXPECT_EQ(thumb.value("error", ""), "Could not read " + deep + ": " + sentence) << thumb.dump();
}

// The header reader the engines ask before decoding reads what outside tools read, for every format
// it knows, and nothing from a header cut short.
TEST_F(PictureEngine, DeclaredSizesAreReadFromTheHeaderAlone) {
  run("vips black " + q(dir_ / "b.v") + " 1234 567 --bands 3");
  const std::vector<std::string> made = {"png", "jpg", "webp", "tif", "gif", "bmp", "psd"};
  for (const auto& ext : made) {
    std::string file = dir_ / ("b." + ext);
    if (ext == "bmp" || ext == "psd") run("convert " + q(dir_ / "b.png") + " " + q(file));
    else run("vips copy " + q(dir_ / "b.v") + " " + q(file) + (ext == "webp" ? "[lossless]" : ext == "tif" ? "[compression=deflate]" : ""));
    auto head = sidecar::read_picture_head(file);
    ASSERT_TRUE(head) << ext;
    auto header = sidecar::read_picture_header(*head);
    ASSERT_TRUE(header) << ext;
    EXPECT_EQ(std::to_string(header->width) + "x" + std::to_string(header->height), dims(file)) << ext;
    EXPECT_FALSE(sidecar::read_picture_header(head->substr(0, 8))) << ext;
  }
  EXPECT_FALSE(sidecar::read_picture_head(dir_ / "b.v-missing"));
  EXPECT_FALSE(sidecar::read_picture_head(dir_.str()));  // a folder is not read
  EXPECT_FALSE(sidecar::read_picture_header("P6\n30000 30000\n255\n"));  // a format it leaves to the decoder
}

TEST_F(PictureEngine, PlansFindConflictsAndKeepNamesInsideTheOutputFolder) {
  std::string jpg = src_ + "/pic.jpg", png = src_ + "/pic.png";
  fs::create_directories(out_);
  std::ofstream(out_ + "/pic.webp") << "older";
  Json planned = plan(inputs_of({jpg, png}), {"webp"}, {{"conflict", "ask"}});
  ASSERT_TRUE(planned["ok"]) << planned.dump();
  const Json& rows = planned["payload"]["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["conflictKind"], "existing-output");
  EXPECT_EQ(planned["payload"]["pendingConflictCount"], 1);
  // The second source would land on the same name: it gets a free one at once.
  EXPECT_EQ(rows[1]["outputFile"], out_ + "/pic-copy(1).webp");
  std::string id = planned["payload"]["planId"];
  Json counts = sc_.call("resolve_prepared_plan_conflicts", {{"planId", id}, {"resolution", "rename"}})["payload"];
  EXPECT_EQ(counts["pendingConflictCount"], 0);
  EXPECT_EQ(counts["readyRowCount"], 2);
  Json page = sc_.call("get_prepared_plan", {{"planId", id}, {"offset", 0}, {"limit", 1}})["payload"];
  EXPECT_EQ(page["rows"][0]["outputFile"], out_ + "/pic-copy(2).webp");
  EXPECT_TRUE(page["hasMore"]);
  // Encoding overrides: a count query changes nothing; scope "all" sets every row of the format.
  Json query = sc_.call("apply_prepared_encoding_overrides", {{"planId", id}, {"rowId", "r1"}, {"scope", "row"}})["payload"];
  EXPECT_EQ(query["matchingFormatCount"], 2);
  EXPECT_EQ(query["affectedCount"], 0);
  Json set = sc_.call("apply_prepared_encoding_overrides",
                      {{"planId", id}, {"rowId", "r1"}, {"scope", "all"}, {"encoding", {{"qualityValue", 40}}}})["payload"];
  EXPECT_EQ(set["affectedCount"], 2);
  EXPECT_EQ(sc_.call("get_prepared_plan", {{"planId", id}, {"offset", 1}, {"limit", 10}})["payload"]["rows"][0]["quality"]["qualityValue"], 40);
  // A null encoding takes the rows' own away again, and a call without one still only counts.
  Json cleared = sc_.call("apply_prepared_encoding_overrides", {{"planId", id}, {"rowId", "r1"}, {"scope", "all"}, {"encoding", nullptr}})["payload"];
  EXPECT_EQ(cleared["affectedCount"], 2) << cleared;
  EXPECT_FALSE(sc_.call("get_prepared_plan", {{"planId", id}, {"offset", 1}, {"limit", 10}})["payload"]["rows"][0].contains("quality"));
  EXPECT_EQ(sc_.call("apply_prepared_encoding_overrides", {{"planId", id}, {"rowId", "r1"}, {"scope", "all"}})["payload"]["affectedCount"], 0);

  // An output onto its own source, in the source's folder.
  Json self = plan(inputs_of({jpg}), {"jpeg"}, {{"outputDir", src_}, {"selfConvert", "skip"}})["payload"];
  EXPECT_EQ(self["rows"][0]["conflictKind"], "same-as-input");
  EXPECT_EQ(self["rows"][0]["decision"], "skip");
  // Templates cannot leave the output folder.
  for (const char* bad : {"../{filename}.{ext}", "sub/{filename}.{ext}", "..\\x.{ext}"}) {
    Json refused = plan(inputs_of({jpg}), {"png"}, {{"rename", {{"template", bad}}}});
    EXPECT_FALSE(refused["ok"]) << bad;
  }
  // A folder job leaves out what lies in its own output folder.
  std::string inner = src_ + "/optimized";
  fs::create_directories(inner);
  fs::copy_file(png, inner + "/old.png");
  Json own = plan(inputs_of({png, inner + "/old.png"}), {"webp"}, {{"outputDir", inner}, {"sourceRoots", {src_}}})["payload"];
  EXPECT_EQ(own["rowCount"], 1);
}

// Two source roots that each hold CD2/01.png keep their places in branches of their own: neither names
// the other's output. Branches that are not one folder name per root are refused.
TEST_F(PictureEngine, SourceRootsWithBranchesNeverShareAnOutput) {
  std::vector<std::string> sources;
  for (const char* root : {"/first", "/second"}) {
    fs::create_directories(src_ + root + "/CD2");
    fs::copy_file(src_ + "/pic.png", src_ + root + "/CD2/01.png");
    sources.push_back(src_ + root + "/CD2/01.png");
  }
  Json roots = {src_ + "/first", src_ + "/second"};
  Json extra = {{"preserveStructure", true}, {"sourceRoots", roots}, {"sourceBranches", {"Pics", "Pics (2)"}}, {"conflict", "overwrite"}};
  Json planned = plan(inputs_of(sources), {"webp"}, extra)["payload"];
  ASSERT_EQ(planned["rows"].size(), 2u) << planned.dump();
  EXPECT_EQ(planned["rows"][0]["outputFile"], out_ + "/Pics/CD2/01.webp");
  EXPECT_EQ(planned["rows"][1]["outputFile"], out_ + "/Pics (2)/CD2/01.webp");
  for (const Json& bad : {Json({"Pics"}), Json({"Pics", "../up"}), Json({"Pics", ""})}) {
    extra["sourceBranches"] = bad;
    Json refused = plan(inputs_of(sources), {"webp"}, extra);
    EXPECT_FALSE(refused.value("ok", true)) << bad.dump();
    EXPECT_NE(refused.dump().find("sourceBranches"), std::string::npos) << refused.dump();
  }
}

// Rows sent by the page: under "overwrite" two rows aimed at one name both land, the later under a free
// name; only a row decided "overwrite" replaces a file on disk, and a name taken since planning is
// not replaced but gets the next free copy name.
TEST_F(PictureEngine, RunRowsNeverWriteOverEachOtherOrAnUndecidedFile) {
  fs::create_directories(out_);
  std::ofstream(out_ + "/kept.webp") << "mine";
  std::ofstream(out_ + "/gone.webp") << "old";
  auto row = [&](const std::string& id, const std::string& in, const std::string& name, bool replace) {
    Json r = {{"id", id}, {"input", {{"path", src_ + "/" + in}}}, {"outputFile", out_ + "/" + name},
              {"outputFormat", "webp"}, {"conflictKind", "none"}, {"decision", "convert"}};
    if (replace) r["replacesExisting"] = true;
    return r;
  };
  Json rows = {row("r1", "pic.jpg", "same.webp", true), row("r2", "pic.png", "same.webp", true),
               row("r3", "pic.gif", "kept.webp", false), row("r4", "pic.tif", "gone.webp", true)};
  Json p = {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", "webp"}, {"outputFormats", {"webp"}},
            {"conflict", "overwrite"}};
  Json r = sc_.call("convert_images", {{"plan", p}, {"rows", rows}});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["payload"]["completed"], 4) << r.dump();
  std::set<std::string> outputs;
  for (const auto& item : r["payload"]["results"]) outputs.insert(item.value("output", ""));
  EXPECT_EQ(outputs, (std::set<std::string>{out_ + "/same.webp", out_ + "/same-copy(1).webp", out_ + "/kept-copy(1).webp",
                                            out_ + "/gone.webp"}));
  std::ifstream kept(out_ + "/kept.webp");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), {}), "mine");
  for (const char* name : {"same.webp", "same-copy(1).webp", "kept-copy(1).webp", "gone.webp"})
    EXPECT_EQ(dims(out_ + "/" + name), "64x48") << name;
}

// A kept plan run by its id with what the review changed row by row: a waiting conflict overwritten, a
// ready row left out with its reason, a row renamed and rows given encodings of their own. The kept plan
// itself is not changed by the run, and overrides naming no row of it, or one row twice, are refused.
TEST_F(PictureEngine, AKeptPlanRunsWithTheReviewsRowOverrides) {
  fs::create_directories(out_);
  std::ofstream(out_ + "/pic.webp") << "older";
  Json planned = plan(inputs_of({src_ + "/pic.jpg", src_ + "/pic.png", src_ + "/pic.gif", src_ + "/pic.tif"}), {"webp"},
                      {{"conflict", "ask"}, {"omitRows", true}})["payload"];
  ASSERT_EQ(planned["rowCount"], 4) << planned.dump();
  ASSERT_EQ(planned["pendingConflictCount"], 1);
  const std::string id = planned["planId"];
  auto run = [&](const Json& overrides) {
    return sc_.call("convert_images", {{"plan", {{"outputDir", out_}, {"outputFormat", "webp"}, {"outputFormats", {"webp"}}}},
                                       {"usePreparedPlan", true}, {"planId", id}, {"rowOverrides", overrides}});
  };
  for (const Json& bad : {Json::array({{{"id", "r9"}, {"decision", "skip"}}}),
                          Json::array({{{"id", "r3"}, {"decision", "skip"}}, {{"id", "r3"}, {"decision", "convert"}}}),
                          Json::array({{{"id", "r3"}, {"outputFile", "relative.webp"}}}), Json("r3")}) {
    Json refused = run(bad);
    EXPECT_FALSE(refused.value("ok", true)) << bad.dump();
  }
  EXPECT_FALSE(fs::exists(out_ + "/pic-copy(1).webp")) << "a refused run wrote nothing";
  Json done = run(Json::array({{{"id", "r1"}, {"decision", "overwrite"}},
                               {{"id", "r2"}, {"decision", "skip"}, {"detail", "Skipped: another file of this batch writes the same output."}},
                               {{"id", "r3"}, {"decision", "rename"}, {"outputFile", out_ + "/small.webp"}, {"quality", {{"qualityValue", 2}}}},
                               {{"id", "r4"}, {"outputFile", out_ + "/fine.webp"}, {"quality", {{"qualityValue", 100}}}}}));
  ASSERT_TRUE(done.value("ok", false)) << done.dump();
  EXPECT_EQ(done["payload"]["completed"], 3) << done.dump();
  EXPECT_EQ(done["payload"]["skipped"], 1);
  std::map<std::string, Json> by_input;
  for (const auto& item : done["payload"]["results"]) by_input[item["input"]] = item;
  EXPECT_EQ(by_input[src_ + "/pic.jpg"].value("output", ""), out_ + "/pic.webp");
  EXPECT_EQ(dims(out_ + "/pic.webp"), "64x48") << "the overwritten file holds the new picture";
  EXPECT_EQ(by_input[src_ + "/pic.png"]["status"], "skipped");
  EXPECT_EQ(by_input[src_ + "/pic.png"].value("detail", ""), "Skipped: another file of this batch writes the same output.");
  EXPECT_FALSE(fs::exists(out_ + "/pic-copy(1).webp"));
  EXPECT_EQ(by_input[src_ + "/pic.gif"].value("output", ""), out_ + "/small.webp");
  EXPECT_EQ(by_input[src_ + "/pic.tif"].value("output", ""), out_ + "/fine.webp");
  EXPECT_LT(fs::file_size(out_ + "/small.webp"), fs::file_size(out_ + "/fine.webp")) << "each row kept its own encoding";
  // The kept plan is as it was planned: its conflict still waits and its names are its own.
  Json page = sc_.call("get_prepared_plan", {{"planId", id}, {"offset", 0}, {"limit", 10}})["payload"];
  EXPECT_EQ(page["rows"][0]["decision"], "ask");
  EXPECT_EQ(page["rows"][2]["outputFile"], out_ + "/pic-copy(2).webp");
  EXPECT_FALSE(page["rows"][2].contains("quality"));
}

TEST_F(PictureEngine, OutputsAreWrittenIntoFilesOfTheirOwnWhateverLinksStandInTheFolderAndOddNamesConvert) {
  fs::create_directories(out_);
  fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious";
  fs::path linked = out_ + "/linked.png", long_name = out_ + "/" + std::string(246, 'n') + ".png";  // 250 bytes
  test_support::plant_links(linked, sc_.child().pid(), victim);
  for (const auto& o : {linked, long_name}) {
    Json item = convert_one(src_ + "/pic.jpg", "png", o.string(), Json::object());
    EXPECT_EQ(item.value("status", ""), "completed") << item.dump();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(o))) << o;
    EXPECT_EQ(dims(o.string()), "64x48");
  }
  EXPECT_TRUE(test_support::bytes_of(victim) == "precious") << "the link's target was written";
  // A name that is not UTF-8 crosses as its token, both ways.
  fs::copy_file(src_ + "/pic.jpg", test_support::latin1_path(src_, "jpg"));
  Json item = convert_one(test_support::latin1_token(src_, "jpg"), "png", test_support::latin1_token(out_, "png"), Json::object());
  EXPECT_EQ(item.value("status", ""), "completed") << item.dump();
  EXPECT_EQ(item["output"], test_support::latin1_token(out_, "png"));
  EXPECT_EQ(dims(test_support::latin1_path(out_, "png").string()), "64x48");
}

// Phone photos turned by their EXIF orientation convert upright without a resize (the decoder is read
// in the order the turn needs), and nothing in the output turns them a second time.
TEST_F(PictureEngine, TurnedPhonePhotosConvertUprightWithoutAResize) {
  if (!have("exiftool")) GTEST_SKIP() << "needs exiftool";
  struct Case {
    int orientation;
    const char* size;
    int red_x, red_y;  // where the band lies once upright (as a fraction of the side: 0, 1 or 2 for the middle)
  };
  const Case cases[] = {{1, "600x1100", 2, 0}, {3, "600x1100", 2, 1}, {6, "1100x600", 1, 2}, {8, "1100x600", 0, 2}};
  std::vector<std::pair<std::string, const Case*>> outputs;
  for (const auto& c : cases) {
    std::string photo = src_ + "/turned" + std::to_string(c.orientation) + ".jpg";
    phone_photo(photo, c.orientation);
    for (const char* format : {"jpeg", "webp"}) {
      std::string out = out_ + "/turned" + std::to_string(c.orientation) + "." + format;
      Json item = convert_one(photo, format, out, {{"resize", {{"mode", "none"}}}, {"metadata", {{"mode", "strip-all"}}}});
      ASSERT_EQ(item["status"], "completed") << c.orientation << " " << format << ": " << item.dump();
      outputs.emplace_back(out, &c);
    }
  }
  std::vector<std::string> paths;
  for (const auto& o : outputs) paths.push_back(o.first);
  const auto sizes = dims_of(paths);
  const auto tags = exif_tags(paths);
  for (const auto& [out, c] : outputs) {
    ASSERT_EQ(sizes.count(out) ? sizes.at(out) : "", c->size) << out;
    int w = 0, h = 0;
    std::sscanf(c->size, "%dx%d", &w, &h);
    auto at = [](int where, int side) { return where == 2 ? side / 2 : where == 1 ? side - 10 : 10; };
    const auto seen = pixels(out, {{at(c->red_x, w), at(c->red_y, h)}, {w / 2, h / 2}});
    EXPECT_TRUE(near(seen[0], 255, 0, 0)) << out << ": " << seen[0];
    EXPECT_TRUE(near(seen[1], 153, 153, 153)) << out << ": " << seen[1];
    // exiftool -n: the number, "1" for upright.
    const Json& t = tags.count(out) ? tags.at(out) : Json::object();
    std::string turned;
    for (const auto& [name, value] : t.items())
      if (name.size() >= 12 && name.compare(name.size() - 12, 12, ":Orientation") == 0) turned = value.is_string() ? value.get<std::string>() : value.dump();
    EXPECT_TRUE(turned.empty() || turned == "Horizontal (normal)") << out << ": " << turned;
  }
}

// Each metadata setting holds for every output format this machine writes, as exiftool reads the
// outputs back: what the setting removes is gone from EXIF and XMP, what it keeps stays where the
// format carries EXIF, and no output has a metadata block a reader finds malformed.
TEST_F(PictureEngine, EveryMetadataSettingHoldsInEveryWritableFormat) {
  if (!have("exiftool")) GTEST_SKIP() << "needs exiftool";
  std::string photo = src_ + "/phone.jpg";
  phone_photo(photo, 1, 64, 48);
  Json tags = exif_tags(photo);
  ASSERT_EQ(tags.value("GPS:GPSLatitudeRef", ""), "North") << tags.dump();
  ASSERT_EQ(tags.value("XMP-tiff:Make", ""), "Pixelcam") << tags.dump();
  struct Mode {
    const char* name;
    Json metadata;
    bool gps, device, owner;  // what may stay
  };
  const Mode modes[] = {
      {"strip-all", {{"mode", "strip-all"}}, false, false, false},
      {"safe", {{"mode", "safe"}}, false, false, true},
      {"strip-gps", {{"mode", "keep-all"}, {"stripGps", true}}, false, true, true},
      {"strip-device", {{"mode", "keep-all"}, {"stripDeviceIdentity", true}}, true, false, true},
  };
  Json caps = sc_.call("get_capabilities")["payload"]["formats"];
  std::vector<std::string> outputs;
  for (auto& [format, rw] : caps.items()) {
    if (!rw["write"].get<bool>()) continue;
    for (const auto& m : modes) {
      outputs.push_back(out_ + "/" + m.name + "." + format);
      Json item = convert_one(photo, format, outputs.back(), {{"metadata", m.metadata}});
      ASSERT_EQ(item["status"], "completed") << format << " " << m.name << ": " << item.dump();
    }
  }
  const auto read_back = exif_tags(outputs);
  int checked = 0;
  for (auto& [format, rw] : caps.items()) {
    if (!rw["write"].get<bool>()) continue;
    bool keeps_exif = format == "jpeg" || format == "png" || format == "webp" || format == "avif" || format == "heic";
    for (const auto& m : modes) {
      const std::string out = out_ + "/" + m.name + "." + format;
      ASSERT_TRUE(read_back.count(out)) << out;
      const Json& read = read_back.at(out);
      ++checked;
      for (auto& [key, value] : read.items()) {
        std::string tag = key.substr(key.find(':') + 1);
        EXPECT_NE(tag, "Warning") << format << " " << m.name << ": " << value;
        if (!m.gps) EXPECT_EQ(tag.rfind("GPS", 0), std::string::npos) << format << " " << m.name << ": " << key;
        if (!m.device)
          EXPECT_TRUE(tag != "Make" && tag != "Model" && tag != "SerialNumber") << format << " " << m.name << ": " << key;
        if (!m.owner) EXPECT_NE(tag, "Artist") << format << " " << m.name << ": " << key;
      }
      if (keeps_exif && m.owner) EXPECT_EQ(read.value("IFD0:Artist", ""), "Jo Doe") << format << " " << m.name;
      if (keeps_exif && m.device) EXPECT_EQ(read.value("IFD0:Make", ""), "Pixelcam") << format << " " << m.name;
      if (keeps_exif && m.gps) EXPECT_EQ(read.value("GPS:GPSLatitudeRef", ""), "North") << format << " " << m.name;
    }
  }
  EXPECT_GE(checked, 8 * 4);
}

// Transparency into a format without it lies on white at any depth and layout of the source, and a
// CMYK photo without a profile of its own is read through a standard press profile.
TEST_F(PictureEngine, TransparencyLiesOnWhiteAndProfilelessCmykKeepsItsColours) {
  if (!have("exiftool")) GTEST_SKIP() << "needs exiftool";
  const std::pair<const char*, const char*> alpha[] = {
      {"rgba8", "PNG32:"}, {"grey-alpha", "-colorspace Gray PNG:"}, {"rgba16", "-depth 16 PNG64:"}, {"palette", "PNG8:"}};
  std::string logo = dir_ / "logo.png";
  run("convert -size 64x48 xc:none -fill red -draw 'rectangle 16,12 47,35' PNG32:" + q(logo));
  for (const auto& [name, how] : alpha) {
    std::string in = src_ + "/" + name + ".png";
    run("convert " + q(logo) + " " + how + q(in));
    for (const char* format : {"jpeg", "bmp"}) {
      std::string out = out_ + "/" + name + "." + format;
      ASSERT_EQ(convert_one(in, format, out, Json::object())["status"], "completed") << name << " " << format;
      EXPECT_TRUE(near(pixel(out, 2, 2), 255, 255, 255, 3)) << name << " " << format << ": " << pixel(out, 2, 2);
    }
  }
  // A soft photo-like picture printed through the standard profile, its profile then removed.
  std::string soft = dir_ / "soft.png", cmyk = src_ + "/cmyk.jpg";
  run("convert -seed 7 -size 96x64 plasma:fractal -blur 0x3 -modulate 100,60 " + q(soft));
  run("vips icc_export " + q(soft) + " " + q(cmyk) + " --output-profile cmyk --intent relative && exiftool -q -overwrite_original -icc_profile= " + q(cmyk));
  ASSERT_EQ(run("identify -format '%[colorspace]' " + q(cmyk)), "CMYK");
  for (const char* format : {"jpeg", "webp", "png"}) {
    std::string out = out_ + "/cmyk." + format;
    ASSERT_EQ(convert_one(cmyk, format, out, Json::object())["status"], "completed") << format;
    EXPECT_EQ(run("identify -format '%[colorspace]' " + q(out)), "sRGB") << format;
    double psnr = std::atof(run("compare -metric PSNR " + q(soft) + " " + q(out) + " null: 2>&1 | cat").c_str());
    // The trip through the press profile and back costs about 31 dB by itself; reading the inks as if
    // they had no profile lands near 20.
    EXPECT_GT(psnr, 27) << format;
  }
}

// A picture's numbers mean what its embedded profile says: whenever the profile is left out of the
// output (Strip all, a stripped profile, Optimize for Web's settings), the pixels are converted to sRGB
// through it first, in every output format. An Adobe RGB photo and a CMYK photo with a press profile
// of its own (not the built-in one) are checked against ImageMagick's conversion through the same
// profile, and against the colours their numbers give read as they are.
TEST_F(PictureEngine, PicturesLeavingTheirProfileOutAreConvertedThroughItInEveryFormat) {
  const std::string icc = "/usr/share/color/icc/ghostscript/";
  if (!fs::exists(icc + "a98.icc") || !fs::exists(icc + "default_cmyk.icc")) GTEST_SKIP() << "needs Ghostscript's ICC profiles";
  std::string soft = dir_ / "soft.png", adobe = src_ + "/adobe.jpg", cmyk = src_ + "/cmyk.jpg";
  run("convert -seed 5 -size 160x120 plasma:fractal -blur 0x2 -modulate 100,170 " + q(soft));
  run("convert " + q(soft) + " -profile " + q(icc + "srgb.icc") + " -profile " + q(icc + "a98.icc") + " -quality 95 " + q(adobe));
  run("convert " + q(soft) + " -profile " + q(icc + "srgb.icc") + " -profile " + q(icc + "default_cmyk.icc") + " -quality 95 " + q(cmyk));
  ASSERT_EQ(run("identify -format '%[colorspace]' " + q(cmyk)), "CMYK");
  // ImageMagick's sRGB of each source through its own profile, and the wrong colours: the Adobe RGB
  // numbers taken as sRGB, the inks read through the built-in press profile instead of their own.
  std::map<std::string, std::pair<std::string, std::string>> references;
  for (const auto& source : {adobe, cmyk}) {
    std::string stem = fs::path(source).stem().string(), right = dir_ / (stem + "-srgb.png"), wrong = dir_ / (stem + "-wrong.png");
    run("convert " + q(source) + " -profile " + q(icc + "srgb.icc") + " " + q(right));
    if (source == adobe) run("convert " + q(source) + " +profile '*' " + q(wrong));
    else run("vips icc_transform " + q(source) + " " + q(dir_ / "generic.v") + " srgb --input-profile cmyk && vips copy " + q(dir_ / "generic.v") + " " + q(wrong));
    references[source] = {right, wrong};
  }
  auto psnr = [](const std::string& a, const std::string& b) {
    return std::atof(run("compare -metric PSNR " + q(a) + " " + q(b) + " null: 2>&1 | cat").c_str());
  };
  auto saturation = [](const std::string& path) {
    return std::atof(run("convert " + q(path) + " -colorspace HSL -channel G -separate +channel -format '%[fx:mean]' info:").c_str());
  };
  std::map<std::string, double> reference_saturation;
  const Json strip_all = {{"metadata", {{"mode", "strip-all"}}}};
  const Json strip_profile = {{"color", {{"iccOut", "strip"}}}};
  const Json web = {{"resize", {{"mode", "fit"}, {"width", 1920}, {"height", 1920}, {"filter", "lanczos"}, {"noUpscale", true}}},
                    {"metadata", {{"mode", "strip-all"}, {"stripGps", true}, {"stripDeviceIdentity", true}}},
                    {"color", {{"iccOut", "convert-srgb"}}}};
  const std::tuple<std::string, const char*, Json> cases[] = {
      {adobe, "jpeg", strip_all}, {adobe, "avif", strip_all}, {adobe, "webp", strip_all}, {adobe, "png", strip_all},
      {adobe, "jpeg", strip_profile}, {cmyk, "jpeg", strip_all}, {cmyk, "webp", strip_all}, {cmyk, "webp", web}};
  int n = 0;
  for (const auto& [source, format, settings] : cases) {
    std::string out = out_ + "/case" + std::to_string(++n) + "." + format;
    ASSERT_EQ(convert_one(source, format, out, settings)["status"], "completed") << out;
    const auto& [right, wrong] = references[source];
    EXPECT_EQ(run("convert " + q(out) + " icc:- 2>/dev/null | wc -c"), "0") << out << ": the profile is left out";
    // This ImageMagick reads AVIF's planes without their colour matrix: an AVIF is decoded by libheif
    // (through the vips command) for the comparison.
    std::string seen = out;
    if (std::string(format) == "avif") run("vips copy " + q(out) + " " + q(seen = out + ".png"));
    EXPECT_EQ(run("identify -format '%[colorspace]' " + q(seen)), "sRGB") << out;
    const double to_right = psnr(seen, right), to_wrong = psnr(seen, wrong);
    EXPECT_GT(to_right, to_wrong + 3) << out << ": " << to_right << " dB to the conversion, " << to_wrong << " dB to the wrong colours";
    if (!reference_saturation.count(right)) reference_saturation[right] = saturation(right);
    EXPECT_NEAR(saturation(seen), reference_saturation[right], 0.03) << out;
  }
  // Kept with its profile, the numbers stay as they are.
  std::string kept = out_ + "/kept.jpg";
  ASSERT_EQ(convert_one(adobe, "jpeg", kept, Json::object())["status"], "completed");
  EXPECT_NE(run("exiftool -s3 -ICC_Profile:ProfileDescription " + q(kept)).find("A98"), std::string::npos);
}

// Before a run, the plan tells which sources are damaged (their rows marked), which lose their
// transparency or their animation, and lists a source once however often it was listed; the run then
// fails a damaged source as the source's fault.
TEST_F(PictureEngine, PlanMarksDamagedTransparentAndAnimatedSourcesAndListsEachSourceOnce) {
  std::string photo = src_ + "/pic.jpg", logo = src_ + "/logo.png", anim = src_ + "/anim.gif";
  run("convert -seed 3 -size 600x400 plasma:fractal -quality 90 " + q(dir_ / "whole.jpg"));
  run("convert -seed 3 -size 600x400 plasma:fractal " + q(dir_ / "whole.png"));
  for (const char* ext : {"jpg", "png"}) {
    std::ifstream in(dir_ / (std::string("whole.") + ext), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(src_ + "/cut." + ext, std::ios::binary) << data.substr(0, data.size() * 6 / 10);
    // A whole picture with data after it, as phones append a motion clip: not damaged.
    if (std::string(ext) == "jpg") std::ofstream(src_ + "/motion.jpg", std::ios::binary) << data << std::string(5000, '\x42');
  }
  run("convert -size 64x48 xc:none -fill red -draw 'rectangle 16,12 47,35' PNG32:" + q(logo));
  run("convert -delay 20 -size 32x32 xc:red xc:green xc:blue -loop 0 " + q(anim));
  Json scanned = sc_.call("scan_images", {{"paths", {photo, logo, anim, src_ + "/cut.jpg", src_ + "/cut.png", src_ + "/motion.jpg"}}})["payload"]["files"];
  ASSERT_EQ(scanned.size(), 6u);
  scanned.push_back(scanned[0]);                          // the photo again, as inside a listed folder
  scanned.push_back({{"path", src_ + "/./pic.jpg"}});    // and once more by another spelling
  Json planned = plan(scanned, {"jpeg", "webp"})["payload"];
  std::map<std::string, Json> row_by_id;
  std::map<std::string, int> rows_of;  // file name → rows
  for (const auto& r : planned["rows"]) {
    row_by_id[r["id"]] = r;
    ++rows_of[fs::path(r["input"]["path"].get<std::string>()).filename().string()];
  }
  EXPECT_EQ(rows_of, (std::map<std::string, int>{{"pic.jpg", 2}, {"logo.png", 2}, {"anim.gif", 2}, {"cut.jpg", 2}, {"cut.png", 2}, {"motion.jpg", 2}}));
  std::map<std::string, std::multiset<std::string>> flagged;  // code → "<file> <format>" of the rows it names
  for (const auto& f : planned["preflightFindings"]) {
    if (!f.contains("rowId")) continue;
    const Json& r = row_by_id[f["rowId"]];
    flagged[f["code"]].insert(fs::path(r["input"]["path"].get<std::string>()).filename().string() + " " + r["outputFormat"].get<std::string>());
    if (f["code"] == "source-damaged") {
      EXPECT_EQ(f["severity"], "warning");
      EXPECT_NE(f["message"].get<std::string>().find("damaged or incomplete"), std::string::npos) << f.dump();
      EXPECT_EQ(r.value("sourceProblem", ""), "This picture is damaged or incomplete.") << r.dump();
    }
  }
  EXPECT_EQ(flagged["source-damaged"], (std::multiset<std::string>{"cut.jpg jpeg", "cut.jpg webp", "cut.png jpeg", "cut.png webp"}));
  EXPECT_EQ(flagged["alpha-channel-lost"], (std::multiset<std::string>{"logo.png jpeg"}));
  for (const auto& f : planned["preflightFindings"]) {
    if (f["code"] == "alpha-channel-lost") EXPECT_EQ(f.value("format", ""), "JPEG") << f.dump();
  }
  EXPECT_EQ(flagged["animation-lost"], (std::multiset<std::string>{"anim.gif jpeg"}));  // WebP keeps the frames
  for (const auto& [id, r] : row_by_id) {
    if (r["input"]["path"] == photo) EXPECT_FALSE(r.contains("sourceProblem")) << r.dump();
  }

  // Run as planned: the damaged sources fail as the sources' fault, the others convert.
  // Twelve conversions take a while in a sanitizer build on a loaded machine.
  Json done = sc_.call("convert_images", {{"plan", {{"outputDir", out_}}}, {"usePreparedPlan", true}, {"planId", planned["planId"]}},
                       std::chrono::seconds(180));
  ASSERT_EQ(done.value("ok", false), true) << done.dump();
  EXPECT_EQ(done["payload"]["completed"], 8) << done.dump();
  for (const auto& item : done["payload"]["results"]) {
    if (item["status"] != "failed") continue;
    EXPECT_EQ(fs::path(item["input"].get<std::string>()).stem(), "cut") << item.dump();
    EXPECT_EQ(item.value("detail", ""), "This picture is damaged or incomplete.") << item.dump();
    EXPECT_FALSE(item.value("technicalDetail", "").empty()) << item.dump();
  }
  EXPECT_TRUE(near(pixel(out_ + "/logo.jpg", 2, 2), 255, 255, 255, 3));
}

// Compress loses nothing and counts only what it saved: an animated GIF keeps its frames and a TIFF
// its pages (or the file stays as it is), a picture whose compressed file is not smaller (a palette
// PNG, a grey PNG with transparency) is kept as it is, copied into the output folder byte for byte so
// that the folder holds every picture of the run, with no saving counted. Convert to WebP keeps an
// animation; a TIFF of pages is told as pages, not as an animation.
TEST_F(PictureEngine, CompressKeepsFramesPagesAndOriginalsThatDoNotShrink) {
  std::string gif = src_ + "/anim.gif", tif = src_ + "/pages.tif", palette = src_ + "/palette.png", grey = src_ + "/grey.png",
              photo = src_ + "/photo.jpg";
  run("convert -delay 20 -loop 0 -seed 1 -size 96x64 plasma:fractal -seed 2 plasma:fractal -seed 3 plasma:fractal -seed 4 plasma:fractal " + q(gif));
  run("convert -seed 1 -size 160x120 plasma:fractal -seed 2 plasma:fractal -seed 3 plasma:fractal -compress none " + q(tif));
  run("convert -size 200x150 gradient:red-blue -colors 16 -define png:compression-level=9 PNG8:" + q(palette));
  run("convert -size 200x150 gradient:black-white -alpha set -channel A -fx 'i/w' +channel -colorspace Gray -define png:compression-level=9 PNG:" + q(grey));
  run("convert -seed 9 -size 400x300 plasma:fractal -quality 100 " + q(photo));
  ASSERT_EQ(run("identify -format '%n\\n' " + q(gif) + " | head -1"), "4");
  ASSERT_EQ(run("identify -format '%n\\n' " + q(tif) + " | head -1"), "3");
  Json scanned = sc_.call("scan_images", {{"paths", {src_}}})["payload"]["files"];
  ASSERT_EQ(scanned.size(), 5u + 5u);  // with the fixture's own pic.* files
  Json planned = plan(scanned, Json::array(), {{"sameAsInput", true}, {"outputFormats", Json::array()}})["payload"];
  for (const auto& f : planned["preflightFindings"])
    EXPECT_NE(f["code"], "animation-lost") << f.dump();
  Json done = sc_.call("convert_images", {{"plan", {{"outputDir", out_}, {"sameAsInput", true}}}, {"usePreparedPlan", true}, {"planId", planned["planId"]}});
  ASSERT_TRUE(done["ok"]) << done.dump();
  std::uint64_t saved_in = 0, saved_out = 0;
  std::map<std::string, std::string> status;
  for (const auto& item : done["payload"]["results"]) {
    fs::path input = item["input"].get<std::string>();
    status[input.filename().string()] = item["status"];
    if (item["status"] == "skipped") {
      EXPECT_EQ(item.value("detail", "").rfind("Kept the original, copied into the output folder: ", 0), 0u) << item.dump();
      const fs::path copy = fs::path(out_) / input.filename();
      EXPECT_EQ(item.value("output", ""), copy.string()) << item.dump();
      EXPECT_EQ(test_support::bytes_of(copy), test_support::bytes_of(input)) << input;
      continue;
    }
    ASSERT_EQ(item["status"], "completed") << item.dump();
    fs::path output = item["output"].get<std::string>();
    EXPECT_LT(fs::file_size(output), fs::file_size(input)) << output;
    saved_in += fs::file_size(input), saved_out += fs::file_size(output);
    std::string frames = run("identify -format '%n\\n' " + q(output.string()) + " | head -1");
    if (input == gif) { EXPECT_EQ(frames, "4") << output; }
    if (input == tif) { EXPECT_EQ(frames, "3") << output; }
  }
  EXPECT_EQ(status["pages.tif"], "completed");  // uncompressed pages always shrink
  EXPECT_EQ(status["photo.jpg"], "completed");
  EXPECT_EQ(status["palette.png"], "skipped");
  EXPECT_EQ(status["grey.png"], "skipped");
  EXPECT_EQ(done["payload"]["totalBytesIn"], saved_in);
  EXPECT_EQ(done["payload"]["totalBytesOut"], saved_out);
  EXPECT_EQ(test_support::finished_files(out_).size(), scanned.size()) << "one file in the output folder for each picture";

  // Convert: the animation into WebP keeps its frames; into JPEG it is told lost, and the TIFF's pages as pages.
  Json converted = plan(inputs_of({gif, tif}), {"webp", "jpeg"}, {{"outputDir", out_ + "/conv"}})["payload"];
  std::multiset<std::string> told;
  for (const auto& f : converted["preflightFindings"])
    if (f["code"] == "animation-lost" || f["code"] == "pages-lost")
      told.insert(f["code"].get<std::string>() + " " + f["message"].get<std::string>() + " " + f.value("count", Json()).dump());
  // The count also goes as a value, for the page's translated sentence.
  EXPECT_EQ(told, (std::multiset<std::string>{"animation-lost anim.gif is animated (4 frames): its JPEG output keeps only the first frame. 4",
                                              "pages-lost pages.tif has 3 pages: its WebP output keeps only the first page. 3",
                                              "pages-lost pages.tif has 3 pages: its JPEG output keeps only the first page. 3"}));
  Json ran = sc_.call("convert_images", {{"plan", {{"outputDir", out_ + "/conv"}}}, {"usePreparedPlan", true}, {"planId", converted["planId"]}});
  ASSERT_EQ(ran["payload"]["completed"], 4) << ran.dump();
  EXPECT_EQ(run("identify -format '%n\\n' " + q(out_ + "/conv/anim.webp") + " | head -1"), "4");
  EXPECT_EQ(run("identify -format '%n\\n' " + q(out_ + "/conv/pages.jpg") + " | head -1"), "1");
}

// A kept original goes into the output folder once: beside itself it is not copied at all, a name
// taken by another file gives a copy name, and a copy already there is not made again.
TEST_F(PictureEngine, AKeptOriginalIsCopiedOnceAndNeverBesideItself) {
  const std::string palette = src_ + "/palette.png";
  run("convert -size 200x150 gradient:red-blue -colors 16 -define png:compression-level=9 PNG8:" + q(palette));
  const std::string original = test_support::bytes_of(palette);
  const Json compress = {{"sameAsInput", true}};

  // Into its own folder: kept where it is, nothing written.
  Json in_place = convert_one(palette, "png", src_ + "/palette-copy(1).png", {{"sameAsInput", true}, {"outputDir", src_}});
  EXPECT_EQ(in_place["status"], "skipped") << in_place.dump();
  EXPECT_EQ(in_place.value("detail", "").rfind("Kept the original: compressing it gave no smaller file (", 0), 0u) << in_place.dump();
  EXPECT_FALSE(in_place.contains("output")) << in_place.dump();
  EXPECT_EQ(test_support::finished_files(src_).size(), 6u) << "the five fixture pictures and the palette alone";

  // Another file holds its name in the output folder: the copy takes the next free name, and a
  // second run finds that copy and makes none.
  fs::create_directories(out_);
  std::ofstream(out_ + "/palette.png") << "another picture";
  for (int pass = 0; pass < 2; ++pass) {
    Json kept = convert_one(palette, "png", out_ + "/palette-copy(" + std::to_string(pass + 1) + ").png", compress);
    EXPECT_EQ(kept["status"], "skipped") << kept.dump();
    EXPECT_EQ(kept.value("output", ""), out_ + "/palette-copy(1).png") << pass << kept.dump();
  }
  EXPECT_EQ(test_support::bytes_of(out_ + "/palette.png"), "another picture");
  EXPECT_EQ(test_support::bytes_of(out_ + "/palette-copy(1).png"), original);
  EXPECT_EQ(test_support::finished_files(out_).size(), 2u);
}

// An animation told lost names the output that loses it: the same sources' WebP and GIF outputs keep
// every frame (40 of an animated WebP, 32 of a GIF, as encoders of clips write them), their AVIF and
// PNG outputs keep one, and only those are told.
TEST_F(PictureEngine, AnimationLostNamesTheOutputsThatLoseTheFramesAndNoOther) {
  std::string webp = src_ + "/forty.webp", gif = src_ + "/thirtytwo.gif";
  run("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=10:duration=4 -loop 0 -y " + q(webp));
  run("ffmpeg -v error -f lavfi -i testsrc=size=96x64:rate=10:duration=3.2 -y " + q(gif));
  Json planned = plan(inputs_of({webp, gif}), {"webp", "gif", "avif", "png"})["payload"];
  std::map<std::string, std::string> output_of;  // row id → output file name
  for (const auto& r : planned["rows"]) output_of[r["id"]] = fs::path(r["outputFile"].get<std::string>()).filename().string();
  std::map<std::string, std::string> told;  // output file name → the sentence
  for (const auto& f : planned["preflightFindings"])
    if (f["code"] == "animation-lost") told[output_of[f["rowId"]]] = f["message"].get<std::string>() + " " + f.value("format", "");
  EXPECT_EQ(told, (std::map<std::string, std::string>{
                      {"forty.avif", "forty.webp is animated (40 frames): its AVIF output keeps only the first frame. AVIF"},
                      {"forty.png", "forty.webp is animated (40 frames): its PNG output keeps only the first frame. PNG"},
                      {"thirtytwo.avif", "thirtytwo.gif is animated (32 frames): its AVIF output keeps only the first frame. AVIF"},
                      {"thirtytwo.png", "thirtytwo.gif is animated (32 frames): its PNG output keeps only the first frame. PNG"}}));
  Json done = sc_.call("convert_images", {{"plan", {{"outputDir", out_}}}, {"usePreparedPlan", true}, {"planId", planned["planId"]}},
                       std::chrono::seconds(180));
  ASSERT_EQ(done["payload"]["completed"], 8) << done.dump();
  const std::pair<const char*, const char*> frames[] = {{"forty.webp", "40"}, {"forty.gif", "40"}, {"forty.avif", "1"}, {"forty.png", "1"},
                                                        {"thirtytwo.webp", "32"}, {"thirtytwo.gif", "32"}, {"thirtytwo.avif", "1"}, {"thirtytwo.png", "1"}};
  for (const auto& [name, count] : frames) EXPECT_EQ(run("identify -format '%n\\n' " + q(out_ + "/" + name) + " | head -1"), count) << name;
}

// A picture in a format that is read but never written (SVG) has no output in its own format: a
// compress skips it, and the plan and the results both say why, whether the run takes the plan by its
// id or the rows the page sends (with or without the plan's reason).
TEST_F(PictureEngine, ASvgSkippedByACompressIsToldWhyInThePlanAndTheResults) {
  std::string svg = src_ + "/logo.svg";
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'><rect width='64' height='64' fill='red'/></svg>";
  const std::string why = "Skipped: SVG files are read but never written.";
  Json planned = plan(inputs_of({svg}), Json::array(), {{"sameAsInput", true}})["payload"];
  ASSERT_EQ(planned["rows"].size(), 1u) << planned.dump();
  Json row = planned["rows"][0];
  EXPECT_EQ(row["decision"], "skip");
  EXPECT_EQ(row.value("detail", ""), why);
  Json by_plan = sc_.call("convert_images", {{"plan", {{"outputDir", out_}, {"sameAsInput", true}}}, {"usePreparedPlan", true}, {"planId", planned["planId"]}});
  ASSERT_EQ(by_plan["payload"]["skipped"], 1) << by_plan.dump();
  EXPECT_EQ(by_plan["payload"]["results"][0].value("detail", ""), why);
  Json bare = row;
  bare.erase("detail");
  for (const Json& sent : {row, bare}) {
    Json ran = sc_.call("convert_images", {{"plan", {{"outputDir", out_}, {"sameAsInput", true}}}, {"rows", Json::array({sent})}});
    ASSERT_EQ(ran["payload"]["skipped"], 1) << ran.dump();
    EXPECT_EQ(ran["payload"]["results"][0].value("detail", ""), why) << sent.dump();
  }
  EXPECT_FALSE(fs::exists(out_ + "/logo.svg"));
}

// A picture is read as what its contents are: a JPEG named .png is no damaged PNG, and converts.
TEST_F(PictureEngine, AJpegNamedPngIsReadAsTheJpegItIs) {
  std::string misnamed = src_ + "/photo.png";
  run("convert -seed 4 -size 120x80 plasma:fractal -quality 90 JPEG:" + q(misnamed));
  ASSERT_EQ(run("identify -format '%m' " + q(misnamed)), "JPEG");
  Json planned = plan(inputs_of({misnamed}), {"webp"})["payload"];
  for (const auto& f : planned["preflightFindings"]) EXPECT_NE(f["code"], "source-damaged") << f.dump();
  Json done = sc_.call("convert_images", {{"plan", {{"outputDir", out_}}}, {"usePreparedPlan", true}, {"planId", planned["planId"]}});
  ASSERT_EQ(done["payload"]["completed"], 1) << done.dump();
  EXPECT_EQ(dims(out_ + "/photo.webp"), "120x80");
}

// A few larger pictures, one at a time, so a run can be stopped half way.
class PictureRunStop : public PictureEngine {
 protected:
  std::vector<std::string> big_sources(int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(src_ + "/big" + std::to_string(i) + ".png");
      fs::copy_file(noise_png(), paths.back());
    }
    return paths;
  }
  Json start_run(const std::vector<std::string>& paths) {
    Json planned = plan(inputs_of(paths), {"png"});
    Json p = {{"outputDir", out_}, {"maxConcurrentEncoders", 1}, {"ffmpegThreadsPerEncoder", 1},
              {"qualityByFormat", {{"png", {{"qualityValue", 9}}}}}};
    sc_.send("run", "convert_images", {{"plan", p}, {"usePreparedPlan", true}, {"planId", planned["payload"]["planId"]}});
    return sc_.wait_for([](const Json& j) { return j.value("event", "") == "convert-progress"; }, 60s);
  }
  // Every file under its final name is whole.
  void expect_only_whole_outputs() {
    for (const auto& e : fs::directory_iterator(out_)) {
      std::string name = e.path().filename().string();
      if (name[0] == '.') continue;
      EXPECT_EQ(dims(e.path().string()), "1800x1800") << name;
    }
  }
};

TEST_F(PictureRunStop, CancelLeavesNoPartialFile) {
  auto paths = big_sources(6);
  ASSERT_FALSE(start_run(paths).is_null());
  EXPECT_TRUE(sc_.call("cancel_conversion", {{"reason", "user-cancel"}})["payload"]["cancelled"]);
  Json done = sc_.response("run", 60s);
  ASSERT_TRUE(done["ok"]) << done.dump();
  EXPECT_TRUE(done["payload"]["cancelled"]);
  EXPECT_LT(done["payload"]["completed"].get<int>(), 6);
  expect_only_whole_outputs();
  for (const auto& e : fs::directory_iterator(out_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(PictureRunStop, KillLeavesNoPartialFileUnderAFinalName) {
  auto paths = big_sources(4);
  ASSERT_FALSE(start_run(paths).is_null());
  std::this_thread::sleep_for(100ms);
  pid_t killed = sc_.child().pid();
  ::kill(killed, SIGKILL);
  sc_.close_and_wait();
  expect_only_whole_outputs();
  // What the kill left (it may land between two files): one stands in for it.
  std::ofstream(out_ + "/.big3.part-" + std::to_string(killed) + "-0123456789abcdef.png") << "half an output";
  // The next engine that writes in that folder removes what the killed one left.
  test_support::SidecarProcess again{"vorn-picture-sidecar", {"--gui"}};
  Json row = {{"id", "r1"}, {"input", {{"path", src_ + "/pic.png"}}}, {"outputFile", out_ + "/after.png"}, {"outputFormat", "png"},
              {"conflictKind", "none"}, {"decision", "convert"}};
  Json r = again.call("convert_images", {{"plan", {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", "png"}, {"outputFormats", {"png"}}}},
                                         {"rows", Json::array({row})}});
  EXPECT_EQ(r["payload"]["completed"], 1) << r.dump();
  EXPECT_TRUE(test_support::pending_names(out_).empty());
}

// An engine whose input closes ends within its grace time even while the library is still encoding a
// picture it cannot be asked to give up: the temporary file of that output goes with it (it stayed, a
// hidden ".part-" file in the user's folder, where the audio and video engines leave none).
TEST_F(PictureRunStop, AnInputClosedWhileAPictureIsEncodedLeavesNoTemporaryFile) {
  const std::string big = src_ + "/wide.png";
  ASSERT_TRUE(test_support::made_once(in_scratch("vips gaussnoise \"$t/n.v\" 5000 5000 --seed 9 && vips cast \"$t/n.v\" {out} uchar"), big));
  Json planned = plan(inputs_of({big}), {"avif"});
  ASSERT_TRUE(planned["ok"]) << planned.dump();
  fs::create_directories(out_);
  sc_.send("run", "convert_images", {{"plan", {{"outputDir", out_}, {"maxConcurrentEncoders", 1}}}, {"usePreparedPlan", true},
                                     {"planId", planned["payload"]["planId"]}});
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (test_support::pending_names(out_).empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(test_support::pending_names(out_).empty()) << "the encoding never began";
  EXPECT_EQ(sc_.close_and_wait(30s), 0);
  EXPECT_EQ(test_support::pending_names(out_), std::vector<std::string>{});
}

// A run killed after some outputs were written is kept on disk as interrupted; its resume (by a new
// engine) converts only what was not finished: the finished files stay the very files they were.
TEST_F(PictureRunStop, AKilledRunIsResumedWithoutConvertingItsFinishedFilesAgain) {
  auto paths = big_sources(6);
  const std::vector<std::pair<std::string, std::string>> env = {{"XDG_DATA_HOME", dir_ / "data"}};
  Json rows = Json::array();
  for (std::size_t i = 0; i < paths.size(); ++i)
    rows.push_back({{"id", "r" + std::to_string(i)}, {"input", {{"path", paths[i]}}}, {"outputFile", out_ + "/big" + std::to_string(i) + ".png"},
                    {"outputFormat", "png"}, {"conflictKind", "none"}, {"decision", "convert"}});
  Json p = {{"inputs", Json::array()}, {"outputDir", out_}, {"outputFormat", "png"}, {"outputFormats", {"png"}}, {"maxConcurrentEncoders", 1},
            {"ffmpegThreadsPerEncoder", 1}, {"qualityByFormat", {{"png", {{"qualityValue", 9}}}}}};
  auto finished = [&] {
    std::map<std::string, struct stat> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out_, ec)) {
      struct stat st {};
      if (e.path().filename().string()[0] != '.' && ::stat(e.path().c_str(), &st) == 0) files[e.path().filename().string()] = st;
    }
    return files;
  };
  std::map<std::string, struct stat> before;
  pid_t killed = 0;
  {
    test_support::SidecarProcess first{"vorn-picture-sidecar", {"--gui"}, env};
    first.send("run", "convert_images", {{"plan", p}, {"rows", rows}, {"attemptId", "attempt-a"}});
    for (auto until = std::chrono::steady_clock::now() + 90s; finished().size() < 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    killed = first.child().pid();
    ::kill(killed, SIGKILL);
    first.close_and_wait();
    before = finished();
  }
  // What the kill left half written (it may land between two files): one stands in for it.
  std::ofstream(out_ + "/.big5.part-" + std::to_string(killed) + "-0123456789abcdef.png") << "half an output";
  ASSERT_GE(before.size(), 2u);
  ASSERT_LT(before.size(), paths.size()) << "the run ended before it was killed";

  test_support::SidecarProcess again{"vorn-picture-sidecar", {"--gui"}, env};
  Json runs = again.call("list_runs")["payload"]["runs"];
  // The engine started again removes it from the folders the interrupted run wrote into, before any run.
  EXPECT_TRUE(test_support::pending_names(out_).empty());
  ASSERT_EQ(runs.size(), 1u) << runs.dump();
  EXPECT_EQ(runs[0]["state"], "interrupted");
  EXPECT_EQ(runs[0]["attemptId"], "attempt-a");
  EXPECT_EQ(runs[0]["total"], 6);
  // The row written just before the kill may not be recorded yet: the resume recognises it by its time.
  EXPECT_GE(runs[0]["finished"].get<std::size_t>() + 1, before.size());

  Json done = again.call("resume_run", {{"runId", runs[0]["runId"]}, {"attemptId", "attempt-b"}}, 120s);
  ASSERT_TRUE(done["ok"]) << done.dump();
  EXPECT_EQ(done["payload"]["completed"], 6) << done.dump();
  std::set<std::string> expected;
  for (std::size_t i = 0; i < paths.size(); ++i) expected.insert("big" + std::to_string(i) + ".png");
  auto after = finished();
  std::set<std::string> names;
  for (const auto& [name, st] : after) names.insert(name);
  EXPECT_EQ(names, expected) << "one output per source, none under a copy name";
  for (const auto& [name, st] : before) {
    EXPECT_EQ(after[name].st_ino, st.st_ino) << name << " was written again";
    EXPECT_EQ(after[name].st_mtim.tv_nsec, st.st_mtim.tv_nsec) << name << " was written again";
  }
  expect_only_whole_outputs();
  EXPECT_TRUE(test_support::pending_names(out_).empty());
  // Finished now, under the attempt that resumed it; it is not resumed twice.
  Json listed = again.call("list_runs")["payload"]["runs"];
  EXPECT_EQ(listed[0]["state"], "finished");
  EXPECT_EQ(listed[0]["attemptId"], "attempt-b");
  Json twice = again.call("resume_run", {{"runId", runs[0]["runId"]}});
  EXPECT_FALSE(twice.value("ok", true));
}

TEST_F(PictureEngine, PreviewsAndThumbnails) {
  std::string jpg = src_ + "/pic.jpg";
  Json thumb = sc_.call("read_thumbnail", {{"path", jpg}, {"maxSize", 16}})["payload"];
  EXPECT_EQ(thumb["width"], 16);
  EXPECT_EQ(thumb["mimeType"], "image/jpeg");
  Json preview = sc_.call("preview_conversion", {{"input", {{"path", jpg}}}, {"outputFormat", "webp"},
                                                 {"resize", {{"mode", "fit"}, {"width", 32}, {"height", 32}}},
                                                 {"quality", {{"qualityValue", 80}}}, {"previewMaxPx", 1600}});
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  EXPECT_EQ(preview["payload"]["outputWidth"], 32);
  EXPECT_GT(preview["payload"]["outputBytes"].get<int>(), 0);
  EXPECT_FALSE(preview["payload"]["base64"].get<std::string>().empty());
  // The sample is written nowhere near the source or an output folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(src_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names.size(), 5u);
  EXPECT_FALSE(fs::exists(out_));
}

}  // namespace

namespace {

// A name that stands for a PNG and a pipe by turns: a thread exchanges the two names as fast as it can
// while the engine is asked about one of them.
class SwappingName {
 public:
  SwappingName(const fs::path& name, const fs::path& other) : name_(name), other_(other) {
    thread_ = std::thread([this] {
      while (!stop_) ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    });
  }
  ~SwappingName() {
    stop_ = true;
    thread_.join();
  }

 private:
  fs::path name_, other_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// libvips was given the user's name after the engine had checked it: a name swapped for a pipe in between
// held its open (and the request) for good. Every request answers at once, with the picture or a sentence.
TEST_F(PictureEngine, ANameSwappedForAPipeNeverHoldsARequestThatReadsIt) {
  const fs::path name = fs::path(src_) / "swapped.png", other = fs::path(src_) / "swapped-other.png";
  fs::copy_file(src_ + "/pic.png", name);
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  // A plain PNG still reads, as a thumbnail and in a scan.
  Json thumb = sc_.call("read_thumbnail", {{"path", name}, {"maxSize", 16}});
  ASSERT_TRUE(thumb.value("ok", false)) << thumb.dump();
  EXPECT_EQ(thumb["payload"]["width"], 16);
  Json scan = sc_.call("scan_images", {{"paths", {name}}, {"recursive", false}});
  ASSERT_TRUE(scan.value("ok", false)) << scan.dump();
  ASSERT_EQ(scan["payload"]["files"].size(), 1u);
  EXPECT_EQ(scan["payload"]["files"][0]["width"], 64);

  std::vector<std::string> ids;
  {
    SwappingName swapping(name, other);
    for (int i = 0; i < 48; ++i) {
      ids.push_back("swap" + std::to_string(i));
      if (i % 6 == 2) ASSERT_TRUE(sc_.send(ids.back(), "scan_images", {{"paths", {name}}, {"recursive", false}}));
      else if (i % 6 == 3)
        ASSERT_TRUE(sc_.send(ids.back(), "preview_conversion", {{"input", {{"path", name}}}, {"outputFormat", "webp"},
                                                                 {"quality", {{"qualityValue", 80}}}, {"previewMaxPx", 64}}));
      else if (i % 6 == 4)  // its findings read each source's header
        ASSERT_TRUE(sc_.send(ids.back(), "plan_conversions", {{"inputs", inputs_of({name.string()})}, {"outputDir", out_}, {"outputFormats", {"webp"}},
                                                               {"conflict", "rename"}, {"selfConvert", "ask"}, {"preserveStructure", false},
                                                               {"sourceRoots", Json::array()}}));
      else if (i % 6 == 5)
        ASSERT_TRUE(sc_.send(ids.back(), "preview_icon_set", {{"plan", {{"source", {{"path", name}, {"padToSquareColor", "#00000000"}, {"allowUpscale", true}}},
                                                                        {"outputDir", out_}, {"targets", {"ios"}},
                                                                        {"color", {{"iccOut", "keep"}, {"warnOnGamutLoss", true}}},
                                                                        {"conflict", "rename"}}}}));
      else ASSERT_TRUE(sc_.send(ids.back(), "read_thumbnail", {{"path", name}, {"maxSize", 16}}));
      std::this_thread::sleep_for(2ms);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int unanswered = 0;
    for (const auto& id : ids) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      Json r = sc_.response(id, std::max(left, std::chrono::milliseconds(1)));
      if (r.is_null()) {
        ++unanswered;
        continue;
      }
      if (r.value("ok", false)) continue;
      const std::string error = r.value("error", "");
      EXPECT_FALSE(error.empty()) << r.dump();
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(error.find("vorn-picture-read"), std::string::npos) << "the engine's own name shows: " << error;
    }
    EXPECT_EQ(unanswered, 0) << "of " << ids.size() << " requests";
  }
  // A hung request would leave the engine unable to end with its input.
  EXPECT_EQ(sc_.close_and_wait(5s), 0);
}
