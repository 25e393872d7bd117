// The compiled-in configuration: its values, the content security policies, semantic version order.
#include "host/config.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "host/text.hpp"
#include "vorn_generated/app_config.hpp"

namespace {

using host::AppConfig;
using host::ContentSecurityPolicy;
using host::SemVer;

// Parses the embedded document once, on first use, and shares the result between tests. If parsing
// fails, the failure is recorded in the test that called first, and later tests see a default
// AppConfig, so look for that first error before the value mismatches.
const AppConfig& shipped() {
  static const AppConfig config = [] {
    auto parsed = host::parse_app_config(vorn::generated::app_config_json());
    if (!parsed) ADD_FAILURE() << parsed.error();
    return parsed ? parsed.value() : AppConfig{};
  }();
  return config;
}

TEST(AppConfig, EmbeddedDocumentIsTheRepositoryFileAndParses) {
  // Binary mode keeps line endings untouched, so the comparison is byte for byte. Editing
  // config/app.json without regenerating the embedded copy fails here.
  std::ifstream in(VORN_SOURCE_DIR "/config/app.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(vorn::generated::app_config_json(), ss.str());
  EXPECT_TRUE(host::parse_app_config(vorn::generated::app_config_json()).ok());
}

TEST(AppConfig, IdentityWindowAndPackaging) {
  const AppConfig& c = shipped();
  EXPECT_EQ(c.product_name, "Vorn Suite");
  EXPECT_EQ(c.main_binary_name, "Vorn-Suite");
  EXPECT_EQ(c.version, "1.0.0-beta.6");
  EXPECT_EQ(c.identifier, "com.vornsuite.suite");

  ASSERT_EQ(c.windows.size(), 1u);
  const host::WindowConfig* w = c.window("main");
  // The pointer is dereferenced from here on, so a missing window must end the test and not merely
  // record a failure.
  ASSERT_NE(w, nullptr);
  // Window labels are matched with their case.
  EXPECT_EQ(c.window("Main"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Vorn Suite");
  EXPECT_EQ(w->width, 1180);
  EXPECT_EQ(w->height, 1000);
  EXPECT_EQ(w->min_width, 800);
  EXPECT_EQ(w->min_height, 560);
  // Sizes, positions and the theme that the document leaves out stay unset instead of turning into
  // zero or a default.
  EXPECT_FALSE(w->max_width.has_value());
  EXPECT_FALSE(w->x.has_value());
  EXPECT_FALSE(w->decorations);
  EXPECT_TRUE(w->devtools);
  EXPECT_TRUE(w->shadow);
  EXPECT_TRUE(w->drag_drop_enabled);
  EXPECT_FALSE(w->use_https_scheme);
  EXPECT_FALSE(w->incognito);
  EXPECT_FALSE(w->theme.has_value());
  EXPECT_TRUE(w->general_autofill_enabled);

  EXPECT_EQ(c.security.asset_scope.allow, std::vector<std::string>{"**"});
  EXPECT_TRUE(c.security.asset_scope.deny.empty());
  EXPECT_FALSE(c.security.asset_scope.require_literal_leading_dot);
  EXPECT_FALSE(c.security.freeze_prototype);
  EXPECT_FALSE(c.security.dangerous_disable_asset_csp_modification);
  EXPECT_TRUE(c.security.with_global_api);

  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 41239);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.bundle.external_bin,
            (std::vector<std::string>{"binaries/vorn-audio-sidecar", "binaries/vorn-picture-sidecar",
                                      "binaries/vorn-video-sidecar", "binaries/vorn-organize-sidecar"}));
  EXPECT_EQ(c.bundle.icons.size(), 5u);
  EXPECT_EQ(c.bundle.icons.back(), "icons/suite/icon.ico");

  EXPECT_EQ(c.package.name, "Vorn Suite");
  EXPECT_EQ(c.package.package_name, "vorn-suite-shell");
  // Unlike the plain text in c.version, this one is parsed: "1.0.0-beta.6" splits into major 1 and
  // pre-release "beta.6", with no build part.
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.pre_release(), "beta.6");
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.version_info.company_name, "vornsuite");
}

