// The organize engine's pictures organiser over tiny generated pictures (ImageMagick makes them, the
// exiv2 tool writes their EXIF): dates, cameras and the review pile, analysis with reuse and cancel,
// collections and labels, search with and without a model pack (a tiny ONNX encoder built at test
// time), the pack's SHA-256 checks, and a copy plan applied and undone.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sidecars/engine_checks.hpp"
#include "sidecars/sidecar_process.hpp"
#include "support/shell_command.hpp"
#include "support/temp_dir.hpp"

using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace organize_pictures_test {
namespace {

using Engine = std::unique_ptr<test_support::SidecarProcess>;
// The helper's output must come back without the final newline, since make_pack compares it with
// "made" while Python's print ends its line.
const auto& sh = test_support::shell_output;
const auto& q = test_support::quoted;

// The engine is started on the test's own data folder, so a second start on the same TempDir sees
// the jobs the first one stored; the cancel test needs this.
Engine start(const test_support::TempDir& data) { return test_support::start_engine("vorn-organize-sidecar", data.str()); }

// Unwraps a reply. It uses EXPECT because gtest's ASSERT macros work only in functions that return
// void, so after a refusal the test goes on with whatever payload there is.
Json ok(const Json& response) {
  EXPECT_EQ(response["ok"], true) << response.dump();
  return response["payload"];
}

// Gives the text of an expected refusal. A reply without one gives an empty string, so the
// caller's find() returns npos and its EXPECT_NE fails too.
std::string error_of(const Json& response) {
  EXPECT_EQ(response["ok"], false) << response.dump();
  return response.value("error", "");
}

// A plain picture of one colour; `exif` are exiv2 "-M" commands.
void picture(const fs::path& path, const std::string& size, const std::string& colour = "gray",
             const std::vector<std::string>& exif = {}) {
  // The parent folders are made first, so a test can name a picture such as lib /
  // "dcim/camera.jpg" directly.
  fs::create_directories(path.parent_path());
  // "xc:" is ImageMagick's canvas of a single colour; the file name's extension picks the format
  // that is written.
  sh("convert -size " + size + " xc:" + q(colour) + " " + q(path.string()));
  std::string cmd = "exiv2";
  // Each command becomes a -M option of its own and is quoted whole, because it holds spaces ("set
  // Exif.Image.Make Canon").
  for (const auto& m : exif) cmd += " -M" + q(m);
  if (!exif.empty()) sh(cmd + " " + q(path.string()));
  // A failed ASSERT leaves only this function: the test is marked as failed but carries on with
  // its next line.
  ASSERT_TRUE(fs::exists(path)) << path;
}

// Reads a whole file in binary mode. A file that cannot be opened gives an empty string and no
// error.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Sets a file's times to noon, local time, of the given day. The first test expects icon.png, set
// to 2020, 1, 15, to be dated 2020-01-15T12:00:00.
void set_mtime(const fs::path& p, int y, int mo, int d) {
  struct tm tm{};
  // struct tm counts years from 1900 and months from 0, so 2020, 1, 15 becomes 120, 0, 15. A
  // tm_isdst of -1 lets mktime work out whether daylight saving applies on that day.
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = 12, tm.tm_isdst = -1;
  // The first entry is the access time and the second the modification time; both get the same
  // value.
  timespec t[2] = {{::mktime(&tm), 0}, {::mktime(&tm), 0}};
  ::utimensat(AT_FDCWD, p.c_str(), t, 0);
}

// Runs an analysis of `roots` to its end and gives the finished job.
Json analyse(test_support::SidecarProcess& e, const std::vector<std::string>& roots) {
  // Starting only gives back the running job; the work goes on in the engine, so the loop below
  // has to poll for its end.
  Json job = ok(e.call("picture_start_analysis", {{"rootPaths", roots}}))["job"];
  EXPECT_EQ(job["status"], "running");
  // 1200 rounds with a pause of 50 ms give an analysis about a minute before it counts as stuck.
  for (int i = 0; i < 1200; ++i) {
    Json now = ok(e.call("picture_get_analysis_job"))["job"];
    // The id is compared as well as the status, so that the end of an earlier job is not taken for
    // the end of this one.
    if (now["id"] == job["id"] && now["status"] != "running") return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The caller then gets a null Json, whose "status" equals none of the expected words, so its own
  // checks fail as well.
  ADD_FAILURE() << "the analysis did not end";
  return {};
}

// Indexes one page of a collection by bare file name. This suits collections of at most 48
// pictures whose names all differ: two folders that each hold an IMG_1.jpg would share one entry,
// and the check of the total below would fail.
std::map<std::string, Json> items_by_name(test_support::SidecarProcess& e, const std::string& collection) {
  std::map<std::string, Json> out;
  Json page = ok(e.call("picture_list_items", {{"collectionId", collection}, {"offset", 0}, {"limit", 48}}));
  for (const auto& item : page["items"]) out[item["name"]] = item;
  EXPECT_EQ(page["total"], out.size());
  return out;
}

// Maps collection ids to their counts. Look up an id that should be missing with count(), because
// [] would insert it with a count of 0 and hide the difference between an empty and an unlisted
// collection.
std::map<std::string, std::int64_t> collection_counts(test_support::SidecarProcess& e) {
  std::map<std::string, std::int64_t> out;
  Json listed = ok(e.call("picture_list_collections"));
  for (const auto& c : listed["collections"]) out[c["id"]] = c["count"];
  return out;
}

TEST(OrganizePictures, ReadsDatesCamerasAndTheReviewPileWithoutAModel) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib");
  ASSERT_TRUE(data.ok() && lib.ok());
  picture(lib / "dcim/camera.jpg", "640x480", "gray",
          {"set Exif.Photo.DateTimeOriginal 2021:07:14 10:22:03", "set Exif.Image.Make Canon", "set Exif.Image.Model Canon EOS 5D"});
  // This picture has only the general DateTime tag and not DateTimeOriginal, so its date source is
  // expected to be "exif" and not "exif_original".
  picture(lib / "dcim/edited.jpg", "640x480", "gray",
          {"set Exif.Image.DateTime 2019:03:02 08:00:00", "set Exif.Image.Make NIKON CORPORATION", "set Exif.Image.Model D750"});
  picture(lib / "shots/Screenshot 2023-02-03 at 11.12.13.png", "800x600");
  picture(lib / "shots/phone.jpg", "750x1334", "gray", {"set Exif.Photo.UserComment charset=Ascii Screenshot"});
  picture(lib / "chat/IMG-20220505-WA0001.jpg", "640x480");
  // Neither the name nor the size of this picture tells it from a photo; only its folder says that
  // it came from a messenger.
  picture(lib / "WhatsApp Images/party.jpg", "640x480");
  picture(lib / "icons/icon.png", "64x64");
  // The picture has no EXIF and no date in its name, so its file time is what dates it; a fixed
  // one lets the table below expect an exact date.
  set_mtime(lib / "icons/icon.png", 2020, 1, 15);
  std::ofstream(lib / "notes.txt") << "not a picture";
  // The extension makes this file eligible, but its content cannot be decoded, so it must be
  // counted as failed without ending the job.
  std::ofstream(lib / "broken.jpg") << "not a jpeg at all";

  auto e = start(data);
  Json job = analyse(*e, {lib.str()});
  EXPECT_EQ(job["status"], "complete") << job.dump();
  // Seven good pictures, broken.jpg and notes.txt make 9 files discovered. Without notes.txt 8 are
  // eligible, and of those 7 are analysed and broken.jpg fails.
  EXPECT_EQ(job["discovered"], 9);
  EXPECT_EQ(job["eligible"], 8);
  EXPECT_EQ(job["analyzed"], 7);
  EXPECT_EQ(job["failed"], 1);
  EXPECT_EQ(job["remaining"], 0);
  EXPECT_EQ(job["rootPaths"], Json::array({lib.str()}));
  EXPECT_TRUE(job["finishedAt"].is_number());
  // Progress went out as events of this job.
  Json event = e->wait_for([&](const Json& j) {
    return j.value("event", "") == "picture-analysis-progress" && j["payload"]["status"] == "complete";
  });
  ASSERT_TRUE(event.is_object());
  // These fields need only be present in the event; of them, only jobId has its value compared.
  for (const char* key : {"jobId", "phase", "discovered", "eligible", "analyzed", "skipped", "failed", "reused", "remaining",
                          "currentRoot", "message"})
    EXPECT_TRUE(event["payload"].contains(key)) << key;
  EXPECT_EQ(event["payload"]["jobId"], job["id"]);

  struct Case {
    const char* name;
    // Null where the date comes from the moment the test wrote the file, which cannot be known in
    // advance; the iso and yearMonth checks are then left out.
    const char* iso;
    const char* source;
    const char* camera;
    const char* category;
    Json reasons;
  };
  // The camera name joins make and model unless the model already starts with the make: "NIKON
  // CORPORATION" and "D750" give both words, while "Canon" and "Canon EOS 5D" give just "Canon EOS
  // 5D".
  const Case cases[] = {
    {"camera.jpg", "2021-07-14T10:22:03", "exif_original", "Canon EOS 5D", "photos", Json::array()},
    {"edited.jpg", "2019-03-02T08:00:00", "exif", "NIKON CORPORATION D750", "photos", Json::array()},
    {"Screenshot 2023-02-03 at 11.12.13.png", "2023-02-03T11:12:13", "file_name", "", "screenshots", {"screenshot"}},
    {"phone.jpg", nullptr, "file_time", "", "screenshots", {"screenshot"}},
    {"IMG-20220505-WA0001.jpg", "2022-05-05T00:00:00", "file_name", "", "messaging", {"messaging"}},
    {"party.jpg", nullptr, "file_time", "", "messaging", {"messaging"}},
    {"icon.png", "2020-01-15T12:00:00", "file_time", "", "tiny", {"tiny"}},
  };
  auto items = items_by_name(*e, "all");
  ASSERT_EQ(items.size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // If the picture is missing, [] adds a null entry, which the is_object() check on the next
    // line catches.
    const Json& item = items[c.name];
    ASSERT_TRUE(item.is_object());
    if (c.iso) EXPECT_EQ(item["effectiveDate"]["iso"], c.iso);
    // The first seven characters of the ISO date are the year and month: "2021-07-14T10:22:03"
    // gives "2021-07".
    if (c.iso) EXPECT_EQ(item["effectiveDate"]["yearMonth"], std::string(c.iso).substr(0, 7));
    EXPECT_EQ(item["effectiveDate"]["source"], c.source);
    // A picture without a camera may leave the field out; value() then gives the empty string that
    // the table holds.
    EXPECT_EQ(item.value("camera", ""), c.camera);
    EXPECT_EQ(item["primaryCategory"], c.category);
    EXPECT_EQ(item["reviewReasons"], c.reasons);
    EXPECT_FALSE(item["scores"][0]["signals"].empty());
  }
  EXPECT_EQ(items["camera.jpg"]["width"], 640);
  EXPECT_EQ(items["camera.jpg"]["height"], 480);
  // The confidence follows the date's source: an original EXIF date counts as high, a bare file
  // time as low.
  EXPECT_EQ(items["camera.jpg"]["effectiveDate"]["confidence"], "high");
  EXPECT_EQ(items["icon.png"]["effectiveDate"]["confidence"], "low");

  auto counts = collection_counts(*e);
  EXPECT_EQ(counts["all"], 7);
  EXPECT_EQ(counts["review:screenshot"], 2);
  EXPECT_EQ(counts["review:messaging"], 2);
  EXPECT_EQ(counts["review:tiny"], 1);
  EXPECT_EQ(counts["camera:Canon EOS 5D"], 1);
  EXPECT_EQ(counts["year:2021"], 1);
  EXPECT_EQ(counts["category:photos"], 2);
  // The two screenshots are already counted under "review:screenshot", so the category must not
  // appear as a second collection of the same pictures.
  EXPECT_EQ(counts.count("category:screenshots"), 0u) << "the review pile is listed once";
  EXPECT_EQ(ok(e->call("picture_list_collections"))["collections"][0]["id"], "all");

  // A second run reads nothing again; a changed picture is read again, a deleted one leaves.
  picture(lib / "dcim/camera.jpg", "320x240", "gray", {"set Exif.Photo.DateTimeOriginal 2021:07:14 10:22:03"});
  fs::remove(lib / "icons/icon.png");
  Json again = analyse(*e, {lib.str()});
  // Only the rewritten camera.jpg is read again. The five untouched good pictures are reused, and
  // broken.jpg is tried and fails once more, as a failure is not reused.
  EXPECT_EQ(again["analyzed"], 1);
  EXPECT_EQ(again["reused"], 5);
  EXPECT_EQ(again["failed"], 1);
  items = items_by_name(*e, "all");
  EXPECT_EQ(items.size(), 6u);
  EXPECT_EQ(items["camera.jpg"]["width"], 320);
  // The new file was written without Make and Model, so the camera known from the first run must
  // be gone and not carried over.
  EXPECT_EQ(items["camera.jpg"].value("camera", ""), "");
  // icon.png was the only tiny picture; once it is deleted its collection is no longer listed at
  // all, not even with a count of 0.
  EXPECT_EQ(collection_counts(*e).count("review:tiny"), 0u);

  // Search without a model: by file name, saying why.
  Json found = ok(e->call("picture_semantic_search", {{"query", "WA0001"}, {"collectionId", "all"}, {"offset", 0}, {"limit", 48}}));
  EXPECT_EQ(found["mode"], "filename");
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(found["items"][0]["name"], "IMG-20220505-WA0001.jpg");
  EXPECT_NE(found["message"].get<std::string>().find("No model pack"), std::string::npos);
  EXPECT_EQ(ok(e->call("picture_model_status"))["status"]["state"], "not_installed");

  // Refusals.
  EXPECT_NE(error_of(e->call("picture_start_analysis", {{"rootPaths", {"relative/dir"}}})).find("absolute"), std::string::npos);
  EXPECT_NE(error_of(e->call("picture_list_items", {{"collectionId", "nope:1"}})).find("no collection"), std::string::npos);
  // An absolute folder that does not exist is no refusal: the job starts and then ends as
  // "failed", unlike the relative path above, which is turned down by the start call itself.
  Json missing = analyse(*e, {lib / "not-there"});
  EXPECT_EQ(missing["status"], "failed");
  EXPECT_EQ(items_by_name(*e, "all").size(), 6u) << "an offline folder's pictures stay";
}

// One file is one picture however many ways the chosen folders reach it: a second name of it (a hard
// link) and a folder chosen inside another chosen folder list it once.
TEST(OrganizePictures, APictureReachedTwiceIsListedOnce) {
  test_support::TempDir data("pictures-data"), lib("pictures-twice");
  ASSERT_TRUE(data.ok() && lib.ok());
  // The pictures differ in colour, so they differ in content too; what must be recognised below is
  // the same file, not similar pictures.
  picture(lib / "a.jpg", "64x48", "red");
  picture(lib / "b.jpg", "64x48", "blue");
  picture(lib / "Trip/c.jpg", "64x48", "green");
  fs::create_directories(lib / "loose");
  fs::create_hard_link(lib / "a.jpg", lib / "loose/a again.jpg");  // after "a.jpg" in path order
  auto e = start(data);
  // Trip lies inside the first root, so c.jpg is reached through both roots, while a.jpg is
  // reached under two names in the first.
  ASSERT_EQ(analyse(*e, {lib.str(), lib / "Trip"})["status"], "complete");
  std::map<std::string, std::string> paths;
  for (const auto& [name, item] : items_by_name(*e, "all")) paths[name] = item["path"];
  // The picture keeps its first path in path order: "a.jpg" is listed and "loose/a again.jpg" is
  // not.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"a.jpg", lib / "a.jpg"}, {"b.jpg", lib / "b.jpg"}, {"c.jpg", lib / "Trip/c.jpg"}}));
  EXPECT_EQ(collection_counts(*e)["all"], 3);
}

// The gallery's small versions: of analysed pictures only, by id, shrunk to fit and never enlarged,
// PNG where the picture is transparent.
TEST(OrganizePictures, TheGalleryGetsSmallVersionsOfAnalysedPicturesOnly) {
  test_support::TempDir data("pictures-data"), lib("pictures-thumbs");
  ASSERT_TRUE(data.ok() && lib.ok());
  picture(lib / "wide.jpg", "640x480", "orange");
  picture(lib / "small.jpg", "40x30", "teal");
  // "none" is ImageMagick's name for a fully transparent colour, which makes this the picture that
  // must stay a PNG.
  picture(lib / "clear.png", "200x100", "none");
  auto e = start(data);
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  auto items = items_by_name(*e, "all");
  ASSERT_EQ(items.size(), 3u);
  // With a maxSize of 160, the 640x480 picture shrinks by 4 to 160x120 and the 200x100 one to
  // 160x80, while the 40x30 one already fits and keeps its size.
  const struct {
    const char* name;
    const char* mime;
    int width, height;
  } cases[] = {{"wide.jpg", "image/jpeg", 160, 120}, {"small.jpg", "image/jpeg", 40, 30}, {"clear.png", "image/png", 160, 80}};
  for (const auto& c : cases) {
    Json thumb = ok(e->call("picture_thumbnail", {{"fileId", items[c.name]["fileId"]}, {"maxSize", 160}}));
    EXPECT_EQ(thumb["mimeType"], c.mime) << c.name;
    EXPECT_EQ(thumb["width"], c.width) << c.name;
    EXPECT_EQ(thumb["height"], c.height) << c.name;
    EXPECT_GT(thumb["base64"].get<std::string>().size(), 20u) << c.name;
  }
  // An id that no analysis gave out is refused, and the error repeats it.
  EXPECT_NE(error_of(e->call("picture_thumbnail", {{"fileId", 999999}, {"maxSize", 160}})).find("999999"), std::string::npos);
  // A path in place of the numeric id must be refused for its type, so that no file can be asked
  // for by name.
  EXPECT_NE(error_of(e->call("picture_thumbnail", {{"fileId", "/etc/passwd"}})).find("fileId"), std::string::npos);
  // A picture that went away since the analysis is named, not read.
  fs::remove(lib / "wide.jpg");
  EXPECT_NE(error_of(e->call("picture_thumbnail", {{"fileId", items["wide.jpg"]["fileId"]}})).find("wide.jpg"), std::string::npos);
}

TEST(OrganizePictures, LabelsMoveSinglePicturesInAndOutOfACollection) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib");
  ASSERT_TRUE(data.ok() && lib.ok());
  picture(lib / "a.jpg", "640x480", "gray", {"set Exif.Image.Make Canon", "set Exif.Image.Model Canon EOS 5D"});
  picture(lib / "b.jpg", "640x480", "gray", {"set Exif.Image.Make Canon", "set Exif.Image.Model Canon EOS 5D"});
  picture(lib / "c.jpg", "640x480");
  auto e = start(data);
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  auto items = items_by_name(*e, "all");
  const std::string cam = "camera:Canon EOS 5D";
  // Sends a batch of one label. The nested braces matter: the outer pair makes the list and the
  // inner one the object with its three fields. The file ids are read from `items` at the time of
  // the call.
  auto label = [&](const std::string& name, const std::string& collection, const std::string& what) {
    return e->call("picture_set_labels", {{"labels", {{{"fileId", items[name]["fileId"]}, {"collectionId", collection}, {"label", what}}}}});
  };
  ok(label("a.jpg", cam, "negative"));
  ok(label("c.jpg", cam, "positive"));
  std::set<std::string> in_cam;
  for (const auto& [name, item] : items_by_name(*e, cam)) in_cam.insert(name);
  // The EXIF data puts a.jpg and b.jpg in the collection; the negative label takes a.jpg out and
  // the positive one brings c.jpg in, although it has no camera.
  EXPECT_EQ(in_cam, (std::set<std::string>{"b.jpg", "c.jpg"}));
  EXPECT_EQ(collection_counts(*e)[cam], 2);
  // A label changes its mind; labels survive a new analysis.
  ok(label("a.jpg", cam, "positive"));
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  // b.jpg is in by its EXIF data, c.jpg by its earlier label and a.jpg since its label was turned
  // round, so 3 pictures remain after the new run.
  EXPECT_EQ(items_by_name(*e, cam).size(), 3u);

  // "all" holds every picture by definition, so it takes no labels. The three refusals here differ
  // in one thing each: the collection, the label word and the file id.
  EXPECT_NE(error_of(label("a.jpg", "all", "positive")).find("\"all\""), std::string::npos);
  EXPECT_NE(error_of(label("a.jpg", cam, "maybe")).find("\"label\""), std::string::npos);
  EXPECT_NE(error_of(e->call("picture_set_labels", {{"labels", {{{"fileId", 999}, {"collectionId", cam}, {"label", "positive"}}}}}))
              .find("999"),
            std::string::npos);
  EXPECT_EQ(items_by_name(*e, cam).size(), 3u) << "a refused batch keeps nothing";
}

TEST(OrganizePictures, CancelStopsTheAnalysisAndARunAfterItReusesWhatWasDone) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib");
  ASSERT_TRUE(data.ok() && lib.ok());
  picture(lib / "seed.jpg", "640x480");
  // Real copies are needed here, because hard links to the seed would count as one picture. With
  // the seed this makes 3001 pictures, enough to keep the engine busy while the calls below
  // arrive.
  for (int i = 0; i < 3000; ++i) fs::copy_file(lib / "seed.jpg", lib / ("p" + std::to_string(i) + ".jpg"));  // files of their own
  auto e = start(data);
  Json job = ok(e->call("picture_start_analysis", {{"rootPaths", {lib.str()}}}))["job"];
  // Only one analysis may run at a time; this call must reach the engine while the first is still
  // at work.
  EXPECT_NE(error_of(e->call("picture_start_analysis", {{"rootPaths", {lib.str()}}})).find("already running"), std::string::npos);
  Json cancelled = ok(e->call("picture_cancel_analysis", {{"jobId", job["id"]}}))["job"];
  // The reply to the cancel already shows the final state, so the count of analysed pictures read
  // from it below no longer moves.
  EXPECT_EQ(cancelled["status"], "cancelled") << cancelled.dump();
  EXPECT_TRUE(cancelled["finishedAt"].is_number());
  std::int64_t done = cancelled["analyzed"].get<std::int64_t>();
  // Fewer than all 3001 pictures shows that the cancel really cut the run short and did not arrive
  // after its end.
  EXPECT_LT(done, 3001);
  EXPECT_EQ(ok(e->call("picture_get_analysis_job"))["job"]["status"], "cancelled");
  EXPECT_NE(error_of(e->call("picture_cancel_analysis", {{"jobId", 77}})).find("no analysis job 77"), std::string::npos);

  Json full = analyse(*e, {lib.str()});
  EXPECT_EQ(full["status"], "complete");
  // Each picture finished before the cancel is reused and each of the others is read now, so the
  // two counts add up to 3001 with none lost and none read twice.
  EXPECT_EQ(full["reused"], done);
  EXPECT_EQ(full["analyzed"].get<std::int64_t>() + done, 3001);
  // An engine killed mid-analysis leaves a job that the next one reports as interrupted. Pictures it has
  // not seen keep it at work (one that reuses every picture is done before the kill lands).
  for (int i = 0; i < 1500; ++i) fs::copy_file(lib / "seed.jpg", lib / ("q" + std::to_string(i) + ".jpg"));
  Json killed = ok(e->call("picture_start_analysis", {{"rootPaths", {lib.str()}}}))["job"];
  ::kill(e->child().pid(), SIGKILL);
  // The old process object is let go before a new engine opens the same data folder.
  e.reset();
  auto again = start(data);
  Json after = ok(again->call("picture_get_analysis_job"))["job"];
  // The same id shows that the job was stored on disk before the kill, as the new process has no
  // other way to know it.
  EXPECT_EQ(after["id"], killed["id"]);
  EXPECT_EQ(after["status"], "interrupted") << after.dump();
}

