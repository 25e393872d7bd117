/*
 * Answers the two online lookups of the tag editor, a release search at MusicBrainz and a match by
 * sound at AcoustID. Both refuse unless the payload allows online use, then read the service
 * settings, wait at that service's rate gate and send one HTTPS request through get_json, whose
 * answer they cut down to plain rows. The match by sound first has ffmpeg decode each file and
 * fpcalc fingerprint the samples. A cancel, a failed request or bad settings end the whole
 * command, while trouble with one recording only marks that recording's row. The rate gates are
 * shared by the whole process; everything else belongs to one call.
 */
#include "audio/tags/online_lookup.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/toolchain.hpp"
#include "common/app_data.hpp"
#include "common/child_process.hpp"
#include "common/ffmpeg_driver.hpp"
#include "common/media_probe.hpp"
#include "host/https_client.hpp"

namespace fs = std::filesystem;

namespace audio::tags {

using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

// Base addresses carry no slash at their end, because the callers append "/release/" or "/lookup".
constexpr const char* kDefaultMusicBrainz = "https://musicbrainz.org/ws/2";
constexpr const char* kDefaultAcoustId = "https://api.acoustid.org/v2";
constexpr const char* kUserAgent = "VornSuite/1.0 ( https://vorn.example/support )";

// Where requests go and how they introduce themselves. A field keeps its default unless the
// settings file, or for the user agent the payload, gives another value.
struct Services {
  std::string musicbrainz = kDefaultMusicBrainz;
  std::string acoustid = kDefaultAcoustId;
  std::string ca_file;
  std::string user_agent = kUserAgent;
};

// Bytes below 0x20 and 0x7F are refused: a line break in a header value would start a new header.
// Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool clean_header_text(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// Read anew for each command, so an edited settings file counts from the next lookup on. A missing
// data folder or file gives the defaults; a file that is there but cannot be used stops the lookup
// instead of falling back to them.
Services services() {
  Services s;
  auto data = sidecar::app_data_dir();
  if (!data) return s;
  fs::path file = *data / "audio" / "online-services.json";
  std::ifstream in(file);
  if (!in) return s;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsing without exceptions gives a discarded value for broken text; that is no object either,
  // so the next check covers both cases.
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_object()) throw CommandError{"The online service settings in " + file.string() + " are not a JSON object; nothing was sent."};
  auto base = [&](const char* key, std::string& into) {
    std::string v = j.value(key, "");
    if (v.empty()) return;
    if (v.rfind("https://", 0) != 0 || !clean_header_text(v))
      throw CommandError{"The " + std::string(key) + " address in " + file.string() + " must start with https://; nothing was sent."};
    while (!v.empty() && v.back() == '/') v.pop_back();
    into = v;
  };
  base("musicbrainzBaseUrl", s.musicbrainz);
  base("acoustidBaseUrl", s.acoustid);
  s.ca_file = j.value("caFile", "");
  return s;
}

