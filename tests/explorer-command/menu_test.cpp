// The "Convert to" menu rules: selection -> modules -> submenu rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "menu.hpp"

namespace vorn::explorer {
namespace {

// Each UTF-16 unit becomes one char, which is lossless for the ids, titles, paths and module names
// of the tables here; request_test.cpp converts to real UTF-8 because its paths go beyond ASCII.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }  // ASCII only

std::vector<SelectedItem> Files(std::initializer_list<const char16_t*> paths) {
  std::vector<SelectedItem> items;
  // The leading false marks an item that is not a folder. media_by_content keeps its default, so a
  // test that needs it sets the flag afterwards.
  for (const char16_t* p : paths) items.push_back({false, p});
  return items;
}

// Titles of the rows, headers marked with "#".
std::string Titles(const std::vector<const MenuEntry*>& rows) {
  std::string s;
  // The parentheses are needed because + binds tighter than ?:. An Audio header followed by MP3
  // gives "#Audio|MP3|", so one string comparison checks kind, text and order of the rows
  // together.
  for (const MenuEntry* r : rows) s += (IsHeader(*r) ? "#" : "") + Narrow(r->title) + "|";
  return s;
}

TEST(ExplorerMenuTable, HeadersFirstThenTheShippedOutputsOfEachModule) {
  // The three headers take rows 0 to 2, which is why the loop over the output rows below starts at
  // 3.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(IsHeader(ConvertMenuTable[i]));
  struct Expect {
    const char16_t* module;
    const char16_t* kind;
    int count;
  };
  for (const Expect& e : {Expect{u"audio", u"audio-format", 12}, Expect{u"pictures", u"image-format", 14},
                          Expect{u"video", u"video-container", 12}}) {
    int n = 0;
    for (std::size_t i = 3; i < kConvertMenuRows; ++i) {
      const MenuEntry& row = ConvertMenuTable[i];
      EXPECT_FALSE(IsHeader(row)) << i;
      // Rows of the other modules are skipped only after the header check, so a header among the
      // output rows is caught whichever module it belongs to.
      if (std::u16string_view(row.module) != e.module) continue;
      EXPECT_EQ(std::u16string_view(row.kind), e.kind) << Narrow(row.id);
      ++n;
    }
    EXPECT_EQ(n, e.count) << Narrow(e.module);
  }
}

// Both slash kinds end a folder name, and a dot counts only inside the file name and after its
// first character. So "C:\my.folder\readme", ".flac" and "name." all give an empty extension,
// while "archive.tar.GZ" gives "gz".
TEST(ExplorerMenuRules, LowerExtensionTakesTheLastDotOfTheFileName) {
  struct Case {
    const char16_t* path;
    const char* ext;
  } cases[] = {
      {u"C:\\Music\\Song.MP3", "mp3"},   {u"C:\\Music\\.flac", ""},      {u"C:\\my.folder\\readme", ""},
      {u"C:\\a\\name.", ""},             {u"archive.tar.GZ", "gz"},       {u"/x/y.z/clip.Mkv", "mkv"},
      {u"C:/mixed\\sep/Photo.JPeG", "jpeg"}, {u"noext", ""},               {u"a.b", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Narrow(LowerExtension(c.path)), c.ext) << Narrow(c.path);
}

TEST(ExplorerMenuRules, SelectionGivesModulesInFirstSeenOrder) {
  struct Case {
    std::vector<SelectedItem> items;
    const char* modules;
  };
  std::vector<SelectedItem> folderAmongFiles = Files({u"C:\\a.mp3", u"C:\\b.txt"});
  // The folder goes between the two files, so the expected "*" shows that a folder decides the
  // result without being the first item.
  folderAmongFiles.insert(folderAmongFiles.begin() + 1, SelectedItem{true, u""});
  // A recording and a program source of one extension: the first bytes the platform read tell them.
  std::vector<SelectedItem> cameraFiles = Files({u"C:\\raw.CR2", u"C:\\clip.mts", u"C:\\mid.mid"});
  // Only the .mts item gets the flag. With it the list is "pictures,video,audio"; the same three
  // paths without it give "pictures,audio".
  cameraFiles[1].media_by_content = true;
  std::vector<SelectedItem> recordingAndSource = Files({u"C:\\src\\app.ts", u"C:\\tv\\show.TS"});
  // Just the second .ts file is marked as media, so "video" comes from it alone; two unmarked .ts
  // files give an empty list.
  recordingAndSource[1].media_by_content = true;
  const Case cases[] = {
      {Files({u"C:\\a.mp3", u"C:\\b.mkv"}), "audio,video"},
      {Files({u"C:\\b.mkv", u"C:\\a.mp3", u"C:\\c.flac"}), "video,audio"},
      {folderAmongFiles, "*"},
      {Files({u"C:\\x.ts", u"C:\\y.ts"}), ""},
      {Files({u"C:\\a.txt", u"C:\\b.docx", u""}), ""},
      {Files({u"C:\\x.asf"}), "audio,video"},
      // Extensions that stand in two lists belong to the module that converts them best.
      {Files({u"C:\\a.gif", u"C:\\b.webp"}), "pictures"},
      {Files({u"C:\\a.m4v", u"C:\\b.mka"}), "video"},
      {Files({u"C:\\a.m4a", u"C:\\b.aac", u"C:\\c.alac"}), "audio"},
      {cameraFiles, "pictures,video,audio"},
      {Files({u"C:\\raw.CR2", u"C:\\clip.mts", u"C:\\mid.mid"}), "pictures,audio"},
      {recordingAndSource, "video"},
      {Files({u".flac", u"C:\\my.folder\\readme"}), ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Narrow(SelectionModules(c.items)), c.modules) << c.modules;
}

// The platform reads a content-judged file's first bytes and judges them by this rule.
TEST(ExplorerMenuRules, TransportStreamHeadsAreMediaAndProgramTextIsNot) {
  // Transport stream packets are 188 bytes long; the m2ts form puts 4 bytes before each, making
  // 192. The 0xff filling keeps stray sync bytes out of the buffers.
  std::vector<unsigned char> ts(5 * 188, 0xff), m2ts(5 * 192, 0xff);
  // The sync byte 0x47 lands at 0, 188, 376, 564 and 752 in the plain form, and at 4, 196, 388,
  // 580 and 772 in the m2ts form.
  for (std::size_t i = 0; i < 5; ++i) ts[i * 188] = 0x47, m2ts[i * 192 + 4] = 0x47;
  // The padding brings the source text to 925 bytes, long enough to hold all the sync positions
  // tested above, so it is refused for its content and not for being short.
  const std::string source = "import { x } from './y';\n" + std::string(900, ' ');
  EXPECT_TRUE(MediaByContent(ts.data(), ts.size()));
  EXPECT_TRUE(MediaByContent(m2ts.data(), m2ts.size()));
  EXPECT_FALSE(MediaByContent(reinterpret_cast<const unsigned char*>(source.data()), source.size()));
  EXPECT_FALSE(MediaByContent(ts.data(), 188));  // one packet says nothing
  // Breaking the fourth packet head, at offset 564, must turn the answer even though the three
  // before it are still right.
  ts[3 * 188] = 0x20;
  EXPECT_FALSE(MediaByContent(ts.data(), ts.size()));
}

// Items are compared whole after blanks around them are dropped: "pictures , audio" holds "audio",
// but "myaudio" and "aud" do not. "*" is a wildcard only as exactly that text, and an empty module
// fits even the list "video".
TEST(ExplorerMenuRules, ModuleListsAreComparedItemByItem) {
  struct Case {
    const char16_t* list;
    const char16_t* module;
    bool matches;
  } cases[] = {
      {u"*", u"video", true},           {u"audio,video", u"video", true}, {u"audio,video", u"audio", true},
      {u"myaudio", u"audio", false},    {u"audiox,video", u"audio", false}, {u"aud", u"audio", false},
      {u"pictures , audio", u"audio", true}, {u"", u"audio", false},      {u"**", u"audio", false},
      {u"video", u"", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesModule(c.list, c.module), c.matches) << Narrow(c.list) << " / " << Narrow(c.module);
}

// An empty allowed list or selection means no restriction here, although MatchesModule finds no
// module in an empty list, so SubmenuRows has to treat that case itself. When the two lists share
// no module, as with "video" and "audio", the header goes too and no row is left.
TEST(ExplorerMenuRules, SubmenuShowsEachAllowedSelectedModuleWithItsFormats) {
  const std::string audio = "#Audio|OGG Vorbis|MP3|FLAC|Opus|M4A / AAC|WAV|AIFF|M4A / ALAC (Lossless)|OGG Opus|WMA|AC3|MP2|";
  const std::string pictures = "#Pictures|JPEG|PNG|WebP|AVIF|HEIC/HEIF|JPEG XL|GIF|BMP|TIFF|TGA|PPM|OpenEXR|HDR|DDS|";
  const std::string video = "#Video|MP4|MKV|WebM|MOV|AVI|FLV|TS|3GP|WMV|OGV|GIF (animated)|WebP (animated)|";
  struct Case {
    const char16_t* allowed;
    const char16_t* selection;
    std::string rows;
  } cases[] = {
      {u"", u"audio,video", audio + video},
      {u"", u"video,audio", audio + video},  // table order, not selection order
      {u"", u"*", audio + pictures + video},
      {u"", u"", audio + pictures + video},
      {u"*", u"pictures", pictures},
      {u"video", u"audio", ""},
      {u"pictures", u"*", pictures},
      {u"myaudio,video", u"audio,video", video},
  };
  for (const auto& c : cases) {
    auto rows = SubmenuRows(c.allowed, c.selection);
    EXPECT_EQ(Titles(rows), c.rows) << Narrow(c.allowed) << " / " << Narrow(c.selection);
  }
  // 41 is the three headers plus 12 audio, 14 picture and 12 video outputs, so a row of some
  // fourth module would show up here.
  EXPECT_EQ(SubmenuRows(u"", u"*").size(), 41u);
}

}  // namespace
}  // namespace vorn::explorer
