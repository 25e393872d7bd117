// The dialog plugin's argument reading and its canned replies (the end-to-end tests' way through dialogs).
#include "plugins/dialog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backend/gtk/gtk_dialogs.hpp"
#include "backend/mock/mock_backend.hpp"
#include "host/app.hpp"
#include "host/invoke.hpp"

namespace fs = std::filesystem;
using host::Json;
using namespace host::plugins;

namespace {

// Both payload shapes go through one set of expectations: the options bare at the top level, and
// the same object under an `options` key. A change that reads only one shape fails on the other
// pass.
TEST(DialogOptions, FlatAndWrappedArgumentsReadAlike) {
  // The filter needs its extra pair of braces. They make a list holding one object, while one pair
  // fewer would let the JSON library read the name and extensions pairs as a single object.
  Json flat = {{"title", "Add files"},
               {"multiple", true},
               {"directory", false},
               {"defaultPath", "/home/ana/Music"},
               {"recursive", true},
               {"filters", {{{"name", "Audio"}, {"extensions", {"flac", ".MP3", "*.wav"}}}}}};
  for (const Json& payload : {flat, Json{{"options", flat}}}) {
    auto o = parse_file_dialog_options(payload, "open");
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->title, "Add files");
    EXPECT_TRUE(o->multiple);
    EXPECT_FALSE(o->directory);
    EXPECT_EQ(o->default_path, "/home/ana/Music");
    ASSERT_EQ(o->filters.size(), 1u);
    // A leading "." or "*." is cut off and the letter case is kept, so ".MP3" becomes "MP3" and
    // "*.wav" becomes "wav".
    EXPECT_EQ(o->filters[0].extensions, (std::vector<std::string>{"flac", "MP3", "wav"}));
  }
  // A default folder the page knows by its token is the folder's bytes.
  EXPECT_EQ(parse_file_dialog_options(Json{{"defaultPath", "vorn-path:/m/caf%E9"}}, "open")->default_path, "/m/caf\xE9");
  // Null and an empty object both parse, because no file dialog option is required.
  EXPECT_TRUE(parse_file_dialog_options(Json(nullptr), "open"));
  EXPECT_TRUE(parse_file_dialog_options(Json::object(), "save"));
}

TEST(DialogOptions, WrongTypesAreRefusedWithTheirKey) {
  // Rows four and five hold a filter without extensions and one with a number among them. Both are
  // charged to `filters`, not to the inner key. The last row is a payload that is no map at all,
  // charged to `options`.
  const std::pair<Json, const char*> rows[] = {
      {{{"multiple", "yes"}}, "invalid args `multiple` for command `open`"},
      {{{"title", 3}}, "invalid args `title` for command `open`"},
      {{{"filters", "audio"}}, "invalid args `filters` for command `open`"},
      {{{"filters", {{{"name", "A"}}}}}, "invalid args `filters` for command `open`"},
      {{{"filters", {{{"name", "A"}, {"extensions", {1}}}}}}, "invalid args `filters` for command `open`"},
      {Json::array(), "invalid args `options` for command `open`"},
  };
  for (const auto& [payload, expect] : rows) {
    auto o = parse_file_dialog_options(payload, "open");
    ASSERT_FALSE(o) << payload.dump();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and the rest of the error text may vary.
    EXPECT_EQ(o.error().rfind(expect, 0), 0u) << o.error();
  }
  // An unknown kind is refused and not replaced by a default. `message` is the one key that must
  // be present, so a title alone fails.
  EXPECT_FALSE(parse_message_dialog_options({{"message", "Hi"}, {"kind", "fatal"}}));
  EXPECT_FALSE(parse_message_dialog_options({{"title", "no message"}}));
  EXPECT_TRUE(parse_message_dialog_options({{"message", "Hi"}, {"buttons", "YesNo"}}));
}

