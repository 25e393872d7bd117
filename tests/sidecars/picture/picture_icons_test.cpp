// Icon sets of the picture sidecar, end to end: a source made at test time by the vips command, the
// sets written by the engine, and every file read back by tools that did not make it (ImageMagick's
// identify for pictures and .ico files, Python for .icns headers, JSON and XML).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "sidecars/sidecar_process.hpp"
#include "support/made_once.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using test_support::has_program;
using test_support::shell_output;

// Runs a Python script (written to a file in `dir`) with its arguments; its output.
std::string python(const std::string& dir, const std::string& script, const std::string& args) {
  // The script name is fixed, so a later call in the same folder overwrites the earlier script.
  // `args` joins the command line as it stands, so callers quote their paths first.
  std::string file = dir + "/check.py";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before Python opens it.
  std::ofstream(file) << script;
  return shell_output("/usr/bin/python3 " + test_support::quoted(file) + " " + args);
}

// Every picture of a file as identify reads it: "16x16 32x32 …" (an .ico lists its entries).
std::string pictures(const std::string& path) { return shell_output("identify -format '%wx%h ' " + test_support::quoted(path)); }
// pictures() of several files by path, read by one identify (a start of its own costs about half a second).
std::map<std::string, std::string> pictures_of(const std::vector<std::string>& paths) {
  std::string args;
  for (const auto& path : paths) args += " " + test_support::quoted(path);
  std::map<std::string, std::string> by_path;
  // The doubled backslash hands `\n` to identify, which turns it into a line end. An .ico with
  // three entries therefore gives three lines with the same path.
  std::istringstream lines(shell_output("identify -format '%wx%h %i\\n'" + args));
  for (std::string line; std::getline(lines, line);) {
    // The split is at the first space: the size before it holds none, so a path with spaces of its
    // own stays whole.
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    // The first line of a path creates an empty string and later ones append to it, so sizes keep
    // the order identify printed them in, such as "16x16 32x32 48x48".
    auto& dims = by_path[line.substr(space + 1)];
    dims += (dims.empty() ? "" : " ") + line.substr(0, space);
  }
  return by_path;
}

// The entries of an .icns file as "type:widthxheight" of each PNG payload, read by Python.
std::string icns_entries(const std::string& dir, const std::string& path) {
  // The numbers of the format are big-endian. The length in the file header must equal the file's
  // size, and an entry's length counts its own 8-byte header, so the payload ends at i+n and the
  // next entry starts there. Width and height come from bytes 16 to 23 of the PNG, its first
  // chunk. A failed assert ends the script before its one print, so the caller's comparison fails
  // too.
  static const char* script =
      "import struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d[:4]==b'icns' and struct.unpack('>I',d[4:8])[0]==len(d)\n"
      "i=8;out=[]\n"
      "while i<len(d):\n"
      "  t=d[i:i+4].decode();n=struct.unpack('>I',d[i+4:i+8])[0];p=d[i+8:i+n]\n"
      "  assert p[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "  w,h=struct.unpack('>II',p[16:24]);out.append('%s:%dx%d'%(t,w,h));i+=n\n"
      "print(' '.join(out))\n";
  return python(dir, script, test_support::quoted(path));
}

// The kind of each .ico entry in directory order ("png" or "bmp"), read from the file's own header.
std::string ico_kinds(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string d((std::istreambuf_iterator<char>(in)), {});
  // Little-endian reads. The cast to unsigned char comes first because a plain char may be signed,
  // and a byte of 0x80 or more would then spread its sign over the upper bits. The bytes 00 01
  // give 1 << 8 = 256.
  auto u16 = [&](std::size_t o) { return static_cast<unsigned>(static_cast<unsigned char>(d[o]) | static_cast<unsigned char>(d[o + 1]) << 8); };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  std::string kinds;
  // The entry count is at byte 4 of the 6-byte file header, and the directory of 16-byte entries
  // follows it.
  for (unsigned i = 0; i < u16(4); ++i) {
    // The last four bytes of a directory entry say where its picture starts. For the second entry
    // (i = 1) they are read at 6 + 16 + 12 = 34.
    unsigned offset = u32(6 + 16 * i + 12);
    // A PNG entry starts with the PNG signature. A BMP entry has no file header of its own and
    // starts with its info header, whose first field is that header's size, 40. Whatever matches
    // neither shows as "?" and fails the comparison.
    kinds += std::string(kinds.empty() ? "" : " ") + (d.compare(offset, 4, "\x89PNG") == 0 ? "png" : u32(offset) == 40 ? "bmp" : "?");
  }
  return kinds;
}

