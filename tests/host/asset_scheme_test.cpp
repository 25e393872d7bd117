// The asset scheme against real files: scope, ranges, HEAD, failures and streaming without buffering.
#include "host/asset_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "host/loopback_server.hpp"
#include "loopback_client.hpp"
#include "support/temp_dir.hpp"
#include "support/uri_component.hpp"

namespace fs = std::filesystem;
using host::PathPolicy;
using host::handle_asset_request;
using test_support::encode_uri_component;

namespace {

// Gives the whole body of a reply, from the stream if there is one and from the body bytes
// otherwise. Reading uses the stream up, so a reply can be drained for its bytes only once.
std::string drain(host::SchemeResponse& r) {
  if (!r.stream) return std::string(r.body.begin(), r.body.end());
  std::string out;
  std::uint8_t buf[7];  // small pieces: the stream must keep its place between reads
  // Zero and a negative count both end the loop, so a failed read shows up as a body shorter than
  // the test expects. The ten-byte song needs at least two reads, since one holds seven bytes at
  // most.
  for (long long n; (n = r.stream->read(buf, sizeof buf)) > 0;) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// Each test gets its own temporary tree: "in" is what the narrow scopes admit, "out" holds the
// file that must stay out of reach, and in/link.txt leads from one to the other.
class AssetSchemeTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running. The folders come before the files
  // because an output stream creates no folders, and write() reports no failure.
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.str();
    fs::create_directories(dir_ + "/in/.hidden");
    fs::create_directories(dir_ + "/out");
    // Each byte is the digit of its own offset, so the expected body of a range can be read off
    // its bounds. The upper-case extension makes every request for the song depend on a media type
    // lookup that ignores case.
    write("in/song.MP3", "0123456789");
    write("in/.hidden/.cover.png", "png!");
    write("out/secret.txt", "secret");
    write("in/empty.wav", "");
    fs::create_symlink(dir_ + "/out/secret.txt", dir_ + "/in/link.txt");
  }
  // The unnamed stream is closed at the end of the statement, so the bytes are in the file before
  // a request reads it.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  // Sends the path as one encoded component after the leading slash, straight to the handler with
  // no server between. Without a range no Range header is added at all, which is a different case
  // from an empty or malformed one.
  host::SchemeResponse get(const PathPolicy& scope, const std::string& path, const std::string& method = "GET",
                           std::optional<std::string> range = std::nullopt) {
    host::SchemeRequest r;
    r.method = method;
    r.uri = "/" + encode_uri_component(path);
    if (range) r.headers.emplace_back("Range", *range);
    return handle_asset_request(r, scope);
  }
  // Turns a missing header into visible text, so that a table row can demand absence in the same
  // way as a value.
  static std::string hdr(const host::SchemeResponse& r, const char* name) {
    const std::string* v = r.header(name);
    return v ? *v : "<none>";
  }
  test_support::TempDir tmp_{"vorn-asset"};
  std::string dir_;
};

}  // namespace

