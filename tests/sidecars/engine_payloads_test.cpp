// The engines' payload reading against the payloads the commands are declared with (each command's
// "payload" in config/engine-commands.json, the type the page's command tables give it). Every engine
// program this test program starts notes the members of its payload each command reads through Payload
// (VORN_PAYLOAD_AUDIT, set here for the whole run); at the end of the run every member a command read
// must be one its declared payload has, and every member the declaration requires must have been read
// by a command that answered. The same holds below a member whose type the declaration writes out, an
// object (`plan: { inputPath: string; ... }`, read as "plan.inputPath") or a list of objects
// (`moves: { sourcePath: string }[]`, read as "moves[].sourcePath"), as deep as such types go. A type the
// declaration only names (`WalkPayload & {...}`, `DedupeAction[]`, `Record<string, unknown>`) has members
// this check cannot see: reads of them are not checked, though the written-out members beside it are.
//
// The answers likewise: each program notes the members of every answer its commands gave, and each answer
// of a command declared to answer a type written out (`{ a: string; b?: number }`, or a union of such)
// must be one of that type: every member it has declared there, every member the type requires present.
// An answer declared as a named type (`ConversionAnswer`) is not checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/protocol.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The members a declared payload type has: those it requires and those it may have, with the type each is
// written with; `open` when it names a type whose members are not written in the declaration.
struct DeclaredMembers {
  std::set<std::string> required;
  std::set<std::string> optional;
  std::map<std::string, std::string> types;
  bool open = false;
  bool has(const std::string& m) const { return required.count(m) || optional.count(m); }
};

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// `text` cut at each `sep` outside brackets and quotes.
std::vector<std::string> split_top(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  int depth = 0;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '{' || c == '[' || c == '(' || c == '<') {
      ++depth;
    } else if (c == '}' || c == ']' || c == ')' || (c == '>' && depth > 0)) {
      --depth;
    } else if (c == sep && depth == 0) {
      out.push_back(trimmed(part));
      part.clear();
      continue;
    }
    part += c;
  }
  out.push_back(trimmed(part));
  return out;
}

// One operand of `&`: an object type written out, `Record<string, never>`, or anything else (open).
DeclaredMembers operand_members(const std::string& type) {
  DeclaredMembers out;
  if (type == "Record<string, never>" || type == "undefined" || type == "null") return out;
  if (type.size() < 2 || type.front() != '{' || type.back() != '}' || split_top(type, '&').size() != 1) {
    out.open = true;
    return out;
  }
  for (const std::string& member : split_top(type.substr(1, type.size() - 2), ';')) {
    if (member.empty()) continue;
    const auto colon = member.find(':');
    std::string name = trimmed(member.substr(0, colon));
    if (colon == std::string::npos || name.empty()) {
      out.open = true;  // an index signature or a method: not a plain member
      continue;
    }
    const bool optional = name.back() == '?';
    if (optional) name = trimmed(name.substr(0, name.size() - 1));
    (optional ? out.optional : out.required).insert(name);
    out.types[name] = trimmed(member.substr(colon + 1));
  }
  return out;
}

// The type of the items of a list type written `T[]` or `readonly T[]` (`(T)[]` unwrapped); `unknown` for
// any other type.
std::string item_type(std::string type) {
  if (type.rfind("readonly ", 0) == 0) type = trimmed(type.substr(9));
  if (type.size() < 3 || type.compare(type.size() - 2, 2, "[]") != 0 || split_top(type, '|').size() != 1) return "unknown";
  type = trimmed(type.substr(0, type.size() - 2));
  if (type.front() == '(' && type.back() == ')') type = trimmed(type.substr(1, type.size() - 2));
  return type;
}

