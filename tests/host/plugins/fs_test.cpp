// The file-system plugin: commands on a temporary folder, files read by resource id, debounced
// watches, the path scope and bad arguments.
#include "plugins/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "host/app.hpp"
#include "host/file_handle.hpp"
#include "host/invoke.hpp"
#include "support/temp_dir.hpp"

namespace host::plugins {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using test_support::TempDir;

// The temporary stream closes at the end of the statement, so the content can be read once this
// returns. A file already there is replaced.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// The stream buffer iterator copies raw bytes, white space included. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests go through `ok` or `err`, which both call `run` and check which way it ended. `run` reads
// `env` afresh each time, so a test changes the scope or the page label simply by assigning to
// `env` between commands.
class FsCommands : public ::testing::Test {
 protected:
  FsCommands() {
    env.identifier = "com.example.fs-test";
    // The scope starts wide open, so a refusal in most tests comes from the command itself. The
    // scope tests narrow it.
    env.scope = PathPolicy::of({"**"});
    env.resources = &table;
    env.webview = "main";
  }
  // A fatal assertion returns from its function, which a constructor does not allow, so the folder
  // is checked here.
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  // One command through the plugin as the bridge hands it over, with the fixture's scope, table and
  // page; a whole-file answer left to the page's process is read here.
  Result<Json> run(const std::string& command, const Json& args) {
    // Each command gets a new plugin built with the current scope. Opened files still carry over
    // from one command to the next, because they are kept in the fixture's table and not in the
    // plugin.
    FsPlugin plugin(FsPlugin::Options{env.scope, &table, env.identifier});
    // The responder holds a share of the promise, so the promise lives until both this frame and
    // the answering side are done with it.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto answer = done->get_future();
    CommandCall call;
    call.name = command;
    call.payload = args;
    call.webview = env.webview;
    call.responder = Responder([done](Outcome o) { done->set_value(std::move(o)); });
    // A command the plugin does not take becomes an ordinary failure text, so `err` can check it
    // like any other.
    if (!plugin.handle(command, call)) return make_error("Command " + command + " not found");
    Outcome o = answer.get();
    if (!o.ok) return make_error(o.error);
    // An answer comes either as a value or as an open file. The file is read below into the same
    // binary JSON, so callers need not know which of the two they got.
    if (!o.file) return o.value;
    std::vector<std::uint8_t> bytes;
    if (read_whole_file(o.file->file->get(), 0, bytes) != 0) return make_error("the answered file could not be read");
    return Json::binary(std::move(bytes));
  }

  // An unexpected failure is recorded with its command and arguments, and a null value is returned
  // so that the test can go on.
  Json ok(const std::string& command, const Json& args) {
    auto r = run(command, args);
    EXPECT_TRUE(r.ok()) << command << " " << args.dump() << ": " << r.error();
    return r.ok() ? *r : Json();
  }

  // An unexpected success is recorded and gives an empty string, so the caller's search for a
  // failure text fails as well.
  std::string err(const std::string& command, const Json& args) {
    auto r = run(command, args);
    EXPECT_FALSE(r.ok()) << command << " " << args.dump() << " answered " << (r.ok() ? r->dump() : "");
    return r.ok() ? std::string() : r.error();
  }

