#include "protocol.hpp"

#include "host/large_buffer.hpp"
#include "host/text.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>

#include "exit_hold.hpp"
#include "path_tokens.hpp"
#include "payload_audit.hpp"
#include "worker_pool.hpp"

namespace sidecar {

// --- framing -----------------------------------------------------------------------------------------

LineReader::Result LineReader::next() {
  for (;;) {
    if (auto line = lines_.next_line()) {
      if (line->too_long) return {Status::TooLong, std::move(line->text)};
      return {Status::Line, std::move(line->text)};
    }
    if (lines_.ended()) return {Status::End, {}};
    char chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) lines_.finish();
    else lines_.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

void LineWriter::write(const OrderedJson& value) { write_line(host::json_lines::encode(value)); }

LineWriter::LineWriter(int fd) : fd_(fd) {
#ifdef F_SETPIPE_SZ
  // An answer can be megabytes long (a scan lists every file): through a pipe of the default 64 KiB
  // it goes a few pages at a time, the reader woken for each. A larger pipe, when the system grants it.
  ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
#endif
}

void LineWriter::write_line(const std::string& line) {
  std::lock_guard lock(mu_);
  if (broken_) return;
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// The text value of `"key": "..."` at the top level of a line that could not be decoded (too long,
// too deep, not UTF-8, a number out of range, a control character in a string): its request id and
// command, to answer it under. The line is scanned for strings and brackets only, so a fault elsewhere
// in it (or the cut end of a line too long) does not hide a member that is itself well-formed. Empty
// when the top-level object has no such member whose value is a well-formed JSON string of UTF-8.
std::string text_member_of_head(const std::string& head, const std::string& key) {
  std::size_t depth = 0;
  bool expect_key = false;   // at depth 1, the next string is a member's name
  bool wanted_next = false;  // the last name at depth 1 was `key`: its value comes after the colon
  auto string_end = [&](std::size_t open) {  // the closing quote of the string opened at `open`, or npos
    for (std::size_t i = open + 1; i < head.size(); ++i) {
      if (head[i] == '\\') ++i;
      else if (head[i] == '"') return i;
    }
    return std::string::npos;
  };
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '"') {
      const std::size_t end = string_end(i);
      if (end == std::string::npos) return {};
      if (depth == 1 && expect_key) {
        wanted_next = head.compare(i + 1, end - i - 1, key) == 0;
        expect_key = false;
      } else if (depth == 1 && wanted_next) {
        try {
          Json value = Json::parse(head.begin() + static_cast<std::ptrdiff_t>(i), head.begin() + static_cast<std::ptrdiff_t>(end + 1));
          return value.is_string() ? value.get<std::string>() : std::string();
        } catch (const Json::exception&) {
          return {};  // not UTF-8, a control character, a broken escape
        }
      }
      i = end;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      expect_key = depth == 1 && c == '{';
      if (depth == 1 && c == '[') return {};  // a line that is an array has no members
      if (depth == 2 && wanted_next) return {};  // the member's value is no text
    } else if (c == '}' || c == ']') {
      if (depth == 0) return {};
      if (--depth == 0) return {};  // the top-level object ended
    } else if (depth == 1) {
      if (c == ',') {
        expect_key = true;
        wanted_next = false;
      } else if (c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && wanted_next) {
        wanted_next = false;  // a number, true, false or null
      }
    } else if (depth == 0 && c != ' ' && c != '\t') {
      return {};
    }
  }
  return {};
}

// A line of the codec without its line feed.
std::string without_line_end(std::string line) {
  line.pop_back();
  return line;
}

// The line codec's own text of `value`, written a character at a time.
std::string codec_text(const Json& value) { return without_line_end(host::json_lines::encode(value)); }
}  // namespace

std::string dump(const OrderedJson& value) { return without_line_end(host::json_lines::encode(value)); }

// --- envelopes ---------------------------------------------------------------------------------------

OrderedJson ready_envelope() {
  OrderedJson e;
  e["type"] = "ready";
  e["protocolVersion"] = kProtocolVersion;
  return e;
}