// The members of a declared payload type: of a union, those of any of its types (required only when
// every type requires them; `undefined` requires none); of an intersection, those of all its types.
DeclaredMembers declared_members(const std::string& type) {
  DeclaredMembers out;
  bool first = true;
  for (const std::string& alternative : split_top(type, '|')) {
    DeclaredMembers one;
    for (const std::string& operand : split_top(alternative, '&')) {
      DeclaredMembers m = operand_members(operand);
      one.open = one.open || m.open;
      one.required.insert(m.required.begin(), m.required.end());
      one.optional.insert(m.optional.begin(), m.optional.end());
      for (const auto& [name, t] : m.types) one.types[name] = one.types.count(name) ? one.types[name] + " & " + t : t;
    }
    if (alternative == "undefined" || alternative == "null") one.required.clear();
    out.open = out.open || one.open;
    for (const auto& [name, t] : one.types) out.types[name] = out.types.count(name) ? out.types[name] + " | " + t : t;
    std::set<std::string> all = out.required;
    all.insert(out.optional.begin(), out.optional.end());
    all.insert(one.required.begin(), one.required.end());
    all.insert(one.optional.begin(), one.optional.end());
    std::set<std::string> required;
    for (const auto& r : first ? one.required : out.required)
      if (one.required.count(r)) required.insert(r);
    out.required = required;
    out.optional.clear();
    for (const auto& m : all)
      if (!required.count(m)) out.optional.insert(m);
    first = false;
  }
  return out;
}

// Every way the members `read` of a value of `type` (the payload, or the member `path` leads to) differ
// from what `type` declares, added to `out`, one sentence each.
void add_differences(const std::string& command, const std::string& payload_type, const std::string& type, const std::string& path,
                     const std::set<std::string>& read, bool answered, std::vector<std::string>& out) {
  const DeclaredMembers declared = declared_members(type);
  // The members read here, and the reads below each member read as an object ("plan") or a list ("moves[]").
  std::set<std::string> own;
  std::map<std::string, std::set<std::string>> below;
  for (const auto& m : read) {
    const auto cut = m.find_first_of(".[");
    if (cut == std::string::npos)
      own.insert(m);
    else if (m[cut] == '.')
      below[m.substr(0, cut)].insert(m.substr(cut + 1));
    else if (m.compare(cut, 3, "[].") == 0)
      below[m.substr(0, cut + 2)].insert(m.substr(cut + 3));
  }
  if (!declared.open) {
    for (const auto& m : own)
      if (!declared.has(m)) out.push_back(command + " reads \"" + path + m + "\", which its declared payload " + payload_type + " does not have");
    for (const auto& m : declared.required)
      if (answered && !own.empty() && !own.count(m))
        out.push_back(command + " never read \"" + path + m + "\", which its declared payload " + payload_type + " requires");
  }
  for (const auto& [member, reads] : below) {
    const bool list = member.back() == ']';
    const auto t = declared.types.find(list ? member.substr(0, member.size() - 2) : member);
    if (t != declared.types.end())
      add_differences(command, payload_type, list ? item_type(t->second) : t->second, path + member + ".", reads, answered, out);
  }
}

// Every way the members `read` by a command that ran differ from its declared payload, one sentence each.
// What it requires is looked for once the command `answered` (a refusal may stop at the first member),
// and only from a command seen reading its payload (or the member whose members are required) at all: one
// that reads a copy of it is not seen unless it hands the copy to the audit (audit_payload_copy, as
// organize's path-token wrappers do).
std::vector<std::string> reading_differences(const std::string& command, const std::string& payload_type, const std::set<std::string>& read,
                                             bool answered) {
  std::vector<std::string> out;
  add_differences(command, payload_type, payload_type, "", read, answered, out);
  return out;
}

