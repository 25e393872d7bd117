// The formats vocabulary: what the build compiled from config/formats.json (the shell's and engines'
// tables, the Explorer library's UTF-16 rows) against the reviewed copy, and the generator's refusals.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "host/json.hpp"
#include "menu.hpp"
#include "support/files.hpp"
#include "vorn_generated/formats.hpp"

namespace {

namespace fs = std::filesystem;
using host::Json;

using test_support::kSource;
using test_support::read_text;


// The reviewed copy as JSON. The parse is told not to throw, so a broken file comes back as a
// discarded value and is reported by the check below. That check is an EXPECT because gtest's
// ASSERT macros return without a value and so cannot stand in a function that returns one.
Json golden() {
  Json j = Json::parse(read_text(kSource / "tests/tools/formats.golden.json"), nullptr, false);
  EXPECT_FALSE(j.is_discarded());
  return j;
}

// Copies each name into a JSON string of its own, in list order. JSON arrays compare element by
// element, so a list with the same names in another order counts as different. An empty list gives
// an empty array, not null.
Json names(vorn::formats::Names list) {
  Json out = Json::array();
  for (auto n : list) out.push_back(std::string(n));
  return out;
}

// One object per set, its name stored under `key`, because the same shape goes by two labels:
// "muxer" for the rewrite lists and "kind" for the save categories. The two inner pairs make the
// braces an object; nlohmann's JSON reads a braced list as an object only when every element is a
// pair starting with a string.
Json extension_sets(std::span<const vorn::formats::ExtensionSet> sets, const char* key) {
  Json out = Json::array();
  for (const auto& s : sets) out.push_back({{key, s.name}, {"extensions", names(s.extensions)}});
  return out;
}

// The compiled tables in the reviewed copy's shape.
Json describe_compiled() {
  // `menu` is an array because its row order is part of what is compared, while `modules` is an
  // object looked up by module id.
  Json menu = Json::array(), modules = Json::object();
  // The heading rows come first, one a module, with kind and id left empty. They need a pass of
  // their own: joined with the loop below, each heading would stand just before its module's
  // formats and the array would no longer match the reviewed order.
  for (const auto& m : vorn::formats::modules()) menu.push_back({m.id, "", "", m.title});
  for (const auto& m : vorn::formats::modules()) {
    // `menu` points at the formats the module offers there, in menu order. The full `formats` list
    // is walked separately below, so a format kept out of the menu is still compared.
    for (const auto* f : m.menu) menu.push_back({m.id, m.kind, f->id, f->menu_title});
    Json formats = Json::array();
    for (const auto& f : m.formats) {
      Json r = {{"id", f.id}, {"label", f.label}, {"menuTitle", f.menu_title}, {"extension", f.extension}};
      // Fields a format may lack. The tables hold an empty string for a missing one, and the loop
      // below then writes no key at all, as the reviewed copy does. The "psd" picture format, for
      // instance, has an empty `save` and so gets no "save" key; writing "" would make the objects
      // unequal.
      const std::pair<const char*, std::string_view> optional[] = {{"codec", f.codec}, {"muxer", f.muxer},
                                                                   {"demuxer", f.demuxer}, {"load", f.load},
                                                                   {"save", f.save}, {"suffix", f.suffix}};
      for (const auto& [key, value] : optional)
        if (!value.empty()) r[key] = value;
      if (!f.inputs.empty()) r["inputs"] = names(f.inputs);
      if (!f.codecs.empty()) r["codecs"] = names(f.codecs);
      formats.push_back(r);
    }
    // These keys are written for every module, even when a value is empty. The ones after them
    // appear only when their list has entries, so a new optional list needs the same emptiness
    // test or it would show up in modules that never declared it.
    Json d = {{"title", m.title}, {"kind", m.kind}, {"mime", m.mime}, {"mediaType", m.media_type}, {"engine", m.engine},
              {"extensions", names(m.extensions)}, {"formats", formats}};
    if (!m.input_groups.empty()) {
      Json groups = Json::array();
      for (const auto& g : m.input_groups) groups.push_back({{"id", g.id}, {"label", g.label}, {"extensions", names(g.extensions)}});
      d["inputGroups"] = groups;
    }
    if (!m.default_outputs.empty()) d["defaultOutputs"] = names(m.default_outputs);
    if (!m.raw_formats.empty()) d["rawFormats"] = names(m.raw_formats);
    if (!m.lossy_extensions.empty()) d["lossyExtensions"] = names(m.lossy_extensions);
    // Wrapped in an object of its own to keep the nesting of config/formats.json, where the list
    // is read as analysis.extensions; "rewrite" below does the same with its muxers.
    if (!m.analysis_extensions.empty()) d["analysis"] = {{"extensions", names(m.analysis_extensions)}};
    if (!m.rewrite_muxers.empty()) d["rewrite"] = {{"muxers", extension_sets(m.rewrite_muxers, "muxer")}};
    if (!m.codecs.empty()) {
      Json codecs = Json::array();
      for (const auto& c : m.codecs) codecs.push_back({{"id", c.id}, {"label", c.label}, {"codec", c.codec}});
      d["codecs"] = codecs;
    }
    modules[std::string(m.id)] = d;
  }
  // The lists that belong to no module are added once, beside "menu" and "modules", so one
  // comparison of the returned value covers the whole vocabulary.
  const auto& p = vorn::formats::preview();
  return {{"menu", menu},
          {"modules", modules},
          {"save", {{"categories", extension_sets(vorn::formats::save_categories(), "kind")}}},
          {"byContent", {{"extensions", names(vorn::formats::by_content())}}},
          {"preview",
           {{"audio", names(p.audio)}, {"video", names(p.video)}, {"image", names(p.image)}, {"fallback", names(p.fallback)}}}};
}

// Turns a zero-terminated UTF-16 string into bytes by narrowing each unit, which is right only
// below 0x80. A larger unit is reported and the loop goes on, so the comparison that follows still
// prints a readable text.
std::string utf8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) {
    EXPECT_LT(*s, 0x80) << "the vocabulary is ASCII";
    out += static_cast<char>(*s);
  }
  return out;
}