namespace {

bool long_list(const Json& v) { return v.is_array() && v.size() >= kLongAnswerList; }
bool holds_long_list(const Json& payload) {
  return payload.is_object() && std::any_of(payload.begin(), payload.end(), long_list);
}

// Appends the compact text of `value`, as the line codec writes it. The codec builds its text a
// character at a time; the common values are written here whole (strings of text without characters
// to escape, numbers), anything else (strings to escape or mend) by the codec itself.
void append_string(std::string& out, const std::string& text) {
  bool wide = false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\') return void(out += codec_text(Json(text)));
    wide = wide || c >= 0x80;
  }
  if (wide && !valid_utf8(text)) return void(out += codec_text(Json(text)));
  out += '"';
  out += text;
  out += '"';
}

// Appends the text dump() gives a double: its shortest digits, plain from 1e-4 to 1e15 with at least
// one digit after the point, else as d.ddde+XX ("null" for what JSON cannot hold).
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) return void(out += "null");
  if (v == 0) return void(out += std::signbit(v) ? "-0.0" : "0.0");
  char sci[32];
  auto end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* e = std::find(sci, end, 'e');
  const char* first = sci;
  if (*first == '-') out += *first++;
  char digits[24];
  int k = 0;  // how many digits
  digits[k++] = *first;
  for (const char* c = first + 2; c < e; ++c) digits[k++] = *c;  // past the point
  const std::string_view all(digits, static_cast<std::size_t>(k));
  int n = 0;  // where the point goes
  for (const char* c = e + 2; c < end; ++c) n = n * 10 + (*c - '0');
  n = (e[1] == '-' ? -n : n) + 1;
  if (k <= n && n <= 15) {
    out += all;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= 15) {
    out += all.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += all.substr(static_cast<std::size_t>(n));
  } else if (-4 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += all;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += all.substr(1);
    }
    char tail[8];
    const int m = n - 1;
    std::snprintf(tail, sizeof tail, "e%c%02d", m < 0 ? '-' : '+', m < 0 ? -m : m);
    out += tail;
  }
}

// With `tokens`, a string that is a path and not UTF-8 is written as its token (as tokens_out makes it).
void append_text(std::string& out, const Json& value, bool tokens = false) {
  char digits[24];
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_string(out, it.key());
        out += ':';
        append_text(out, *it, tokens);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin()) out += ',';
        append_text(out, *it, tokens);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (tokens && !text.empty() && text[0] == '/' && !valid_utf8(text)) return append_string(out, path_token(text));
      return append_string(out, text);
    }
    case Json::value_t::number_integer:
      return void(out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr));
    case Json::value_t::number_unsigned:
      return void(out.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr));
    case Json::value_t::boolean:
      return void(out += value.get<bool>() ? "true" : "false");
    case Json::value_t::null:
      return void(out += "null");
    case Json::value_t::number_float:
      return append_double(out, value.get<double>());
    default:
      out += codec_text(value);
  }
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  append_text(out, value);
  return out;
}

namespace {

// Appends the text dump() gives `payload`, its long lists written over the pool.
void append_payload(std::string& out, const Json& payload, bool tokens = false) {
  if (!holds_long_list(payload)) return append_text(out, payload, tokens);
  const std::size_t start = out.size();
  out += '{';
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it != payload.begin()) out += ',';
    append_string(out, it.key());
    out += ':';
    if (!long_list(*it)) {
      append_text(out, *it, tokens);
      continue;
    }
    const auto& items = it->get_ref<const Json::array_t&>();
    std::vector<std::string> shares((items.size() + kAnswerShare - 1) / kAnswerShare);
    try {
      run_shares(items.size(), kAnswerShare, [&](std::size_t first, std::size_t end) {
        std::string& share = shares[first / kAnswerShare];
        append_text(share, items[first], tokens);
        // Room for the rest at the first one's size and a half: growing a text this long a step at
        // a time costs more than writing it.
        share.reserve((share.size() + 1) * (end - first) * 3 / 2);
        for (std::size_t i = first + 1; i < end; ++i) {
          share += ',';
          append_text(share, items[i], tokens);
        }
      });
    } catch (...) {  // written again on this thread, where a failure is the command's
      out.resize(start);
      out += codec_text(tokens ? tokens_out(payload) : payload);
      return;
    }
    std::size_t length = out.size() + shares.size() + 1;
    for (const auto& share : shares) length += share.size();
    out.reserve(length);
    out += '[';
    for (std::size_t s = 0; s < shares.size(); ++s) {
      if (s > 0) out += ',';
      out += shares[s];
      std::string().swap(shares[s]);
    }
    out += ']';
  }
  out += '}';
}

}  // namespace

std::string encode_payload(const Json& payload) {
  std::string out;
  append_payload(out, payload, true);
  return out;
}