// Gives a test its own folder, a 300 × 200 source and its own engine process. Requests come from
// plan(), go through sc_, and the results are looked for under out_. SetUp only names that folder
// and does not create it, so a test can tell that nothing was written.
class PictureIcons : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like the failed assertion below, leaves SetUp early, and GoogleTest then does
    // not run the test body.
    if (!has_program("vips") || !has_program("identify") || !has_program("/usr/bin/python3"))
      GTEST_SKIP() << "needs the vips command, ImageMagick's identify and python3";
    ASSERT_TRUE(dir_.ok());
    out_ = dir_ / "out";
    source_ = make_source("wide.png", 300, 200);
  }
  // An opaque width × height gradient with an alpha channel (its steps through the vips command's own
  // format written beside the picture, in the folder the picture is made in once per program).
  std::string make_source(const std::string& name, int width, int height) {
    std::string path = dir_ / name;
    // xyz makes a picture whose bands are the x and y coordinates. Band 0 becomes red, and the
    // constants 40, 200 and 255 become green, blue and alpha. The cast to uchar clips, so in a
    // picture 300 wide red stays at 255 from column 255 on.
    const std::string cmd = "vips xyz {out}.xy.v " + std::to_string(width) + " " + std::to_string(height) +
                            " && vips extract_band {out}.xy.v {out}.x.v 0 && vips bandjoin_const {out}.x.v {out}.rgba.v '40 200 255'"
                            " && vips cast {out}.rgba.v {out} uchar";
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(test_support::made_once(cmd, path)) << cmd;
    return path;
  }
  // Builds a full valid request that a test changes through `extra`, so a case states just what
  // differs from the defaults: no upscaling, transparent padding and numbered names on a conflict.
  Json plan(const std::string& source, Json targets, Json extra = Json::object()) {
    Json p = {{"source", {{"path", source}, {"padToSquareColor", "#00000000"}, {"allowUpscale", false}}},
              {"outputDir", out_},
              {"targets", targets},
              {"color", {{"iccOut", "keep"}, {"warnOnGamutLoss", true}}},
              {"conflict", "rename"}};
    // "source" is merged key by key, so {"allowUpscale": true} keeps the path and the pad colour.
    // Another key replaces its whole value: an "outputDir" in `extra` takes the place of out_.
    for (auto& [k, v] : extra.items()) {
      if (k == "source") p["source"].update(v);
      else p[k] = v;
    }
    return {{"plan", p}};
  }
  static Json all_targets() {
    return {"windows-ico", "macos-icns", "tauri-bundle", "android", "ios", "web-favicon", "web-pwa"};
  }
  // The names in the output folder, hidden ones included.
  std::set<std::string> entries() {
    std::set<std::string> names;
    // directory_iterator throws on a folder that does not exist, so a missing output folder counts
    // as an empty one. Subfolders are listed by name and not entered.
    if (fs::exists(out_))
      for (const auto& e : fs::directory_iterator(out_)) names.insert(e.path().filename().string());
    return names;
  }

  // Members are destroyed in reverse order, so the folder is declared before the engine in order
  // to outlive it.
  test_support::TempDir dir_{"picture-icons"};
  std::string out_, source_;
  test_support::SidecarProcess sc_{"vorn-picture-sidecar", {"--gui"}};
};

