// The media scheme against real files: ranges, statuses, exact headers, chunking and failures.
#include "media_scheme.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/uri_component.hpp"

namespace fs = std::filesystem;
using vorn::ByteRange;
using vorn::handle_media_request;
using vorn::parse_byte_range;
using test_support::encode_uri_component;

namespace {

// Sends requests to the media handler for real files in a temporary folder, and calls the range
// parser and the type lookup directly. Tests on the fixture put a file in place, usually with
// write(), then ask for it through get(), which encodes a path, or raw(), which sends an address
// as it stands. The answer is judged by its status, its headers and its bytes, which arrive either
// in the body buffer or through a stream. GoogleTest builds a new fixture object for each test, so
// each has a folder object of its own.
class MediaScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test goes on with an empty or
    // unusable folder.
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.str();
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the path is handed back. Binary mode keeps them exactly as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static host::SchemeResponse get(const std::string& path, std::optional<std::string> range = std::nullopt,
                                  const std::string& method = "GET", const std::string& suffix = "") {
    host::SchemeRequest r;
    r.method = method;
    // Only the path is encoded. The suffix is added as it stands, so a "?" or "#" in it still
    // starts a query or a fragment.
    r.uri = "media://localhost/" + encode_uri_component(path) + suffix;
    // Without a value no header is sent at all, which is a different case from a header with an
    // empty value.
    if (range) r.headers.emplace_back("Range", *range);
    return handle_media_request(std::move(r));
  }
  static host::SchemeResponse raw(const std::string& uri, const std::string& method = "GET") {
    host::SchemeRequest r;
    r.method = method;
    r.uri = uri;
    return handle_media_request(std::move(r));
  }
  static std::string body(const host::SchemeResponse& r) { return std::string(r.body.begin(), r.body.end()); }
  static std::string hdr(const host::SchemeResponse& r, const char* name) {
    const std::string* v = r.header(name);
    return v ? *v : "<none>";
  }

  test_support::TempDir tmp_{"vorn-media"};
  std::string dir_;
};