  // Members are destroyed in reverse order: `env` with its pointer to the table, then the table
  // with whatever is still open in it, and the folder last.
  TempDir dir{"vorn-fs-test"};
  ResourceTable table;
  FsEnv env;
};

TEST_F(FsCommands, text_files_are_written_appended_and_read_back_as_text_and_bytes) {
  std::string f = dir / "notes.txt";
  ok("write_text_file", {{"path", f}, {"data", "héllo"}});
  ok("write_text_file", {{"path", f}, {"data", " world"}, {"options", {{"append", true}}}});
  EXPECT_EQ(ok("read_text_file", {{"path", f}}), "héllo world");
  Json bytes = ok("read_file", {{"path", f}});
  ASSERT_TRUE(bytes.is_binary());  // the bridge carries it as bytes, not as a list of numbers
  // The count is in bytes: "héllo" takes 6, because é is two bytes in UTF-8, and " world" takes 6
  // more. Index 1 is the first byte of é.
  EXPECT_EQ(bytes.get_binary().size(), 12u);
  EXPECT_EQ(bytes.get_binary()[1], 0xC3);

  // A plain write replaces the content; "sync" writes the same, and must be a flag.
  ok("write_text_file", {{"path", f}, {"data", "synced"}, {"options", {{"sync", true}}}});
  EXPECT_EQ(slurp(f), "synced");
  EXPECT_NE(err("write_text_file", {{"path", f}, {"data", "x"}, {"options", {{"sync", "yes"}}}}).find("sync"), std::string::npos);
  // The wrong type is refused before the file is truncated, so the earlier content is still whole.
  EXPECT_EQ(slurp(f), "synced");
  ok("write_text_file", {{"path", f}, {"data", "new"}});
  EXPECT_EQ(slurp(f), "new");

  // createNew refuses an existing file; create: false refuses a missing one; neither touches the disk.
  EXPECT_NE(err("write_text_file", {{"path", f}, {"data", "x"}, {"options", {{"createNew", true}}}}).find("File exists"),
            std::string::npos);
  EXPECT_EQ(slurp(f), "new");
  EXPECT_NE(err("write_text_file", {{"path", dir / "missing.txt"}, {"data", "x"}, {"options", {{"create", false}}}})
                .find("os error 2"),
            std::string::npos);
  EXPECT_FALSE(stdfs::exists(dir / "missing.txt"));
}

TEST_F(FsCommands, text_reads_drop_a_byte_order_mark_and_replace_invalid_bytes) {
  std::string f = dir / "odd.txt";
  // The literal is split because a hex escape takes every hex digit after it: without the breaks,
  // "a" and "b" would be read as part of the escapes before them.
  write_file(f, "\xEF\xBB\xBF" "a\xFF" "b");
  Json text = ok("read_text_file", {{"path", f}});
  // The mark at the front is gone, and the byte FF, which no UTF-8 text can hold, has become the
  // three bytes of U+FFFD.
  EXPECT_EQ(text, "a\xEF\xBF\xBD" "b");
  // By default the JSON library throws when it writes out a string that is not valid UTF-8, so
  // without the replacement the answer could not be turned into text.
  EXPECT_NO_THROW(text.dump());
}

TEST_F(FsCommands, stat_reports_kind_size_and_times_and_a_missing_path_fails_with_the_system_text) {
  std::string f = dir / "a.bin";
  write_file(f, "12345");
  ::symlink(f.c_str(), (dir / "link").c_str());

  Json s = ok("stat", {{"path", f}});
  EXPECT_EQ(s["isFile"], true);
  EXPECT_EQ(s["isDirectory"], false);
  EXPECT_EQ(s["size"], 5);
  EXPECT_TRUE(s["mtime"].is_number());
  // A time given in seconds would be about a thousand times smaller and fall below this bound.
  EXPECT_GT(s["mtime"].get<std::int64_t>(), 1'600'000'000'000);  // milliseconds since 1970
  EXPECT_TRUE(s["ino"].is_number());
  EXPECT_EQ(s["readonly"], false);

  EXPECT_EQ(ok("stat", {{"path", dir.path().string()}})["isDirectory"], true);
  // stat follows a link.
  Json through = ok("stat", {{"path", dir / "link"}});
  // The target is described, so `isSymlink` is false even though the path names a link. `read_dir`
  // does the opposite and describes the link itself.
  EXPECT_EQ(through["isFile"], true);
  EXPECT_EQ(through["isSymlink"], false);

  std::string e = err("stat", {{"path", dir / "nope"}});
  // The failure carries the system's text with its error number, and also the path, so the page
  // can tell which file was meant.
  EXPECT_NE(e.find("No such file or directory (os error 2)"), std::string::npos) << e;
  EXPECT_NE(e.find(dir / "nope"), std::string::npos) << e;
}

TEST_F(FsCommands, mkdir_makes_one_folder_or_a_whole_chain) {
  // Without `recursive` only the last folder is made, so the missing parent "a/b" is an error.
  EXPECT_NE(err("mkdir", {{"path", dir / "a/b/c"}}).find("os error 2"), std::string::npos);
  ok("mkdir", {{"path", dir / "a/b/c"}, {"options", {{"recursive", true}}}});
  EXPECT_TRUE(stdfs::is_directory(dir / "a/b/c"));
  ok("mkdir", {{"path", dir / "a/b/c"}, {"options", {{"recursive", true}}}});  // already there: fine
  // A folder that is already there counts as success only with `recursive`.
  EXPECT_NE(err("mkdir", {{"path", dir / "a"}}).find("File exists"), std::string::npos);

  write_file(dir / "file", "x");
  // `recursive` forgives folders that exist, but not a plain file in the middle of the chain.
  EXPECT_NE(err("mkdir", {{"path", dir / "file/sub"}, {"options", {{"recursive", true}}}}).find("Not a directory"),
            std::string::npos);
}

TEST_F(FsCommands, a_mode_from_the_page_never_sets_the_set_id_or_sticky_bits) {
  // The umask belongs to the whole process, so the old value is kept to be put back. A fixed 022
  // makes the expected modes independent of the environment.
  const mode_t mask = ::umask(022);
  ok("write_text_file", {{"path", dir / "w.txt"}, {"data", "x"}, {"options", {{"mode", 06777}}}});
  ok("mkdir", {{"path", dir / "d"}, {"options", {{"mode", 07777}}}});
  ok("mkdir", {{"path", dir / "r/s"}, {"options", {{"mode", 03755}, {"recursive", true}}}});
  Json rid = ok("open", {{"path", dir / "o.bin"}, {"options", {{"write", true}, {"create", true}, {"mode", 04700}}}});
  ASSERT_TRUE(table.close(rid.get<ResourceId>()).ok());
  ::umask(mask);
  // 06777 loses its set-id bits to become 0777, and the umask 022 leaves 0755. 04700 becomes 0700,
  // where the umask has nothing to take away. "r" is the parent made on the way to "r/s" and gets
  // the same mode.
  const std::pair<std::string, mode_t> made[] = {
      {"w.txt", 0755}, {"d", 0755}, {"r", 0755}, {"r/s", 0755}, {"o.bin", 0700}};
  for (const auto& [name, want] : made) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    // The mask drops the file type but keeps the set-id and sticky bits. Comparing under 0777
    // would hide the very bits this test is about.
    EXPECT_EQ(st.st_mode & 07777, want) << name;
  }
}