TEST(EnginePayloads, DeclaredTypesReadAsTheirMembers) {
  struct Case {
    const char* type;
    std::set<std::string> required, optional;
    bool open;
  };
  const Case cases[] = {
      {"{ path: string; maxSize: number }", {"path", "maxSize"}, {}, false},
      {"{ label?: string; rootPath: string }", {"rootPath"}, {"label"}, false},
      {"Record<string, never>", {}, {}, false},
      {"Record<string, never> | undefined", {}, {}, false},
      {"{ jobId: string } | undefined", {}, {"jobId"}, false},
      {"{ items: { path: string; ok?: boolean }[]; status: \"a;b\" | \"c\" }", {"items", "status"}, {}, false},
      {"{ a: string } & { b?: number }", {"a"}, {"b"}, false},
      {"{ a: string; b: string } | { a: string; c: number }", {"a"}, {"b", "c"}, false},
      {"{ fixes: Record<string, string>[] } & ApplyJournal", {"fixes"}, {}, true},
      {"WalkPayload", {}, {}, true},
      {"unknown", {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const DeclaredMembers m = declared_members(c.type);
    EXPECT_EQ(m.required, c.required);
    EXPECT_EQ(m.optional, c.optional);
    EXPECT_EQ(m.open, c.open);
  }
  // Each member keeps the type it is written with; a list's items are of the type before its brackets.
  EXPECT_EQ(declared_members("{ a: { b: string }[]; c?: readonly string[] } | undefined").types,
            (std::map<std::string, std::string>{{"a", "{ b: string }[]"}, {"c", "readonly string[]"}}));
  EXPECT_EQ(declared_members("{ a: { b: string } } | { a: { c: number } }").types.at("a"), "{ b: string } | { c: number }");
  EXPECT_EQ(item_type("{ b: string }[]"), "{ b: string }");
  EXPECT_EQ(item_type("readonly (number | string)[]"), "number | string");
  EXPECT_EQ(item_type("{ b: string }"), "unknown");
  EXPECT_EQ(item_type("string[] | null"), "unknown");
}

TEST(EnginePayloads, TheCheckNamesEveryDisagreement) {
  const std::string type = "{ planId: string; offset?: number }";
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {"planId", "offset"}, true), std::vector<std::string>{});
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {"planId"}, true), std::vector<std::string>{});
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {"planId", "limit"}, true),
            std::vector<std::string>{"get_prepared_plan reads \"limit\", which its declared payload " + type + " does not have"});
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {"offset"}, true),
            std::vector<std::string>{"get_prepared_plan never read \"planId\", which its declared payload " + type + " requires"});
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {"offset"}, false), std::vector<std::string>{});
  EXPECT_EQ(reading_differences("get_prepared_plan", type, {}, true), std::vector<std::string>{});
  EXPECT_EQ(reading_differences("scan_folder", "WalkPayload & { categories: string[] }", {"anything"}, true), std::vector<std::string>{});
}

// The types a declared answer may be, each with its members; none when one of them is not written out
// (a named type, `null`, an array), since the members of that one cannot be seen here.
std::vector<DeclaredMembers> answer_types(const std::string& type) {
  std::vector<DeclaredMembers> out;
  for (const std::string& alternative : split_top(type, '|')) {
    DeclaredMembers one;
    for (const std::string& operand : split_top(alternative, '&')) {
      if (operand.empty() || operand.front() != '{') return {};
      DeclaredMembers m = operand_members(operand);
      if (m.open) return {};
      one.required.insert(m.required.begin(), m.required.end());
      one.optional.insert(m.optional.begin(), m.optional.end());
    }
    out.push_back(std::move(one));
  }
  return out;
}

TEST(EnginePayloads, TheCheckGoesIntoWrittenOutMembers) {
  const std::string type = "{ plan: { inputPath: string; options?: Record<string, unknown> }; moves?: { sourcePath: string; itemId?: string }[] } & ApplyJournal";
  const auto differences = [&](const std::set<std::string>& read) { return reading_differences("apply", type, read, true); };
  // Beside a named type, below a named one and below a list read as an object, nothing is checked.
  EXPECT_EQ(differences({"plan", "plan.inputPath", "plan.options", "plan.options.at", "plan.options.at.seconds", "moves", "moves[].sourcePath",
                         "moves[].itemId", "journalBaseDir", "moves.sourcePath"}),
            std::vector<std::string>{});
  EXPECT_EQ(differences({"plan", "plan.inputPath", "plan.outputDir", "moves", "moves[].sourcePath", "moves[].destinationPath"}),
            (std::vector<std::string>{"apply reads \"moves[].destinationPath\", which its declared payload " + type + " does not have",
                                      "apply reads \"plan.outputDir\", which its declared payload " + type + " does not have"}));
  EXPECT_EQ(differences({"plan", "plan.options", "moves", "moves[].itemId"}),
            (std::vector<std::string>{"apply never read \"moves[].sourcePath\", which its declared payload " + type + " requires",
                                      "apply never read \"plan.inputPath\", which its declared payload " + type + " requires"}));
  // A member read whole, not through a reader of its own, has nothing below it to require.
  EXPECT_EQ(differences({"plan", "moves"}), std::vector<std::string>{});
  EXPECT_EQ(reading_differences("extract", "{ streams: { index: number }[] }", {"streams", "streams[].index", "streams[].id"}, false),
            std::vector<std::string>{"extract reads \"streams[].id\", which its declared payload { streams: { index: number }[] } does not have"});
}