// The digit at offset i is i % 10, so a slice shows where it was cut: bytes 5 to 9 are "56789",
// and a slice from offset 50 starts again at "0".
std::string digits(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

TEST(MediaRange, ParsesHeaderValuesAsTheSchemeDefines) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t size;
    std::optional<ByteRange> want;
  };
  // The row that starts at 16777216 expects M as its first byte, so the table also holds the limit
  // at 16 MiB.
  const std::uint64_t M = vorn::MEDIA_CHUNK_LIMIT;
  // Both ends of a range are inclusive, and an empty result means nothing can be served. An end
  // past the file is clipped to the last byte, a start past it is not: with size 100, "50-1000000"
  // gives 50 to 99, but "100-" gives nothing. A suffix counts back from the end, so the last 2M
  // bytes of 3M start at 3M - 2M = M. A start of 2^64 does not fit and is refused, while an end of
  // 2^64 - 1 fits and is clipped.
  const Case cases[] = {
      {std::nullopt, 5, ByteRange{0, 4}},
      {std::nullopt, 20 * 1024 * 1024, ByteRange{0, 20 * 1024 * 1024 - 1}},
      {std::nullopt, 0, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=0-0", 100, ByteRange{0, 0}},
      {"bytes=50-1000000", 100, ByteRange{50, 99}},
      {"bytes=-200", 100, ByteRange{0, 99}},
      {"bytes=-100", 100, ByteRange{0, 99}},
      {"bytes=-1", 100, ByteRange{99, 99}},
      {"bytes=100-", 100, std::nullopt},
      {"bytes=99-", 100, ByteRange{99, 99}},
      {"bytes=5-2", 100, std::nullopt},
      {"bytes=-0", 100, std::nullopt},
      {"bytes=0-10,20-30", 100, std::nullopt},
      {"bytes=abc", 100, std::nullopt},
      {"Bytes=0-10", 100, std::nullopt},
      {"bytes =0-10", 100, std::nullopt},
      {" bytes=0-1", 100, std::nullopt},
      {"bytes=0x10-", 100, std::nullopt},
      {"bytes=--5", 100, std::nullopt},
      {"bytes=-", 100, std::nullopt},
      {"bytes=", 100, std::nullopt},
      {"", 100, std::nullopt},
      {"bytes= 0 - 1 ", 100, ByteRange{0, 1}},
      {"bytes=\t2-3\t", 100, ByteRange{2, 3}},
      {"bytes=+5-+9", 100, ByteRange{5, 9}},
      {"bytes=-5-9", 100, std::nullopt},
      {"bytes=18446744073709551616-", 100, std::nullopt},  // does not fit 64 bits
      {"bytes=0-18446744073709551615", 100, ByteRange{0, 99}},
      {"bytes=16777216-", 20 * 1024 * 1024, ByteRange{M, 20 * 1024 * 1024 - 1}},
      {"bytes=0-", 3 * M, ByteRange{0, 3 * M - 1}},  // never cut to one answer's size
      {"bytes=-" + std::to_string(2 * M), 3 * M, ByteRange{M, 3 * M - 1}},
      {"bytes=18446744073709551614-", UINT64_MAX, ByteRange{UINT64_MAX - 1, UINT64_MAX - 1}},
  };
  for (const auto& c : cases) {
    // The view borrows the row's string, which outlives the call. It stays empty for an absent
    // header, which selects the whole file, whereas an empty string selects nothing.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    auto got = parse_byte_range(v, c.size);
    SCOPED_TRACE("value '" + c.value.value_or("<absent>") + "' size " + std::to_string(c.size));
    // This has to be fatal: the comparison below dereferences both optionals, and reading an empty
    // one is undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// The extension is matched without regard to case and taken from the last component only, so
// "/dir.mp4/file" has none. A name that is just a dot and letters, such as ".mp4", has none
// either. Only the last extension counts ("archive.tar.gz" is judged by "gz"), and the types
// outside the video list fall back to application/octet-stream.
TEST(MediaContentTypes, ByExtensionOfTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/clip.MP4", "video/mp4"},        {"/a/b.mov", "video/quicktime"},   {"x.mkv", "video/x-matroska"},
      {"x.avi", "video/x-msvideo"},        {"x.mpg", "video/mpeg"},           {"x.MPEG", "video/mpeg"},
      {"x.m4v", "video/x-m4v"},            {"x.ts", "video/mp2t"},            {"x.mts", "video/mp2t"},
      {"x.m2ts", "video/mp2t"},            {"x.ogv", "video/ogg"},            {"x.flv", "video/x-flv"},
      {"x.wmv", "video/x-ms-wmv"},         {"x.webm", "video/webm"},          {"song.mp3", "application/octet-stream"},
      {"photo.jpg", "application/octet-stream"}, {"archive.tar.gz", "application/octet-stream"},
      {"/a/.mp4", "application/octet-stream"},   {"name.", "application/octet-stream"},
      {"/dir.mp4/file", "application/octet-stream"}, {"noext", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(vorn::media_content_type(path), type) << path;
}

TEST_F(MediaScheme, AnswersWithTheExactHeadersInOrder) {
  auto p = write("five.mp4", "abcde");
  auto r = get(p);
  EXPECT_EQ(r.status, 206);
  // The whole list is compared, order included, so a header that is added, dropped or moved fails
  // here. The range ends at 4 because the last byte of five is 5 - 1.
  host::HeaderList want{{"Accept-Ranges", "bytes"},      {"Access-Control-Allow-Origin", "*"},
                        {"Cache-Control", "no-store"},   {"Content-Type", "video/mp4"},
                        {"Content-Length", "5"},         {"Content-Range", "bytes 0-4/5"}};
  EXPECT_EQ(r.headers, want);
  EXPECT_EQ(body(r), "abcde");
  // A file that fits in one answer comes in the body, and no stream is set.
  EXPECT_EQ(r.stream, nullptr);

  auto e = raw("media://localhost/" + encode_uri_component(dir_ + "/missing.mp4"));
  // An error answer has a plain text type and no Content-Range. Its length is that of the message:
  // "media file not found" has 20 characters.
  host::HeaderList want_err{{"Accept-Ranges", "bytes"},
                            {"Access-Control-Allow-Origin", "*"},
                            {"Cache-Control", "no-store"},
                            {"Content-Type", "text/plain; charset=utf-8"},
                            {"Content-Length", "20"}};
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.headers, want_err);
  EXPECT_EQ(body(e), "media file not found");
}

TEST_F(MediaScheme, AFileLargerThanOneAnswerComesWholeToARequestWithoutARange) {
  // 20 MiB, mostly a hole; marked bytes at the start and the end.
  const std::string p = dir_ + "/large.mp4";
  const std::uint64_t size = 20 * 1024 * 1024;
  {
    std::ofstream out(p, std::ios::binary);
    out << "head";
    // Writing four bytes at size - 4 makes the file exactly 20971520 bytes long without storing
    // the middle. The enclosing block closes the stream before the request is made.
    out.seekp(static_cast<std::streamoff>(size - 4));
    out << "tail";
  }
  auto whole = get(p);
  // Without a Range header a file above the limit is answered with 200 and no Content-Range, while
  // a smaller one gets 206 with the range spelled out, as in the five-byte test.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(hdr(whole, "Content-Length"), std::to_string(size));
  EXPECT_EQ(hdr(whole, "Content-Range"), "<none>");
  // Fatal, because the loop below reads through this pointer.
  ASSERT_NE(whole.stream, nullptr);
  EXPECT_TRUE(whole.body.empty());
  std::string streamed;
  std::vector<std::uint8_t> piece(1 << 20);
  // A read may fill less than the piece, so only its first n bytes are appended. The loop ends on
  // zero and on a negative result alike; a stream that broke off early is then caught by the size
  // check.
  for (long long n; (n = whole.stream->read(piece.data(), piece.size())) > 0;) streamed.append(piece.begin(), piece.begin() + n);
  ASSERT_EQ(streamed.size(), size);
  EXPECT_EQ(streamed.substr(0, 4), "head");
  EXPECT_EQ(streamed.substr(size - 4), "tail");
}

TEST_F(MediaScheme, EveryOutcomeOfARequest) {
  auto hundred = write("hundred.webm", digits(100));
  auto empty = write("empty.mkv", "");
  fs::create_directory(dir_ + "/folder");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. If the
  // handler opened it that way, its row would hang instead of failing.
  mkfifo((dir_ + "/pipe").c_str(), 0600);
  const std::string text = "text/plain; charset=utf-8";
  // The expected length is kept apart from the expected body because they differ for HEAD, which
  // announces 100 bytes and sends none. An empty range means that no Range header is sent.
  struct Case {
    std::string what, method, uri;
    std::optional<std::string> range;
    int status;
    std::string type, body, length, content_range;
  };
  auto u = [](const std::string& p) { return "media://localhost/" + encode_uri_component(p); };
  const Case cases[] = {
      {"POST", "POST", u(hundred), {}, 405, text, "method not allowed", "18", "<none>"},
      {"PUT on a missing path", "PUT", u("/nope"), {}, 405, text, "method not allowed", "18", "<none>"},
      {"OPTIONS", "OPTIONS", u(hundred), {}, 405, text, "method not allowed", "18", "<none>"},
      {"path '/' alone", "GET", "media://localhost/", {}, 400, text, "invalid media path", "18", "<none>"},
      {"no path", "GET", "media://localhost", {}, 400, text, "invalid media path", "18", "<none>"},
      {"%FF is not UTF-8", "GET", "media://localhost/%2Ftmp%2F%FF.mp4", {}, 400, text, "invalid media path", "18", "<none>"},
      {"%00", "GET", "media://localhost/%2Ftmp%2Fa%00b.mp4", {}, 500, text, "media file open failed", "22", "<none>"},
      {"missing file", "GET", u(dir_ + "/none.mp4"), {}, 404, text, "media file not found", "20", "<none>"},
      {"below a file", "GET", u(hundred + "/x"), {}, 404, text, "media file not found", "20", "<none>"},
      {"a folder", "GET", u(dir_ + "/folder"), {}, 400, text, "media path is not a file", "24", "<none>"},
      {"a FIFO (never blocks)", "GET", u(dir_ + "/pipe"), {}, 400, text, "media path is not a file", "24", "<none>"},
      {"a device", "GET", u("/dev/zero"), {}, 400, text, "media path is not a file", "24", "<none>"},
      {"HEAD", "HEAD", u(hundred), {}, 200, "video/webm", "", "100", "<none>"},
      {"HEAD with Range", "HEAD", u(hundred), "bytes=0-0", 200, "video/webm", "", "100", "<none>"},
      {"HEAD of an empty file", "HEAD", u(empty), {}, 200, "video/x-matroska", "", "0", "<none>"},
      {"GET of an empty file", "GET", u(empty), {}, 416, "video/x-matroska", "", "0", "bytes */0"},
      {"GET without Range", "GET", u(hundred), {}, 206, "video/webm", digits(100), "100", "bytes 0-99/100"},
      {"bytes=0-0", "GET", u(hundred), "bytes=0-0", 206, "video/webm", "0", "1", "bytes 0-0/100"},
      {"bytes=50-1000000", "GET", u(hundred), "bytes=50-1000000", 206, "video/webm", digits(100).substr(50), "50",
       "bytes 50-99/100"},
      {"bytes=-200", "GET", u(hundred), "bytes=-200", 206, "video/webm", digits(100), "100", "bytes 0-99/100"},
      {"bytes=100-", "GET", u(hundred), "bytes=100-", 416, "video/webm", "", "0", "bytes */100"},
      {"bytes=5-2", "GET", u(hundred), "bytes=5-2", 416, "video/webm", "", "0", "bytes */100"},
      {"bytes=-0", "GET", u(hundred), "bytes=-0", 416, "video/webm", "", "0", "bytes */100"},
      {"bytes=+5-+9", "GET", u(hundred), "bytes=+5-+9", 206, "video/webm", "56789", "5", "bytes 5-9/100"},
      {"non-ASCII Range ignored", "GET", u(hundred), "bytes=5-9\xC3\xA9", 206, "video/webm", digits(100), "100",
       "bytes 0-99/100"},
      {"control character in Range ignored", "GET", u(hundred), "bytes=5-9\x01", 206, "video/webm", digits(100), "100",
       "bytes 0-99/100"},
      {"tab in Range kept", "GET", u(hundred), "bytes=5-9\t", 206, "video/webm", "56789", "5", "bytes 5-9/100"},
      {"query ignored", "GET", u(hundred) + "?t=5", "bytes=1-2", 206, "video/webm", "12", "2", "bytes 1-2/100"},
      {"fragment ignored", "GET", u(hundred) + "#x", "bytes=1-2", 206, "video/webm", "12", "2", "bytes 1-2/100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::SchemeRequest req;
    req.method = c.method;
    req.uri = c.uri;
    if (c.range) req.headers.emplace_back("Range", *c.range);
    auto r = handle_media_request(std::move(req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(hdr(r, "Content-Type"), c.type);
    EXPECT_EQ(body(r), c.body);
    EXPECT_EQ(hdr(r, "Content-Length"), c.length);
    EXPECT_EQ(hdr(r, "Content-Range"), c.content_range);
  }
}

TEST_F(MediaScheme, DecodesPercentEscapesAndKeepsEverythingElse) {
  // "%2F" is a separator, "%3A" a colon, "%5C" a backslash; "%G1", a final "%" and "+" stay as written.
  auto p = write("a:b\\c%G1+d%", "xyz");
  // The leading slash is dropped here because the address below supplies it as "%2F".
  std::string rel = dir_.substr(1) + "/a:b\\c%G1+d%";
  auto r = raw("media://localhost/%2F" + [&] {
    std::string enc;
    // "%" and "+" fall through to the last branch and go out unescaped, which is what the test is
    // about. The colon is written with a lower-case hex digit and the backslash with an upper-case
    // one, so both spellings have to decode.
    for (char c : rel) {
      if (c == '/') enc += "%2F";
      else if (c == ':') enc += "%3a";
      else if (c == '\\') enc += "%5C";
      else enc += c;
    }
    return enc;
  }());
  EXPECT_EQ(r.status, 206) << body(r);
  EXPECT_EQ(body(r), "xyz");
  (void)p;
  // A name that is not UTF-8 is asked for by its token (its "%" escaped once more in the address).
  write("caf\xE9.mp3", "latin");
  // Decoding the address turns "%25E9" into "%E9", and that escape inside the token then names the
  // single byte E9. A plain "%E9" in the address would decode to text that is not UTF-8, which is
  // answered with 400 like the "%FF" row above.
  auto t = raw("media://localhost/vorn-path:" + dir_ + "/caf%25E9.mp3");
  EXPECT_EQ(t.status, 206) << body(t);
  EXPECT_EQ(body(t), "latin");
}

TEST_F(MediaScheme, ServesRelativePathsFromTheCurrentFolder) {
  write("rel.mp4", "hello");
  auto cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is put back right after the request and
  // before any check.
  fs::current_path(dir_);
  auto r = raw("media://localhost/rel.mp4");
  fs::current_path(cwd);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(body(r), "hello");
}

// The web view takes a range answer's start plus its length for the size of the file and ends the
// stream where the answer ends: a seek asks for "bytes=N-", and an answer cut to 16 MiB stopped playback
// 16 MiB later. Ranges up to 16 MiB come in one buffer; larger ones are streamed to their end.
TEST_F(MediaScheme, ARangeLargerThanOneAnswerIsStreamedToItsEnd) {
  const std::uint64_t M = vorn::MEDIA_CHUNK_LIMIT;
  const std::uint64_t size = 20 * 1024 * 1024 + 123;
  // The pattern repeats every 251 bytes, which does not divide a power of two, so data taken from
  // a wrong 1 MiB block does not match. At offset 1000 the byte is 7000 % 251 = 223.
  const auto at = [](std::uint64_t off) { return static_cast<std::uint8_t>(off * 7 % 251); };
  std::string p = dir_ + "/big.mp4";
  {
    std::ofstream f(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t off = 0; off < size; off += block.size()) {
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(at(off + i));
      // The block is always filled whole but the last write is trimmed: 20 full blocks, then 123
      // bytes.
      f.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - off)));
    }
  }
  struct Case {
    std::string range;
    std::uint64_t first, last;
    bool streamed;
  };
  // What decides is the length of the range, not the size of the file. Bytes 1000 to 1000 + M are
  // M + 1 bytes and are streamed; 0 to M - 1 are exactly M and fit the buffer. The last row starts
  // at M and leaves 4194427 bytes, so it is buffered too.
  const Case cases[] = {
      {"bytes=0-", 0, size - 1, true},
      {"bytes=1000-", 1000, size - 1, true},
      {"bytes=1000-" + std::to_string(1000 + M), 1000, 1000 + M, true},  // one byte more than an answer holds
      {"bytes=-" + std::to_string(M + 1), size - M - 1, size - 1, true},
      {"bytes=0-" + std::to_string(M - 1), 0, M - 1, false},
      {"bytes=" + std::to_string(M) + "-", M, size - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(p, c.range);
    const std::uint64_t length = c.last - c.first + 1;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(hdr(r, "Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size));
    EXPECT_EQ(hdr(r, "Content-Length"), std::to_string(length));
    std::vector<std::uint8_t> got;
    if (c.streamed) {
      ASSERT_NE(r.stream, nullptr);
      EXPECT_TRUE(r.body.empty());
      std::vector<std::uint8_t> piece(3 << 20);
      for (long long n; (n = r.stream->read(piece.data(), piece.size())) > 0;) got.insert(got.end(), piece.begin(), piece.begin() + n);
    } else {
      EXPECT_EQ(r.stream, nullptr);
      EXPECT_EQ(r.body.capacity(), r.body.size());  // one buffer of exactly the range's size
      got = r.body;
    }
    // Fatal, because the samples below index up to length - 1.
    ASSERT_EQ(got.size(), length);
    // Samples the first, middle and last byte. The expected value comes from the offset in the
    // file, c.first + i, so an answer of the right length from the wrong place fails.
    for (std::uint64_t i : {std::uint64_t{0}, length / 2, length - 1}) EXPECT_EQ(got[i], at(c.first + i)) << "at " << i;
  }
}

TEST_F(MediaScheme, OpensPathsLongerThanTheSystemLimit) {
  // Folders nested past PATH_MAX (4096), made and removed through folder handles.
  std::string path = dir_;
  const std::string name(200, 'd');
  // The kernel refuses a single path string beyond PATH_MAX, so each folder is made relative to
  // the handle of the one above it. The handles stay open because the removal at the end needs
  // them as well.
  std::vector<int> dirs{open(dir_.c_str(), O_PATH | O_DIRECTORY)};
  // Each level adds 201 characters, a slash and the name, so the path passes 4300 whatever the
  // length of the temporary folder's own path.
  while (path.size() < 4300) {
    ASSERT_EQ(mkdirat(dirs.back(), name.c_str(), 0700), 0);
    dirs.push_back(openat(dirs.back(), name.c_str(), O_PATH | O_DIRECTORY));
    ASSERT_GE(dirs.back(), 0);
    path += "/" + name;
  }
  int fd = openat(dirs.back(), "clip.mp4", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The global qualifier is needed: the plain name would find the fixture's own write().
  ASSERT_EQ(::write(fd, "long", 4), 4);
  close(fd);
  path += "/clip.mp4";
  ASSERT_GT(path.size(), 4096u);

  auto r = get(path);
  EXPECT_EQ(r.status, 206) << body(r);
  EXPECT_EQ(body(r), "long");
  // One more letter names a file that does not exist. It must be reported as missing, as with a
  // short path, and not as a failure caused by the length.
  EXPECT_EQ(get(path + "x").status, 404);

  unlinkat(dirs.back(), "clip.mp4", 0);
  // Goes from the deepest folder up, since a folder can only be removed once it is empty. Each one
  // is removed through its parent's handle, which is therefore closed only on the next turn.
  for (std::size_t i = dirs.size() - 1; i > 0; --i) {
    close(dirs[i]);
    unlinkat(dirs[i - 1], name.c_str(), AT_REMOVEDIR);
  }
  // The first handle is the test's own folder, which is closed here but not removed.
  close(dirs[0]);
}

// Root reads every file, so access is refused by dropping the file-access capabilities of one thread.
TEST_F(MediaScheme, RefusedAccessIsAnswered403) {
  auto p = write("secret.mp4", "x");
  ASSERT_EQ(chmod(p.c_str(), 0), 0);
  std::promise<host::SchemeResponse> done;
  // Capabilities belong to a thread, so the request runs on the same thread that gave them up, and
  // the test's main thread keeps its own. For an ordinary user the mode of 0 is already enough to
  // refuse access.
  std::thread([&] {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads the capabilities over two 32-bit words, so the kernel
    // expects an array of two.
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) == 0) {
      // cap / 32 picks the word and cap % 32 the bit. The two capabilities are numbers 1 and 2, so
      // bits 1 and 2 of the first word are cleared. Only the effective set changes.
      for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) d[cap / 32].effective &= ~(1u << (cap % 32));
      syscall(SYS_capset, &h, d);  // this thread only
    }
    done.set_value(get(p));
  }).join();
  auto r = done.get_future().get();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(body(r), "media file access denied");
}

TEST_F(MediaScheme, HandlerAnswersOnceFromAPoolThread) {
  auto p = write("pool.mp4", "12345");
  std::promise<std::pair<host::SchemeResponse, std::thread::id>> got;
  std::atomic<int> calls{0};
  host::SchemeRequest req;
  req.method = "GET";
  req.uri = "media://localhost/" + encode_uri_component(p);
  vorn::media_scheme_handler(nullptr, std::move(req), [&](host::SchemeResponse r) {
    // Only the first call fills the promise, since a second set_value would throw. Later calls are
    // still counted for the check at the end.
    if (calls++ == 0) got.set_value({std::move(r), std::this_thread::get_id()});
  });
  auto fut = got.get_future();
  // The wait is bounded, so a handler that never answers fails the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [r, tid] = fut.get();
  EXPECT_EQ(r.status, 206);
  EXPECT_NE(tid, std::this_thread::get_id());
  // Leaves time for a mistaken second answer to arrive before the calls are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
}