TEST(AssetContentTypes, CoverAudioImagesVideoAndText) {
  // The last three rows are names without a usable extension: a leading dot with no stem, a
  // trailing dot, and no dot at all. They get the general binary type instead of a guess.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/song.MP3", "audio/mpeg"}, {"x.flac", "audio/flac"},   {"x.wav", "audio/wav"},
      {"x.m4a", "audio/mp4"},        {"x.JPG", "image/jpeg"},    {"x.png", "image/png"},
      {"x.webp", "image/webp"},      {"x.svg", "image/svg+xml"}, {"x.mp4", "video/mp4"},
      {"x.webm", "video/webm"},      {"x.txt", "text/plain"},    {"x.json", "application/json"},
      {".png", "application/octet-stream"}, {"name.", "application/octet-stream"}, {"x", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(host::asset_content_type(path), type) << path;
}

TEST(AssetScopeTest, GlobsDecideWhichPathsAreServed) {
  // The pattern has to reach dot-folders and the root itself, neither of which every glob dialect
  // matches by default.
  PathPolicy all = PathPolicy::of({"**"});
  EXPECT_TRUE(all.matches("/home/u/.config/x"));
  EXPECT_TRUE(all.matches("/"));
  // The second list holds the deny patterns. /home/u/Music/.private/a.mp3 matches both lists and
  // is refused, while the dot-file a/.b.mp3 passes because a leading dot alone denies nothing.
  PathPolicy music = PathPolicy::of({"/home/u/Music/**"}, {"**/.private/**"});
  EXPECT_TRUE(music.matches("/home/u/Music/a/.b.mp3"));
  EXPECT_FALSE(music.matches("/home/u/Videos/a.mp4"));
  EXPECT_FALSE(music.matches("/home/u/Music/.private/a.mp3"));
  EXPECT_FALSE(PathPolicy::of({}).matches("/a"));
  EXPECT_FALSE(PathPolicy::of({"**"}, {"[unclosed"}).matches("/a"));  // an unusable deny pattern fails closed
}

TEST_F(AssetSchemeTest, AnswersWholeFilesRangesAndHead) {
  PathPolicy scope = PathPolicy::of({"**"});
  const std::string song = dir_ + "/in/song.MP3";
  struct Case {
    std::string what, method;
    std::optional<std::string> range;
    int status;
    std::string body, length, content_range;
  };
  const Case cases[] = {
      {"whole file", "GET", {}, 200, "0123456789", "10", "<none>"},
      {"one range", "GET", "bytes=2-4", 206, "234", "3", "bytes 2-4/10"},
      {"open range", "GET", "bytes=7-", 206, "789", "3", "bytes 7-9/10"},
      {"suffix", "GET", "bytes=-2", 206, "89", "2", "bytes 8-9/10"},
      {"end past the file", "GET", "bytes=8-100", 206, "89", "2", "bytes 8-9/10"},
      {"start past the file", "GET", "bytes=10-", 416, "", "0", "bytes */10"},
      {"suffix of nothing", "GET", "bytes=-0", 416, "", "0", "bytes */10"},
      {"several ranges are ignored", "GET", "bytes=0-1,4-5", 200, "0123456789", "10", "<none>"},
      {"malformed range is ignored", "GET", "bytes=x-", 200, "0123456789", "10", "<none>"},
      {"HEAD", "HEAD", {}, 200, "", "10", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = get(scope, song, c.method, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hdr(r, "Content-Type"), "audio/mpeg");
    // For HEAD this is still 10 although no body follows: the length describes what GET would
    // send.
    EXPECT_EQ(hdr(r, "Content-Length"), c.length);
    EXPECT_EQ(hdr(r, "Content-Range"), c.content_range);
    EXPECT_EQ(hdr(r, "Accept-Ranges"), "bytes");
    EXPECT_TRUE(r.body.empty()) << "file bytes travel in the stream";
    EXPECT_EQ(drain(r), c.body);
  }
  // An empty file is a valid answer of length 0, yet even "bytes=0-" cannot be met, because offset
  // 0 is already past its end.
  auto empty = get(scope, dir_ + "/in/empty.wav");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(hdr(empty, "Content-Length"), "0");
  EXPECT_EQ(get(scope, dir_ + "/in/empty.wav", "GET", "bytes=0-").status, 416);
}

TEST_F(AssetSchemeTest, RefusesWhatItMustNotServe) {
  PathPolicy scope = PathPolicy::of({dir_ + "/in/**"});
  struct Case {
    std::string what, method, path;
    int status;
  };
  // The two missing files differ on purpose: 404 is told only inside the scope, and outside it the
  // answer is the same 403 as for a file that exists. The ".." and link rows match or start under
  // "in" by their text, so they are refused only if the resolved path is checked.
  const Case cases[] = {
      {"dot-files inside the scope", "GET", dir_ + "/in/.hidden/.cover.png", 200},
      {"outside the scope", "GET", dir_ + "/out/secret.txt", 403},
      {"out through ..", "GET", dir_ + "/in/../out/secret.txt", 403},
      {"out through a link", "GET", dir_ + "/in/link.txt", 403},
      {"missing inside the scope", "GET", dir_ + "/in/none.mp3", 404},
      {"missing outside the scope (existence not told)", "GET", dir_ + "/out/none.mp3", 403},
      {"a folder", "GET", dir_ + "/in/.hidden", 400},
      {"POST", "POST", dir_ + "/in/song.MP3", 405},
      {"empty path", "GET", "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(get(scope, c.path, c.method).status, c.status);
  }
  // These URIs are written by hand because get() encodes its path. %FF is not valid UTF-8, and %00
  // would end a C string early, leaving "/tmp". The policy admits every path, so the 400 cannot
  // come from the scope.
  host::SchemeRequest bad;
  bad.method = "GET";
  bad.uri = "/%2Ftmp%2F%FF";
  EXPECT_EQ(handle_asset_request(bad, PathPolicy::of({"**"})).status, 400);
  bad.uri = "/%2Ftmp%00x";
  EXPECT_EQ(handle_asset_request(bad, PathPolicy::of({"**"})).status, 400);
}

TEST_F(AssetSchemeTest, DenyEntriesWinInsideTheScopeAndAnUnusableOneDeniesAll) {
  // The whole temporary folder is allowed; its "out" folder and every ".hidden" folder are denied.
  PathPolicy scope = PathPolicy::of({dir_ + "/**"}, {dir_ + "/out/**", "**/.hidden/**"});
  struct Case {
    std::string what, path;
    int status;
  };
  // in/link.txt matches the allow pattern and no deny pattern by its own name; only its target
  // under "out" is denied. The deny list therefore has to be applied to the resolved path as well.
  const Case cases[] = {
      {"allowed and not denied", dir_ + "/in/song.MP3", 200},
      {"in a denied folder", dir_ + "/out/secret.txt", 403},
      {"under a denied pattern anywhere", dir_ + "/in/.hidden/.cover.png", 403},
      {"into a denied folder through ..", dir_ + "/in/../out/secret.txt", 403},
      {"into a denied folder through a link", dir_ + "/in/link.txt", 403},
      {"missing in a denied folder (existence not told)", dir_ + "/out/none.mp3", 403},
      {"HEAD of a denied file", dir_ + "/out/secret.txt", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's label picks the method: one that starts with "HEAD" is sent as HEAD, so rewording
    // a label can change the request.
    auto r = get(scope, c.path, c.what.rfind("HEAD", 0) == 0 ? "HEAD" : "GET");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) EXPECT_EQ(drain(r).find("secret"), std::string::npos) << "no byte of a denied file";
  }
  // A deny entry naming a base folder this system does not know fails closed.
  host::PathVariables none{[](std::string_view name) { return name == "NOWHERE"; },
                           [](std::string_view) -> std::optional<std::string> { return std::nullopt; }};
  // The variables know the name but have no value for it. The allow pattern alone would admit the
  // song, so the 403 comes from the deny entry that could not be resolved.
  PathPolicy closed = PathPolicy::of({"**"}, {"$NOWHERE/**"}, none);
  EXPECT_EQ(get(closed, dir_ + "/in/song.MP3").status, 403);
}

// Folders nested past PATH_MAX (4096) under "in", made through folder handles, with a file at the
// bottom and a link there that leads out to "out": the kernel names no path for such a file, and the
// scope still holds on the resolved path.
TEST_F(AssetSchemeTest, ServesFilesPastTheSystemPathLimitWithinTheScope) {
  // The text of the path grows here while the handles in dirs go down the same folders; the two
  // must advance together, as requests use the text and setup uses the handles.
  std::string deep = dir_ + "/in";
  const std::string name(200, 'd');
  // A path-only handle is enough as the base of the *at calls, and each call then names just one
  // 200-character component, so none of them meets the path limit.
  std::vector<int> dirs{::open(deep.c_str(), O_PATH | O_DIRECTORY)};
  // Each level adds 201 characters, the slash included. From a base of 40 characters, 21 levels
  // reach 4261 and the 22nd reaches 4462, which ends the loop.
  while (deep.size() < 4300) {
    ASSERT_EQ(::mkdirat(dirs.back(), name.c_str(), 0700), 0);
    dirs.push_back(::openat(dirs.back(), name.c_str(), O_PATH | O_DIRECTORY));
    ASSERT_GE(dirs.back(), 0);
    deep += "/" + name;
  }
  int fd = ::openat(dirs.back(), "clip.mp3", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "long", 4), 4);
  ::close(fd);
  // The link's target is an absolute path of ordinary length, so the link can be followed although
  // its own full path is too long to name.
  ASSERT_EQ(::symlinkat((dir_ + "/out/secret.txt").c_str(), dirs.back(), "escape.txt"), 0);

  struct Case {
    std::string what;
    PathPolicy scope;
    std::string path;
    int status;
  };
  // The same link gives 403 under the narrow scope and 200 when every path is admitted, which
  // shows that the scope refuses it and not the length of the path.
  const Case cases[] = {
      {"every path admitted", PathPolicy::of({"**"}), deep + "/clip.mp3", 200},
      {"inside the scope", PathPolicy::of({dir_ + "/in/**"}), deep + "/clip.mp3", 200},
      {"back and down again through ..", PathPolicy::of({dir_ + "/in/**"}),
       deep + "/../" + name + "/clip.mp3", 200},
      {"out through a link", PathPolicy::of({dir_ + "/in/**"}), deep + "/escape.txt", 403},
      {"a link out, every path admitted", PathPolicy::of({"**"}), deep + "/escape.txt", 200},
      {"outside the scope", PathPolicy::of({dir_ + "/out/**"}), deep + "/clip.mp3", 403},
      {"missing", PathPolicy::of({"**"}), deep + "/none.mp3", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = get(c.scope, c.path);
    // The message is evaluated only when the check fails, so on success the stream is still unread
    // for the comparison below.
    EXPECT_EQ(r.status, c.status) << drain(r);
    if (c.status == 200) EXPECT_EQ(drain(r), c.path.find("escape") == std::string::npos ? "long" : "secret");
  }
  // The fs commands and the opener check paths by name: one the system cannot resolve is refused,
  // so the link out is never taken for a file inside the scope.
  EXPECT_TRUE(PathPolicy::of({dir_ + "/in/**"}).matches(deep + "/escape.txt"));
  EXPECT_FALSE(PathPolicy::of({dir_ + "/in/**"}).admits(deep + "/escape.txt"));

  ::unlinkat(dirs.back(), "clip.mp3", 0);
  ::unlinkat(dirs.back(), "escape.txt", 0);
  // Goes from the bottom up because a folder must be empty to be removed, and each is removed
  // through its parent's handle. It stops before index 0, which is "in" itself: that one is only
  // closed.
  for (std::size_t i = dirs.size() - 1; i > 0; --i) {
    ::close(dirs[i]);
    ::unlinkat(dirs[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  ::close(dirs[0]);
}

// A 300 MiB sparse file served through the loopback origin by ranges and whole: the process's peak
// memory must not grow by anything near the file's size, so the body is streamed, not buffered.
TEST_F(AssetSchemeTest, StreamsLargeFilesWithoutHoldingThemInMemory) {
  const std::uint64_t size = 300ull * 1024 * 1024;
  const std::string path = dir_ + "/in/huge.mkv";
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data; the holes read as zeros. The two markers written next
    // give known bytes in the middle and at the very end.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, "MID", 3, 150ll * 1024 * 1024), 3);
    ASSERT_EQ(pwrite(fd, "END", 3, static_cast<off_t>(size - 3)), 3);
    close(fd);
  }
  auto scope = PathPolicy::of({"**"});
  auto server = host::LoopbackServer::start({{"asset", host::make_asset_scheme_handler(scope)}});
  ASSERT_TRUE(server.ok()) << server.error();
  auto& srv = **server;
  const std::string target = "/" + srv.secret() + "/asset/" + encode_uri_component(path);

  // ru_maxrss is a high-water mark that never falls, counted in KiB on Linux. It is read after the
  // server has started and before the first request, so the difference covers serving only. Server
  // and client share this process, so what either holds is counted.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  testing_http::Connection c(srv.port());
  ASSERT_TRUE(c.ok());
  // 100 MiB ranges, then the whole file, all on one kept-alive connection.
  const std::uint64_t step = 100ull * 1024 * 1024;
  // Three rounds, starting at 0, 100 and 200 MiB. The last range ends exactly at the file's last
  // byte, so each reply must be a full step long.
  for (std::uint64_t first = 0; first < size; first += step) {
    ASSERT_TRUE(c.send(testing_http::request("GET", target, srv.port(),
                                             "Range: bytes=" + std::to_string(first) + "-" +
                                                 std::to_string(first + step - 1) + "\r\n")));
    std::uint64_t got = 0;
    auto r = c.read_reply(false, true, &got, 30000);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_EQ(got, step);
  }
  ASSERT_TRUE(c.send(testing_http::request("GET", target, srv.port())));
  std::uint64_t got = 0;
  auto whole = c.read_reply(false, true, &got, 30000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(got, size);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // The limit is 32 MiB, under a third of one range, so holding even a single range in memory
  // would fail the check.
  const long growth_kib = after.ru_maxrss - before.ru_maxrss;
  EXPECT_LT(growth_kib, 32 * 1024) << "peak memory grew by " << growth_kib << " KiB";

  // The bytes are the file's.
  for (auto [off, text] : {std::pair<std::uint64_t, const char*>{150ull * 1024 * 1024, "MID"}, {size - 3, "END"}}) {
    // Bounds are inclusive, so off to off + 2 is three bytes; for "END" that is size - 3 to size -
    // 1. These requests follow the memory reading and do not affect it.
    ASSERT_TRUE(c.send(testing_http::request(
        "GET", target, srv.port(), "Range: bytes=" + std::to_string(off) + "-" + std::to_string(off + 2) + "\r\n")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, text);
  }
}