// The UTF-16 counterpart of names(): the list carries a pointer and a size, and each item is
// itself zero-terminated, so the length bounds the outer loop and the terminator the inner one.
Json u16_list(const vorn::explorer::ExtensionList& list) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size; ++i) out.push_back(utf8(list.items[i]));
  return out;
}

// Checks three things against each other: the compiled tables against the reviewed copy, the
// Explorer rows against that same copy, and the Explorer's module order against
// config/formats.json. A deliberate change to the vocabulary therefore has to be made in the
// reviewed copy too.
TEST(FormatsVocabulary, CompiledTablesEqualTheReviewedCopy) {
  const Json expected = golden();
  EXPECT_EQ(describe_compiled(), expected);

  // The Explorer library's UTF-16 rows are the same menu and the same extension lists.
  Json menu = Json::array();
  // Each row becomes the same four strings, in the same order, that describe_compiled() writes:
  // module, kind, id, title. The heading rows are part of this table as well.
  for (const auto& row : vorn::explorer::ConvertMenuTable)
    menu.push_back({utf8(row.module), utf8(row.kind), utf8(row.id), utf8(row.title)});
  EXPECT_EQ(menu, expected["menu"]);
  Json modules = Json::array();
  // This loop sees only modules that have a row, so it cannot notice one that is absent. The ids
  // gathered here are compared with the declared ones further down, which catches a module that is
  // absent, extra or out of place.
  for (const auto& m : vorn::explorer::ConvertModules) {
    modules.push_back(utf8(m.module));
    EXPECT_EQ(u16_list(m.extensions), expected["modules"][utf8(m.module)]["extensions"]) << utf8(m.module);
  }
  // One row a module of config/formats.json, in its order.
  const Json vocabulary = Json::parse(read_text(kSource / "config/formats.json"));
  Json declared = Json::array();
  for (const auto& m : vocabulary.at("modules")) declared.push_back(m.at("id"));
  EXPECT_EQ(modules, declared);

  // AIFF is big-endian PCM; a little-endian encoder would write a file no reader takes as AIFF.
  const auto* aiff = vorn::formats::find_format(*vorn::formats::find_module("audio"), "aiff");
  // Stops here when the format is not found, since the next line dereferences the pointer.
  ASSERT_NE(aiff, nullptr);
  EXPECT_EQ(aiff->codec, "pcm_s16be");
}

