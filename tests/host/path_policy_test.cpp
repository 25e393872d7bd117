// The one path policy as each consumer applies it: the fs plugin and the opener (scopes from the
// permission tables) and the asset scheme (the configured asset scope). "$VAR" bases and deny
// entries take effect the same way for all three.
#include "host/path_policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "host/acl.hpp"
#include "host/asset_scheme.hpp"
#include "plugins/fs.hpp"
#include "plugins/opener.hpp"
#include "support/temp_dir.hpp"
#include "support/uri_component.hpp"

namespace {

namespace stdfs = std::filesystem;
using host::Json;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// One call of a plugin's command with the grants that admitted it, and its answer.
host::Outcome call_plugin(host::Plugin& plugin, const std::string& command, Json args,
                          const std::vector<host::CommandGrant>& grants = {}) {
  auto promise = std::make_shared<std::promise<host::Outcome>>();
  auto answer = promise->get_future();
  host::CommandCall call;
  call.name = command;
  call.payload = std::move(args);
  call.responder = host::Responder([promise](host::Outcome o) { promise->set_value(std::move(o)); });
  call.grants = std::make_shared<const std::vector<host::CommandGrant>>(grants);
  EXPECT_TRUE(plugin.handle(command, call)) << command;
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return answer.get();
}

struct Verdicts {
  bool fs, opener, asset;
};

class PathPolicyConsumers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    stdfs::create_directories(dir.path() / "pub/secret");
    stdfs::create_directories(dir.path() / "other");
    std::ofstream(dir / "pub/a.txt") << "a";
    std::ofstream(dir / "pub/secret/k.txt") << "k";
    std::ofstream(dir / "other/b.txt") << "b";
    stdfs::create_symlink(dir.path() / "other", dir.path() / "pub/door");
  }

  // The verdict of each consumer on `path` under one scope of `allow` and `deny` path patterns.
  Verdicts judge(const std::vector<std::string>& allow, const std::vector<std::string>& deny, const std::string& path) {
    Json a = Json::array(), d = Json::array();
    for (const auto& p : allow) a.push_back({{"path", p}});
    for (const auto& p : deny) d.push_back({{"path", p}});
    allow_text = a.dump();
    deny_text = d.dump();
    scopes[0] = {1, allow_text.c_str(), deny_text.c_str()};
    const host::acl_tables::Tables tables{{}, {}, {}, scopes, {}, true};
    const auto vars = host::base_directory_variables("com.example.policy");
    auto authority = host::CommandAuthority::build(tables, vars);
    EXPECT_TRUE(authority.ok()) << authority.error();
    if (!authority) return {};
    host::CommandGrant grant;
    grant.scope_id = 1;
    const std::vector<host::CommandGrant> grants{grant};

    Verdicts v{};
    host::plugins::FsPlugin fs(host::plugins::FsPlugin::Options{(*authority)->scope_for(grants, "fs").path_policy(),
                                                                nullptr, std::string("com.example.policy")});
    auto exists = call_plugin(fs, "exists", {{"path", path}});
    v.fs = exists.ok || exists.error.rfind("forbidden path", 0) != 0;

    host::plugins::OpenerOptions options;
    options.authority = *authority;
    options.actions = [] {
      host::plugins::OpenerActions act;
      act.open_path = [](const std::string&) -> host::Status { return {}; };
      act.reveal = [](const std::vector<std::string>&) -> host::Status { return {}; };
      return act;
    };
    host::plugins::OpenerPlugin opener(options);
    v.opener = call_plugin(opener, "open_path", {{"path", path}}, grants).ok;

    host::SchemeRequest request;
    request.method = "HEAD";
    request.uri = "/" + test_support::encode_uri_component(path);
    v.asset = host::handle_asset_request(request, host::PathPolicy::of(allow, deny, vars)).status != 403;
    return v;
  }

  test_support::TempDir dir{"vorn-policy"};
  host::acl_tables::CommandScope scopes[1]{};
  std::string allow_text, deny_text;
};

TEST_F(PathPolicyConsumers, EveryConsumerReadsVariablesAndDenyEntriesAlike) {
  ScopedEnv tmp("TMPDIR", dir.str().c_str());
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  struct Case {
    std::vector<std::string> allow, deny;
    std::string path;  // below the temporary folder
    bool admitted;
  };
  const Case cases[] = {
      {{"$TEMP/pub/**"}, {}, "pub/a.txt", true},
      {{"$TEMP/pub/**"}, {}, "other/b.txt", false},
      {{"$TEMP/pub/**"}, {}, "pub/door/b.txt", false},        // a link out of the scope
      {{"$TEMP/pub/**"}, {}, "pub/../other/b.txt", false},    // judged on the normal form
      {{"$TEMP/**"}, {}, "pub/../other/b.txt", true},
      {{"$TEMP"}, {}, "pub/a.txt", false},                    // the folder itself only
      {{"**"}, {"$TEMP/pub/secret/**"}, "pub/secret/k.txt", false},
      {{"**"}, {"$TEMP/pub/secret/**"}, "pub/a.txt", true},
      {{"**"}, {"$TEMP/other/**"}, "pub/door/b.txt", false},  // deny reaches the resolved target
      {{"**"}, {"$RUNTIME/**"}, "pub/a.txt", false},          // a deny base this system lacks fails closed
      {{"$RUNTIME/**", "$TEMP/pub/**"}, {}, "pub/a.txt", true},  // an allow base it lacks admits nothing more
      {{"$APPCACHE/**"}, {}, "pub/a.txt", false},
  };
  for (const auto& c : cases) {
    const std::string path = (dir.path() / c.path).string();
    Verdicts v = judge(c.allow, c.deny, path);
    const std::string what = c.path + " allow " + Json(c.allow).dump() + " deny " + Json(c.deny).dump();
    EXPECT_EQ(v.fs, c.admitted) << "fs: " << what;
    EXPECT_EQ(v.opener, c.admitted) << "opener: " << what;
    EXPECT_EQ(v.asset, c.admitted) << "asset: " << what;
  }
}

TEST(PathPolicy, UnreadablePatternsDenyWhenTheyDenyAndAdmitNothingWhenTheyAllow) {
  const host::PathVariables vars = host::base_directory_variables("x");
  EXPECT_FALSE(host::PathPolicy::of({"**"}, {"$NOPE/**"}, vars).matches("/a"));
  EXPECT_FALSE(host::PathPolicy::of({"**"}, {"[unclosed"}, vars).matches("/a"));
  EXPECT_FALSE(host::PathPolicy::of({"$NOPE/**"}, {}, vars).matches("/a"));
  EXPECT_FALSE(host::PathPolicy().matches("/a"));
  for (const char* p : {"", "..", "/a/../b"}) EXPECT_FALSE(host::PathPolicy::of({"**"}).matches(p)) << p;
  // The permission tables refuse such a pattern outright.
  EXPECT_FALSE(host::ResolvedScope::build(Json::parse(R"([{"path":"$NOPE/**"}])"), Json::array(), vars).ok());
  // A base folder holding wildcard characters stands for itself.
  host::PathVariables odd;
  odd.known = [](std::string_view) { return true; };
  odd.folder = [](std::string_view) -> std::optional<std::string> { return "/srv/a*[b]"; };
  auto policy = host::PathPolicy::of({"$X/**"}, {}, odd);
  EXPECT_TRUE(policy.matches("/srv/a*[b]/f"));
  EXPECT_FALSE(policy.matches("/srv/azzb/f"));
}

}  // namespace
