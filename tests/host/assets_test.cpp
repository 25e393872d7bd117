// The embedded front end: lookups, the key fallback chain, media types and the page's policy.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "app_context.hpp"
#include "host/assets.hpp"

namespace host {
// Declared by hand, so the parameters must match the definition exactly: a difference would still
// compile here and fail only when linking.
std::string page_content_security_policy(const Context& context, const std::string& page_key,
                                         const std::string& file_origin);
}

namespace {

// Runs on the front end really embedded in the program, with a context built anew for each test,
// so changes to the built pages can change these results.
class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = vorn::build_app_context(vorn::frontend_assets());
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    context_ = std::move(*ctx);
  }
  vorn::AppContext context_;
};

TEST_F(AssetsTest, EveryStoredKeyIsFoundAndOthersAreAbsent) {
  const auto& provider = *context_.assets;
  auto all = provider.list_assets();
  ASSERT_FALSE(all.empty());
  for (const auto& [key, stored] : all) {
    EXPECT_TRUE(provider.read_asset(key).has_value()) << key;
    std::string upper(key);
    // The cast keeps a byte above 127 from reaching toupper as a negative value, which is
    // undefined.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A key without lower-case letters is its own upper-case form and would rightly be found, so
    // it is skipped. Two stored keys that differ only in case would fail this check.
    if (upper != key) EXPECT_FALSE(provider.read_asset(upper).has_value()) << upper;
  }
  EXPECT_FALSE(provider.read_asset("/no/such/file.js").has_value());
}

TEST_F(AssetsTest, RequestPathsFallBackToTheEntryPage) {
  const auto& provider = *context_.assets;
  auto index = provider.read_asset("/index.html");
  ASSERT_TRUE(index);
  // Mixes other spellings of the page's key with paths that name no asset, such as a bare folder,
  // dot segments and an escape that is not UTF-8. All must give the entry page's bytes, never an
  // empty result.
  for (const char* path : {"/", "", "/index.html/", "/index%2Ehtml", "/INDEX.HTML", "/assets/", "/a/./b/../c",
                           "/index.html?x=1#y", "/%FF"}) {
    auto a = host::resolve_app_asset(provider, path);
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->bytes, *index) << path;
    EXPECT_TRUE(a->is_html) << path;
  }
  auto root = host::resolve_app_asset(provider, "/");
  EXPECT_EQ(root->mime, "text/html");
  auto png = host::resolve_app_asset(provider, "/favicon-32.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png->mime, "image/png");
  auto ico = host::resolve_app_asset(provider, "/favicon.ico");
  EXPECT_EQ(ico->mime, "image/vnd.microsoft.icon");
}

TEST_F(AssetsTest, ScriptHashesCoverEveryScriptAndThePageAddsItsInlineScript) {
  const auto& provider = *context_.assets;
  std::size_t js_files = 0;
  for (const auto& [key, stored] : provider.list_assets()) js_files += key.ends_with(".js");
  auto hashes = provider.hashes_for_page("/index.html");
  // One hash for each stored .js file and one for the page's inline script. A second inline script
  // in the page would break this count.
  ASSERT_EQ(hashes.size(), js_files + 1);

  // The page's own source is last and is the hash of its inline script's text.
  auto html = provider.read_asset("/index.html");
  std::string page(html->begin(), html->end());
  auto open = page.find("<script>");
  ASSERT_NE(open, std::string::npos);
  auto close = page.find("</script>", open);
  // 8 is the length of "<script>". The hash covers the exact text between the tags, white space
  // included, so nothing may be trimmed.
  std::string inline_text = page.substr(open + 8, close - open - 8);
  unsigned char digest[32];
  unsigned len = 0;
  EVP_Digest(inline_text.data(), inline_text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  // 32 bytes become 44 Base64 characters and a closing null, which fit in the 64-byte buffer.
  int n = EVP_EncodeBlock(b64, digest, 32);
  EXPECT_EQ(std::string(hashes.back().text), "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");

  std::string policy = host::page_content_security_policy(context_.host_context(), "/index.html",
                                                          "http://127.0.0.1:4321/abcdef");
  // Cut down to this one directive first, since 'self' also stands in others and would spoil the
  // checks on position and count.
  auto script_src = policy.substr(policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_EQ(script_src.find("'self'"), std::string("script-src ").size());
  // The first 'self' takes positions 11 to 16, after "script-src ", so a search from 20 finds only
  // a repeat.
  EXPECT_EQ(script_src.find("'self'", 20), std::string::npos) << "'self' appears once";
  EXPECT_NE(script_src.find(std::string(hashes.back().text)), std::string::npos);
  EXPECT_NE(policy.find("media-src 'self' data: blob: asset: media: http://asset.localhost http://media.localhost "
                        "http://127.0.0.1:4321"),
            std::string::npos)
      << policy;
  EXPECT_EQ(policy.find("abcdef"), std::string::npos) << "the secret path stays out of the policy";

  // The served policy is composed like the configured one: a directive it lacks is appended with
  // 'self' first, and a source is never repeated.
  host::Context bare = context_.host_context();
  // This policy already lists the file origin under img-src and has no other directive, so one
  // composition shows both the missing 'self' being put first and the origin not being added
  // twice.
  bare.csp = host::ContentSecurityPolicy({{"img-src", {"data:", "http://127.0.0.1:4321"}}});
  std::string composed = host::page_content_security_policy(bare, "/index.html", "http://127.0.0.1:4321/abcdef");
  EXPECT_EQ(composed.rfind("img-src 'self' data: http://127.0.0.1:4321; script-src 'self' 'sha256-", 0), 0u) << composed;
  EXPECT_NE(composed.find("; media-src 'self' http://127.0.0.1:4321; connect-src 'self' http://127.0.0.1:4321"),
            std::string::npos)
      << composed;
  // Equal first and last positions mean that the inline script's hash is not repeated.
  EXPECT_EQ(composed.find(std::string(hashes.back().text)), composed.rfind(std::string(hashes.back().text)));
}

TEST_F(AssetsTest, DefaultWindowIconIsTheIconFilesFirstImage) {
  // Ties the test to the icon file's order: putting an image of another size first changes the
  // default window icon and fails here.
  EXPECT_EQ(context_.default_window_icon.width, 32u);
  EXPECT_EQ(context_.default_window_icon.height, 32u);
  ASSERT_NE(context_.default_window_icon.rgba, nullptr);
}

}  // namespace
