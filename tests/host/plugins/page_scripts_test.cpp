// Which page scripts a plugin installs and the host's values they are called with. The scripts
// themselves are tested beside them, in host/scripts/page_scripts.test.js.
#include <gtest/gtest.h>

#include "host/base_directories.hpp"
#include "plugins/fs.hpp"
#include "plugins/opener.hpp"
#include "src/bridge.hpp"

using namespace host::plugins;

namespace {

TEST(PluginPageScripts, TheOpenerInstallsLinkHandlingOnlyWhenAsked) {
  EXPECT_EQ(OpenerPlugin(OpenerOptions{}).init_scripts().size(), 2u);
  OpenerOptions off;
  off.link_handling = false;
  EXPECT_EQ(OpenerPlugin(off).init_scripts(), std::vector<std::string>{opener_global_api_script()});
}

TEST(PluginPageScripts, ScriptsAreCalledWithTheHostsValuesAsJson) {
  // A label cannot break out of the script: it goes in as a JSON string.
  const std::string boot = host::bridge_bootstrap_script("k\"1", "main');alert(1);//", "main", "http://127.0.0.1:9");
  EXPECT_EQ(boot.substr(boot.rfind("})(")),
            "})({\"fileOrigin\":\"http://127.0.0.1:9\",\"key\":\"k\\\"1\",\"webviewLabel\":\"main\","
            "\"windowLabel\":\"main');alert(1);//\"});\n");

  // The page's BaseDirectory numbers are the decoder's: every name reads back as its directory.
  const auto fs = FsPlugin().init_scripts();
  ASSERT_EQ(fs.size(), 1u);
  const auto names = host::base_directory_names();
  ASSERT_EQ(names.size(), static_cast<std::size_t>(host::BaseDirectory::Template));
  for (const auto& [name, dir] : names) {
    const std::string entry = "\"" + std::string(name) + "\":" + std::to_string(static_cast<int>(dir));
    EXPECT_NE(fs[0].find(entry), std::string::npos) << entry;
    EXPECT_EQ(host::parse_base_directory(host::Json(std::string(name))).value(), dir) << name;
  }
}

}  // namespace