// Upscaling is allowed because the source is 300 pixels at its longer side and the sets go up to
// 1024. Without it the larger sizes would be missing.
TEST_F(PictureIcons, EveryTargetWritesFilesOtherToolsRead) {
  Json made = sc_.call("make_icon_set", plan(source_, all_targets(), {{"source", {{"allowUpscale", true}}}}));
  ASSERT_TRUE(made["ok"]) << made.dump();
  const Json& result = made["payload"];
  ASSERT_EQ(result["outputs"].size(), 7u) << result.dump();
  for (const auto& o : result["outputs"]) EXPECT_EQ(fs::path(o["path"].get<std::string>()).parent_path(), fs::path(out_));
  // The whole set is compared, so a leftover working file or folder in the output fails here as
  // well.
  EXPECT_EQ(entries(), (std::set<std::string>{"icon.ico", "icon.icns", "icons", "android", "ios", "favicon", "pwa"}));

  // .ico: every Windows size, PNG entries from 256 up and BMP entries below.
  EXPECT_EQ(pictures(out_ + "/icon.ico"), "16x16 20x20 24x24 32x32 40x40 48x48 64x64 96x96 128x128 256x256");
  EXPECT_EQ(ico_kinds(out_ + "/icon.ico"), "bmp bmp bmp bmp bmp bmp bmp bmp bmp png");
  // Several types share a pixel size because one of them is the double-scale form of a smaller
  // icon: icp5 is 32 points at single scale and ic11 is 16 points at double scale, both 32 pixels.
  EXPECT_EQ(icns_entries(dir_.str(), out_ + "/icon.icns"),
            "icp4:16x16 icp5:32x32 ic11:32x32 icp6:64x64 ic12:64x64 ic07:128x128 ic08:256x256 ic13:256x256 "
            "ic09:512x512 ic14:512x512 ic10:1024x1024");

  // A sample of each folder's files with their real pixel sizes. A scale in a name multiplies:
  // 83.5@2x is 167 and 60@3x is 180. The Android folders scale from mdpi, so 48 becomes 72 at hdpi
  // (1.5) and 192 at xxxhdpi (4).
  const std::pair<const char*, const char*> files[] = {
      {"icons/32x32.png", "32x32"},
      {"icons/128x128@2x.png", "256x256"},
      {"icons/icon.png", "1024x1024"},
      {"icons/Square310x310Logo.png", "310x310"},
      {"icons/StoreLogo.png", "50x50"},
      {"icons/icon.ico", "16x16 20x20 24x24 32x32 40x40 48x48 64x64 96x96 128x128 256x256"},
      {"android/mipmap-mdpi/ic_launcher.png", "48x48"},
      {"android/mipmap-hdpi/ic_launcher_round.png", "72x72"},
      {"android/mipmap-xxxhdpi/ic_launcher.png", "192x192"},
      {"android/mipmap-xxxhdpi/ic_launcher_foreground.png", "432x432"},
      {"ios/AppIcon.appiconset/Icon-83.5@2x.png", "167x167"},
      {"ios/AppIcon.appiconset/Icon-60@3x.png", "180x180"},
      {"ios/AppIcon.appiconset/Icon-1024.png", "1024x1024"},
      {"favicon/favicon-16x16.png", "16x16"},
      {"favicon/favicon.ico", "16x16 32x32 48x48"},
      {"favicon/apple-touch-icon.png", "180x180"},
      {"pwa/icon-192.png", "192x192"},
      {"pwa/icon-512.png", "512x512"},
  };
  std::vector<std::string> paths;
  for (const auto& [rel, dims] : files) paths.push_back(out_ + "/" + rel);
  const auto seen = pictures_of(paths);
  for (const auto& [rel, dims] : files) {
    // A file that identify did not report compares as an empty string, so it fails under its own
    // name instead of ending the loop.
    const auto it = seen.find(out_ + "/" + rel);
    EXPECT_EQ(it == seen.end() ? "" : it->second, dims) << rel;
  }

  // The padding is transparent, a round icon's corner too; iOS icons carry no alpha channel.
  EXPECT_EQ(shell_output("identify -format '%[fx:p{0,0}.a]' " + test_support::quoted(out_ + "/icons/icon.png")), "0");
  EXPECT_EQ(shell_output("identify -format '%[fx:p{0,0}.a]' " + test_support::quoted(out_ + "/android/mipmap-xxxhdpi/ic_launcher_round.png")), "0");
  // The centre of the 192-pixel icon must be opaque. Without this check a wholly transparent icon
  // would pass the corner test above.
  EXPECT_EQ(shell_output("identify -format '%[fx:p{96,96}.a]' " + test_support::quoted(out_ + "/android/mipmap-xxxhdpi/ic_launcher_round.png")), "1");
  EXPECT_EQ(shell_output("identify -format '%A' " + test_support::quoted(out_ + "/ios/AppIcon.appiconset/Icon-1024.png")), "False");
  // The foreground layer keeps the picture in its middle two thirds.
  EXPECT_EQ(shell_output("identify -format '%[fx:p{40,216}.a]' " + test_support::quoted(out_ + "/android/mipmap-xxxhdpi/ic_launcher_foreground.png")), "0");

  // Contents.json names every file it lists, each of its declared pixel size.
  const char* contents =
      "import json,sys,os,subprocess\n"
      "d=sys.argv[1];c=json.load(open(os.path.join(d,'Contents.json')))\n"
      "bad=[]\n"
      "for i in c['images']:\n"
      "  px=round(float(i['size'].split('x')[0])*int(i['scale'][:-1]))\n"
      "  got=subprocess.run(['identify','-format','%w',os.path.join(d,i['filename'])],capture_output=True,text=True).stdout\n"
      "  if got!=str(px): bad.append(i['filename'])\n"
      "print(len(c['images']),'bad:',bad)\n";
  // The script multiplies the declared size by the scale without its "x": "83.5x83.5" at "2x"
  // gives 167. A missing file yields no width and so lands in the bad list. The count of 18 guards
  // against a short list that would have nothing bad in it.
  EXPECT_EQ(python(dir_.str(), contents, test_support::quoted(out_ + "/ios/AppIcon.appiconset")), "18 bad: []");
  // The adaptive icon and the colour resource are well-formed XML naming the layers.
  const char* xml =
      "import sys,xml.etree.ElementTree as E\n"
      "a=E.parse(sys.argv[1]+'/mipmap-anydpi-v26/ic_launcher.xml').getroot()\n"
      "c=E.parse(sys.argv[1]+'/values/ic_launcher_background.xml').getroot()\n"
      "print(a.tag,[list(x.attrib.values())[0] for x in a],c[0].text)\n";
  // The script prints the root's tag, the first attribute of its children in document order, and
  // then the text of the first colour resource.
  EXPECT_EQ(python(dir_.str(), xml, test_support::quoted(out_ + "/android")),
            "adaptive-icon ['@color/ic_launcher_background', '@mipmap/ic_launcher_foreground'] #FFFFFF");
  EXPECT_EQ(python(dir_.str(), "import json,sys\nprint([i['sizes'] for i in json.load(open(sys.argv[1]))['icons']])\n",
                   test_support::quoted(out_ + "/pwa/manifest.icons.json")),
            "['192x192', '512x512']");
}