std::string encode_item(Json value) {
  std::string out;
  append_text(out, tokens_out(std::move(value)));
  return out;
}

void encode_string(std::string& out, const std::string& text) {
  if (!text.empty() && text[0] == '/' && !valid_utf8(text)) append_string(out, path_token(text));
  else append_string(out, text);
}

void encode_number(std::string& out, double value) { append_double(out, value); }

std::string encode_object(const Json& small, const std::map<std::string, std::vector<std::string>>& lists) {
  std::size_t length = 2;
  for (const auto& [key, items] : lists) {
    length += key.size() + 6 + items.size();
    for (const auto& item : items) length += item.size();
  }
  std::string out;
  // The envelope goes around it in place (a copy of every list's text would fault in its pages again).
  host::reserve_large(out, length + 1024);
  out += '{';
  auto member = [&](const std::string& key) {
    if (out.size() > 1) out += ',';
    append_string(out, key);
    out += ':';
  };
  auto list = [&](const std::string& key, const std::vector<std::string>& items) {
    member(key);
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += items[i];
    }
    out += ']';
  };
  const Json shown = tokens_out(small);  // (its names too, and so their order)
  auto given = lists.begin();
  for (auto it = shown.begin(); it != shown.end(); ++it) {
    for (; given != lists.end() && given->first < it.key(); ++given) list(given->first, given->second);
    if (given != lists.end() && given->first == it.key()) continue;  // the list given stands
    member(it.key());
    append_text(out, *it);
  }
  for (; given != lists.end(); ++given) list(given->first, given->second);
  out += '}';
  return out;
}

namespace {

// The answer envelope up to where its payload goes.
std::string response_ok_head(const std::string& request_id, const std::string& command) {
  OrderedJson e;
  e["type"] = "response";
  e["requestId"] = request_id;
  e["command"] = command;
  e["ok"] = true;
  std::string line = host::json_lines::encode(e);
  line.resize(line.size() - 2);  // its closing brace and line feed
  line += ",\"payload\":";
  return line;
}

}  // namespace

std::string response_ok_line(const std::string& request_id, const std::string& command, const Json& payload) {
  std::string line = response_ok_head(request_id, command);
  append_payload(line, payload);
  line += "}\n";
  return line;
}

std::string response_ok_encoded_line(const std::string& request_id, const std::string& command, std::string payload) {
  // Written around the payload, in its own room when it has some.
  const std::string head = response_ok_head(request_id, command);
  payload.reserve(head.size() + payload.size() + 2);
  payload.insert(0, head);
  payload += "}\n";
  return payload;
}

OrderedJson response_error(const std::string& request_id, const std::string& command, const std::string& error) {
  OrderedJson e;
  e["type"] = "response";
  e["requestId"] = request_id;
  e["command"] = command;
  e["ok"] = false;
  e["error"] = error;
  return e;
}

OrderedJson event_envelope(const std::string& event, const Json& payload) {
  OrderedJson e;
  e["type"] = "event";
  e["event"] = event;
  e["payload"] = OrderedJson(payload);
  return e;
}

OrderedJson fatal_error_envelope(const std::string& message, const std::string& detail) {
  OrderedJson e;
  e["type"] = "fatal-error";
  e["message"] = message;
  if (!detail.empty()) e["detail"] = detail;
  return e;
}

// --- cancellation ------------------------------------------------------------------------------------

void CancelToken::cancel(const std::string& reason) {
  std::map<std::size_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (flag_.load()) return;
    reason_ = reason;
    flag_.store(true, std::memory_order_release);
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  for (auto& [id, hook] : hooks) hook();
}

std::string CancelToken::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

bool CancelToken::wait_for(int ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return flag_.load(); });
}

std::size_t CancelToken::add_hook(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!flag_.load()) {
      hooks_[next_hook_] = std::move(hook);
      return next_hook_++;
    }
  }
  hook();
  return static_cast<std::size_t>(-1);
}