// A model pack: an encoder that gives a picture's mean colour, and the concepts red, green and blue.
const char* kMakePack = R"PY(
import hashlib, json, sys
import onnx
from onnx import helper, TensorProto
out = sys.argv[1]
x = helper.make_tensor_value_info('input', TensorProto.FLOAT, [1, 3, 8, 8])
y = helper.make_tensor_value_info('embedding', TensorProto.FLOAT, [1, 3])
graph = helper.make_graph([helper.make_node('GlobalAveragePool', ['input'], ['pooled']),
                           helper.make_node('Flatten', ['pooled'], ['embedding'])], 'colours', [x], [y])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid('', 11)])
model.ir_version = 7
onnx.save(model, out + '/encoder.onnx')
concepts = {'concepts': [
  {'label': 'red', 'vector': [1, 0, 0], 'category': True, 'words': ['scarlet']},
  {'label': 'green', 'vector': [0, 1, 0], 'category': True},
  {'label': 'blue', 'vector': [0, 0, 1], 'category': True}]}
json.dump(concepts, open(out + '/concepts.json', 'w'))
sha = lambda f: hashlib.sha256(open(out + '/' + f, 'rb').read()).hexdigest()
json.dump({'format': 'vorn-picture-model-pack', 'name': 'Colours', 'version': '1', 'model': 'encoder.onnx',
           'concepts': 'concepts.json', 'input': {'width': 8, 'height': 8}, 'matchThreshold': 0.9,
           'files': [{'path': f, 'sha256': sha(f)} for f in ('encoder.onnx', 'concepts.json')]},
          open(out + '/manifest.json', 'w'))