// The source is 100 × 60 and its longer side sets the limit: 96 still fits and 128 does not.
// Preview and real run must agree on what is missing.
TEST_F(PictureIcons, TooSmallSourcesReportAndSkipTheirMissingSizes) {
  std::string small = make_source("small.png", 100, 60);
  struct Case {
    const char* target;
    std::vector<int> missing;
  };
  const Case cases[] = {
      {"windows-ico", {128, 256}},
      {"macos-icns", {128, 256, 512, 1024}},
      {"web-favicon", {180}},
      {"web-pwa", {192, 512}},
  };
  // Targets are pushed in table order, because the loop below matches the answer's entries to the
  // cases by index.
  Json targets = Json::array();
  for (const auto& c : cases) targets.push_back(c.target);
  Json preview = sc_.call("preview_icon_set", plan(small, targets));
  ASSERT_TRUE(preview["ok"]) << preview.dump();
  // The reported size is that of the source itself, not of the square it is padded to.
  EXPECT_EQ(preview["payload"]["sourceWidth"], 100);
  EXPECT_EQ(preview["payload"]["sourceHeight"], 60);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Json& t = preview["payload"]["targets"][i];
    EXPECT_EQ(t["target"], cases[i].target);
    EXPECT_EQ(t["missingSizes"].get<std::vector<int>>(), cases[i].missing) << cases[i].target;
  }
  // Allowing upscaling leaves nothing missing.
  Json up = sc_.call("preview_icon_set", plan(small, targets, {{"source", {{"allowUpscale", true}}}}));
  for (const auto& t : up["payload"]["targets"]) EXPECT_TRUE(t["missingSizes"].empty()) << t.dump();

  // A partial set: only the sizes the source gives; a target with none is not written.
  Json made = sc_.call("make_icon_set", plan(small, targets));
  ASSERT_TRUE(made["ok"]) << made.dump();
  EXPECT_EQ(pictures(out_ + "/icon.ico"), "16x16 20x20 24x24 32x32 40x40 48x48 64x64 96x96");
  EXPECT_EQ(icns_entries(dir_.str(), out_ + "/icon.icns"), "icp4:16x16 icp5:32x32 ic11:32x32 icp6:64x64 ic12:64x64");
  EXPECT_FALSE(fs::exists(out_ + "/pwa"));
  // The run reports its missing sizes in the same form and with the same values as the preview did
  // for this plan.
  EXPECT_EQ(made["payload"]["sizeSummary"], preview["payload"]["targets"]);
  // Three of four targets are written. The smallest web-pwa size is 192, which a 100-pixel source
  // cannot give, so that one is left out.
  EXPECT_EQ(made["payload"]["outputs"].size(), 3u);
  // All four targets lack at least one size, hence at least four warnings.
  EXPECT_GE(made["payload"]["warnings"].size(), 4u);

  // A set none of whose pictures fits writes nothing at all (no Contents.json pointing at nothing).
  Json tiny = sc_.call("make_icon_set", plan(make_source("tiny.png", 12, 12), {"ios"}));
  // A set with nothing to write is still a successful answer, with an empty output list rather
  // than an error.
  ASSERT_TRUE(tiny["ok"]) << tiny.dump();
  EXPECT_TRUE(tiny["payload"]["outputs"].empty());
  EXPECT_FALSE(fs::exists(out_ + "/ios"));
  // A drawing is drawn at every size: nothing is missing.
  std::ofstream(dir_ / "mark.svg") << "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='32'>"
                                      "<rect width='64' height='32' fill='#c00'/></svg>";
  // Upscaling stays off here, yet 192 and 512 must be available from a drawing that declares
  // itself 64 × 32.
  Json drawn = sc_.call("preview_icon_set", plan(dir_ / "mark.svg", {"web-pwa"}))["payload"];
  EXPECT_EQ(drawn["sourceWidth"], 64);
  EXPECT_TRUE(drawn["targets"][0]["missingSizes"].empty()) << drawn.dump();
}