void CancelToken::remove_hook(std::size_t id) {
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

// --- the command server ------------------------------------------------------------------------------

struct Server::Running {
  std::shared_ptr<CancelToken> token = std::make_shared<CancelToken>();
  std::string group;
  std::string request_id;
  std::thread thread;
};

void CommandContext::emit(const std::string& event, const Json& payload) { server_.emit(event, payload); }

Server::Server(int in_fd, int out_fd, ServerOptions options)
    : reader_(in_fd, options.max_line), writer_(out_fd), options_(std::move(options)) {}

Server::~Server() {
  // Background work still running (a server that never ran its input loop) is stopped and awaited.
  stop_running("shutdown");
  for (auto& t : finished_)
    if (t.joinable()) t.join();
}

void Server::stop_running(const std::string& reason) {
  // Work started while stopping (a command that starts background work) is stopped on the next pass.
  std::unique_lock lock(mu_);
  while (!running_.empty()) {
    std::vector<std::shared_ptr<CancelToken>> tokens;
    for (auto& [id, r] : running_)
      if (!r->token->cancelled()) tokens.push_back(r->token);
    lock.unlock();
    for (auto& t : tokens) t->cancel(reason);
    lock.lock();
    idle_.wait_for(lock, std::chrono::milliseconds(100), [&] { return running_.empty(); });
  }
}

void Server::add(const std::string& command, Handler handler, const std::string& cancel_group) {
  handlers_[command] = Entry{std::move(handler), cancel_group};
}

std::vector<std::pair<std::string, std::string>> Server::commands() const {
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& [name, entry] : handlers_) table.emplace_back(name, entry.group);
  return table;
}

void Server::refuse_all_except(const std::string& sentence, const std::set<std::string>& keep) {
  for (auto& [name, entry] : handlers_)
    if (!keep.count(name)) entry.handler = [sentence](const Json&, CommandContext&) -> Json { throw CommandError{sentence}; };
}

Json Server::call(const std::string& command, const Json& payload) { return call(command, payload, std::make_shared<CancelToken>()); }

Json Server::call(const std::string& command, const Json& payload, std::shared_ptr<CancelToken> token) {
  auto it = handlers_.find(command);
  if (it == handlers_.end()) throw CommandError{"Unknown command: " + command + "."};
  CommandContext ctx(*this, std::move(token));
  Json answer = options_.path_tokens ? tokens_out(run_handler(it->second.handler, command, tokens_in(payload), ctx))
                                     : run_handler(it->second.handler, command, payload, ctx);
  if (ctx.encoded_) return Json::parse(*ctx.encoded_);
  return answer;
}

Json Server::run_handler(const Handler& handler, const std::string& command, const Json& payload, CommandContext& ctx) {
  PayloadAudit audit(options_.name, command, payload);
  Json answer = handler(payload, ctx);
  audit.answered(answer, ctx.encoded_);
  return answer;
}

std::size_t Server::cancel_group(const std::string& group, const std::string& reason) {
  std::vector<std::shared_ptr<CancelToken>> tokens;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, r] : running_)
      if (r->group == group) tokens.push_back(r->token);
  }
  for (auto& t : tokens) t->cancel(reason);
  return tokens.size();
}

void Server::emit(const std::string& event, const Json& payload) {
  writer_.write(event_envelope(event, options_.path_tokens ? tokens_out(payload) : payload));
}

void Server::fatal(const std::string& message, const std::string& detail) {
  writer_.write(fatal_error_envelope(message, detail));
}

AnalyticsPolicy Server::analytics_policy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void Server::apply_policy(const Json& msg) {
  auto excluded = msg.find("excluded");
  auto enabled = msg.find("enabled");
  if (excluded == msg.end() || !excluded->is_boolean() || enabled == msg.end() || !enabled->is_boolean()) {
    std::fprintf(stderr, "[%s] ignoring a malformed analytics-policy line\n", options_.name.c_str());
    return;
  }
  AnalyticsPolicy p;
  p.received = true;
  p.excluded = excluded->get<bool>();
  p.enabled = enabled->get<bool>();
  auto creds = msg.find("credentials");
  if (p.enabled && creds != msg.end() && creds->is_object())
    for (auto it = creds->begin(); it != creds->end(); ++it)
      if (it->is_string()) p.credentials[it.key()] = it->get<std::string>();
  std::lock_guard lock(mu_);
  policy_ = std::move(p);
}

// A line that could not be read as a command is answered under its request id and command when the
// line is a command that names them readably, so that its caller stops waiting.
void Server::refuse_line(const std::string& text, const std::string& error) {
  const bool command = text_member_of_head(text, "type") == "command";
  writer_.write(response_error(command ? text_member_of_head(text, "requestId") : "",
                               command ? text_member_of_head(text, "command") : "", error));
}