TEST(FormatsVocabulary, LookupsFollowTheTables) {
  // The module pointers are checked together before use, because the lookups below take
  // references. An unknown module id, such as "catalog", is answered with a null pointer.
  const auto* video = vorn::formats::find_module("video");
  const auto* pictures = vorn::formats::find_module("pictures");
  ASSERT_TRUE(video && pictures);
  EXPECT_EQ(vorn::formats::find_module("catalog"), nullptr);
  // An extension need not be the format's own: "mka" leads to mkv and "asf" to wmv, while "ts" has
  // a format of that very name.
  EXPECT_EQ(vorn::formats::format_for_extension(*video, "mka")->id, "mkv");
  EXPECT_EQ(vorn::formats::format_for_extension(*video, "asf")->id, "wmv");
  EXPECT_EQ(vorn::formats::format_for_extension(*video, "ts")->id, "ts");
  // ".ts" names recordings and program sources alike: only the first bytes make a file of it media.
  EXPECT_TRUE(vorn::formats::judged_by_content("ts"));
  EXPECT_TRUE(vorn::formats::judged_by_content("mts"));
  EXPECT_FALSE(vorn::formats::judged_by_content("m2ts"));
  // By name alone "ts" has no kind, because it is judged by content; "m2ts" is not, and is video
  // straight away.
  EXPECT_EQ(vorn::formats::media_kind_of("ts"), "");
  EXPECT_EQ(vorn::formats::media_kind_of("m2ts"), "video");
  // Three packets of an MPEG transport stream, 188 bytes each and 564 in all. Only the sync byte
  // 0x47 that opens each one is set, at offsets 0, 188 and 376; the rest stays zero, so the sync
  // bytes are all there is to recognise the stream by.
  unsigned char packets[3 * 188] = {};
  for (std::size_t i = 0; i < 3; ++i) packets[i * 188] = 0x47;
  // Program text under the same extension. With its closing zero it is 29 bytes, less than one
  // packet, and it does not begin with the sync byte.
  const char source[] = "export const x: number = 1;\n";
  EXPECT_EQ(vorn::formats::media_kind_of_content("ts", packets, sizeof packets), "video");
  EXPECT_EQ(vorn::formats::media_kind_of_content("ts", reinterpret_cast<const unsigned char*>(source), sizeof source), "");
  EXPECT_EQ(vorn::formats::media_kind_of_content("mkv", packets, sizeof packets), "");  // told by its name
  EXPECT_EQ(vorn::formats::format_for_extension(*pictures, "jfif")->id, "jpeg");
  EXPECT_EQ(vorn::formats::find_format(*pictures, "psd")->save, "");  // read only
}

