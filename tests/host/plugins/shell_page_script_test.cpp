// The process service's page script (window.__VORN__.shell), run under Node with a stand-in page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "plugins/shell.hpp"

namespace fs = std::filesystem;

namespace {

// Node program that loads the page script named by its argument into a fresh context with a fake
// window, then prints the failed checks as one JSON list. The fake invoke keeps a JSON copy of the
// arguments, so a byte array passed on unconverted would show up as an object and not as [1,2].
// Callback ids start at 1, hence "__CHANNEL__:1". Messages arrive as 1, 0, 3, 2: number 1 waits
// for 0, and the end, number 3, takes effect only after 2, which is when the callback is removed.
constexpr const char* kHarness = R"JS(
const fs = require("fs"), vm = require("vm");
const shellJs = fs.readFileSync(process.argv[2], "utf8");
const failures = [];
const expect = (ok, what) => { if (!ok) failures.push(what); };
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

function page(reply) {
  const calls = [], callbacks = new Map();
  let next = 1;
  const window = {
    __VORN_INTERNALS__: {
      invoke(cmd, args) { calls.push([cmd, JSON.parse(JSON.stringify(args))]); return reply(cmd); },
      transformCallback(fn) { const id = next++; callbacks.set(id, fn); return id; },
      unregisterCallback(id) { callbacks.delete(id); },
    },
    __VORN__: {},
  };
  vm.runInContext(shellJs, vm.createContext({ window, console, ArrayBuffer, Uint8Array }));
  return { window, calls, callbacks };
}

async function main() {
  // spawn: a channel argument; messages handed on in index order; the end unregisters it.
  {
    const p = page(() => Promise.resolve(4242));
    const seen = [];
    const pid = await p.window.__VORN__.shell.spawn("binaries/vorn-audio-sidecar", ["--gui"], { sidecar: true }, (e) => seen.push(e));
    expect(pid === 4242, "spawn answers the pid");
    const [cmd, args] = p.calls[0];
    expect(cmd === "plugin:shell|spawn", "spawn command");
    expect(same(args, { program: "binaries/vorn-audio-sidecar", args: ["--gui"], options: { sidecar: true }, onEvent: "__CHANNEL__:1" }), "spawn args " + JSON.stringify(args));
    const cb = p.callbacks.get(1);
    cb({ index: 1, message: { event: "Stdout", payload: "b\n" } });
    cb({ index: 0, message: { event: "Stdout", payload: "a\n" } });
    cb({ index: 3, end: true });
    expect(p.callbacks.has(1), "kept until the end arrives in order");
    cb({ index: 2, message: { event: "Terminated", payload: { code: 0, signal: null } } });
    expect(same(seen.map((e) => e.payload), ["a\n", "b\n", { code: 0, signal: null }]), "order " + JSON.stringify(seen));
    expect(!p.callbacks.has(1), "unregistered at the end");
  }
  // A refused spawn drops its channel callback and rejects with the host's text.
  {
    const p = page(() => Promise.reject("program not allowed on the configured shell scope: sh"));
    let error = null;
    try { await p.window.__VORN__.shell.spawn("sh", [], {}, () => {}); } catch (e) { error = e; }
    expect(error === "program not allowed on the configured shell scope: sh", "refusal text");
    expect(p.callbacks.size === 0, "no callback left");
  }
  // stdinWrite sends text as is and bytes as a list; kill and open name their arguments.
  {
    const p = page(() => Promise.resolve(null));
    const s = p.window.__VORN__.shell;
    await s.stdinWrite(5, "hi\n");
    await s.stdinWrite(5, new Uint8Array([1, 2]));
    await s.kill(5);
    await s.open("https://example.com");
    expect(same(p.calls, [
      ["plugin:shell|stdin_write", { pid: 5, buffer: "hi\n" }],
      ["plugin:shell|stdin_write", { pid: 5, buffer: [1, 2] }],
      ["plugin:shell|kill", { pid: 5 }],
      ["plugin:shell|open", { path: "https://example.com" }],
    ]), "calls " + JSON.stringify(p.calls));
    expect(Object.isFrozen(s), "frozen member");
  }
  console.log(JSON.stringify(failures));
}
main().catch((e) => console.log(JSON.stringify(["threw: " + e])));
)JS";

}  // namespace

// The script is tested as the page would get it: the text the plugin returns is written to a file
// and run by Node, and only what the harness prints comes back.
TEST(ShellPageScript, SpawnsWithAnOrderedChannelAndNamesEachCommand) {
  // A non-zero status means that Node could not be started, and the test is then skipped instead
  // of failed.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  fs::path dir = fs::temp_directory_path() / ("vorn-shell-script-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Both streams are temporaries, closed at the end of their lines, so the files are complete
  // before Node reads them.
  std::ofstream(dir / "harness.js") << kHarness;
  std::ofstream(dir / "shell.js") << host::plugins::shell_global_api_script();
  std::string output;
  // The harness finds the page script as argument 2, after node and its own path. Standard error
  // is joined to the output, so a crash or syntax error shows up in the comparison below.
  std::string command = "node " + (dir / "harness.js").string() + " " + (dir / "shell.js").string() + " 2>&1";
  // If the command cannot be started the output stays empty, which does not match the expected
  // list either.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ::pclose(p);
  }
  // Removed before the check, so a failing result leaves no files behind.
  fs::remove_all(dir);
  // An empty list means that each check passed; the newline comes from console.log. Otherwise the
  // output itself names the checks that failed.
  EXPECT_EQ(output, "[]\n");
}