// The audit this check rests on, in this process: what readers of the running command's payload and of its
// members read is noted by path; reads outside the command, or of a value not handed out by its reader, are not.
TEST(EnginePayloads, TheAuditNotesReadsBelowThePayloadByPath) {
  const char* folder = std::getenv("VORN_PAYLOAD_AUDIT");
  ASSERT_NE(folder, nullptr);
  const std::string program = "payload-audit-check", command = "apply";
  const Json payload = Json::parse(R"({"plan": {"inputPath": "/a", "options": {"at": 1}}, "moves": [{"sourcePath": "/b"}, {}], "encoding": null})");
  {
    sidecar::PayloadAudit audit(program, command, payload);
    const sidecar::Payload p(payload);
    const sidecar::Payload plan = p.object("plan");
    EXPECT_EQ(plan.text("inputPath"), "/a");
    EXPECT_EQ(plan.object("options").integer("at", 0, 0, 9), 1);
    for (const auto& move : p.raw("moves")) p.item("moves", move).optional_text("sourcePath");
    EXPECT_TRUE(p.given("encoding"));
    EXPECT_FALSE(p.has("encoding"));
    sidecar::Payload(payload["plan"]).has("outputDir");  // made of the JSON, not of the payload's reader
    audit.answered(Json::object(), std::nullopt);
  }
  sidecar::Payload(payload).has("attemptId");  // after the command
  std::ifstream in(fs::path(folder) / (program + "-" + std::to_string(::getpid()) + ".tsv"));
  std::set<std::string> noted;
  for (std::string line; std::getline(in, line);) noted.insert(line);
  EXPECT_EQ(noted, (std::set<std::string>{"apply\t", "apply\tplan", "apply\tplan.inputPath", "apply\tplan.options", "apply\tplan.options.at",
                                          "apply\tmoves", "apply\tmoves[].sourcePath", "apply\tencoding", "apply\tanswer\t"}));
}


// Every way the answers a command gave differ from its declared answer, one sentence each. `answers`
// holds the members of each answer as the engine noted them: sorted, between spaces, or "=<kind>" for an
// answer that is no object.
std::vector<std::string> answer_differences(const std::string& command, const std::string& answer_type, const std::set<std::string>& answers) {
  std::vector<std::string> out;
  const std::vector<DeclaredMembers> types = answer_types(answer_type);
  if (types.empty()) return out;
  for (const std::string& answer : answers) {
    if (!answer.empty() && answer.front() == '=') {
      out.push_back(command + " answered a JSON " + answer.substr(1) + ", not an object of its declared answer " + answer_type);
      continue;
    }
    std::set<std::string> members;
    for (const std::string& m : split_top(answer, ' '))
      if (!m.empty()) members.insert(m);
    std::vector<std::string> misses;  // of the closest type: the one with the fewest
    for (const DeclaredMembers& type : types) {
      std::vector<std::string> miss;
      for (const auto& m : members)
        if (!type.has(m)) miss.push_back("sent \"" + m + "\", which its declared answer " + answer_type + " does not have");
      for (const auto& m : type.required)
        if (!members.count(m)) miss.push_back("did not send \"" + m + "\", which its declared answer " + answer_type + " requires");
      if (miss.empty()) {
        misses.clear();
        break;
      }
      if (misses.empty() || miss.size() < misses.size()) misses = std::move(miss);
    }
    for (auto& m : misses) out.push_back(command + " " + m);
  }
  return out;
}

TEST(EngineAnswers, TheCheckNamesEveryDisagreement) {
  const std::string type = "{ cancelled: boolean; runId?: string }";
  EXPECT_EQ(answer_differences("resume_run", type, {"cancelled", "cancelled runId"}), std::vector<std::string>{});
  EXPECT_EQ(answer_differences("resume_run", type, {"cancelled runId stopped"}),
            std::vector<std::string>{"resume_run sent \"stopped\", which its declared answer " + type + " does not have"});
  EXPECT_EQ(answer_differences("resume_run", type, {"runId"}),
            std::vector<std::string>{"resume_run did not send \"cancelled\", which its declared answer " + type + " requires"});
  EXPECT_EQ(answer_differences("resume_run", type, {"=array"}),
            std::vector<std::string>{"resume_run answered a JSON array, not an object of its declared answer " + type});
  // A union: each answer is one of its types, whichever it is closest to named when none.
  const std::string either = "{ output: { path: string }; skipped?: never } | { output: null; skipped: true }";
  EXPECT_EQ(answer_differences("make_clip_export", either, {"output", "output skipped"}), std::vector<std::string>{});
  EXPECT_EQ(answer_differences("make_clip_export", either, {"path"}),
            (std::vector<std::string>{"make_clip_export sent \"path\", which its declared answer " + either + " does not have",
                                      "make_clip_export did not send \"output\", which its declared answer " + either + " requires"}));
  // Intersections of types written out are one type; a named type or a kind of answer other than an object is not checked.
  EXPECT_EQ(answer_differences("search", "{ items: string[] } & { mode: string }", {"items mode", "items"}),
            std::vector<std::string>{"search did not send \"mode\", which its declared answer { items: string[] } & { mode: string } requires"});
  for (const char* unchecked : {"ConversionAnswer", "SaveTransferJob | null", "{ a: string } & ApplyJournal", "SaveAttempt[]", "unknown", "Record<string, never>"})
    EXPECT_EQ(answer_differences("x", unchecked, {"anything", "=array"}), std::vector<std::string>{}) << unchecked;
}