// The engines' lists kept apart from the modules (Save files categories, lossy audio inputs, the
// pictures the organiser analyses, the muxers that rewrite audio in place), for every extension any of
// them names and a few none does.
TEST(FormatsVocabulary, EngineListsAnswerForEveryExtensionTheyName) {
  // What four separate lookups should answer for one extension. An empty string means no save
  // category or no muxer.
  struct Row {
    const char* ext;
    const char* save_category;
    bool lossy, analysed;
    const char* rewrite_muxer;
  };
  // Written out by hand rather than read from the configuration, so a change there has to be
  // repeated here. The columns are independent: "mka" has a muxer but is not lossy, "amr" is lossy
  // but has no muxer, and "dng" is saved as an image but not analysed. "mts" is saved as video by
  // its name although it is judged by content elsewhere, while "ts" has no category.
  const Row rows[] = {
      {"jpg", "image", false, true, ""}, {"jpeg", "image", false, true, ""}, {"png", "image", false, true, ""},
      {"gif", "image", false, true, ""}, {"heic", "image", false, true, ""}, {"heif", "image", false, true, ""},
      {"webp", "image", false, true, ""}, {"tif", "image", false, true, ""}, {"tiff", "image", false, true, ""},
      {"bmp", "image", false, true, ""}, {"avif", "image", false, true, ""}, {"jxl", "image", false, true, ""},
      {"dng", "image", false, false, ""}, {"cr2", "image", false, false, ""}, {"cr3", "image", false, false, ""},
      {"nef", "image", false, false, ""}, {"arw", "image", false, false, ""}, {"orf", "image", false, false, ""},
      {"rw2", "image", false, false, ""}, {"raf", "image", false, false, ""}, {"srw", "image", false, false, ""},
      {"pef", "image", false, false, ""}, {"mp4", "video", false, false, ""}, {"mov", "video", false, false, ""},
      {"m4v", "video", false, false, ""}, {"avi", "video", false, false, ""}, {"mkv", "video", false, false, ""},
      {"wmv", "video", false, false, ""}, {"mts", "video", false, false, ""}, {"m2ts", "video", false, false, ""},
      {"3gp", "video", false, false, ""}, {"webm", "video", false, false, ""}, {"mpg", "video", false, false, ""},
      {"mpeg", "video", false, false, ""}, {"flv", "video", false, false, ""}, {"vob", "video", false, false, ""},
      {"mp3", "audio", true, false, "mp3"}, {"m4a", "audio", true, false, "ipod"},
      {"aac", "audio", true, false, "adts"}, {"flac", "audio", false, false, "flac"},
      {"wav", "audio", false, false, "wav"}, {"ogg", "audio", true, false, "ogg"},
      {"opus", "audio", true, false, "opus"}, {"wma", "audio", true, false, "asf"},
      {"aiff", "audio", false, false, "aiff"}, {"aif", "audio", false, false, "aiff"},
      {"ape", "audio", false, false, ""}, {"mka", "audio", false, false, "matroska"},
      {"pdf", "document", false, false, ""}, {"doc", "document", false, false, ""},
      {"docx", "document", false, false, ""}, {"xls", "document", false, false, ""},
      {"xlsx", "document", false, false, ""}, {"ppt", "document", false, false, ""},
      {"pptx", "document", false, false, ""}, {"odt", "document", false, false, ""},
      {"ods", "document", false, false, ""}, {"odp", "document", false, false, ""},
      {"rtf", "document", false, false, ""}, {"txt", "document", false, false, ""},
      {"md", "document", false, false, ""}, {"csv", "document", false, false, ""},
      {"epub", "document", false, false, ""}, {"pages", "document", false, false, ""},
      {"numbers", "document", false, false, ""}, {"key", "document", false, false, ""},
      {"ac3", "audio", true, false, "ac3"}, {"amr", "audio", true, false, ""}, {"asf", "audio", true, false, ""},
      {"mp2", "audio", true, false, ""}, {"mpc", "audio", true, false, ""}, {"oga", "audio", true, false, "ogg"},
      {"ra", "audio", true, false, ""}, {"rm", "audio", true, false, ""}, {"spx", "audio", true, false, ""},
      {"jp2", "image", false, true, ""}, {"jpe", "image", false, true, ""}, {"wave", "audio", false, false, "wav"},
      {"mp4a", "audio", false, false, "ipod"}, {"alac", "audio", false, false, "ipod"}, {"aifc", "audio", false, false, "aiff"},
      {"", "", false, false, ""}, {"xyz", "", false, false, ""}, {"jfif", "image", false, false, ""},
      {"ts", "", false, false, ""}, {"sr2", "image", false, false, ""}, {"mid", "audio", false, false, ""},
      {"m4b", "audio", true, false, ""}, {"ogv", "video", false, false, ""}, {"qt", "video", false, false, ""},
      {"apng", "image", false, false, ""}, {"psd", "image", false, false, ""}, {"exe", "", false, false, ""}
  };
  for (const auto& r : rows) {
    // Puts the extension into every failure message of this round; the empty extension shows as a
    // lone dot.
    SCOPED_TRACE(std::string(".") + r.ext);
    EXPECT_EQ(vorn::formats::save_category_of(r.ext), r.save_category);
    EXPECT_EQ(vorn::formats::is_lossy_audio_extension(r.ext), r.lossy);
    EXPECT_EQ(vorn::formats::is_analysed_picture_extension(r.ext), r.analysed);
    EXPECT_EQ(vorn::formats::rewrite_muxer_for(r.ext), r.rewrite_muxer);
  }
}