void Server::handle_line(std::string line) {
  auto frame = host::json_lines::decode(std::move(line));
  switch (frame.status) {
    case host::json_lines::Status::Value: break;
    case host::json_lines::Status::NotUtf8:
      refuse_line(frame.text, "Invalid command line: it is not UTF-8 text.");
      return;
    case host::json_lines::Status::TooDeep:
      refuse_line(frame.text, "Invalid command line: it is nested too deeply.");
      return;
    case host::json_lines::Status::TooMany:
      refuse_line(frame.text, "Invalid command line: it holds more than " + std::to_string(host::json_lines::kMaxValues) + " values.");
      return;
    case host::json_lines::Status::NotJson:
    case host::json_lines::Status::TooLong:
      refuse_line(frame.text, "Invalid command line: it is not JSON.");
      return;
  }
  Json& msg = frame.value;
  if (!msg.is_object()) {
    writer_.write(response_error("", "", "Invalid command line: expected a JSON object."));
    return;
  }
  auto type = msg.find("type");
  if (type == msg.end() || !type->is_string()) {
    writer_.write(response_error("", "", "Invalid command line: \"type\" must be a string."));
    return;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "analytics-policy") {
    apply_policy(msg);
    return;
  }
  if (kind != "command") {
    std::fprintf(stderr, "[%s] ignoring a %s line\n", options_.name.c_str(), dump(Json(kind)).c_str());
    return;
  }
  auto rid = msg.find("requestId");
  auto cmd = msg.find("command");
  std::string command = cmd != msg.end() && cmd->is_string() ? cmd->get<std::string>() : "";
  if (rid == msg.end() || !rid->is_string()) {
    writer_.write(response_error("", command, "Invalid command: \"requestId\" must be a string."));
    return;
  }
  std::string request_id = rid->get<std::string>();
  if (cmd == msg.end() || !cmd->is_string()) {
    writer_.write(response_error(request_id, "", "Invalid command: \"command\" must be a string."));
    return;
  }
  if (!has(command)) {
    writer_.write(response_error(request_id, command, "Unknown command: " + command + "."));
    return;
  }
  auto payload = msg.find("payload");
  dispatch(request_id, command, payload == msg.end() ? Json() : std::move(*payload));
}

void Server::dispatch(const std::string& request_id, const std::string& command, Json payload) {
  const Entry& entry = handlers_.at(command);
  const Handler& handler = entry.handler;
  bool started = start_running(entry.group, request_id, [this, request_id, command, payload = std::move(payload), &handler](CommandContext& ctx) {
    try {
      Json answer = options_.path_tokens ? tokens_out(run_handler(handler, command, tokens_in(payload), ctx))
                                         : run_handler(handler, command, payload, ctx);
      if (ctx.encoded_) return response_ok_encoded_line(request_id, command, std::move(*ctx.encoded_));
      std::string line = response_ok_line(request_id, command, answer);
      if (holds_long_list(answer)) release_on_pool(std::move(answer));  // as long to free as to write
      return line;
    } catch (const CommandError& e) {
      return host::json_lines::encode(response_error(request_id, command, e.message));
    } catch (const std::exception& e) {
      return host::json_lines::encode(response_error(request_id, command, std::string("Internal error in ") + command + ": " + e.what()));
    }
  });
  if (!started) writer_.write(response_error(request_id, command, "Too many commands are running; try again when one has finished."));
}

bool Server::spawn(const std::string& group, std::function<void(CommandContext&)> work) {
  return start_running(group, {}, [work = std::move(work)](CommandContext& ctx) {
    try {
      work(ctx);
    } catch (...) {  // background work reports its own failures; nothing may escape the thread
    }
    return std::string();
  });
}

bool Server::start_running(const std::string& group, const std::string& request_id, std::function<std::string(CommandContext&)> body) {
  std::lock_guard lock(mu_);  // held until the thread is stored, so it cannot finish before that
  if (running_.size() >= options_.max_in_flight) return false;
  std::uint64_t id = next_id_++;
  auto running = std::make_shared<Running>();
  running->group = group;
  running->request_id = request_id;
  running_[id] = running;
  running->thread = std::thread([this, id, running, body = std::move(body)] {
    CommandContext ctx(*this, running->token);
    std::string reply = body(ctx);
    {
      std::lock_guard done(mu_);
      auto it = running_.find(id);
      if (it != running_.end()) {
        finished_.push_back(std::move(it->second->thread));
        running_.erase(it);
      }
    }
    // Off the running list first: a cancel the caller sends once it has the answer cancels nothing.
    // The thread is joined (never detached), so the answer is written before the server ends.
    // Work left for after the answer is finished before the engine ends, even if the input closes
    // as soon as the answer is read.
    std::optional<ExitHold> hold;
    if (!ctx.after_answer_.empty()) hold.emplace();
    if (!reply.empty()) writer_.write_line(reply);
    for (auto& work : ctx.after_answer_) {
      try {
        work();
      } catch (...) {  // such work reports its own failures; nothing may escape the thread
      }
    }
    idle_.notify_all();
  });
  return true;
}

