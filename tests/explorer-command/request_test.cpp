// The request file of the Explorer commands and the start of the main program, over a fake platform.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host/text.hpp"
#include "menu.hpp"
#include "request.hpp"

namespace vorn::explorer {
namespace {

// A real conversion is needed because the golden files and the escape cases hold accented letters,
// Japanese text and a character outside the basic plane.
std::string Utf8(std::u16string_view s) { return host::utf16_to_utf8(s); }

// Binary mode keeps the bytes as stored, without line-end translation. A file that cannot be
// opened reads as an empty string and so shows up as a mismatch.
std::string Golden(const char* name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/explorer-command/golden/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the first row with the id, so an id shared by two modules gives the one that stands
// earlier in the table. An unknown id throws, which fails the calling test.
const MenuEntry& Row(const char16_t* id) {
  for (const auto& row : ConvertMenuTable)
    if (std::u16string_view(row.id) == id) return row;
  throw std::runtime_error("no row");
}

// FakePlatform hands out this same id and its clock gives the moment in kAt, so a request from the
// writer can be compared with the golden file used for the composing functions.
constexpr char16_t kId[] = u"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
constexpr char16_t kAt[] = u"2026-03-04T05:06:07.000Z";

// The same selections as the Windows test host invokes, so both compare with one golden file.
TEST(ExplorerRequestDocument, MatchesTheGoldenFilesByteForByte) {
  // The three paths cover a blank, non-ASCII letters with quotes, and a network share whose
  // leading double backslash becomes four in JSON.
  std::vector<std::u16string> songs = {u"C:\\Music\\a b.flac", u"C:\\Músic\\日本語 \"q\".wav",
                                       u"\\\\server\\share\\x.mp3"};
  EXPECT_EQ(Utf8(ComposeConvertRequest(kId, Row(u"mp3"), songs, kAt)), Golden("convert-mp3.json"));
  std::vector<std::u16string> folders = {u"C:\\Photos\\Trip \"2025\"", u"D:\\"};
  EXPECT_EQ(Utf8(ComposeCatalogRequest(kId, folders, kAt)), Golden("catalog.json"));
}

TEST(ExplorerRequestDocument, ConvertRequestNamesTheRowAndKeepsPathOrderAndDuplicates) {
  // The first path is repeated at the end and the order is not alphabetical, so sorting or
  // dropping duplicates would change the expected text.
  std::vector<std::u16string> paths = {u"B:\\2.png", u"A:\\1.png", u"B:\\2.png"};
  EXPECT_EQ(Utf8(ComposeConvertRequest(u"{X}", Row(u"webp") /* the picture row comes first */, paths, kAt)),
            R"({"version":1,"requestId":"{X}","action":"explorer-convert","module":"pictures",)"
            R"("output":{"kind":"image-format","id":"webp"},"paths":["B:\\2.png","A:\\1.png","B:\\2.png"],)"
            R"("receivedAt":"2026-03-04T05:06:07.000Z"})");
}

TEST(ExplorerRequestDocument, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"C:\\a b\\c.flac", R"(C:\\a b\\c.flac)"},
      {u"say \"hi\"", R"(say \"hi\")"},
      {u"\\\"", R"(\\\")"},
      {std::u16string(u"a\u0001b\u001f\n", 5), R"(a\u0001b\u001f\u000a)"},
      {u"Ünïcødé 🎵", "Ünïcødé 🎵"},
      {u"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8(JsonEscape(c.in)), c.out) << c.out;
}

TEST(ExplorerRequestDocument, TimeTextIsZeroPaddedWithZeroMilliseconds) {
  EXPECT_EQ(Utf8(FormatReceivedAt({2026, 1, 2, 3, 4, 5})), "2026-01-02T03:04:05.000Z");
  // Year 987 becomes "0987": the year is padded to four digits, just as the other parts are padded
  // to two.
  EXPECT_EQ(Utf8(FormatReceivedAt({987, 12, 31, 23, 59, 59})), "0987-12-31T23:59:59.000Z");
}

// Records every step of the writer; knobs make single steps fail.
class FakePlatform : public RequestPlatform {
 public:
  std::map<std::u16string, std::u16string> settings{{u"InstallDir", u"C:\\Vorn"}, {u"MainExe", u"vorn.exe"}};
  bool appDataFails = false, guidFails = false, createFails = false, writeFails = false;
  // Number of bytes by which Write falls short while still returning true, so the writer has to
  // compare the written count with the size and not rely on the result alone.
  std::size_t shortBy = 0;

  // Reads of settings, the id, the clock and the data write leave no entry here; only folder,
  // create, close, remove and start steps do.
  std::vector<std::string> steps;
  std::map<std::string, std::string> files;  // path -> bytes; an existing entry blocks a new file

  std::u16string ReadSetting(const char16_t* name) override {
    auto it = settings.find(name);
    // A missing setting reads as empty text, so an unregistered value and an empty one look the
    // same to the caller.
    return it == settings.end() ? u"" : it->second;
  }
  bool LocalAppDataFolder(std::u16string& folder) override {
    // The folder is filled in even when the call reports failure, so a writer that ignored the
    // result would go on to create folders and be noticed.
    folder = u"C:\\Users\\u\\AppData\\Local";
    return !appDataFails;
  }
  void CreateFolder(const std::u16string& path) override { steps.push_back("mkdir " + Utf8(path)); }
  bool NewRequestId(std::u16string& id) override {
    if (guidFails) return false;
    id = kId;
    return true;
  }
  UtcTime Now() override { return {2026, 3, 4, 5, 6, 7}; }
  bool ToUtf8(const std::u16string& text, std::string& bytes) override {
    bytes = Utf8(text);
    return true;
  }
  // Models a create that refuses an existing path. The handle is the address of the member that
  // holds the open path, so the fake supports one open file at a time.
  void* CreateNewFile(const std::u16string& path) override {
    std::string p = Utf8(path);
    if (createFails || files.count(p)) return nullptr;
    // Indexing inserts an empty entry, so the file exists from this moment and a later failed
    // write leaves it behind unless the writer removes it.
    files[p];
    open = p;
    steps.push_back("create " + p);
    return &open;
  }
  bool Write(void*, const char* data, std::size_t size, std::size_t& written) override {
    written = writeFails ? 0 : size - shortBy;
    // assign replaces the content, so the fake expects a whole document in one Write call; a
    // second call would discard the first.
    files[open].assign(data, written);
    return !writeFails;
  }
  void Close(void*) override { steps.push_back("close"); }
  void Remove(const std::u16string& path) override {
    files.erase(Utf8(path));
    steps.push_back("remove " + Utf8(path));
  }
  void Start(const std::u16string& program, const std::u16string& parameters,
             const std::u16string& workingFolder) override {
    steps.push_back("start " + Utf8(program) + " | " + Utf8(parameters) + " | " + Utf8(workingFolder));
  }

 private:
  std::string open;
};

constexpr char kFolder[] = "C:\\Users\\u\\AppData\\Local\\VornSuite\\explorer-requests";
const std::string kFile = std::string(kFolder) + "\\{6B29FC40-CA47-1067-B31D-00DD010662DA}.json";

TEST(ExplorerRequestWriter, WritesTheFileThenStartsTheMainProgramWithItsPath) {
  FakePlatform p;
  std::vector<std::u16string> folders = {u"C:\\Photos\\Trip \"2025\"", u"D:\\"};
  EXPECT_EQ(WriteCatalogRequestAndLaunch(p, folders), kOk);
  // The parent folder is made before its child, and the file is closed before the start, so the
  // main program is launched only once the request is complete.
  std::vector<std::string> expected = {
      "mkdir C:\\Users\\u\\AppData\\Local\\VornSuite", std::string("mkdir ") + kFolder, "create " + kFile, "close",
      "start C:\\Vorn\\vorn.exe | --vorn-request-file \"" + kFile + "\" | C:\\Vorn"};
  EXPECT_EQ(p.steps, expected);
  EXPECT_EQ(p.files[kFile], Golden("catalog.json"));
}

// Folder and program are joined with one backslash and nothing is tidied, so "C:\Vorn\" gives a
// doubled backslash before vorn.exe. If either setting is empty, nothing starts and the icon text
// is empty as well.
TEST(ExplorerRequestWriter, LaunchTakesTheSettingsAsTheyStand) {
  struct Case {
    const char16_t* installDir;
    const char16_t* mainExe;
    const char* start;  // empty: nothing started
  } cases[] = {
      {u"C:\\Vorn\\", u"vorn.exe", "start C:\\Vorn\\\\vorn.exe | --vorn-request-file \"P\" | C:\\Vorn\\"},
      {u"C:\\Program Files\\Vorn", u"shell.exe", "start C:\\Program Files\\Vorn\\shell.exe | --vorn-request-file \"P\" | C:\\Program Files\\Vorn"},
      {u"C:\\Vorn", u"", ""},
      {u"", u"vorn.exe", ""},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.settings = {{u"InstallDir", c.installDir}, {u"MainExe", c.mainExe}};
    LaunchWithRequestFile(p, u"P");
    // *c.start looks at the first character, so the empty string stands for an empty list of
    // steps.
    EXPECT_EQ(p.steps, *c.start ? std::vector<std::string>{c.start} : std::vector<std::string>{}) << c.start;
    EXPECT_EQ(Utf8(MainProgramIcon(p)), *c.start ? Utf8(std::u16string(c.installDir) + u"\\" + c.mainExe + u",0") : "");
  }
}

// The first three cases fail before a file exists. The two write cases fail after it was created,
// so they also need the clean-up. A missing main program is different: the request is already
// complete, so it stays and the answer is kOk.
TEST(ExplorerRequestWriter, FailuresAnswerEFailLeaveNoFileAndStartNothing) {
  struct Case {
    const char* name;
    void (*arrange)(FakePlatform&);
    HResult result;
    bool fileKept;
    bool started;
  } cases[] = {
      {"no application-data folder", [](FakePlatform& p) { p.appDataFails = true; }, kFail, false, false},
      {"no GUID", [](FakePlatform& p) { p.guidFails = true; }, kFail, false, false},
      {"file cannot be created", [](FakePlatform& p) { p.createFails = true; }, kFail, false, false},
      {"write fails", [](FakePlatform& p) { p.writeFails = true; }, kFail, false, false},
      {"short write", [](FakePlatform& p) { p.shortBy = 1; }, kFail, false, false},
      {"main program not registered", [](FakePlatform& p) { p.settings.erase(u"MainExe"); }, kOk, true, false},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    c.arrange(p);
    EXPECT_EQ(WriteConvertRequestAndLaunch(p, Row(u"flac"), {u"C:\\a.wav"}), c.result) << c.name;
    EXPECT_EQ(p.files.count(kFile) == 1, c.fileKept) << c.name;
    // rfind with position 0 is a prefix test. Looking at the last step is enough, since a start
    // comes after the file is closed.
    bool started = !p.steps.empty() && p.steps.back().rfind("start ", 0) == 0;
    EXPECT_EQ(started, c.started) << c.name;
  }
}

TEST(ExplorerRequestWriter, NeverReplacesAnEarlierRequest) {
  FakePlatform p;
  // The entry makes CreateNewFile refuse the path. Clean-up after that failure must not remove a
  // file this call did not create, so the old content has to survive.
  p.files[kFile] = "earlier";  // a request of the same name is still waiting
  EXPECT_EQ(WriteConvertRequestAndLaunch(p, Row(u"mp3"), {u"C:\\a.wav"}), kFail);
  EXPECT_EQ(p.files[kFile], "earlier");
  // With the earlier file gone, the missing id alone must stop the request before any file is
  // made.
  p.guidFails = true;
  p.files.clear();
  EXPECT_EQ(WriteConvertRequestAndLaunch(p, Row(u"mp3"), {u"C:\\a.wav"}), kFail);
  EXPECT_TRUE(p.files.empty());
}

TEST(ExplorerRequestWriter, ConvertWithoutPathsDoesNothing) {
  FakePlatform p;
  EXPECT_EQ(WriteConvertRequestAndLaunch(p, Row(u"mp3"), {}), kOk);
  // Even the folder is not created: an empty selection counts as success and returns before the
  // platform is asked to change anything.
  EXPECT_TRUE(p.steps.empty());
}

// The enumerator's Next over plain objects: what is handed out and what happens when making fails.
struct Obj {
  int row;
};

// With 13 items in all, kOk means the full count was delivered and kFalse that fewer were left.
// From cursor 0 a request for 50 gives 13 and kFalse; from 10 a request for 2 gives kOk; a count
// of 0 is met at once and gives kOk.
TEST(ExplorerEnumNext, HandsOutUpToTheCountAndAdvances) {
  struct Case {
    std::uint64_t cursor;
    unsigned long count;
    HResult result;
    unsigned long fetched;
  } cases[] = {{0, 50, kFalse, 13}, {13, 1, kFalse, 0}, {0, 13, kOk, 13}, {10, 2, kOk, 2}, {12, 0, kOk, 0}};
  for (const auto& c : cases) {
    std::uint64_t cursor = c.cursor;
    Obj* out[64] = {};
    // 99 is a value no case expects, so a call that hands out nothing must still write 0 here.
    unsigned long fetched = 99;
    std::vector<Obj> made;
    // The callback returns pointers into the vector, and the reserve keeps them valid; growth
    // would move the objects and leave the entries of out dangling.
    made.reserve(64);
    HResult hr = EnumNext<Obj>(13, cursor, c.count, out, &fetched,
                               [&](std::size_t i) { return &made.emplace_back(Obj{static_cast<int>(i)}); },
                               [](Obj*) {});
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(fetched, c.fetched);
    EXPECT_EQ(cursor, c.cursor + c.fetched);
    if (c.fetched) {
      EXPECT_EQ(out[0]->row, static_cast<int>(c.cursor));
    }
  }
}

// Starting at 4, the call makes objects 4 and 5 and gets null for 6. Both objects must be dropped,
// the slots they filled cleared again, and the cursor left at 4 so that a later call starts from
// the same item.
TEST(ExplorerEnumNext, FailedAllocationDropsWhatThisCallMade) {
  std::uint64_t cursor = 4;
  Obj* out[5] = {};
  unsigned long fetched = 99;
  std::vector<Obj> made;
  made.reserve(5);
  std::vector<int> dropped;
  HResult hr = EnumNext<Obj>(
      13, cursor, 5, out, &fetched,
      [&](std::size_t i) -> Obj* { return made.size() == 2 ? nullptr : &made.emplace_back(Obj{static_cast<int>(i)}); },
      [&](Obj* o) { dropped.push_back(o->row); });
  EXPECT_EQ(hr, kOutOfMemory);
  EXPECT_EQ(dropped, (std::vector<int>{4, 5}));
  for (Obj* o : out) EXPECT_EQ(o, nullptr);
  EXPECT_EQ(fetched, 0u);
  EXPECT_EQ(cursor, 4u);
}

}  // namespace
}  // namespace vorn::explorer