// Every extension the suite reads as audio, pictures or video, taken from config/formats.json itself, is
// saved by Save files with its media kind (the first module's where two modules take it in): the modules' inputs, what
// the preview shows, the pictures the organiser analyses and the audio the tools rewrite. A backup left
// out all 27 .oga songs of a library the catalog measured and played, counted only among "other file
// types"; a format added to a module is saved without a second list to remember.
TEST(FormatsVocabulary, SaveFilesSavesEveryMediaFormatTheSuiteReadsWithItsKind) {
  // Works out the expected answers from the source file and not from the compiled tables, so an
  // extension lost on the way into the tables shows up as a difference.
  const Json doc = Json::parse(read_text(kSource / "config/formats.json"));
  std::set<std::string> by_content;
  for (const auto& e : doc["byContent"]["extensions"]) by_content.insert(e.get<std::string>());
  std::map<std::string, std::string> expected;  // extension -> kind
  // Records an extension under the first kind that claims it; later claims change nothing, which
  // makes the order of the calls below matter. Extensions told by content are passed over. A kind
  // other than audio, image or video is stored as an empty string: the extension is then taken, so
  // no later list can give it a kind, and the check further down skips it.
  auto claim = [&](const Json& list, const std::string& kind) {
    for (const auto& e : list)
      if (!by_content.count(e.get<std::string>()) && !expected.count(e.get<std::string>()))
        expected.emplace(e.get<std::string>(), kind == "audio" || kind == "image" || kind == "video" ? kind : "");
  };
  // A module without a "mediaType" goes by its id, so a module called "audio" needs none, while
  // one whose id is not a media kind has to name it.
  for (const auto& m : doc["modules"]) claim(m["extensions"], m.value("mediaType", m["id"].get<std::string>()));
  // The preview comes after all the modules' inputs, so it adds only extensions that no module
  // takes in. The analysed and rewritten ones follow in the same way.
  for (const char* kind : {"audio", "video", "image"}) claim(doc["preview"][kind], kind);
  for (const auto& m : doc["modules"]) {
    const std::string kind = m.value("mediaType", m["id"].get<std::string>());
    if (m.contains("analysis")) claim(m["analysis"]["extensions"], kind);
    if (m.contains("rewrite"))
      for (const auto& muxer : m["rewrite"]["muxers"]) claim(muxer["extensions"], kind);
  }
  // Proves that the lists above were really gathered: the loop below tests only what is in the
  // map, so an extension nobody claimed would pass unseen. Looking up a missing one inserts an
  // empty kind, which fails here.
  ASSERT_EQ(expected["oga"], "audio");
  ASSERT_EQ(expected["m4b"], "audio");
  for (const auto& [ext, kind] : expected)
    if (!kind.empty()) EXPECT_EQ(vorn::formats::save_category_of(ext), kind) << "." << ext;
  // The save's own lists add what the suite reads nowhere, and may take an extension told by content by
  // its name; any other extension told by content is no kind by its name alone.
  std::set<std::string> own;
  // Each extension the save lists name must come back with the kind of its category. They are also
  // collected, because one told by content, such as "mts", is exempt from the check after this
  // loop once a save category names it.
  for (const auto& c : doc["save"]["categories"])
    for (const auto& e : c["extensions"]) {
      own.insert(e.get<std::string>());
      EXPECT_EQ(vorn::formats::save_category_of(e.get<std::string>()), c["kind"].get<std::string>()) << e;
    }
  for (const auto& ext : by_content)
    if (!own.count(ext)) EXPECT_EQ(vorn::formats::save_category_of(ext), "") << ext;
}