// Keeps requests to one service at least `interval` apart, across commands.
class RateGate {
 public:
  explicit RateGate(std::chrono::milliseconds interval) : interval_(interval) {}
  // False when cancelled while waiting.
  bool wait(const sidecar::CancelToken& cancel) {
    // Each caller reserves its own slot and then sleeps until it comes. With an interval of 1000
    // ms, three calls at the same moment get the slots 0, 1000 and 2000 ms. A caller cancelled
    // while waiting does not give its slot back.
    std::chrono::steady_clock::time_point slot;
    {
      // The lock covers the reservation only; sleeping under it would keep later callers from
      // reserving, and from noticing their own cancel.
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      slot = std::max(now, next_);
      next_ = slot + interval_;
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(slot - std::chrono::steady_clock::now());
    // wait_for tells of a cancel with true, hence the negation; a slot that has already come needs
    // no sleep.
    return wait.count() <= 0 || !cancel.wait_for(static_cast<int>(wait.count()));
  }

 private:
  std::mutex mu_;
  std::chrono::milliseconds interval_;
  // Starts at the clock's epoch, so the first request goes at once.
  std::chrono::steady_clock::time_point next_{};
};

// The function's static is made once and shared by all commands; a gate per command would let two
// lookups together exceed the rate.
RateGate& musicbrainz_gate() {
  static RateGate gate(std::chrono::milliseconds(1000));  // the database asks for one request a second
  return gate;
}
RateGate& acoustid_gate() {
  // A third of a second is 333.3 ms, rounded up: the slots are 0, 334, 668 and 1002 ms, so the
  // fourth request falls into the next second.
  static RateGate gate(std::chrono::milliseconds(334));  // the fingerprint service allows three a second
  return gate;
}

// Percent-encodes every byte outside the unreserved set, so UTF-8 goes byte by byte: a blank
// becomes %20 and "é" becomes %C3%A9.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shifts below must give an
  // index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A phrase for the search syntax: quoted, with quotes and backslashes escaped.
std::string phrase(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Without the backslash a quote in a title would end the phrase early: a"b is sent as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Fetches one address and parses the answer. `service` is only the name used in the messages; each
// failure becomes a CommandError with a whole sentence.
Json get_json(const std::string& service, const std::string& url, const Services& s, const CommandContext& ctx) {
  host::curl_init_once();
  host::HttpsOptions o;
  o.ca_file = s.ca_file;
  o.connect_timeout_seconds = 10;
  o.stall_timeout_seconds = 20;
  o.total_timeout = 30;
  // 8 MiB, the most that an answer may hold.
  o.max_bytes = 8u << 20;
  o.user_agent = s.user_agent;
  o.accept = "application/json";
  o.decompress = true;
  std::string body;
  // Looks for a cancel with each piece received, so a long answer need not be read to its end.
  o.on_data = [&](const char* d, std::size_t n) {
    if (ctx.cancelled()) return false;
    body.append(d, n);
    return true;
  };
  auto reply = host::https_get(url, o);
  // Asked before the reply is looked at: a transfer stopped by the callback would otherwise be
  // reported as a service that could not be reached.
  if (ctx.cancelled()) throw CommandError{"Lookup cancelled."};
  if (!reply.ok()) throw CommandError{service + " could not be reached (" + reply.error() + "). Nothing was changed."};
  long status = reply.value().status;
  if (status == 503 || status == 429)
    throw CommandError{service + " is busy or limiting requests (HTTP " + std::to_string(status) + "). Try again in a minute; nothing was changed."};
  if (status < 200 || status >= 300) {
    // The reason may be a text under "error" or an object there with a "message"; an error page
    // that is not JSON leaves the detail empty and only the status is told.
    std::string detail;
    Json err = Json::parse(reply.value().error_body, nullptr, false);
    if (err.is_object() && err.contains("error")) {
      const Json& e = err["error"];
      detail = e.is_string() ? e.get<std::string>() : e.is_object() ? e.value("message", "") : "";
    }
    throw CommandError{service + " answered HTTP " + std::to_string(status) + (detail.empty() ? "" : ": " + detail) + ". Nothing was changed."};
  }
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) throw CommandError{service + " sent an answer that is not JSON. Nothing was changed."};
  return j;
}

// A payload without the flag counts as offline. Both commands ask this first, before they read
// settings or open files.
void require_online(const Payload& p) {
  if (!p.flag("allowOnline", false)) throw CommandError{"Online lookups are turned off; nothing was sent."};
}

// Joins the credited names with the phrases between them: "A" with the joinphrase " & " and then
// "B" gives "A & B". A credit without its own name takes the artist's.
std::string credit_text(const Json& credits) {
  std::string out;
  if (!credits.is_array()) return out;
  for (const auto& c : credits) {
    if (!c.is_object()) continue;
    std::string name = c.value("name", "");
    if (name.empty() && c.contains("artist") && c["artist"].is_object()) name = c["artist"].value("name", "");
    out += name + c.value("joinphrase", "");
  }
  return out;
}

}  // namespace

// A free query wins over artist and release and is sent in the search syntax as typed; only the
// text of the two fields is quoted by phrase().
Json lookup_musicbrainz(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  require_online(p);
  std::string query = p.optional_text("query").value_or("");
  std::string artist = p.optional_text("artist").value_or(""), release = p.optional_text("release").value_or("");
  std::int64_t limit = p.integer("limit", 10, 1, 100);
  std::string lucene;
  if (!query.empty()) {
    lucene = query;
  } else {
    if (!release.empty()) lucene = "release:" + phrase(release);
    // With both fields given the search reads release:"X" AND artist:"Y".
    if (!artist.empty()) lucene += (lucene.empty() ? "" : " AND ") + std::string("artist:") + phrase(artist);
  }
  if (lucene.empty()) throw CommandError{"Enter an artist, album or search query."};
  // Counted in bytes before url_encode, which can make the text three times as long.
  if (lucene.size() > 1000) throw CommandError{"The search text is too long."};
  Services s = services();
  // A user agent that is too long or holds control characters is passed over without an error, and
  // the one already set stays.
  if (auto ua = p.optional_text("userAgent"); ua && ua->size() <= 256 && clean_header_text(*ua)) s.user_agent = *ua;
  // Waited for after all the local checks, so a refused search takes no slot.
  if (!musicbrainz_gate().wait(ctx.cancel_token())) throw CommandError{"Lookup cancelled."};
  Json answer = get_json("MusicBrainz", s.musicbrainz + "/release/?fmt=json&limit=" + std::to_string(limit) + "&query=" + url_encode(lucene), s, ctx);
  Json matches = Json::array();
  for (const auto& r : answer.value("releases", Json::array())) {
    if (!r.is_object() || !r.contains("id")) continue;
    std::string credit = credit_text(r.value("artist-credit", Json::array()));
    Json m{{"releaseId", r.value("id", "")}, {"title", r.value("title", "")}, {"artist", credit}, {"albumArtist", credit}};
    std::string date = r.value("date", "");
    // "1987-05-04" gives "1987"; with a shorter date the match has no year at all.
    if (date.size() >= 4) m["year"] = date.substr(0, 4);
    m["trackCount"] = r.value("track-count", 0);
    matches.push_back(std::move(m));
    if (static_cast<std::int64_t>(matches.size()) >= limit) break;
  }
  return Json{{"matches", matches}};
}