void Server::reap_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
}

int Server::run(const std::function<void()>& after_ready) {
  writer_.write(ready_envelope());
  // Tells the client which commands are still at work while they run, however long they stay silent.
  std::thread working([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      if (beat_.wait_for(lock, options_.working_interval, [&] { return input_ended_; })) return;
      if (running_.empty()) continue;
      Json ids = Json::array();
      for (const auto& [id, r] : running_)
        if (!r->request_id.empty()) ids.push_back(r->request_id);
      if (ids.empty()) continue;
      lock.unlock();
      emit("working", {{"requestIds", std::move(ids)}});
      lock.lock();
    }
  });
  if (after_ready) after_ready();
  for (;;) {
    auto r = reader_.next();
    if (r.status == LineReader::Status::End) break;
    if (r.status == LineReader::Status::TooLong) {
      refuse_line(r.text, "Invalid command line: longer than " + std::to_string(options_.max_line) + " bytes; it was dropped.");
    }
    else
      handle_line(std::move(r.text));
    reap_finished();
  }
  // Input closed: stop whatever still runs and wait for it.
  if (options_.on_input_end) options_.on_input_end();
  stop_running("shutdown");
  {
    std::lock_guard lock(mu_);
    input_ended_ = true;
  }
  beat_.notify_all();
  working.join();
  reap_finished();
  return 0;
}

// --- payload readers ---------------------------------------------------------------------------------

namespace {

const Json kNull;

// The command whose handler runs on this thread, its program and its payload (PayloadAudit).
struct AuditedCommand {
  const std::string* program = nullptr;
  const std::string* command = nullptr;
  const Json* payload = nullptr;
};
thread_local AuditedCommand t_audited;

// The folder the reads are written to (empty: none), and the pairs written so far.
struct AuditLog {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> written;
  int fd = -1;
};
const std::string& audit_folder() {
  static const std::string folder = [] {
    const char* v = std::getenv("VORN_PAYLOAD_AUDIT");
    return std::string(v ? v : "");
  }();
  return folder;
}

// `text` noted for the running command once: a member its payload read, or the members of an answer.
void note_audited(const std::string& text) {
  static AuditLog log;
  const AuditedCommand& a = t_audited;
  std::lock_guard lock(log.mu);
  if (!log.written.emplace(*a.command, text).second) return;
  if (log.fd < 0) {
    const std::string file = audit_folder() + "/" + *a.program + "-" + std::to_string(::getpid()) + ".tsv";
    log.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log.fd < 0) return;
  }
  const std::string line = *a.command + "\t" + text + "\n";
  [[maybe_unused]] auto written = ::write(log.fd, line.data(), line.size());
}

void note_payload_read(const std::string& key) { note_audited(key); }

// The members of an answer as the audit notes them: sorted, between spaces; "=<kind>" for no object.
std::string answer_members(const Json& answer) {
  if (!answer.is_object()) return std::string("=") + answer.type_name();
  std::string out;
  for (auto it = answer.begin(); it != answer.end(); ++it) out += (out.empty() ? "" : " ") + it.key();
  return out;
}

}  // namespace

PayloadAudit::PayloadAudit(const std::string& program, const std::string& command, const Json& payload)
    : program_(t_audited.program), command_(t_audited.command), payload_(t_audited.payload) {
  if (!audit_folder().empty()) t_audited = {&program, &command, &payload};
}

void PayloadAudit::answered(const Json& answer, const std::optional<std::string>& encoded) const {
  if (audit_folder().empty()) return;
  note_payload_read("");
  if (!encoded) {
    note_audited("answer\t" + answer_members(answer));
    return;
  }
  const Json sent = Json::parse(*encoded, nullptr, false);
  note_audited("answer\t" + (sent.is_discarded() ? std::string("=unreadable") : answer_members(sent)));
}