// The generator refuses a vocabulary it could not write safely or that contradicts itself.
TEST(FormatsVocabulary, GeneratorRefusesBrokenVocabularies) {
  // Each case edits the text of the real vocabulary in one place, so everything else in it stays
  // valid and the refusal can be put down to that one edit.
  const std::string base = read_text(kSource / "config/formats.json");
  // `from` must appear in config/formats.json letter for letter, spaces included, and only its
  // first occurrence is replaced. `message` is a part of what the generator has to print.
  struct Case {
    const char* name;
    std::string from, to;
    const char* message;
  };
  // Most edits break a link between two parts. Renaming the id "flac" to "wav", for example,
  // leaves two formats called "wav", and the message must name that id. The category robbed of its
  // kind is reported by its position, save.categories[1], where the last case is reported by its
  // kind, save.categories.image.
  const Case cases[] = {
      {"quote in a title", "\"OGG Vorbis\"", "\"OGG \\\"Vorbis\\\"\"", "may hold only"},
      {"menu names an unknown format", "\"menu\": [\"ogg-vorbis\"", "\"menu\": [\"ogg-speex\"",
       "audio.menu names \"ogg-speex\""},
      {"format read from a foreign extension", "\"inputs\": [\"mp4\", \"m4v\"]", "\"inputs\": [\"mp4\", \"m4b\"]",
       "video.mp4 reads .m4b"},
      {"format listed twice", "{\"id\": \"flac\", \"label\": \"FLAC\"", "{\"id\": \"wav\", \"label\": \"FLAC\"",
       "names \"wav\" twice"},
      {"format without a label", "\"id\": \"mp2\", \"label\": \"MP2\", ", "\"id\": \"mp2\", ", "audio.mp2.label is missing"},
      {"input group with a foreign extension", "\"extensions\": [\"midi\", \"mid\"]", "\"extensions\": [\"midi\", \"kar\"]",
       "audio.midi groups .kar"},
      {"two modules on one engine", "\"engine\": \"vorn-video-sidecar\"", "\"engine\": \"vorn-audio-sidecar\"",
       "engine names \"vorn-audio-sidecar\" twice"},
      {"two modules of one media type", "\"mediaType\": \"image\"", "\"mediaType\": \"audio\"", "mediaType names \"audio\" twice"},
      {"module without an engine", "\"engine\": \"vorn-picture-sidecar\",", "", "pictures.engine is missing"},
      {"lossy input the module does not take in", "\"lossyExtensions\": [\"mp3\"", "\"lossyExtensions\": [\"mp4\"",
       "audio.lossyExtensions names .mp4, which is not"},
      {"extension with its dot", "[\"jpg\", \"jpeg\", \"jpe\", \"png\", \"gif\", \"webp\", \"heic\", \"heif\", \"avif\", \"tif\"",
       "[\"jpg\", \".jpeg\", \"jpe\", \"png\", \"gif\", \"webp\", \"heic\", \"heif\", \"avif\", \"tif\"",
       "pictures.analysis.extensions: \".jpeg\" is not an extension"},
      {"extension in capitals", "{\"muxer\": \"adts\", \"extensions\": [\"aac\"]}", "{\"muxer\": \"adts\", \"extensions\": [\"AAC\"]}",
       "audio.rewrite.muxers: \"AAC\" is not an extension"},
      {"extension under two muxers", "{\"muxer\": \"adts\", \"extensions\": [\"aac\"]}", "{\"muxer\": \"adts\", \"extensions\": [\"aac\", \"m4a\"]}",
       "audio.rewrite.muxers names \"m4a\" twice"},
      {"muxer without extensions", "{\"muxer\": \"matroska\", \"extensions\": [\"mka\"]}", "{\"muxer\": \"matroska\", \"extensions\": []}",
       "audio.rewrite.muxers.matroska names no extension"},
      {"container carrying a codec the module lacks", "\"codecs\": [\"h264\", \"hevc\"]}", "\"codecs\": [\"h264\", \"h266\"]}",
       "video.wmv.codecs names \"h266\", which is not a codec"},
      {"save category without a kind", "{\"kind\": \"video\", ", "{", "save.categories[1].kind is missing"},
      {"extension in two save categories", "\"extensions\": [\"mts\", \"vob\"]", "\"extensions\": [\"mts\", \"vob\", \"pdf\"]",
       "save.categories names \"pdf\" twice"},
      // Saved by its media kind already: a list of the save's own would leave it out or give it another.
      {"save category naming a module's extension", "\"extensions\": [\"srw\"]", "\"extensions\": [\"srw\", \"oga\"]",
       "save.categories.image names .oga"},
  };
  // The process id keeps test programs running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("formats_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string doc = base;
    const auto at = doc.find(c.from);
    // Fails when the vocabulary no longer contains the text to replace, for instance after a
    // reformatting. Without it there would be no valid position for the replacement below. The
    // pattern in the table then has to follow the file.
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, c.from.size(), c.to);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the generator reads it.
    std::ofstream(dir / "formats.json", std::ios::binary) << doc;
    // Takes away any output of an earlier case, so that the last check of the round speaks about
    // this case alone.
    fs::remove(dir / "out.cpp");
    // VORN_CMAKE_COMMAND has to be a string literal, since it is joined to the literals around it.
    // The -D settings stand before -P because cmake requires that order in script mode. Both
    // output streams go to the log, where the message is looked for.
    const std::string cmd = "'" VORN_CMAKE_COMMAND "' -DINPUT='" + (dir / "formats.json").string() + "' -DMODE=cpp -DOUTPUT='" +
                            (dir / "out.cpp").string() + "' -P '" +
                            (kSource / "tools/scripts/gen_formats.cmake").string() + "' > '" +
                            (dir / "log.txt").string() + "' 2>&1";
    // The three checks belong together: a failing status alone could come from a missing script or
    // a wrong path, the message ties it to the expected reason, and the absent output shows that
    // nothing was written before the refusal.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_NE(read_text(dir / "log.txt").find(c.message), std::string::npos) << read_text(dir / "log.txt");
    EXPECT_FALSE(fs::exists(dir / "out.cpp"));
  }
  fs::remove_all(dir);
}