TEST(DialogOptions, ExtensionPatternsIgnoreCase) {
  // Each letter becomes a bracket with both its cases, while a digit stays as it is, so "mp3"
  // gives "*.[mM][pP]3".
  EXPECT_EQ(host::extension_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(host::extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(host::extension_pattern("*"), "*");
  // Brackets in the extension are put in brackets themselves, so the glob takes them literally:
  // "[" becomes "[[]" and "]" becomes "[]]".
  EXPECT_EQ(host::extension_pattern("a[1]"), "*.[aA][[]1[]]");
}

// Usable only where the plugin answers before `handle` returns, since the responder writes into a
// local of this function by reference.
host::Outcome call(DialogPlugin& plugin, const std::string& command, Json args) {
  // This placeholder comes back unchanged when the responder is never called, so a missing answer
  // reads as a failure.
  host::Outcome result{false, nullptr, "no answer"};
  host::CommandCall c;
  c.name = command;
  c.payload = std::move(args);
  c.responder = host::Responder([&](host::Outcome o) { result = std::move(o); });
  // ASSERT_TRUE would not compile here, because it returns without a value and this function has
  // to return an Outcome.
  EXPECT_TRUE(plugin.handle(command, c));
  return result;  // canned replies answer at once
}

TEST(DialogCannedReplies, DialogsAnswerTheFileInOrderThenCancel) {
  // The process id keeps test processes running at the same time from sharing one reply file.
  fs::path file = fs::temp_directory_path() / ("vorn-dialog-replies-" + std::to_string(::getpid()) + ".json");
  // The temporary stream closes at the end of this statement, so the four replies are on disk
  // before the plugin is built.
  std::ofstream(file) << R"(["/music/a.flac", ["/music/b.flac", "/music/c.flac"], null, "/out/mix.wav"])";
  DialogPlugin plugin(file.string());
  EXPECT_EQ(call(plugin, "open", {{"title", "Pick"}}).value, "/music/a.flac");
  EXPECT_EQ(call(plugin, "open", {{"multiple", true}}).value, (Json{"/music/b.flac", "/music/c.flac"}));
  auto bad = call(plugin, "open", {{"multiple", 1}});  // bad arguments fail without using a reply
  EXPECT_FALSE(bad.ok);
  // The null entry stands for a cancelled dialog. Getting it here also shows that the refused call
  // before it did not move the list on.
  EXPECT_TRUE(call(plugin, "open", Json::object()).value.is_null());
  EXPECT_EQ(call(plugin, "save", {{"defaultPath", "/out/mix.wav"}}).value, "/out/mix.wav");
  auto spent = call(plugin, "save", Json::object());
  EXPECT_TRUE(spent.ok);
  EXPECT_TRUE(spent.value.is_null());  // used up: as if cancelled
  // False means the command is not the plugin's own. The dereferenced pointer gives an lvalue that
  // lives until the end of the statement.
  EXPECT_FALSE(plugin.handle("pick_colour", *std::make_unique<host::CommandCall>()));

  // Opening the file again truncates it. Building the plugin on the bad text still works, and the
  // error comes out as the answer to the first command.
  std::ofstream(file) << "{not a list";
  DialogPlugin broken(file.string());
  auto refused = call(broken, "open", Json::object());
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("does not hold a JSON array"), std::string::npos);
  fs::remove(file);
}

// Without canned replies the back end shows each dialog; the call is answered when it closes.
TEST(DialogBackEnd, EachDialogIsTheBackEndsAndAnswersWhenItCloses) {
  // The test keeps its own share of the back end, to look at the dialogs it was asked for and to
  // close them as a user would.
  auto backend = std::make_shared<host::MockBackend>();
  host::Builder builder;
  ASSERT_TRUE(host::prepare_app(builder.app(), host::Context{}, backend).ok());
  host::App* app = &builder.app();
  DialogPlugin plugin;

  // `chosen` is what the user picks, empty for a cancelled dialog, and `answer` is what the page
  // must receive for it.
  struct Row {
    const char* command;
    Json args;
    host::FileDialogKind kind;
    std::vector<std::string> chosen;
    Json answer;
  };
  const Row rows[] = {
      {"open", {{"title", "Add files"}, {"multiple", true}}, host::FileDialogKind::Open, {"/m/a.flac", "/m/b.flac"},
       Json{"/m/a.flac", "/m/b.flac"}},
      {"open", {{"multiple", true}}, host::FileDialogKind::Open, {}, nullptr},  // cancelled: null, not []
      {"open", Json::object(), host::FileDialogKind::Open, {"/m/a.flac"}, "/m/a.flac"},
      {"open", {{"directory", true}}, host::FileDialogKind::Folder, {"/m"}, "/m"},
      // A name that is not UTF-8 is answered as its token.
      {"open", {{"multiple", true}}, host::FileDialogKind::Open, {"/m/caf\xE9.flac", "/m/b.flac"}, Json{"vorn-path:/m/caf%E9.flac", "/m/b.flac"}},
      {"open", {{"directory", true}}, host::FileDialogKind::Folder, {"/m/caf\xE9"}, "vorn-path:/m/caf%E9"},
      {"save", {{"defaultPath", "/out/mix.wav"}, {"multiple", true}}, host::FileDialogKind::Save, {"/out/mix.wav"},
       "/out/mix.wav"},  // a save picks one file whatever `multiple` says
      {"save", Json::object(), host::FileDialogKind::Save, {}, nullptr},
  };
  for (const auto& r : rows) {
    // A fresh placeholder for each row, so an answer left from the row before cannot pass for this
    // one.
    host::Outcome answered{false, nullptr, "no answer"};
    host::CommandCall c;
    c.payload = r.args;
    c.app = app;
    c.responder = host::Responder([&](host::Outcome o) { answered = std::move(o); });
    ASSERT_TRUE(plugin.handle(r.command, c));
    // Exactly one entry means that closing the dialog of the row before took it off the list, so
    // index 0 is this row's dialog.
    ASSERT_EQ(backend->file_dialogs.size(), 1u) << r.args.dump();
    EXPECT_EQ(backend->file_dialogs[0].kind, r.kind) << r.args.dump();
    EXPECT_EQ(answered.error, "no answer") << "open until the user closes it";
    // Closing runs the responder before it returns, which is why the answer can be checked on the
    // next line without waiting.
    ASSERT_TRUE(backend->close_file_dialog(r.chosen));
    EXPECT_TRUE(answered.ok) << answered.error;
    EXPECT_EQ(answered.value, r.answer) << r.command << " " << r.args.dump();
  }
  EXPECT_EQ(backend->file_dialogs.size(), 0u);

  // Options reach the back end as read.
  host::Outcome asked;
  host::CommandCall c;
  c.payload = Json{{"options", {{"title", "Pick"}, {"filters", {{{"name", "Audio"}, {"extensions", {"flac"}}}}}}}};
  c.app = app;
  c.responder = host::Responder([&](host::Outcome o) { asked = std::move(o); });
  ASSERT_TRUE(plugin.handle("open", c));
  ASSERT_EQ(backend->file_dialogs.size(), 1u);
  EXPECT_EQ(backend->file_dialogs[0].options.title, "Pick");
  ASSERT_EQ(backend->file_dialogs[0].options.filters.size(), 1u);
  EXPECT_EQ(backend->file_dialogs[0].options.filters[0].extensions, std::vector<std::string>{"flac"});

  // A message box answers the button pressed.
  host::Outcome pressed;
  host::CommandCall m;
  m.payload = Json{{"message", "Replace it?"}, {"buttons", "YesNo"}, {"kind", "warning"}};
  m.app = app;
  m.responder = host::Responder([&](host::Outcome o) { pressed = std::move(o); });
  ASSERT_TRUE(plugin.handle("message", m));
  ASSERT_EQ(backend->messages.size(), 1u);
  EXPECT_EQ(backend->messages[0].options.buttons, "YesNo");
  ASSERT_TRUE(backend->close_message("No"));
  EXPECT_EQ(pressed.value, "No");

  // Without a window host there is nothing to show a dialog on.
  auto nowhere = call(plugin, "open", Json::object());
  // `call` leaves the command's app unset, and that alone makes the same plugin fail here. The
  // failure is answered at once, as `call` needs.
  EXPECT_FALSE(nowhere.ok);
  EXPECT_EQ(nowhere.error, "No display is available to show a dialog on");
}

}  // namespace