// What every engine program of this run noted: program -> command -> the members its payloads were read
// at, and the members of each of its answers.
struct Noted {
  using ByCommand = std::map<std::string, std::map<std::string, std::set<std::string>>>;
  ByCommand reads, answers;
};

Noted noted(const fs::path& folder) {
  Noted out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const auto dash = name.rfind('-');
    if (entry.path().extension() != ".tsv" || dash == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string program = name.substr(0, dash), command = line.substr(0, tab), rest = line.substr(tab + 1);
      if (rest.rfind("answer\t", 0) == 0) out.answers[program][command].insert(rest.substr(7));
      else out.reads[program][command].insert(rest);
    }
  }
  return out;
}

class PayloadAuditRun : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vorn-payload-audit-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    ::setenv("VORN_PAYLOAD_AUDIT", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (folder_.empty()) return;
    const Noted seen = noted(folder_);
    const Noted::ByCommand& reads = seen.reads;
    std::error_code ec;
    fs::remove_all(folder_, ec);
    if (reads.empty()) return;
    std::ifstream in(fs::path(VORN_SOURCE_DIR) / "config/engine-commands.json");
    const Json doc = Json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
      ADD_FAILURE() << "config/engine-commands.json is not JSON";
      return;
    }
    std::vector<std::string> differences, answer_disagreements;
    for (const auto& engine : doc.at("engines")) {
      if (const auto answered = seen.answers.find(engine.at("program").get<std::string>()); answered != seen.answers.end()) {
        std::size_t checked = 0;
        for (const auto& c : engine.at("commands")) {
          const auto answers = answered->second.find(c.at("name").get<std::string>());
          if (answers == answered->second.end()) continue;
          const std::string type = c.value("answer", engine.at("answer").get<std::string>());
          checked += !answer_types(type).empty();
          for (auto& d : answer_differences(answered->first + " " + c.at("name").get<std::string>(), type, answers->second))
            answer_disagreements.push_back(std::move(d));
        }
        std::printf("[ answers ] %s: %zu of %zu commands answered, %zu of them against a type written out\n", answered->first.c_str(),
                    answered->second.size(), engine.at("commands").size(), checked);
      }
      const auto program = reads.find(engine.at("program").get<std::string>());
      if (program == reads.end()) continue;
      // How much of the table this run checked: the commands seen reading their own payload.
      std::size_t seen = 0;
      for (const auto& c : engine.at("commands")) {
        const auto read = program->second.find(c.at("name").get<std::string>());
        seen += read != program->second.end() && read->second.size() > read->second.count("");
      }
      std::printf("[ payloads ] %s: %zu of %zu commands seen reading their payload\n", program->first.c_str(), seen, engine.at("commands").size());
      for (const auto& c : engine.at("commands")) {
        const std::string name = c.at("name").get<std::string>();
        const auto read = program->second.find(name);
        if (read == program->second.end()) continue;
        const std::string type = c.value("payload", engine.at("payload").get<std::string>());
        std::set<std::string> members = read->second;
        const bool answered = members.erase("") > 0;
        for (auto& d : reading_differences(program->first + " " + name, type, members, answered)) differences.push_back(std::move(d));
      }
    }
    EXPECT_EQ(differences, std::vector<std::string>{}) << "the engines read payloads other than the ones their commands are declared with";
    EXPECT_EQ(answer_disagreements, std::vector<std::string>{}) << "the engines answer other than their commands are declared to";
  }

 private:
  std::string folder_;
};

[[maybe_unused]] ::testing::Environment* const payload_audit_run = ::testing::AddGlobalTestEnvironment(new PayloadAuditRun);

}  // namespace
