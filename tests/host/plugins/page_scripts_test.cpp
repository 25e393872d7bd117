// The page scripts of the dialog, opener and updater plugins, run under Node with a stand-in page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/json.hpp"
#include "plugins/dialog.hpp"
#include "plugins/opener.hpp"
#include "plugins/updater.hpp"

namespace fs = std::filesystem;
using namespace host::plugins;

namespace {

// Runs each scenario in a fresh context with a stand-in window; prints a JSON list of failures.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm");
const [dialogJs, openerJs, linksJs, updaterJs] = process.argv.slice(2).map((p) => fs.readFileSync(p, "utf8"));
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function page(withGlobal = true) {
  const calls = [], listeners = [];
  const window = {
    __VORN_INTERNALS__: {
      answer: null,
      invoke(cmd, args) { calls.push([cmd, JSON.parse(JSON.stringify(args))]); return Promise.resolve(this.answer); },
      transformCallback() { return 7; },
      unregisterCallback() {},
    },
    addEventListener(type, fn) { listeners.push([type, fn]); },
  };
  if (withGlobal) window.__VORN__ = {};
  const context = vm.createContext({ window, URL, console });
  for (const js of [dialogJs, openerJs, linksJs, updaterJs]) vm.runInContext(js, context);
  return { window, calls, listeners, g: window.__VORN__ };
}

async function main() {
  // Members: present, enumerable, read-only; absent without the global object.
  {
    const { g } = page();
    for (const name of ["dialog", "opener", "updater"]) {
      expect(g[name] && Object.isFrozen(g[name]), name + " is a frozen member");
      const before = g[name];
      try { g[name] = 1; } catch (e) {}
      expect(g[name] === before, name + " is read-only");
    }
    const bare = page(false);
    expect(bare.window.__VORN__ === undefined, "no global object is made");
  }
  // Calls reach the plugin commands with their arguments.
  {
    const { g, calls, window } = page();
    await g.dialog.open({ title: "Pick", multiple: true });
    await g.dialog.save({ defaultPath: "/out/a.wav" });
    window.__VORN_INTERNALS__.answer = "Yes";
    const yes = await g.dialog.ask("Sure?", { title: "Q" });
    window.__VORN_INTERNALS__.answer = "Cancel";
    const confirmed = await g.dialog.confirm("Go?");
    window.__VORN_INTERNALS__.answer = null;
    await g.opener.openUrl("https://vornsuite.app");
    await g.opener.openPath("/music/a.flac");
    await g.opener.revealItemInDir("/music/a.flac");
    expect(yes === true && confirmed === false, "ask and confirm answer booleans");
    expect(same(calls, [
      ["plugin:dialog|open", { title: "Pick", multiple: true }],
      ["plugin:dialog|save", { defaultPath: "/out/a.wav" }],
      ["plugin:dialog|message", { message: "Sure?", title: "Q", buttons: "YesNo" }],
      ["plugin:dialog|message", { message: "Go?", buttons: "OkCancel" }],
      ["plugin:opener|open_url", { url: "https://vornsuite.app" }],
      ["plugin:opener|open_path", { path: "/music/a.flac" }],
      ["plugin:opener|reveal_item_in_dir", { paths: ["/music/a.flac"] }],
    ]), "dialog and opener calls: " + JSON.stringify(calls));
  }
  {
    const { g, calls, window } = page();
    window.__VORN_INTERNALS__.answer = null;
    expect((await g.updater.check()) === null, "no update answers null");
    window.__VORN_INTERNALS__.answer = { rid: 3, currentVersion: "1.0.0-beta.6", version: "1.0.0", date: null, body: "n", rawJson: {} };
    const update = await g.updater.check();
    expect(update && update.version === "1.0.0" && update.rid === 3, "an update object");
    await update.downloadAndInstall(() => {});
    window.__VORN_INTERNALS__.answer = 9;
    await update.download();
    await update.install();
    expect(same(calls.slice(2), [
      ["plugin:updater|download_and_install", { onEvent: "__CHANNEL__:7", rid: 3 }],
      ["plugin:updater|download", { onEvent: "__CHANNEL__:7", rid: 3 }],
      ["plugin:updater|install", { updateRid: 3, bytesRid: 9 }],
    ]), "updater calls: " + JSON.stringify(calls));
  }
  // Link clicks: which are taken over.
  const rows = [
    // [link, event, taken]
    [{ href: "https://a.example/", target: "_blank" }, {}, true],
    [{ href: "https://a.example/", target: "" }, { ctrlKey: true }, true],
    [{ href: "mailto:x@y.example", target: "" }, { shiftKey: true }, true],
    [{ href: "tel:+49301234", target: "_blank" }, {}, true],
    [{ href: "https://a.example/", target: "" }, {}, false],
    [{ href: "https://a.example/", target: "_blank" }, { button: 1 }, false],
    [{ href: "https://a.example/", target: "_blank" }, { metaKey: true }, false],
    [{ href: "https://a.example/", target: "_blank" }, { altKey: true }, false],
    [{ href: "https://a.example/", target: "_blank" }, { defaultPrevented: true }, false],
    [{ href: "file:///etc/passwd", target: "_blank" }, {}, false],
    [{ href: "javascript:void(0)", target: "_blank" }, {}, false],
    [{ href: "", target: "_blank" }, {}, false],
    [null, { ctrlKey: true }, false],
  ];
  for (const [link, init, taken] of rows) {
    const { listeners, calls } = page();
    const click = listeners.find(([type]) => type === "click");
    let prevented = false;
    const path = [{ nodeName: "SPAN" }];
    if (link) path.push({ nodeName: "A", ...link });
    path.push({ nodeName: "BODY" });
    click[1]({ button: 0, metaKey: false, altKey: false, ctrlKey: false, shiftKey: false, defaultPrevented: false,
               ...init, composedPath: () => path, preventDefault: () => { prevented = true; } });
    const wanted = taken ? [["plugin:opener|open_url", { url: link.href }]] : [];
    expect(prevented === taken && same(calls, wanted), "click " + JSON.stringify([link, init]) + " taken=" + taken);
  }
  console.log(JSON.stringify(failures));
}
main().catch((e) => console.log(JSON.stringify(["threw: " + e])));
)JS";

TEST(PluginPageScripts, MembersCallTheirCommandsAndLinkClicksGoToTheOpener) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  fs::path dir = fs::temp_directory_path() / ("vorn-page-scripts-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::array<std::pair<const char*, std::string>, 5> files = {{
      {"harness.js", kHarness},
      {"dialog.js", dialog_global_api_script()},
      {"opener.js", opener_global_api_script()},
      {"links.js", opener_link_handling_script()},
      {"updater.js", updater_global_api_script()},
  }};
  std::string command = "node";
  for (const auto& [name, text] : files) {
    std::ofstream(dir / name) << text;
    command += " " + (dir / name).string();
  }
  std::string output;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  fs::remove_all(dir);
  EXPECT_EQ(output, "[]\n");
}

TEST(PluginPageScripts, TheOpenerInstallsLinkHandlingOnlyWhenAsked) {
  EXPECT_EQ(OpenerPlugin(OpenerOptions{}).init_scripts().size(), 2u);
  OpenerOptions off;
  off.link_handling = false;
  EXPECT_EQ(OpenerPlugin(off).init_scripts(), std::vector<std::string>{opener_global_api_script()});
}

}  // namespace