TEST_F(FsCommands, read_dir_lists_each_entry_with_its_own_kind) {
  write_file(dir / "f.txt", "x");
  stdfs::create_directory(dir / "sub");
  ::symlink((dir / "sub").c_str(), (dir / "sublink").c_str());
  Json entries = ok("read_dir", {{"path", dir.path().string()}});
  std::map<std::string, Json> by_name;
  // Entries are keyed by name, so the test does not depend on the order in which the folder is
  // listed.
  for (const auto& e : entries) by_name[e["name"]] = e;
  ASSERT_EQ(by_name.size(), 3u);
  // The whole object is compared, so this also shows that an entry with a plain UTF-8 name carries
  // no `path` key.
  EXPECT_EQ(by_name["f.txt"], (Json{{"name", "f.txt"}, {"isDirectory", false}, {"isFile", true}, {"isSymlink", false}}));
  EXPECT_EQ(by_name["sub"]["isDirectory"], true);
  // A link to a folder is a link: a walker does not follow it into a loop.
  EXPECT_EQ(by_name["sublink"]["isSymlink"], true);
  EXPECT_EQ(by_name["sublink"]["isDirectory"], false);

  EXPECT_NE(err("read_dir", {{"path", dir / "f.txt"}}).find("Not a directory"), std::string::npos);
}

TEST_F(FsCommands, a_file_name_that_is_not_utf8_is_listed_with_a_replacement_character_and_its_token_reaches_the_file) {
  write_file(dir / "bad\xFFname", "x");
  Json entries = ok("read_dir", {{"path", dir.path().string()}});
  ASSERT_EQ(entries.size(), 1u);
  // The shown name has lost the original byte and could not lead back to the file, which is why
  // the entry carries a `path` as well.
  EXPECT_EQ(entries[0]["name"], "bad\xEF\xBF\xBDname");
  EXPECT_NO_THROW(entries.dump());
  // The whole path comes as its token, which the other commands take back as the very bytes.
  const std::string token = "vorn-path:" + dir.path().string() + "/bad%FFname";
  EXPECT_EQ(entries[0]["path"], token);
  // "%FF" in the token turns back into the single byte FF. The size of 1 shows that the file
  // written above was reached.
  EXPECT_EQ(ok("stat", {{"path", token}})["size"], 1);
  EXPECT_EQ(ok("read_text_file", {{"path", token}}), "x");
  // A token is held to the same rules as any path: no NUL, nothing outside the scope.
  EXPECT_NE(err("stat", {{"path", "vorn-path:" + dir.path().string() + "/a%00b"}}).find("NUL"), std::string::npos);
}

TEST_F(FsCommands, exists_rename_and_remove) {
  std::string a = dir / "a.txt", b = dir / "b.txt";
  write_file(a, "x");
  EXPECT_EQ(ok("exists", {{"path", a}}), true);
  ok("rename", {{"oldPath", a}, {"newPath", b}});
  EXPECT_EQ(ok("exists", {{"path", a}}), false);
  EXPECT_EQ(slurp(b), "x");
  // The source is already gone after the first rename, so the same call again is a failure and not
  // a silent success.
  EXPECT_NE(err("rename", {{"oldPath", a}, {"newPath", b}}).find("failed to rename"), std::string::npos);

  ok("remove", {{"path", b}});
  EXPECT_FALSE(stdfs::exists(b));

  // A folder with content needs the recursive option; a link to a folder is removed, not its target.
  stdfs::create_directories(dir / "tree/deep");
  write_file(dir / "tree/deep/f", "x");
  stdfs::create_directory(dir / "keep");
  write_file(dir / "keep/f", "x");
  ::symlink((dir / "keep").c_str(), (dir / "tree/keeplink").c_str());
  // The refused removal leaves the tree in place for the recursive one that follows.
  EXPECT_NE(err("remove", {{"path", dir / "tree"}}).find("Directory not empty"), std::string::npos);
  ok("remove", {{"path", dir / "tree"}, {"options", {{"recursive", true}}}});
  EXPECT_FALSE(stdfs::exists(dir / "tree"));
  // The tree held a link to this folder. Had the recursive removal gone through the link, the file
  // in here would be gone too.
  EXPECT_TRUE(stdfs::exists(dir / "keep/f"));
  // Removing something that is not there is an error, with `recursive` or without.
  EXPECT_NE(err("remove", {{"path", dir / "tree"}}).find("os error 2"), std::string::npos);
}