// A further module in the vocabulary needs nothing else of the generator: each writer takes it with the
// others, the page's tables named after its id.
TEST(FormatsVocabulary, GeneratorTakesAFurtherModule) {
  Json doc = Json::parse(read_text(kSource / "config/formats.json"));
  // The extra braces around the one format make "formats" an array holding a single object;
  // without them the pairs would become the object itself. No "mediaType" is given, so that the
  // default is put to the test too.
  doc["modules"].push_back({{"id", "documents"}, {"title", "Convert Documents"}, {"kind", "document"}, {"mime", "application"},
                            {"engine", "vorn-documents-sidecar"}, {"extensions", {"txt", "md"}}, {"formats", {{{"id", "pdf"}, {"label", "PDF"}, {"extension", "pdf"}, {"inputs", {"txt"}}}}},
                            {"menu", {"pdf"}}});
  const fs::path dir = fs::temp_directory_path() / ("formats_module_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "formats.json", std::ios::binary) << doc.dump(2);
  // `mode` is passed on as MODE and also ends the output's name, so each mode writes its own file.
  // `holds` lists pieces of text the result must contain. The totals in the explorer row, 4
  // modules and 43 rows, cover the real vocabulary plus this module, so they have to be raised
  // when config/formats.json gains a module.
  struct Case {
    const char* mode;
    std::vector<std::string> holds;
  };
  // Its media type is its id unless told, its engine its own; the Explorer's sizes count it.
  const Case cases[] = {
      {"cpp", {"k_documents_extensions[] = {\"txt\"sv, \"md\"sv}", "\"documents\"sv, \"vorn-documents-sidecar\"sv, Names(k_documents_extensions)"}},
      {"explorer", {"{u\"documents\", {k_documents, std::size(k_documents)}}", "kConvertModules = 4;", "kConvertMenuRows = 43;"}},
      {"ts", {"export const DOCUMENTS_FORMATS = [\"pdf\"] as const;", "export type DocumentsFormat = ", "DOCUMENTS_FORMAT_LABELS", "documents: [\"txt\", \"md\"]",
              "documents: \"documents\",", "documents: \"vorn-documents-sidecar\","}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The header's path is given in every mode, but the file is read further down only if it
    // exists.
    const fs::path out = dir / (std::string("out.") + c.mode), header = dir / "sizes.hpp";
    const std::string cmd = "'" VORN_CMAKE_COMMAND "' -DINPUT='" + (dir / "formats.json").string() + "' -DMODE=" + c.mode + " -DOUTPUT='" + out.string() +
                            "' -DHEADER='" + header.string() + "' -P '" + (kSource / "tools/scripts/gen_formats.cmake").string() + "' > '" +
                            (dir / "log.txt").string() + "' 2>&1";
    // Stops at the first mode that fails and prints the generator's log, since there would be no
    // output worth searching.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_text(dir / "log.txt");
    // Both files are joined into one text, so an expected piece may stand in either.
    const std::string text = read_text(out) + (fs::exists(header) ? read_text(header) : "");
    for (const auto& h : c.holds) EXPECT_NE(text.find(h), std::string::npos) << h;
  }
  fs::remove_all(dir);
}

}  // namespace