TEST_F(PictureIcons, AnAndroidBackgroundPictureBecomesTheAdaptiveLayer) {
  Json request = plan(source_, {"android"},
                      {{"android", {{"densities", {"mdpi", "xxhdpi"}}, {"backgroundImagePath", make_source("bg.png", 500, 300)}}}});
  Json made = sc_.call("make_icon_set", request);
  ASSERT_TRUE(made["ok"]) << made.dump();
  // An adaptive layer is 108 units wide: 108 pixels at mdpi and 3 × 108 = 324 at xxhdpi. The 500 ×
  // 300 background must come out square.
  EXPECT_EQ(pictures(out_ + "/android/mipmap-mdpi/ic_launcher_background.png"), "108x108");
  EXPECT_EQ(pictures(out_ + "/android/mipmap-xxhdpi/ic_launcher_background.png"), "324x324");
  EXPECT_EQ(shell_output("identify -format '%A' " + test_support::quoted(out_ + "/android/mipmap-mdpi/ic_launcher_background.png")), "False");
  // With a picture as the background no colour resource is written, and the XML below must name
  // the mipmap instead. The densities that were not asked for get no folder either.
  EXPECT_FALSE(fs::exists(out_ + "/android/values"));
  EXPECT_FALSE(fs::exists(out_ + "/android/mipmap-hdpi"));
  std::ifstream xml(out_ + "/android/mipmap-anydpi-v26/ic_launcher.xml");
  EXPECT_NE(std::string((std::istreambuf_iterator<char>(xml)), {}).find("@mipmap/ic_launcher_background"), std::string::npos);
}

TEST_F(PictureIcons, ExistingNamesAreKeptAndTheNewSetIsNumbered) {
  Json request = plan(source_, {"windows-ico", "web-pwa"}, {{"source", {{"allowUpscale", true}}}});
  ASSERT_TRUE(sc_.call("make_icon_set", request)["ok"]);
  // A file of the user's takes the first free number before the second run, which must step over
  // it to "icon (2).ico" and leave its content alone.
  std::ofstream(out_ + "/icon (1).ico") << "mine";
  Json again = sc_.call("make_icon_set", request)["payload"];
  EXPECT_EQ(again["outputs"][0]["path"], out_ + "/icon (2).ico");
  // Numbers are chosen per name: "pwa (1)" is still free although the icon of the same run needed
  // 2.
  EXPECT_EQ(again["outputs"][1]["path"], out_ + "/pwa (1)");
  EXPECT_EQ(again["outputs"][1]["files"], Json({"icon-192.png", "icon-512.png", "manifest.icons.json"}));
  std::ifstream mine(out_ + "/icon (1).ico");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(mine)), {}), "mine");
  // Nothing else, and no staging folder left behind.
  EXPECT_EQ(entries(), (std::set<std::string>{"icon.ico", "icon (1).ico", "icon (2).ico", "pwa", "pwa (1)"}));
}