TEST(AppConfig, PluginSections) {
  const AppConfig& c = shipped();
  const host::Json* suite = c.plugin_config("vornSuite");
  ASSERT_NE(suite, nullptr);
  // The whole object is compared, so an added key fails as well as a changed one.
  EXPECT_EQ(*suite, (host::Json{{"appDataNamespace", "Vorn-Suite"}, {"channel", "stable"}}));
  // A section that is absent gives a null pointer, not an empty object.
  EXPECT_EQ(c.plugin_config("dialog"), nullptr);

  const host::Json* updater = c.plugin_config("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ((*updater)["endpoints"], host::Json::array({"https://api.vornsuite.app/updates/latest.json"}));
  const std::string pubkey = (*updater)["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // A minisign public-key file of two lines: the comment, then "RW" + Base64 of the 42 key bytes.
  const std::string file = host::base64_decode(pubkey).value_or("<invalid>");
  EXPECT_EQ(file.rfind("untrusted comment: minisign public key ", 0), 0u) << file;
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.substr(nl + 1, 2), "RW");
  // nl + 1 characters belong to the first line, so the difference is the length of the second. 42
  // bytes make 14 groups of three, each 4 characters, which gives 56, and the line feed makes 57.
  EXPECT_EQ(file.size() - nl - 1, 57u);  // 56 characters and the closing line feed
  EXPECT_EQ(file.back(), '\n');
}

TEST(ContentSecurityPolicyText, ShippedPolicyIsThirteenDirectivesInOrder) {
  const std::string expected =
      "default-src 'self'; base-uri 'self'; form-action 'self'; object-src 'none'; frame-ancestors 'none'; "
      "frame-src 'none'; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: asset: http://asset.localhost; font-src 'self' data:; "
      "media-src 'self' data: blob: asset: media: http://asset.localhost http://media.localhost; "
      "connect-src 'self' ipc: http://ipc.localhost http://asset.localhost http://media.localhost asset: media: "
      "blob: https://api.vornsuite.app https://us.i.posthog.com https://eu.i.posthog.com "
      "https://us-assets.i.posthog.com https://eu-assets.i.posthog.com";
  // Comparing the joined text pins the order of directives and of the sources inside each, so a
  // mere reordering fails too.
  EXPECT_EQ(shipped().security.csp.to_string(), expected);
  EXPECT_EQ(shipped().security.csp.directives().size(), 13u);
}

TEST(ContentSecurityPolicyText, DevelopmentPolicyAddsOnlyTheDevServer) {
  const auto& ship = shipped().security.csp.directives();
  const auto& dev = shipped().security.dev_csp.directives();
  // The loop indexes both lists with one counter, so unequal lengths have to stop the test here.
  ASSERT_EQ(dev.size(), ship.size());
  const std::string server = "http://localhost:41239";
  for (std::size_t i = 0; i < dev.size(); ++i) {
    EXPECT_EQ(dev[i].name, ship[i].name);
    // Removing the dev server, its web socket and 'unsafe-eval' leaves the shipped directive.
    std::vector<std::string> reduced;
    for (const auto& s : dev[i].sources)
      if (s != server && s != "ws://localhost:41239" && s != "'unsafe-eval'") reduced.push_back(s);
    // The order of the remaining sources counts as well, so the development policy may insert
    // entries but not rearrange the shipped ones.
    EXPECT_EQ(reduced, ship[i].sources) << dev[i].name;
    // The opposite direction: the development-only sources must not have slipped into the shipped
    // policy, where the filter above would not reveal them.
    for (const auto& s : ship[i].sources) {
      EXPECT_NE(s, server);
      EXPECT_NE(s, "'unsafe-eval'");
    }
  }
  EXPECT_EQ(shipped().security.dev_csp.find("script-src")->sources,
            (std::vector<std::string>{"'self'", "'unsafe-eval'", server}));
  EXPECT_EQ(shipped().security.dev_csp.find("connect-src")->sources.back(), "ws://localhost:41239");
  EXPECT_EQ(shipped().security.dev_csp.find("worker-src")->sources, shipped().security.csp.find("worker-src")->sources);
}

TEST(ContentSecurityPolicyText, AddingSourcesKeepsSelfFirstAndOnce) {
  // A copy, because shipped() is shared by the other tests and must keep its values.
  ContentSecurityPolicy p = shipped().security.csp;
  const std::vector<std::string> hashes{"'sha256-AAA='", "'sha256-BBB='", "'sha256-AAA='"};
  p.add_sources("script-src", hashes);
  // The repeated AAA hash is added once, in the place of its first appearance, and the existing
  // 'self' is not doubled.
  EXPECT_EQ(p.find("script-src")->sources, (std::vector<std::string>{"'self'", "'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(p.find("style-src")->sources, shipped().security.csp.find("style-src")->sources);

  // This policy starts without 'self'. Adding a source to img-src also puts 'self' in front, so
  // "data:" becomes "'self' data:" followed by the new origin.
  ContentSecurityPolicy bare(std::vector<host::CspDirective>{{"img-src", {"data:"}}});
  const std::vector<std::string> origin{"http://127.0.0.1:40123"};
  bare.add_sources("img-src", origin);
  bare.add_sources("media-src", origin);  // missing: appended at the end
  bare.add_sources("font-src", {});       // nothing to add: no directive made
  EXPECT_EQ(bare.to_string(), "img-src 'self' data: http://127.0.0.1:40123; media-src 'self' http://127.0.0.1:40123");
}

TEST(SemVerOrder, FollowsSemanticVersioning) {
  // A text that does not parse is reported with its value and replaced by a default version, so
  // the comparisons still run.
  auto v = [](const char* text) {
    auto r = SemVer::parse(text);
    EXPECT_TRUE(r.ok()) << text;
    return r ? r.value() : SemVer{};
  };
  const SemVer build = v("1.0.0-beta.6");
  // Numeric parts compare as numbers: beta.10 ranks above beta.6 although "10" sorts before "6" as
  // text. A release outranks its own pre-releases, and 1.0.1-alpha wins on the patch number before
  // its pre-release is looked at.
  for (const char* higher : {"1.0.0-beta.7", "1.0.0-beta.10", "1.0.0", "1.0.1-alpha", "2.0.0-0"})
    EXPECT_LT(build, v(higher)) << higher;
  // alpha.99 loses because alpha sorts before beta, whatever number follows. Plain beta loses
  // because its list of parts is shorter.
  for (const char* lower : {"1.0.0-beta.5", "1.0.0-beta", "1.0.0-alpha.99", "0.9.9", "1.0.0-beta.2"})
    EXPECT_GT(build, v(lower)) << lower;
  EXPECT_LT(v("1.0.0-beta.6"), v("1.0.0-beta.6.1"));  // a longer list ranks higher when equal so far
  EXPECT_LT(v("1.0.0-1"), v("1.0.0-alpha"));          // numeric parts rank below alphanumeric ones
  EXPECT_EQ(v("1.0.0-beta.6+build.5"), build);         // build metadata takes no part
  // Build metadata is ignored in comparisons but kept in the text, so two equal versions can print
  // differently.
  EXPECT_EQ(v("1.0.0-beta.6+x").to_string(), "1.0.0-beta.6+x");
  // As text the second would sort first, since '1' comes before '9', so the parts must be compared
  // by size without being squeezed into a machine integer.
  EXPECT_LT(v("1.0.0-rc.99999999999999999999"), v("1.0.0-rc.100000000000000000000"));  // beyond 64 bits
}

TEST(SemVerOrder, RejectsWhatIsNotAVersion) {
  // Covers too few or too many numbers, leading zeros in the core and in numeric pre-release
  // parts, empty identifiers, a "v" prefix and a non-ASCII letter. The last entry shows that an
  // oversized core number is refused, although pre-release numbers of that kind are accepted
  // above.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-beta..1", "1.0.0-beta.06", "1.0.0+",
                          "v1.0.0", "1.0.0-béta", "1.0.x", "99999999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

TEST(AppConfig, BadDocumentsFailWithTheKey) {
  // Each case below alters one thing in its own copy of the real document, so the reported key can
  // only come from that change.
  host::Json doc = host::Json::parse(vorn::generated::app_config_json());
  auto parse = [](const host::Json& j) { return host::parse_app_config(j.dump()); };

  // Broken syntax is reported without a key, because there is no document to point into.
  EXPECT_EQ(host::parse_app_config("{not json").error(), "configuration document is not valid JSON");
  host::Json d1 = doc;
  d1["windows"][0].erase("minWidth");  // optional: unset is fine
  EXPECT_TRUE(parse(d1).ok());
  host::Json d2 = doc;
  d2["windows"][0].erase("title");
  EXPECT_EQ(parse(d2).error(), "configuration key 'windows[0].title': missing");
  host::Json d3 = doc;
  d3["package"]["version"] = "1.0";
  EXPECT_EQ(parse(d3).error(), "configuration key 'package.version': invalid semantic version '1.0'");
  host::Json d4 = doc;
  // Port 99999 is above 65535, the highest a port can be. The message carries the key, the full
  // address and the reason.
  d4["build"]["devUrl"] = "http://localhost:99999/";
  EXPECT_EQ(parse(d4).error(), "configuration key 'build.devUrl': invalid address 'http://localhost:99999/': bad port");
  host::Json d5 = doc;
  d5["security"]["csp"][0] = host::Json::array();
  EXPECT_FALSE(parse(d5).ok());
  host::Json d6 = doc;
  // A string is not converted to a boolean, whatever it says.
  d6["windows"][0]["decorations"] = "no";
  EXPECT_EQ(parse(d6).error(), "configuration key 'windows[0].decorations': expected true or false");
}

}  // namespace