namespace {

// How much of a recording is fingerprinted, and the rate it is decoded at (Chromaprint's own: fpcalc
// then has nothing to convert).
constexpr int kFingerprintSeconds = 120;
// At this rate 120 seconds of mono 16-bit sound are 11025 * 2 * 120 = 2,646,000 bytes, which is
// what is held in memory per file.
constexpr int kFingerprintRate = 11025;

struct Fingerprint {
  std::string text;  // compressed, as the lookup service takes it
  long seconds = 0;  // the whole recording's length
};

// The "Duration: HH:MM:SS.ss" ffmpeg tells of its input; none when it says "N/A".
std::optional<double> told_duration(const std::string& log) {
  // The 10 below is the length of "Duration: ". "00:03:25.50" gives 3 * 60 + 25.5 = 205.5 seconds;
  // for "N/A" sscanf fills nothing and the result is empty.
  const auto at = log.find("Duration: ");
  int h = 0, m = 0;
  double sec = 0;
  if (at == std::string::npos || std::sscanf(log.c_str() + at + 10, "%d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
  return h * 3600.0 + m * 60.0 + sec;
}

// The fingerprint of the first two minutes of a checked recording: ffmpeg decodes them through the
// descriptor that was checked (with the list of readers that follow no names), and fpcalc reads those
// samples from a file in memory. Throws CommandError with a sentence.
Fingerprint fingerprint(const sidecar::MediaSource& source, const std::string& fpcalc, const sidecar::CancelToken& cancel) {
  const std::string& ffmpeg = ffmpeg_path();
  if (ffmpeg.empty()) throw CommandError{"ffmpeg is not installed; install it from Audio settings."};
  // The level must stay at "info": the duration is read from ffmpeg's log, and quieter levels do
  // not print it.
  std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "info"};
  for (auto& a : source.input_args()) argv.push_back(std::move(a));
  argv.insert(argv.end(), {"-map", "0:a:0", "-t", std::to_string(kFingerprintSeconds), "-ac", "1", "-ar",
                           std::to_string(kFingerprintRate), "-f", "s16le", "pipe:1"});
  sidecar::ChildOptions o;
  o.timeout = std::chrono::seconds(60);
  o.cancel = &cancel;
  o.input_fd = source.fd();
  auto decoded = sidecar::run_child(argv, o);
  // Two bytes are one 16-bit sample; less than that is no sound.
  if (!decoded.ok() || decoded.out.size() < 2) throw CommandError{"The sound of " + source.path() + " could not be decoded: " + sidecar::ffmpeg_failure(decoded)};
  const int samples = ::memfd_create("vorn-fingerprint", MFD_CLOEXEC);
  if (samples < 0) throw CommandError{std::string("The sound could not be held for fpcalc: ") + std::strerror(errno) + "."};
  // Closes the memory file on every way out, the throws below included; its content goes with the
  // last descriptor.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_samples{samples};
  // A write may take only a part, so it goes on from where the last one ended, and an interrupted
  // one is tried again.
  for (std::size_t at = 0; at < decoded.out.size();) {
    const ssize_t n = ::write(samples, decoded.out.data() + at, decoded.out.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandError{std::string("The sound could not be held for fpcalc: ") + std::strerror(errno) + "."};
    at += static_cast<std::size_t>(n);
  }
  // The time-out and the cancel token carry over to fpcalc. It opens the samples by their /dev/fd
  // name, which on Linux starts at offset 0 although the writes left the position at the end. Raw
  // samples have no header, so the format, rate and channels are told as arguments.
  o.input_fd = samples;
  auto r = sidecar::run_child({fpcalc, "-format", "s16le", "-rate", std::to_string(kFingerprintRate), "-channels", "1", "-length",
                               std::to_string(kFingerprintSeconds), "-json", "/dev/fd/" + std::to_string(sidecar::kChildInputFd)},
                              o);
  // fpcalc may end with an error status after printing a whole answer (the samples' reader complaining
  // at their end): the answer counts when it is there.
  Json fp = r.started && !r.timed_out && !r.cancelled ? Json::parse(r.out, nullptr, false) : Json();
  if (!fp.is_object() || !fp.contains("fingerprint") || !fp["fingerprint"].is_string())
    throw CommandError{"fpcalc could not fingerprint the file" + (r.err.empty() ? std::string(".") : ": " + r.err.substr(0, 200))};
  // ffmpeg's figure comes first because fpcalc saw at most 120 seconds while the service wants the
  // whole length. The fraction is cut: 205.5 is sent as 205.
  const double seconds = told_duration(decoded.err).value_or(fp.value("duration", 0.0));
  return {fp["fingerprint"].get<std::string>(), static_cast<long>(seconds)};
}

}  // namespace

Json fingerprint_acoustid(const Json& payload, CommandContext& ctx) {
  Payload p(payload);
  require_online(p);
  std::vector<std::string> files = p.texts("files", true);
  if (files.size() > 25) p.refuse("files", "at most 25 paths");
  std::string key = p.optional_text("apiKey").value_or("");
  if (key.size() > 200 || !clean_header_text(key)) p.refuse("apiKey", "an AcoustID API key");
  Services s = services();
  std::string fpcalc = sidecar::find_program("fpcalc");
  Json rows = Json::array();
  for (const auto& file : files) {
    if (ctx.cancelled()) throw CommandError{"Lookup cancelled."};
    Json row{{"inputFile", file}, {"title", ""}, {"artist", ""}};
    // Adds the row as well as marking it, so each caller must go on to the next file afterwards.
    auto fail = [&](const std::string& status, const std::string& detail) {
      row["status"] = status;
      row["detail"] = detail;
      rows.push_back(row);
    };
    if (fpcalc.empty()) {
      fail("error", "fpcalc (Chromaprint) is not installed; install it from Audio settings.");
      continue;
    }
    if (key.empty()) {
      fail("error", "No AcoustID API key is set.");
      continue;
    }
    // The file is opened once and checked (a recording: not a playlist naming other files, a pipe or a
    // file of the system); fpcalc fingerprints the sound ffmpeg decoded through that descriptor.
    std::optional<sidecar::MediaSource> source;
    try {
      source.emplace(file, &ctx.cancel_token());
    } catch (const CommandError& e) {
      // A cancel also comes out of the opening as a CommandError; asking the token first keeps it
      // from being shown as a fault of the file.
      if (ctx.cancelled()) throw CommandError{"Lookup cancelled."};
      fail("error", e.message);
      continue;
    }
    std::optional<Fingerprint> fp;
    try {
      fp = fingerprint(*source, fpcalc, ctx.cancel_token());
    } catch (const CommandError& e) {
      if (ctx.cancelled()) throw CommandError{"Lookup cancelled."};
      fail("error", e.message);
      continue;
    }
    const long duration = fp->seconds;
    // Waited for only when the fingerprint is ready, so the slow decoding does not use up a slot.
    if (!acoustid_gate().wait(ctx.cancel_token())) throw CommandError{"Lookup cancelled."};
    Json answer = get_json("AcoustID",
                           s.acoustid + "/lookup?format=json&meta=recordings&client=" + url_encode(key) +
                               "&duration=" + std::to_string(duration) + "&fingerprint=" + url_encode(fp->text),
                           s, ctx);
    if (answer.value("status", "") != "ok") {
      std::string msg = answer.contains("error") && answer["error"].is_object() ? answer["error"].value("message", "") : "";
      fail("error", "AcoustID refused the request" + (msg.empty() ? std::string(".") : ": " + msg + "."));
      continue;
    }
    // Below every real score, so that even a 0 is taken at first. Only a higher score replaces the
    // candidate: of recordings with equal scores the first one with a title stays.
    double best = -1;
    for (const auto& res : answer.value("results", Json::array())) {
      double score = res.value("score", 0.0);
      for (const auto& rec : res.value("recordings", Json::array())) {
        if (!rec.is_object() || rec.value("title", "").empty() || score <= best) continue;
        best = score;
        row["title"] = rec.value("title", "");
        std::string artists;
        for (const auto& a : rec.value("artists", Json::array()))
          if (a.is_object()) artists += (artists.empty() ? "" : ", ") + a.value("name", "");
        row["artist"] = artists;
      }
    }
    // From 0.5 up the candidate counts, and 0.75 is shown as "Score 75%.". Below that the title
    // and artist gathered in the loop are cleared again, so a weak guess never reaches the page.
    if (best >= 0.5) {
      row["status"] = "matched";
      row["detail"] = "Score " + std::to_string(static_cast<int>(best * 100)) + "%.";
      rows.push_back(row);
    } else {
      row["title"] = "";
      row["artist"] = "";
      fail("no-match", "No confident match was found.");
    }
  }
  return Json{{"rows", rows}};
}

}  // namespace audio::tags
