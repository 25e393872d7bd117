// The pinned download installer with the fetch stood in for: only https:// addresses with a
// well-formed pin are fetched, a body whose SHA-256 differs is not installed and leaves nothing
// behind (an installed file stays as it was), and a matching body is installed whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/pinned_download.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kBody = "soundfont bytes";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256_of(const std::string& text) {
  // Asked of the installer itself would prove nothing: the openssl tool computes it.
  fs::path tmp = fs::temp_directory_path() / ("pin-" + std::to_string(::getpid()));
  std::ofstream(tmp, std::ios::binary) << text;
  std::string cmd = "openssl dgst -sha256 -r '" + tmp.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[128] = {0};
  std::string out = f && std::fgets(buf, sizeof buf, f) ? std::string(buf, 64) : "";
  if (f) ::pclose(f);
  fs::remove(tmp);
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const sidecar::CommandError& e) {
    return e.message;
  }
  return "";
}

}  // namespace

TEST(PinnedDownload, InstallsOnlyAnHttpsBodyThatMatchesItsPin) {
  test_support::TempDir dir("pinned-download");
  ASSERT_TRUE(dir.ok());
  const fs::path target = dir.path() / "fonts" / "Font.sf2";
  const std::string pin = sha256_of(kBody);
  ASSERT_EQ(pin.size(), 64u);
  int fetches = 0;
  auto serve = [&](const std::string& body, std::optional<std::string> failure = std::nullopt) {
    return [&, body, failure](const std::string&, const sidecar::DownloadSink& sink, const sidecar::CancelToken*) {
      ++fetches;
      sink(body.data(), body.size() / 2);
      sink(body.data() + body.size() / 2, body.size() - body.size() / 2);
      return failure;
    };
  };
  auto install = [&](const std::string& url, const std::string& sha, const sidecar::Fetch& fetch) {
    return error_of([&] { sidecar::install_pinned_download({url, sha}, target, fetch, nullptr); });
  };

  struct Refused {
    std::string url, sha, expected;
  };
  const Refused refused[] = {
      {"http://example.org/Font.sf2", pin, "must be an https:// address"},
      {"file:///etc/passwd", pin, "must be an https:// address"},
      {"https:///no-host", pin, "must be an https:// address"},
      {"https://example.org/a b.sf2", pin, "must be an https:// address"},
      {"", pin, "none is set"},
      {"https://example.org/Font.sf2", "abc", "no valid pinned SHA-256"},
      {"https://example.org/Font.sf2", std::string(64, 'g'), "no valid pinned SHA-256"},
  };
  for (const auto& r : refused) EXPECT_NE(install(r.url, r.sha, serve(kBody)).find(r.expected), std::string::npos) << r.url;
  EXPECT_EQ(fetches, 0);  // nothing was fetched for a refused source

  // A mismatch, and a fetch that fails half-way, leave no file at all.
  EXPECT_NE(install("https://example.org/Font.sf2", pin, serve("tampered bytes")).find("does not match its pinned SHA-256"), std::string::npos);
  EXPECT_NE(install("https://example.org/Font.sf2", pin, serve(kBody, "Network error while fetching x: reset.")).find("Nothing was installed"), std::string::npos);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_empty(target.parent_path()));

  // A match installs (the pin's letter case does not matter); a later mismatch keeps it.
  std::string upper = pin;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(install("HTTPS://example.org/Font.sf2", upper, serve(kBody)), "");
  EXPECT_EQ(read(target), kBody);
  EXPECT_NE(install("https://example.org/Font.sf2", pin, serve("other bytes")), "");
  EXPECT_EQ(read(target), kBody);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}