TEST_F(PictureIcons, BadPlansAreRefusedWithAClearErrorAndWriteNothing) {
  // Closing the stream without writing leaves a file of zero bytes, a different case from one with
  // unreadable content.
  std::ofstream(dir_ / "empty.png").close();
  std::ofstream(dir_ / "words.png") << "not a picture";
  struct Case {
    const char* name;
    Json request;
    const char* error;
  };
  // Each plan has one fault, and its text is a part of the expected error: mostly the field's name
  // in quotes, so the message points to what has to change.
  const Case cases[] = {
      {"missing source", plan(dir_ / "none.png", {"windows-ico"}), "Cannot use the source image"},
      {"empty source", plan(dir_ / "empty.png", {"windows-ico"}), "empty (0 bytes)"},
      {"not a picture", plan(dir_ / "words.png", {"windows-ico"}), "not a picture"},
      {"relative source", plan("wide.png", {"windows-ico"}), "\"plan.source.path\" must be an absolute path"},
      {"unknown target", plan(source_, {"windows-ico", "amiga"}), "\"plan.targets\""},
      {"bad pad colour", plan(source_, {"windows-ico"}, {{"source", {{"padToSquareColor", "#12345"}}}}),
       "\"plan.source.padToSquareColor\""},
      {"relative folder", plan(source_, {"windows-ico"}, {{"outputDir", "out"}}), "\"plan.outputDir\""},
      {"markup in the background colour",
       plan(source_, {"android"}, {{"android", {{"backgroundColor", "#FFF\"/><x"}}}}), "\"plan.android.backgroundColor\""},
      {"background that is not a picture",
       plan(source_, {"android"}, {{"android", {{"backgroundImagePath", dir_ / "words.png"}}}}),
       "Cannot use the Android background image"},
      {"bad density", plan(source_, {"android"}, {{"android", {{"densities", {"ldpi"}}}}}), "\"plan.android.densities\""},
      {"ico size too large", plan(source_, {"windows-ico"}, {{"windows", {{"sizes", {16, 512}}}}}), "\"plan.windows.sizes\""},
  };
  for (const auto& c : cases) {
    Json made = sc_.call("make_icon_set", c.request);
    // The default is true, so an answer without an "ok" field fails instead of passing as a
    // refusal.
    EXPECT_FALSE(made.value("ok", true)) << c.name;
    EXPECT_NE(made.value("error", "").find(c.error), std::string::npos) << c.name << ": " << made.dump();
  }
  EXPECT_TRUE(entries().empty());
  // The dry check does not mind a pad colour still being typed.
  EXPECT_TRUE(sc_.call("preview_icon_set", plan(source_, {"web-pwa"}, {{"source", {{"padToSquareColor", "#12"}}}}))["ok"]);
  // The engine must still answer after the whole row of refusals.
  EXPECT_TRUE(sc_.call("get_capabilities")["ok"]);
}

TEST_F(PictureIcons, CancelLeavesNothingUnderAFinalName) {
  std::string big = make_source("big.png", 1600, 1600);
  // The large source and the extra iOS layouts make the job long, so that work is still left when
  // the cancel arrives.
  Json request = plan(big, all_targets(), {{"ios", {{"includeMacCatalyst", true}, {"includeFlatTauriLayout", true}}}});
  // Sent without waiting for the answer, since the cancel has to go out while the job runs. The id
  // "make" is how the answer is picked up further down.
  ASSERT_TRUE(sc_.send("make", "make_icon_set", request));
  // Waiting for a rendering event makes sure the job has really begun. An earlier cancel could
  // find nothing to stop.
  Json first = sc_.wait_for([](const Json& j) {
    return j.value("event", "") == "icon-progress" && j["payload"].value("phase", "") == "rendering";
  });
  ASSERT_FALSE(first.is_null());
  EXPECT_GT(first["payload"]["total"].get<int>(), 50);
  EXPECT_TRUE(sc_.call("cancel_icon_set", {{"reason", "user-cancel"}})["payload"]["cancelled"]);
  Json done = sc_.response("make", 60s);
  // A cancelled job is not an error: it answers ok with no outputs and says so in its first
  // warning.
  ASSERT_TRUE(done["ok"]) << done.dump();
  EXPECT_TRUE(done["payload"]["outputs"].empty());
  EXPECT_NE(done["payload"]["warnings"][0].get<std::string>().find("cancelled"), std::string::npos);
  EXPECT_TRUE(entries().empty());
  // With the job over there is nothing left to cancel, so the same command now answers false.
  EXPECT_FALSE(sc_.call("cancel_icon_set", {{"reason", "user-cancel"}})["payload"]["cancelled"]);
}

}  // namespace