// The read position belongs to the opened file in the table, so each `read` goes on where the last
// one stopped, although `run` builds a new plugin for every command.
TEST_F(FsCommands, an_opened_file_is_read_in_pieces_by_resource_id_until_it_is_closed) {
  std::string f = dir / "data.bin";
  write_file(f, "abcdefg");
  Json rid = ok("open", {{"path", f}, {"options", {{"read", true}}}});
  ASSERT_TRUE(rid.is_number_unsigned());

  Json first = ok("read", {{"rid", rid}, {"len", 4}});
  EXPECT_EQ(first, Json::binary(std::vector<std::uint8_t>{'a', 'b', 'c', 'd'}));
  // `len` is an upper limit: of 7 bytes 4 are already read, so asking for 100 gives the remaining
  // 3.
  Json rest = ok("read", {{"rid", rid}, {"len", 100}});
  EXPECT_EQ(rest, Json::binary(std::vector<std::uint8_t>{'e', 'f', 'g'}));
  // The end of the file is an empty binary answer, neither null nor a failure, so a reader can
  // loop until it gets no bytes.
  EXPECT_EQ(ok("read", {{"rid", rid}, {"len", 100}}), Json::binary(std::vector<std::uint8_t>{}));  // the end

  ASSERT_TRUE(table.close(rid.get<ResourceId>()).ok());  // the core "resources" close
  // A closed id and one that was never given out fail with the same text.
  EXPECT_EQ(err("read", {{"rid", rid}, {"len", 1}}), "resource id " + std::to_string(rid.get<int>()) + " is invalid");
  EXPECT_EQ(err("read", {{"rid", 999}, {"len", 1}}), "resource id 999 is invalid");
  EXPECT_FALSE(table.close(rid.get<ResourceId>()).ok());

  // Opening never makes or truncates a file it cannot write.
  EXPECT_NE(err("open", {{"path", f}, {"options", {{"truncate", true}}}}).find("Invalid argument"), std::string::npos);
  // `truncate` without write access is refused as an invalid argument, and the content is still
  // there.
  EXPECT_EQ(slurp(f), "abcdefg");
  EXPECT_NE(err("open", {{"path", dir.path().string()}}).find("Is a directory"), std::string::npos);
  // The one successful open was closed above, and the refused ones left no entry behind.
  EXPECT_EQ(table.size(), 0u);
}

// Only regular files are read, written or opened, without blocking: a FIFO with no writer once held a
// pool thread per read, and one without a reader per write (128 of them froze every fs command and the
// media endpoint), and /dev/zero grew the shell without bound.
TEST_F(FsCommands, reads_writes_and_opens_refuse_anything_but_a_regular_file_at_once) {
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string paths[] = {fifo, "/dev/zero", "/dev/null"};
  // `open` is tried with its defaults, for reading and for writing, as each asks the system for
  // the file in a different way.
  const Json options[] = {Json::object(), Json{{"read", true}}, Json{{"write", true}}};
  // The clock starts before the first refusal, so the bound at the end covers every call in this
  // test.
  auto start = std::chrono::steady_clock::now();
  for (const auto& p : paths) {
    for (const char* command : {"read_file", "read_text_file"})
      EXPECT_NE(err(command, {{"path", p}}).find("`: not a regular file"), std::string::npos) << command << " " << p;
    for (const auto& o : options) {
      std::string e = err("open", {{"path", p}, {"options", o}});
      // A FIFO opened for writing without a reader fails in the open itself (no such device).
      EXPECT_TRUE(e.find("not a regular file") != std::string::npos || e.find("os error 6") != std::string::npos)
          << p << " " << o.dump() << ": " << e;
    }
    for (const Json& o : {Json::object(), Json{{"append", true}}}) {
      std::string e = err("write_text_file", {{"path", p}, {"data", "x"}, {"options", o}});
      EXPECT_TRUE(e.find("not a regular file") != std::string::npos || e.find("os error 6") != std::string::npos)
          << p << " " << o.dump() << ": " << e;
    }
  }
  // With a reader on the FIFO the open succeeds, and the type refuses the write.
  {
    // Non-blocking mode lets this open return although nobody writes to the FIFO. While the handle
    // is held, a writer's open finds a reader, so the refusal has to come from the check of the
    // file type.
    FileHandle reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    EXPECT_NE(err("write_text_file", {{"path", fifo}, {"data", "x"}}).find("`: not a regular file"), std::string::npos);
    char c;
    // A read gives 0 when no writer has the FIFO open and -1 when one does but sent nothing. Only
    // a written byte would give 1.
    EXPECT_LE(::read(reader.get(), &c, 1), 0);  // nothing was written into it
  }
  // The returned text is not needed, as `err` itself checks that each call failed.
  for (int i = 0; i < 128; ++i) err("read_text_file", {{"path", fifo}});
  for (int i = 0; i < 140; ++i) err("write_text_file", {{"path", fifo}, {"data", "x"}});
  // A call that waited for a peer would hang here for good; the bound only has to tell that apart from
  // 270 prompt refusals on a loaded machine under the sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(FsCommands, base_directories_anchor_relative_paths_and_refuse_climbing_out) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied before `setenv`, which may invalidate the pointer from `getenv`.
  // Afterwards `old` serves only to tell whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  write_file(dir / "rel.txt", "relative");
  // The number 12 and the name "temp" lead to the same folder, the one TMPDIR points to, so
  // "rel.txt" is found in the test's own folder.
  EXPECT_EQ(ok("read_text_file", {{"path", "rel.txt"}, {"options", {{"baseDir", 12}}}}), "relative");
  EXPECT_EQ(ok("read_text_file", {{"path", "rel.txt"}, {"options", {{"baseDir", "temp"}}}}), "relative");
  // The scope admits every path here, so this refusal comes from the base directory rule and not
  // from the scope.
  EXPECT_NE(err("read_text_file", {{"path", "../etc/passwd"}, {"options", {{"baseDir", 12}}}}).find("cannot traverse"),
            std::string::npos);
  // A variable that was not set is removed again, since setting it to an empty string would not be
  // the same state.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");

  // The log folder is "logs" inside a folder named by the app's identifier.
  auto app_data = base_directory_path(BaseDirectory::AppLog, "com.example.fs-test");
  ASSERT_TRUE(app_data.ok()) << app_data.error();
  EXPECT_EQ(app_data->filename(), "logs");
  EXPECT_EQ(app_data->parent_path().filename(), "com.example.fs-test");
}