print('made')
)PY";

// Builds the pack in `dir` with the script above. The encoder averages each colour channel over
// the 8x8 input (1x3x8x8 to 1x3x1x1) and flattens that to three numbers, so a picture's vector is
// its mean colour. False means that the script did not run to its end, for instance because the
// onnx module is not installed.
bool make_pack(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "make.py") << kMakePack;
  return sh("/usr/bin/python3 " + q((dir / "make.py").string()) + " " + q(dir.string())) == "made";
}

TEST(OrganizePictures, AModelPackIsCheckedInstalledAndSearchesByDescription) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib"), packs("pictures-packs");
  ASSERT_TRUE(data.ok() && lib.ok() && packs.ok());
  if (!make_pack(packs / "good"))
    GTEST_SKIP() << "this machine cannot build the test's ONNX model (/usr/bin/python3 with the onnx module, Debian's python3-onnx)";
  // PNG keeps these colours exactly, so each mean colour points straight at one concept vector.
  picture(lib / "a.png", "400x400", "#ff0000");
  picture(lib / "b.png", "400x400", "#00ff00");
  picture(lib / "c.png", "400x400", "#0000ff");
  // This picture is white but has "red" in its name: searches must find it by its name, and its
  // category must not follow the name.
  picture(lib / "red-notes.png", "400x400", "#ffffff");
  auto e = start(data);

  // Packs that do not match their manifest, or would name folders outside the tree, are refused whole.
  fs::copy(packs / "good", packs / "altered");
  // One more space leaves the JSON valid but changes the file's hash, so only the SHA-256 check
  // can notice it.
  std::ofstream(packs / "altered/concepts.json", std::ios::app) << " ";
  fs::copy(packs / "good", packs / "escaping");
  {
    Json m = Json::parse(bytes_of(packs / "escaping/manifest.json"));
    // The path leads to the good pack's encoder, whose bytes match the hash given here. The path
    // alone is therefore the reason to refuse it.
    m["files"][0]["path"] = "../good/encoder.onnx";
    std::ofstream(packs / "escaping/manifest.json") << m.dump();
  }
  struct Bad {
    const char* pack;
    const char* says;
  };
  // Each pack must be refused for its own reason; "missing" is a folder that was never made.
  for (const Bad& b : {Bad{"altered", "does not match the SHA-256"}, Bad{"escaping", "plain file name"},
                       Bad{"missing", "does not exist"}}) {
    std::string why = error_of(e->call("picture_install_model", {{"sourcePath", packs / b.pack}}));
    EXPECT_NE(why.find(b.says), std::string::npos) << b.pack << ": " << why;
  }
  EXPECT_EQ(ok(e->call("picture_model_status"))["status"]["state"], "not_installed");

  Json status = ok(e->call("picture_install_model", {{"sourcePath", packs / "good"}}))["status"];
  EXPECT_EQ(status["state"], "ready") << status.dump();
  // The pictures are analysed only after the install, so that the encoder is there to sort them by
  // colour.
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  auto items = items_by_name(*e, "all");
  EXPECT_EQ(items["a.png"]["primaryCategory"], "red");
  EXPECT_EQ(items["b.png"]["primaryCategory"], "green");
  // White has three equal channels, and its cosine with any one concept vector is about 0.58, well
  // below the pack's matchThreshold of 0.9. It therefore falls to the general category.
  EXPECT_EQ(items["red-notes.png"]["primaryCategory"], "pictures");  // white is no colour of the pack
  EXPECT_EQ(collection_counts(*e)["category:blue"], 1);

  struct Query {
    const char* text;
    std::vector<std::string> names;  // in order
    const char* mode;
  };
  // The cases cover a description backed up by a name match, a synonym from the concept's "words"
  // list, two concepts in one query, and a word that no concept knows, which is looked up in the
  // file names.
  for (const Query& qu : {Query{"a red picture", {"a.png", "red-notes.png"}, "semantic"},  // by description first
                          Query{"scarlet", {"a.png"}, "semantic"},
                          Query{"green or blue", {"b.png", "c.png"}, "semantic"},
                          Query{"notes", {"red-notes.png"}, "filename"}}) {
    Json r = ok(e->call("picture_semantic_search", {{"query", qu.text}, {"collectionId", "all"}, {"offset", 0}, {"limit", 48}}));
    std::vector<std::string> names;
    for (const auto& item : r["items"]) names.push_back(item["name"]);
    // Both pictures match their own concept equally well, so their order is not fixed and the
    // names are sorted before comparing.
    if (std::string(qu.text) == "green or blue") std::sort(names.begin(), names.end());
    EXPECT_EQ(names, qu.names) << qu.text << ": " << r.dump();
    EXPECT_EQ(r["mode"], qu.mode) << qu.text;
  }

  // An installed pack that no longer matches its manifest is not used.
  auto installed = fs::path(data.str()) / "vorn-test/pictures/model/encoder.onnx";
  // Opening a file for appending would create it if it were absent, so a wrong path has to be
  // caught before the next line.
  ASSERT_TRUE(fs::exists(installed));
  std::ofstream(installed, std::ios::app) << "x";
  Json damaged = ok(e->call("picture_model_status"))["status"];
  EXPECT_EQ(damaged["state"], "damaged");
  Json fallback = ok(e->call("picture_semantic_search", {{"query", "scarlet"}, {"collectionId", "all"}}));
  EXPECT_EQ(fallback["mode"], "filename");
  // "scarlet" found a.png through the model a moment ago; no file name holds the word, so the
  // search by name finds nothing.
  EXPECT_EQ(fallback["total"], 0);
  EXPECT_NE(fallback["message"].get<std::string>().find("damaged"), std::string::npos);
}

