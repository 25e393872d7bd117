// Approval signatures against fixed HMAC values, the key file's location from the environment, and
// what the key file may hold and be (its mode included).
#include "automation_approval.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace vorn {

namespace {

namespace fs = std::filesystem;

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kTarget = "/api/v1/service/apply-run";
// The line feed at the end is part of the signed bytes, so the same text without it has another
// signature.
constexpr const char* kBody = "{\"planId\":\"p1\"}\n";
// HMAC-SHA-256 of "POST\n/api/v1/service/apply-run\n{\"planId\":\"p1\"}\n" under kKey (openssl dgst).
constexpr const char* kSigned = "v1=a30996d4b09a316cc3b5893611e69d1ea3e4d8c1bd12ebcafd05e60befe2cd92";

// Sets (or with nullptr unsets) environment variables for one test and puts the old values back.
class EnvOverride {
 public:
  // Only the first call for a name saves the old value. Setting a variable again in the same test
  // must not replace what will be restored with the test's own value.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = ::getenv(name);
      // An unset variable is saved as an empty optional, apart from one set to empty text, so that
      // it is unset again afterwards.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // As a destructor this also runs when a failed ASSERT leaves the test early, so later tests in
  // the process see the old environment.
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a key file as the user keeps it: readable and writable by its owner alone.
void write_key_file(const fs::path& p, const std::string& text) {
  // The stream on the next line is a temporary, so the file is written and closed before its mode
  // is narrowed. The mode has to be set explicitly, because a default one may let others read the
  // file, and the key would be refused.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ApprovalSignature, MatchesTheFixedHmacAndUpperCasesOnlyTheMethod) {
  EXPECT_EQ(host::approval_signature(kKey, "POST", kTarget, kBody).value(), kSigned);
  EXPECT_EQ(host::approval_signature(kKey, "post", kTarget, kBody).value(), kSigned);
  // Upper-case key digits decode to the same key.
  std::string upper = kKey;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(host::approval_signature(upper, "POST", kTarget, kBody).value(), kSigned);
  // No body: "GET\n/api/v1/health\n", nothing added after the last line feed.
  EXPECT_EQ(host::approval_signature(kKey, "GET", "/api/v1/health", "").value(),
            "v1=b6e889d53b0aed90bba32575db87105b0dd32e5ea021b239e43fb854df212db2");
  // The body's own trailing line end is signed; none is added.
  EXPECT_NE(host::approval_signature(kKey, "POST", kTarget, "{\"planId\":\"p1\"}").value(), kSigned);
  // Three parts joined by single line feeds. Only the method is changed, and the body follows with
  // nothing added.
  EXPECT_EQ(host::approval_message("pOst", "/p", "b"), "POST\n/p\nb");
}

TEST(ApprovalSignature, RefusesKeyTextsThatAreNot64HexDigits) {
  std::string k = kKey;
  // In turn: empty, 63 digits, 65 digits, a "g" at the end, and a leading space in place of the
  // first digit. Signing does not trim its key, unlike the reading of the key file.
  for (const std::string& bad : {std::string(), k.substr(1), k + "0", k.substr(1) + "g", " " + k.substr(1)}) {
    auto r = host::approval_signature(bad, "POST", kTarget, kBody);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "APPROVAL_KEY_INVALID");
  }
  // The length is given because the text starts with a zero byte and would otherwise be taken as
  // empty.
  EXPECT_EQ(host::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

class ApprovalKeyFile : public ::testing::Test {
 protected:
  // Points the lookup at a file in the test's own folder. The file does not exist until a test
  // writes it.
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    key_file_ = dir_.path() / "automation-approval.key";
    env_.set("VORN_AUTOMATION_APPROVAL_KEY_FILE", key_file_.c_str());
  }
  // The method, target and body are those that kSigned was made for, so only the key file and the
  // header vary.
  bool verify(const std::optional<std::string_view>& header) { return verify_approval(header, "POST", kTarget, kBody); }

  // Members are destroyed in reverse order, so the environment is restored before the folder that
  // it points into is removed.
  test_support::TempDir dir_{"approval"};
  fs::path key_file_;
  EnvOverride env_;
};

TEST_F(ApprovalKeyFile, WhatTheFileMayHold) {
  // White space around the key is trimmed, but a space inside it, other text or a byte that is not
  // UTF-8 is refused. Upper-case digits are refused here although approval_signature accepts them.
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string(kKey), true},
      {std::string(kKey) + "\n", true},
      {std::string(kKey) + "\r\n", true},
      {" \t" + std::string(kKey) + "  \n", true},
      {"\xE3\x80\x80" + std::string(kKey), true},  // ideographic space is white space too
      {std::string(kKey).substr(1), false},
      {std::string(kKey) + "0", false},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", false},
      {std::string(kKey).substr(0, 32) + " " + std::string(kKey).substr(32), false},
      {"key=" + std::string(kKey), false},
      {std::string(kKey) + "\xff", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_key_file(key_file_, c.text);
    EXPECT_EQ(verify(kSigned), c.accepted) << c.text;
  }
}

TEST_F(ApprovalKeyFile, WhatTheHeaderMayHold) {
  write_key_file(key_file_, kKey);
  std::string sig = kSigned;
  std::string upper = sig;  // the digits in upper case
  // Starts at 3 to leave "v1=" as it is, so only the digits change.
  for (std::size_t i = 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_TRUE(verify(sig));
  EXPECT_TRUE(verify("  " + sig + "\t"));
  // In turn: upper-case digits, no prefix, one digit short (66 of 67 characters), one digit too
  // many, a capital "V", and empty text.
  for (const std::string& bad : {upper, sig.substr(3), sig.substr(0, 66), sig + "0", "V1=" + sig.substr(3), std::string()})
    EXPECT_FALSE(verify(bad)) << bad;
  // No header at all, as opposed to the empty one above.
  EXPECT_FALSE(verify(std::nullopt));
  // Signed over another target or body.
  EXPECT_FALSE(verify_approval(sig, "POST", "/api/v1/service/apply-enabled", kBody));
  EXPECT_FALSE(verify_approval(sig, "POST", kTarget, "{\"planId\":\"p2\"}\n"));
}

TEST_F(ApprovalKeyFile, LinksFoldersAndSpecialFilesAreNoKey) {
  fs::path real = dir_.path() / "real.key";
  write_key_file(real, kKey);
  // The target is a valid key with the right mode, so the link itself is the only reason for the
  // refusal. Removing key_file_ afterwards deletes the link and not the target.
  fs::create_symlink(real, key_file_);
  EXPECT_FALSE(verify(kSigned));
  fs::remove(key_file_);
  fs::create_directory(key_file_);
  EXPECT_FALSE(verify(kSigned));
  fs::remove(key_file_);
  // The pipe has no writer, so an ordinary open for reading would wait for ever.
  ASSERT_EQ(::mkfifo(key_file_.c_str(), 0600), 0);
  EXPECT_FALSE(verify(kSigned));  // and does not block on the pipe
  fs::remove(key_file_);
  EXPECT_FALSE(verify(kSigned));  // missing
}

TEST_F(ApprovalKeyFile, OnlyAFileNoOneElseMayReadOrWriteIsAKey) {
  // The content stays valid throughout, so the mode alone decides. Any permission for the group or
  // for others refuses the file, even execute only, while the owner's write permission is
  // optional.
  write_key_file(key_file_, kKey);
  const struct {
    fs::perms mode;
    bool accepted;
  } cases[] = {
      {fs::perms::owner_read | fs::perms::owner_write, true},
      {fs::perms::owner_read, true},
      {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, false},
      {fs::perms::owner_read | fs::perms::others_read, false},
      {fs::perms::owner_read | fs::perms::group_write, false},
      {fs::perms::owner_read | fs::perms::others_exec, false},
  };
  for (const auto& c : cases) {
    fs::permissions(key_file_, c.mode);
    EXPECT_EQ(verify(kSigned), c.accepted) << static_cast<int>(c.mode);
  }
}

TEST_F(ApprovalKeyFile, EveryCheckReadsTheFileAnew) {
  write_key_file(key_file_, kKey);
  EXPECT_TRUE(verify(kSigned));
  // Swaps the first two digits for others, giving a different key of the same length. The old
  // signature must fail at once and one made with the new key must pass, which a remembered key
  // would not allow.
  write_key_file(key_file_, "ff" + std::string(kKey).substr(2));
  EXPECT_FALSE(verify(kSigned));
  auto other = host::approval_signature("ff" + std::string(kKey).substr(2), "POST", kTarget, kBody).value();
  EXPECT_TRUE(verify(other));
}

TEST(ApprovalKeyPath, FollowsTheEnvironment) {
  EnvOverride env;
  const fs::path tail = fs::path("Vorn-Suite") / "automation-approval.key";
  // The key file variable comes first, then APPDATA, then XDG_CONFIG_HOME, then ".config" under
  // HOME. An empty value counts as unset. XDG_CONFIG_HOME alone is not enough: without HOME there
  // is no path.
  struct Case {
    const char *file, *appdata, *home, *xdg;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/k/file.key", "/appdata", "/home/u", "/xdg", fs::path("/k/file.key")},
      {"", "/appdata", "/home/u", "/xdg", fs::path("/appdata") / tail},
      {nullptr, nullptr, "/home/u", "/xdg", fs::path("/xdg") / tail},
      {nullptr, "", "/home/u", "", fs::path("/home/u/.config") / tail},
      {nullptr, nullptr, "/home/u", nullptr, fs::path("/home/u/.config") / tail},
      {nullptr, nullptr, nullptr, "/xdg", std::nullopt},
      {"\xff", nullptr, nullptr, nullptr, std::nullopt},  // not UTF-8: as if unset
  };
  // All four variables are set or unset for each case, so nothing carries over from the one
  // before.
  for (const auto& c : cases) {
    env.set("VORN_AUTOMATION_APPROVAL_KEY_FILE", c.file);
    env.set("APPDATA", c.appdata);
    env.set("HOME", c.home);
    env.set("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(approval_key_path(), c.expected) << (c.file ? c.file : "-") << " " << (c.home ? c.home : "-");
  }
}

TEST(ApprovalKeyPath, NoHomeMeansNoKeyEvenWithAValidFileUnderXdg) {
  EnvOverride env;
  test_support::TempDir dir("approval-xdg");
  write_key_file(dir.path() / "Vorn-Suite" / "automation-approval.key", kKey);
  env.set("VORN_AUTOMATION_APPROVAL_KEY_FILE", nullptr);
  env.set("APPDATA", nullptr);
  env.set("XDG_CONFIG_HOME", dir.str().c_str());
  // HOME only has to be set; the folder it names need not exist, since the key is found under
  // XDG_CONFIG_HOME.
  env.set("HOME", "/nonexistent-home");
  EXPECT_TRUE(verify_approval(std::string_view(kSigned), "POST", kTarget, kBody));
  // The key file is untouched and still valid, so the refusal comes from the missing HOME alone.
  env.set("HOME", nullptr);
  EXPECT_FALSE(verify_approval(std::string_view(kSigned), "POST", kTarget, kBody));
}

}  // namespace

}  // namespace vorn