TEST_F(FsCommands, bad_arguments_get_one_clear_text_each) {
  const std::string f = dir / "x";
  struct Case {
    std::string command;
    Json args;
    std::string expected;  // a part of the failure text
  };
  // The first three rows, a list, a string and an empty map, all count as lacking the key. Octal
  // 010000 is one above 07777, the largest mode accepted, and 1 shifted by 32 is one above the
  // largest 32-bit number. The last row's text comes from `run`, because the plugin does not take
  // that command.
  const Case cases[] = {
      {"stat", Json::array({1, 2}), "invalid args `path` for command `stat`: command stat missing required key path"},
      {"stat", Json("text"), "invalid args `path` for command `stat`: command stat missing required key path"},
      {"stat", Json::object(), "invalid args `path` for command `stat`: command stat missing required key path"},
      {"stat", {{"path", 42}}, "invalid args `path` for command `stat`: invalid type: integer `42`, expected a string"},
      {"stat", {{"path", ""}}, "the path is empty"},
      {"stat", {{"path", "relative/x"}}, "a relative path needs a base directory"},
      {"stat", {{"path", f}, {"options", "yes"}}, "invalid args `options` for command `stat`: invalid type: string \"yes\", expected a map"},
      {"stat", {{"path", "x"}, {"options", {{"baseDir", 99}}}}, "unknown base directory: 99"},
      {"stat", {{"path", "x"}, {"options", {{"baseDir", "nowhere"}}}}, "unknown base directory: nowhere"},
      {"mkdir", {{"path", f}, {"options", {{"recursive", "yes"}}}}, "`options.recursive` for command `mkdir`: invalid type: string \"yes\", expected a boolean"},
      {"mkdir", {{"path", f}, {"options", {{"mode", -1}}}}, "`options.mode` for command `mkdir`: invalid value: integer `-1`, expected u64"},
      {"mkdir", {{"path", f}, {"options", {{"mode", 010000}}}}, "`options.mode` for command `mkdir`: the number is too large"},
      {"write_text_file", {{"path", f}}, "command write_text_file missing required key data"},
      {"write_text_file", {{"path", f}, {"data", {{"a", 1}}}}, "invalid args `data`"},
      {"rename", {{"oldPath", f}}, "command rename missing required key newPath"},
      {"read", {{"len", 3}}, "command read missing required key rid"},
      {"read", {{"rid", "1"}, {"len", 3}}, "invalid args `rid` for command `read`: invalid type: string \"1\", expected u64"},
      {"read", {{"rid", -4}, {"len", 3}}, "invalid value: integer `-4`, expected u64"},
      {"read", {{"rid", 1.5}, {"len", 3}}, "invalid type: floating point `1.5`, expected u64"},
      {"read", {{"rid", 1ull << 32}, {"len", 3}}, "invalid args `rid` for command `read`: the number is too large"},
      {"read", {{"rid", 1}}, "command read missing required key len"},
      {"read", {{"rid", 1e30}, {"len", 1}}, "invalid args `rid`"},
      {"unwatch", {{"rid", 7}}, "resource id 7 is invalid"},
      {"seek", {{"rid", 1}}, "Command seek not found"},
  };
  for (const auto& c : cases) {
    std::string e = err(c.command, c.args);
    EXPECT_NE(e.find(c.expected), std::string::npos) << c.command << " " << c.args.dump() << " -> " << e;
  }
  // Several rows name this path in `mkdir` or `write_text_file`, so its absence shows that bad
  // arguments are refused before anything is made on disk.
  EXPECT_FALSE(stdfs::exists(f));
}

// ---------------------------------------------------------------------------------------------------
// Scope