// A pack whose files are a device, too large for a pack or not of the size its manifest gives is
// refused at once, before a byte is copied (a link to /dev/zero once filled the disk).
TEST(OrganizePictures, AModelPackOfDevicesOrOfTheWrongSizeIsRefusedBeforeAnythingIsCopied) {
  test_support::TempDir data("pictures-data"), packs("pictures-packs");
  ASSERT_TRUE(data.ok() && packs.ok());
  const std::string zeros(64, '0');
  // Makes a pack whose encoder file is created by the given function, which may leave a link or a
  // pipe in its place. The rest of the manifest is well formed, so a refusal can only be about the
  // encoder.
  auto pack = [&](const std::string& name, const std::function<void(const fs::path&)>& encoder, Json size = Json()) {
    fs::path dir = packs.path() / name;
    fs::create_directories(dir);
    encoder(dir / "encoder.onnx");
    std::ofstream(dir / "concepts.json") << R"({"concepts": []})";
    // The concept list is what its manifest says: only the encoder is hostile.
    std::string concepts_sha = sh("sha256sum " + q((dir / "concepts.json").string())).substr(0, 64);
    Json encoder_entry = {{"path", "encoder.onnx"}, {"sha256", zeros}};
    // The size is optional in the manifest; only the "other-size" case gives one.
    if (!size.is_null()) encoder_entry["size"] = size;
    Json manifest = {{"format", "vorn-picture-model-pack"}, {"name", "Hostile"}, {"model", "encoder.onnx"}, {"concepts", "concepts.json"},
                     {"input", {{"width", 8}, {"height", 8}}}, {"files", {encoder_entry, {{"path", "concepts.json"}, {"sha256", concepts_sha}}}}};
    std::ofstream(dir / "manifest.json") << manifest.dump();
    return dir;
  };
  // Gives back a function that makes a file of `bytes` bytes. The size is captured by value
  // because the inner function outlives this call.
  auto sized = [](std::uintmax_t bytes) {
    return [bytes](const fs::path& f) {
      // resize_file needs an existing file, so an empty one is made first.
      std::ofstream(f) << "";
      fs::resize_file(f, bytes);  // sparse: no disk is used
    };
  };
  struct Case {
    fs::path pack;
    const char* says;
  };
  // Reading /dev/zero never ends, and opening a pipe to read waits for a writer that never comes,
  // so both must be recognised by their file type. "huge" is one byte over 2048 MB, and
  // "other-size" holds 1000 bytes where its manifest says 999.
  const std::vector<Case> cases = {
      {pack("zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }), "it is a device"},
      {pack("fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }), "it is a pipe"},
      {pack("huge", sized((2ull << 30) + 1)), "a pack may hold up to 2048 MB"},
      {pack("other-size", sized(1000), 999), "not the 999 the model pack's manifest gives"},
  };
  auto e = start(data);
  ASSERT_TRUE(e->wait_ready());  // the timing below leaves out the engine's start
  for (const Case& c : cases) {
    auto began = std::chrono::steady_clock::now();
    // The time limit turns an engine that hangs on a file into a null reply, which the next line
    // reports.
    Json r = e->call("picture_install_model", {{"sourcePath", c.pack}}, std::chrono::seconds(5));
    ASSERT_FALSE(r.is_null()) << c.pack << " got no answer";
    // An answer within 3 seconds shows that the pack was judged by what its files are, not by
    // reading them through.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << c.pack;
    std::string why = error_of(r);
    EXPECT_NE(why.find(c.says), std::string::npos) << c.pack << ": " << why;
  }
  EXPECT_EQ(ok(e->call("picture_model_status"))["status"]["state"], "not_installed");
  // Adds up the regular files below the data folder whose path holds "model"; a part of a pack
  // left behind there would make the sum more than 0.
  std::uintmax_t copied = 0;
  for (const auto& f : fs::recursive_directory_iterator(data.path()))
    if (f.is_regular_file() && f.path().string().find("model") != std::string::npos) copied += f.file_size();
  EXPECT_EQ(copied, 0u) << "nothing of a refused pack is copied";
}

TEST(OrganizePictures, ACopyPlanCopiesVerifiedAndItsUndoRemovesOnlyUnchangedCopies) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib"), out("pictures-out");
  ASSERT_TRUE(data.ok() && lib.ok() && out.ok());
  const std::string date = "set Exif.Photo.DateTimeOriginal 2021:07:14 10:22:03";
  const std::vector<std::string> canon = {date, "set Exif.Image.Make Canon", "set Exif.Image.Model Canon EOS 5D"};
  picture(lib / "one/IMG_1.jpg", "640x480", "red", canon);
  picture(lib / "two/IMG_1.jpg", "640x480", "blue", canon);  // same name, other picture
  picture(lib / "two/IMG_2.jpg", "640x480", "green", canon);
  picture(lib / "shots/Screenshot 2023-02-03 at 11.12.13.png", "800x600");
  const fs::path dest = out / "Sorted";
  // These folders exist before the copy, so the undo must leave them in place, unlike the 2023
  // folders that the copy makes itself.
  fs::create_directories(dest / "2021/2021-07/photos");
  // This file takes the name that two/IMG_2.jpg would get, so the plan has to choose another one.
  std::ofstream(dest / "2021/2021-07/photos/IMG_2.jpg") << "the user's own file";
  // The bytes of each source are kept from before the first call and compared at the end, after
  // both copy and undo.
  std::map<std::string, std::string> sources;
  for (auto& f : fs::recursive_directory_iterator(lib.path()))
    if (f.is_regular_file()) sources[f.path()] = bytes_of(f.path());

  auto e = start(data);
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  // The destination ends in a slash here, while the paths expected below have no doubled one: the
  // engine must tidy the root it is given.
  Json plan = ok(e->call("picture_build_copy_plan", {{"destinationRoot", dest.string() + "/"}, {"layout", "primary_category"},
                                                     {"collisionPolicy", "rename"}, {"collectionIds", {"all"}}}));
  EXPECT_EQ(plan["job"]["status"], "planned");
  EXPECT_EQ(plan["job"]["planned"], 4);
  EXPECT_FALSE(plan.contains("blockedReason"));
  EXPECT_GT(plan["job"]["freeBytes"].get<std::uint64_t>(), 0u);
  std::map<std::string, std::string> planned;  // destination -> source
  for (const auto& item : plan["items"]) planned[item["destinationPath"]] = item["sourcePath"];
  const std::string photos = (dest / "2021/2021-07/photos").string();
  EXPECT_EQ(planned.size(), 4u);
  // Which of the two IMG_1.jpg pictures keeps the plain name is left open; only the pair of names
  // is fixed, so the counts are added up.
  EXPECT_EQ(planned.count(photos + "/IMG_1.jpg") + planned.count(photos + "/IMG_1 (2).jpg"), 2u);
  EXPECT_EQ(planned[photos + "/IMG_2 (2).jpg"], (lib / "two/IMG_2.jpg")) << "the user's file is not planned over";
  // The layout is year, year and month, then category. This picture has no EXIF, so 2023/2023-02
  // comes from the date in its file name.
  EXPECT_EQ(planned[(dest / "2023/2023-02/screenshots/Screenshot 2023-02-03 at 11.12.13.png").string()],
            (lib / "shots/Screenshot 2023-02-03 at 11.12.13.png"));

  Json applied = ok(e->call("picture_apply_copy_plan", {{"jobId", plan["job"]["id"]}}))["job"];
  EXPECT_EQ(applied["status"], "completed") << applied.dump();
  EXPECT_EQ(applied["copied"], 4);
  EXPECT_EQ(applied["failed"], 0);
  // Each copy is compared with its source byte for byte, which also shows that the two IMG_1.jpg
  // pictures were not mixed up.
  for (const auto& [to, from] : planned) EXPECT_EQ(bytes_of(to), bytes_of(from)) << to;
  EXPECT_EQ(bytes_of(dest / "2021/2021-07/photos/IMG_2.jpg"), "the user's own file");
  ASSERT_TRUE(applied.contains("resultsLogPath"));
  std::string log = bytes_of(applied["resultsLogPath"].get<std::string>());
  // The log has one line for each of the four copies.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;
  EXPECT_NE(error_of(e->call("picture_apply_copy_plan", {{"jobId", plan["job"]["id"]}})).find("already applied"), std::string::npos);

  // One copy is changed by the user afterwards: the undo keeps it and says so.
  const std::string changed = photos + "/IMG_2 (2).jpg";
  // Appending changes the copy's content after it was checked, so it is now the user's work and
  // may not be deleted.
  std::ofstream(changed, std::ios::app) << "edited";
  Json undone = ok(e->call("picture_undo_copy", {{"jobId", plan["job"]["id"]}}))["job"];
  EXPECT_EQ(undone["status"], "undone");
  EXPECT_EQ(undone["removed"], 3);
  EXPECT_EQ(undone["kept"], 1);
  EXPECT_EQ(undone["keptPaths"], Json::array({changed}));
  std::set<std::string> left;
  // The walk gives folders as well as files, so a leftover empty folder would show up in the
  // comparison.
  for (auto& f : fs::recursive_directory_iterator(out.path())) left.insert(f.path().string());
  EXPECT_EQ(left, (std::set<std::string>{dest.string(), (dest / "2021").string(), (dest / "2021/2021-07").string(), photos,
                                         photos + "/IMG_2.jpg", changed}))
    << "the folders the copy made are gone, those it found stay";
  EXPECT_NE(error_of(e->call("picture_undo_copy", {{"jobId", plan["job"]["id"]}})).find("already undone"), std::string::npos);
  for (const auto& [path, bytes] : sources) EXPECT_EQ(bytes_of(path), bytes) << "sources are only read: " << path;

  // One picture by id into its collection's folder; a plan that cannot run says why and does not run.
  auto items = items_by_name(*e, "review:screenshot");
  // The file id narrows the plan to a single picture of the collection. With "collection_folders"
  // the path is the collection's title and the file name, without year or month.
  Json one = ok(e->call("picture_build_copy_plan", {{"destinationRoot", dest.string()}, {"layout", "collection_folders"},
                                                    {"collisionPolicy", "rename"}, {"collectionIds", {"review:screenshot"}},
                                                    {"fileIds", {items.begin()->second["fileId"]}}}));
  ASSERT_EQ(one["items"].size(), 1u);
  EXPECT_EQ(one["items"][0]["destinationPath"], (dest / "Screenshots/Screenshot 2023-02-03 at 11.12.13.png").string());
  // Folder names that come from a picture's own EXIF stay one folder below the destination.
  test_support::TempDir odd("pictures-odd");
  // Without a Make tag the camera is the model text alone, so the collection id becomes
  // "camera:../../Escape".
  picture(odd / "x.jpg", "640x480", "gray", {"set Exif.Image.Model ../../Escape"});
  ASSERT_EQ(analyse(*e, {odd.str()})["status"], "complete");
  Json inside = ok(e->call("picture_build_copy_plan", {{"destinationRoot", dest.string()}, {"layout", "collection_folders"},
                                                       {"collisionPolicy", "rename"}, {"collectionIds", {"camera:../../Escape"}}}));
  ASSERT_EQ(inside["items"].size(), 1u);
  // The slashes become underscores and the leading dots are gone: "../../Escape" turns into
  // "_.._Escape", a single folder name that cannot climb out of the destination.
  EXPECT_EQ(inside["items"][0]["destinationPath"], (dest / "_.._Escape/x.jpg").string());
  // `changed` is the copy that the undo kept, so this destination is an existing file and cannot
  // hold folders.
  Json blocked = ok(e->call("picture_build_copy_plan", {{"destinationRoot", changed}, {"layout", "primary_category"},
                                                        {"collisionPolicy", "rename"}, {"collectionIds", {"all"}}}));
  // The call itself succeeds and still makes a job; the problem is told by the job's status and
  // blockedReason, and applying that job is refused.
  EXPECT_EQ(blocked["job"]["status"], "preflight_failed");
  EXPECT_NE(blocked["blockedReason"].get<std::string>().find("not a folder"), std::string::npos);
  EXPECT_NE(error_of(e->call("picture_apply_copy_plan", {{"jobId", blocked["job"]["id"]}})).find("cannot run"), std::string::npos);
  EXPECT_NE(error_of(e->call("picture_build_copy_plan", {{"destinationRoot", dest.string()}, {"collisionPolicy", "overwrite"}}))
              .find("\"collisionPolicy\""),
            std::string::npos);
}

TEST(OrganizePictures, APictureWhoseNameIsNotUtf8IsPlannedCopiedAndUndoneByItsBytes) {
  test_support::TempDir data("pictures-data"), lib("pictures-lib"), out("pictures-out");
  ASSERT_TRUE(data.ok() && lib.ok() && out.ok());
  // The name holds the single byte E9, Latin-1 for an accented e, which is not valid UTF-8 and so
  // cannot stand in a JSON string as it is.
  const fs::path source = test_support::latin1_path(lib.path(), "jpg");
  picture(source, "640x480", "red", {"set Exif.Photo.DateTimeOriginal 2021:07:14 10:22:03"});
  auto e = start(data);
  ASSERT_EQ(analyse(*e, {lib.str()})["status"], "complete");
  Json plan = ok(e->call("picture_build_copy_plan", {{"destinationRoot", out.str()}, {"layout", "primary_category"},
                                                     {"collisionPolicy", "rename"}, {"collectionIds", {"all"}}}));
  ASSERT_EQ(plan["items"].size(), 1u) << plan.dump();
  // The reply gives such a path as a token: "vorn-path:" and then the path, with the odd byte
  // written as %E9.
  EXPECT_EQ(plan["items"][0]["sourcePath"], test_support::latin1_token(lib.path(), "jpg"));
  Json applied = ok(e->call("picture_apply_copy_plan", {{"jobId", plan["job"]["id"]}}))["job"];
  EXPECT_EQ(applied["copied"], 1) << applied.dump();
  // Its copy keeps the name's bytes, as its token says.
  const std::string token = plan["items"][0]["destinationPath"];
  const std::string prefix = "vorn-path:" + out.str() + "/2021/2021-07/", ending = "/caf%E9.jpg";
  // The prefix and the ending are checked apart because the folder between them, the picture's
  // category, is left open.
  ASSERT_EQ(token.rfind(prefix, 0), 0u) << token;
  ASSERT_EQ(token.substr(token.size() - ending.size()), ending) << token;
  // Turns the token back into a real path: 10 is the length of "vorn-path:", and taking off the
  // ending too leaves just the folder, to which the helper adds the name in its raw bytes.
  const fs::path copy = test_support::latin1_path(token.substr(10, token.size() - 10 - ending.size()), "jpg");
  // The comparison sits inside EXPECT_TRUE, so a failure prints the path and not the bytes of two
  // pictures.
  EXPECT_TRUE(bytes_of(copy) == bytes_of(source)) << copy;
  EXPECT_EQ(ok(e->call("picture_undo_copy", {{"jobId", plan["job"]["id"]}}))["job"]["removed"], 1);
  // The undo must find the copy by its raw bytes as well; the source with the same name stays.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(source));
}

}  // namespace
}  // namespace organize_pictures_test