void audit_payload_copy(const Json& original, const Json& copy) {
  if (t_audited.payload == &original) t_audited.payload = &copy;
}

PayloadAudit::~PayloadAudit() { t_audited = {program_, command_, payload_}; }

Payload::Payload(const Json& payload)
    : object_(payload.is_null() ? nullptr : &require_object(payload)), audited_(t_audited.payload == &payload ? &payload : nullptr) {}

void Payload::note(const char* key) const {
  // Noted while the command runs on this thread: a reader kept past its handler, or handed to another
  // thread, notes nothing.
  if (audited_ != nullptr && t_audited.payload == audited_) note_payload_read(audit_path_ + key);
}

const Json* Payload::find(const char* key) const {
  note(key);
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

void Payload::refuse(const std::string& key, const std::string& what) const {
  throw CommandError{"Invalid payload: \"" + prefix_ + key + "\" must be " + what + "."};
}

bool Payload::has(const char* key) const { return find(key) != nullptr; }

bool Payload::given(const char* key) const {
  note(key);
  return object_ != nullptr && object_->contains(key);
}

const Json& Payload::raw(const char* key) const {
  const Json* v = find(key);
  return v ? *v : kNull;
}

std::string Payload::text(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) refuse(key, "a non-empty text");
  return v->get<std::string>();
}

std::optional<std::string> Payload::optional_text(const char* key) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) refuse(key, "a text");
  return v->get<std::string>();
}

bool Payload::flag(const char* key, bool fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) refuse(key, "true or false");
  return v->get<bool>();
}

std::optional<std::int64_t> Payload::optional_integer(const char* key, std::int64_t min, std::int64_t max) const {
  const Json* v = find(key);
  if (v == nullptr) return std::nullopt;
  bool whole = v->is_number_integer();
  std::int64_t n = whole ? v->get<std::int64_t>() : 0;
  if (!whole || n < min || n > max)
    refuse(key, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return n;
}

std::int64_t Payload::integer(const char* key, std::int64_t fallback, std::int64_t min, std::int64_t max) const {
  return optional_integer(key, min, max).value_or(fallback);
}

double Payload::number(const char* key, double fallback, double min, double max) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < min || v->get<double>() > max) {
    std::ostringstream range;
    range << "a number from " << min << " to " << max;
    refuse(key, range.str());
  }
  return v->get<double>();
}

std::vector<std::string> Payload::texts(const char* key, bool required) const {
  const Json* v = find(key);
  std::vector<std::string> out;
  if (v == nullptr) {
    if (required) refuse(key, "a list of texts");
    return out;
  }
  if (!v->is_array()) refuse(key, "a list of texts");
  for (const auto& item : *v) {
    if (!item.is_string()) refuse(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string Payload::choice(const char* key, const std::vector<std::string>& allowed, const std::string& fallback) const {
  const Json* v = find(key);
  if (v == nullptr) return fallback;
  if (v->is_string())
    for (const auto& a : allowed)
      if (a == v->get_ref<const std::string&>()) return a;
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i)
    list += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + ("\"" + allowed[i] + "\"");
  refuse(key, "one of " + list);
}

Payload Payload::object(const char* key) const {
  const Json* v = find(key);
  if (v != nullptr && !v->is_object()) refuse(key, "an object");
  return Payload(v, prefix_ + key + ".", audited_, audit_path_ + key + ".");
}

Payload Payload::item(const char* key, const Json& element) const {
  return Payload(element.is_null() ? nullptr : &require_object(element), {}, audited_, audit_path_ + key + "[].");
}

const Json& require_object(const Json& payload) {
  if (!payload.is_object()) throw CommandError{"Invalid payload: expected an object."};
  return payload;
}

std::string require_string(const Json& payload, const char* key) { return Payload(require_object(payload)).text(key); }

std::optional<std::string> optional_string(const Json& payload, const char* key) {
  return Payload(require_object(payload)).optional_text(key);
}

bool optional_bool(const Json& payload, const char* key, bool fallback) {
  return Payload(require_object(payload)).flag(key, fallback);
}

std::int64_t optional_int(const Json& payload, const char* key, std::int64_t fallback, std::int64_t min,
                          std::int64_t max) {
  return Payload(require_object(payload)).integer(key, fallback, min, max);
}

std::vector<std::string> string_list(const Json& payload, const char* key, bool required) {
  return Payload(require_object(payload)).texts(key, required);
}

}  // namespace sidecar