TEST_F(FsCommands, a_narrowed_scope_refuses_paths_outside_it_before_anything_changes) {
  stdfs::create_directories(dir / "inside");
  stdfs::create_directories(dir / "outside");
  stdfs::create_directories(dir / "inside/private");
  write_file(dir / "outside/secret", "s");
  write_file(dir / "inside/ok.txt", "fine");
  // The first list admits the folder and what is below it, the second one forbids.
  // "inside/private/x" matches both lists and is refused, so forbidding wins.
  env.scope = PathPolicy::of({(dir.path() / "inside").string(), (dir.path() / "inside/**").string()},
                             {(dir.path() / "inside/private/**").string()});

  EXPECT_EQ(ok("read_text_file", {{"path", dir / "inside/ok.txt"}}), "fine");
  // The division binds tighter than the plus, so the path is joined first and the prefix is put
  // before the whole of it.
  EXPECT_EQ(err("read_text_file", {{"path", dir / "outside/secret"}}), "forbidden path: " + dir / "outside/secret");
  EXPECT_EQ(err("write_text_file", {{"path", dir / "inside/private/x"}, {"data", "x"}}),
            "forbidden path: " + dir / "inside/private/x");
  EXPECT_FALSE(stdfs::exists(dir / "inside/private/x"));
  // Climbing out with ".." is judged on the normal form.
  EXPECT_EQ(err("stat", {{"path", dir / "inside/../outside/secret"}}), "forbidden path: " + dir / "outside/secret");
  // A rename into a forbidden place leaves the source where it was.
  EXPECT_NE(err("rename", {{"oldPath", dir / "inside/ok.txt"}, {"newPath", dir / "outside/ok.txt"}}).find("forbidden path"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(dir / "inside/ok.txt"));
  // A link inside the scope that leads out of it is refused, for reading and for writing through it.
  ::symlink((dir.path() / "outside").c_str(), (dir.path() / "inside/door").c_str());
  EXPECT_NE(err("read_text_file", {{"path", dir / "inside/door/secret"}}).find("forbidden path"), std::string::npos);
  EXPECT_NE(err("write_text_file", {{"path", dir / "inside/door/new"}, {"data", "x"}}).find("forbidden path"),
            std::string::npos);
  // The target does not exist yet, so for a write it is the folder it would go into that has to be
  // followed through the link.
  EXPECT_FALSE(stdfs::exists(dir / "outside/new"));

  // An empty scope admits nothing; "**" admits every path, dot files included.
  env.scope = {};
  // Outside the scope `exists` fails and does not answer false, so a refusal cannot be taken for a
  // missing file.
  EXPECT_NE(err("exists", {{"path", dir / "inside/ok.txt"}}).find("forbidden path"), std::string::npos);
  env.scope = PathPolicy::of({"**"});
  write_file(dir / ".hidden", "h");
  EXPECT_EQ(ok("read_text_file", {{"path", dir / ".hidden"}}), "h");
}

// ---------------------------------------------------------------------------------------------------
// Watches

// Collects watch events for the tests.
class Events {
 public:
  // The sink keeps a pointer to this object, so the object must outlive the watch that calls it.
  FsWatcher::Sink sink() {
    return [this](Json e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  // Waits until at least `n` events arrived (or the time is up) and answers all events so far.
  std::vector<Json> wait_for(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so events that came earlier count, and again after
    // each wake-up.
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
    // After a timeout this may hold fewer than `n` events, so callers check the size before they
    // index. It is a copy, taken under the lock.
    return events_;
  }
  // Answers without waiting, for checks that nothing more has arrived after a pause.
  std::vector<Json> now() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Guards `events_`, which the sink fills while the test's thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

TEST_F(FsCommands, a_burst_of_changes_within_the_delay_gives_one_event_after_the_delay) {
  Events events;
  bool ended = false;
  auto rid = start_fs_watch({{"paths", {dir.path().string()}}, {"options", {{"delayMs", 300}}}}, env, events.sink(),
                            [&] { ended = true; });
  ASSERT_TRUE(rid.ok()) << rid.error();

  auto started = std::chrono::steady_clock::now();
  // Five writes 30 ms apart take about 150 ms, well within the delay of 300 ms, so the burst is
  // not cut in two.
  for (int i = 0; i < 5; ++i) {
    write_file(dir / ("f" + std::to_string(i)), "x");
    std::this_thread::sleep_for(30ms);
  }
  // A second change to "f0" gives the gathered event a path it already has, which must not be
  // listed twice.
  write_file(dir / "f0", "again");
  auto got = events.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // The clock was started before the first write, so an event sent without the delay would arrive
  // too early and fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  // Several kinds of change were gathered: the event says "any" and names each path once, in order.
  EXPECT_EQ(got[0]["type"], "any");
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(dir / ("f" + std::to_string(i)));
  EXPECT_EQ(got[0]["paths"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(got[0]["attrs"], Json::object());

  // Quiet afterwards: no second event.
  std::this_thread::sleep_for(500ms);
  // The pause is longer than the delay, so a second event still being held back would have come
  // out by now.
  EXPECT_EQ(events.now().size(), 1u);

  // A later change is a new burst.
  write_file(dir / "later", "x");
  EXPECT_EQ(events.wait_for(2).size(), 2u);

  // The watch is in the fixture's table, which outlives the local `events`, so it is ended here
  // while its sink is still valid.
  ok("unwatch", {{"rid", *rid}});
  // By the time `unwatch` has answered, the callback for the end of the watch has run.
  EXPECT_TRUE(ended);
  write_file(dir / "after", "x");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(events.now().size(), 2u);
}

TEST_F(FsCommands, an_immediate_recursive_watch_reports_each_change_also_in_folders_made_later) {
  Events events;
  stdfs::create_directories(dir / "watched");
  // The album is filled outside the watched folder, so that making it causes no events. The rename
  // then brings it in as one step.
  stdfs::create_directories(dir / "staging/album");
  write_file(dir / "staging/album/track.wav", "x");
  // No delay is given, so every change is passed on by itself and not gathered into a burst.
  auto watcher = FsWatcher::start({{dir.path() / "watched"}, true, std::nullopt}, events.sink());
  ASSERT_TRUE(watcher.ok()) << watcher.error();

  // A folder moved in with its content: the content is reported too, and then watched.
  stdfs::rename(dir / "staging/album", dir / "watched/album");
  auto moved = events.wait_for(2);
  // One event is for the folder and one for the track inside it. The track was never created at
  // its new place, so its event exists only because the watcher looks through a folder that
  // arrives.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0]["type"], (Json{{"modify", {{"kind", "rename"}, {"mode", "to"}}}}));
  EXPECT_EQ(moved[1]["type"], (Json{{"create", {{"kind", "file"}}}}));
  EXPECT_EQ(moved[1]["paths"], Json::array({dir / "watched/album/track.wav"}));
  write_file(dir / "watched/album/cover.jpg", "x");
  auto more = events.wait_for(3);
  // One write may give more than one event, such as a creation and then a change, so the count is
  // a lower limit and only the first new event is checked.
  ASSERT_GE(more.size(), 3u);
  EXPECT_EQ(more[2]["paths"], Json::array({dir / "watched/album/cover.jpg"}));
}

TEST_F(FsCommands, an_immediate_watch_reports_a_new_folder_and_files_made_in_it) {
  Events events;
  auto watcher = FsWatcher::start({{dir.path()}, true, std::nullopt}, events.sink());
  ASSERT_TRUE(watcher.ok()) << watcher.error();
  stdfs::create_directory(dir / "new");
  auto first = events.wait_for(1);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0]["type"], (Json{{"create", {{"kind", "folder"}}}}));
  EXPECT_EQ(first[0]["paths"], Json::array({dir / "new"}));

  // The new folder may already have caused more than one event, so the count is taken again and
  // only later events are searched.
  std::size_t before = events.now().size();
  write_file(dir / "new/inner.txt", "x");
  auto after = events.wait_for(before + 1);
  // The file's event may stand anywhere among the new ones, so they are searched and not indexed.
  bool seen = false;
  for (std::size_t i = before; i < after.size(); ++i)
    if (after[i]["paths"][0] == dir / "new/inner.txt") seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(FsCommands, a_watch_of_a_missing_path_or_a_forbidden_one_fails_and_holds_nothing) {
  Events events;
  auto missing = start_fs_watch({{"paths", {dir / "nope"}}}, env, events.sink(), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
  // The pattern covers what is below "only", so the temporary folder itself is outside the scope.
  env.scope = PathPolicy::of({(dir.path() / "only/**").string()});
  // `paths` is a single string here and not a list. It is still read as a path, since the refusal
  // names it.
  auto refused = start_fs_watch({{"paths", dir.path().string()}}, env, events.sink(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "forbidden path: " + dir.path().string());
  auto bad = start_fs_watch({{"paths", Json::array()}}, env, events.sink(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("invalid args `paths`"), std::string::npos);
  // None of the three failed starts left a watch in the table.
  EXPECT_EQ(table.size(), 0u);
}

// A whole read comes out as the file stands, whatever size it was thought to have (it may have grown
// or shrunk since it was measured), and leaves the handle's offset alone.
TEST_F(FsCommands, whole_file_reads_follow_the_file_past_its_measured_size) {
  // The length of 204803 bytes is no multiple of a round buffer size, so the last piece read is a
  // short one.
  std::string content(200 * 1024 + 3, 'a');
  // A running alphabet shows pieces that are repeated, skipped or out of order, which a file of
  // equal bytes would hide.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  write_file(dir / "g.bin", content);
  OpenResult opened = open_for_reading(dir / "g.bin");
  ASSERT_TRUE(opened.handle.valid());
  // The hints are nothing, far too little, exact and 4096 too much, and none may change the
  // result. The same handle serves all four reads with no rewind in between.
  for (std::size_t hint : {std::size_t{0}, std::size_t{10}, content.size(), content.size() + 4096}) {
    std::vector<std::uint8_t> data;
    ASSERT_EQ(read_whole_file(opened.handle.get(), hint, data), 0);
    EXPECT_EQ(std::string(data.begin(), data.end()), content) << "measured as " << hint;
  }
  EXPECT_EQ(::lseek(opened.handle.get(), 0, SEEK_CUR), 0);
  std::vector<std::uint8_t> data;
  // A folder can be opened for reading. It is the read that fails, and its error number is the
  // return value.
  OpenResult folder = open_for_reading(dir.path().string());
  EXPECT_EQ(read_whole_file(folder.handle.get(), 0, data), EISDIR);
}

// ---------------------------------------------------------------------------------------------------
// The plugin

TEST_F(FsCommands, the_plugin_answers_its_commands_from_the_blocking_pool_and_passes_on_others) {
  // This test talks to the plugin directly and not through `run`, which would hide whether an
  // answer came as a value or as an open file.
  FsPlugin plugin(FsPlugin::Options{env.scope, &table, std::string("com.example.fs-test")});
  // The responder refers to the caller's promise, so the promise must live until the answer
  // arrives. A promise takes only one value, so each answered call needs its own.
  auto call_of = [](const std::string& name, Json args, std::promise<Outcome>& done) {
    CommandCall call;
    call.name = name;
    call.payload = std::move(args);
    call.webview = "main";
    call.responder = Responder([&done](Outcome o) { done.set_value(std::move(o)); });
    return call;
  };

  write_file(dir / "p.txt", "plugin");
  std::promise<Outcome> read_done;
  auto read = call_of("read_text_file", {{"path", dir / "p.txt"}}, read_done);
  ASSERT_TRUE(plugin.handle("read_text_file", read));
  auto out = read_done.get_future();
  // The wait is limited, so an answer that never comes fails the test and does not hang it.
  ASSERT_EQ(out.wait_for(5s), std::future_status::ready);
  Outcome o = out.get();
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.value, "plugin");

  // A whole-file read answers a file larger than an inline answer as the open file itself (the page's
  // process reads it), and a smaller one as bytes.
  for (std::size_t size : {host::kInlineByteAnswer, host::kInlineByteAnswer + 1}) {
    std::string content(size, 'x');
    // The last byte differs from the rest, so the comparison also shows that the end of the file
    // was reached.
    content.back() = 'z';
    write_file(dir / "w.bin", content);
    std::promise<Outcome> whole_done;
    auto whole = call_of("read_file", {{"path", dir / "w.bin"}}, whole_done);
    ASSERT_TRUE(plugin.handle("read_file", whole));
    Outcome r = whole_done.get_future().get();
    ASSERT_TRUE(r.ok) << r.error;
    if (size <= host::kInlineByteAnswer) {
      EXPECT_FALSE(r.file);
      ASSERT_TRUE(r.value.is_binary());
      EXPECT_EQ(r.value.get_binary().size(), size);
      continue;
    }
    ASSERT_TRUE(r.file && r.file->file && r.file->file->valid());
    EXPECT_EQ(r.file->shown_path, dir / "w.bin");
    std::vector<std::uint8_t> read;
    ASSERT_EQ(host::read_whole_file(r.file->file->get(), 0, read), 0);
    EXPECT_EQ(std::string(read.begin(), read.end()), content);
  }

  std::promise<Outcome> bytes_done;
  auto bytes = call_of("read_file", Json(), bytes_done);
  // The payload can hold raw bytes as well as JSON. The empty JSON given above is replaced to make
  // such a call.
  bytes.payload = std::vector<std::uint8_t>{1, 2, 3};
  ASSERT_TRUE(plugin.handle("read_file", bytes));
  Outcome b = bytes_done.get_future().get();
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error,
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the IPC "
            "call used a bytes payload");

  // A watch needs the page's channel.
  std::promise<Outcome> watch_done;
  // The paths are valid and only `onEvent` is absent, so the failure is about the channel alone.
  auto watch = call_of("watch", {{"paths", {dir.path().string()}}}, watch_done);
  ASSERT_TRUE(plugin.handle("watch", watch));
  Outcome w = watch_done.get_future().get();
  EXPECT_FALSE(w.ok);
  EXPECT_EQ(w.error, "invalid args `onEvent` for command `watch`: expected a channel");

  // Refused commands have no handler here.
  std::promise<Outcome> unused;
  // Each of these is turned down with false and never answered, so one promise can stand in for
  // all of them.
  for (const char* name : {"seek", "write", "write_file", "copy_file", "truncate", "lstat", "fstat"}) {
    auto c = call_of(name, Json::object(), unused);
    EXPECT_FALSE(plugin.handle(name, c)) << name;
  }
}

TEST_F(FsCommands, a_reloaded_page_releases_its_files_and_watches_only) {
  FsPlugin plugin(FsPlugin::Options{env.scope, &table, std::string("x")});
  write_file(dir / "f", "x");
  ok("open", {{"path", dir / "f"}});
  // The watch is released later on the blocking pool: its sink must not refer to this test's frame.
  ASSERT_TRUE(start_fs_watch({{"paths", dir.path().string()}}, env, [](Json) {}, {}).ok());
  // From here on `run` opens files in the name of another page, while the table stays the same.
  env.webview = "other";
  ok("open", {{"path", dir / "f"}});
  // The first page holds a file and a watch, and the other page holds a file.
  ASSERT_EQ(table.size(), 3u);
  Builder builder;
  // The resources were opened through other plugin objects. They are found because the table is
  // shared and each entry belongs to a page label, not to a plugin.
  plugin.on_page_load(builder.app(), "main");
  // What remains is the file of the page that was not reloaded.
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace host::plugins
