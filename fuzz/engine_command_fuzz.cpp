// Fuzzes the engines' command line: the JSON-lines framing, the envelope checks and the dispatch of
// the protocol library every engine runs on, with a command that reads its payload by every typed
// reader. Whatever comes in, the server answers in well-formed envelopes (one response at most per
// line, a failure always with its sentence) and ends when its input closes, with every command done.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "protocol.hpp"

namespace {

using sidecar::Json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken rule: %s\n", what);
    std::abort();
  }
}

// Reads a payload the way engine commands do; a refusal is a CommandError.
Json read_everything(const Json& payload, sidecar::CommandContext&) {
  sidecar::Payload p(payload);
  Json out = Json::object();
  if (p.has("name")) out["name"] = p.text("name");
  if (auto note = p.optional_text("note")) out["note"] = *note;
  out["flag"] = p.flag("flag", false);
  out["count"] = p.integer("count", 1, 0, 1000);
  out["ratio"] = p.number("ratio", 0.5, 0, 1);
  out["paths"] = p.texts("paths", false);
  out["mode"] = p.choice("mode", {"fast", "slow"}, "fast");
  sidecar::Payload nested = p.object("options");
  out["nested"] = nested.integer("level", 0, -5, 5);
  out["raw"] = p.raw("raw");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return 0;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return 0;
  }
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(in[1], data + done, size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  });
  {
    sidecar::ServerOptions options;
    options.max_line = 2048;  // small, so over-long lines and their request ids are reached
    options.max_in_flight = 8;
    sidecar::Server server(in[0], out[1], options);
    server.add("read", read_everything);
    server.add("fail", [](const Json&, sidecar::CommandContext&) -> Json { throw sidecar::CommandError{"It failed."}; });
    check(server.run() == 0, "the server ends with code 0 when its input closes");
  }
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);

  std::size_t lines_in = 1, responses = 0, at = 0;
  for (std::size_t i = 0; i < size; ++i) lines_in += data[i] == '\n';
  bool first = true;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    check(end != std::string::npos, "every output line ends with a line feed");
    Json line = Json::parse(output.substr(at, end - at), nullptr, false);
    at = end + 1;
    check(line.is_object() && line.contains("type") && line["type"].is_string(), "every output line is an envelope");
    const std::string type = line["type"];
    if (first) check(type == "ready", "the first line is ready");
    first = false;
    if (type == "response") {
      ++responses;
      check(line.contains("requestId") && line["requestId"].is_string() && line.contains("command") && line["command"].is_string(),
            "a response names its request and command");
      check(line.contains("ok") && line["ok"].is_boolean(), "a response says ok");
      if (!line["ok"].get<bool>())
        check(line.contains("error") && line["error"].is_string() && !line["error"].get<std::string>().empty(),
              "a failure carries its sentence");
    } else {
      check(type == "ready" || type == "event", "only ready, responses and events are written");
    }
  }
  check(!first, "the server announces itself");
  check(responses <= lines_in, "one response at most per line");
  return 0;
}
