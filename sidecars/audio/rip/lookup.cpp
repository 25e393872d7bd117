/*
 * Finds album matches for a disc online and downloads cover images. lookup_disc asks the album
 * service by disc id, turns each fitting release into a match with its covers, and ends the list
 * with disc_match, which is built from the disc alone. load_services supplies the base addresses
 * and extra cover hosts that these functions are given, and fetch_cover checks an address against
 * them before downloading. Requests go through get, whose Reply keeps transport errors apart from
 * HTTP statuses.
 */
#include "audio/rip/lookup.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/app_data.hpp"
#include "host/https_client.hpp"

namespace audio::rip {

namespace fs = std::filesystem;
using sidecar::Json;

namespace {

// A value that is not an object also gives an empty string, so nested parts of a reply can be
// passed in unchecked.
std::string str(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host of an https:// address (lower case, without port or user part); empty for anything else.
std::string https_host(const std::string& url) {
  static const std::string scheme = "https://";
  if (url.size() <= scheme.size() || lower(url.substr(0, scheme.size())) != scheme) return {};
  std::string rest = url.substr(scheme.size());
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // An address with a user part is refused outright, so text before an '@' cannot be taken for the
  // host.
  if (authority.find('@') != std::string::npos) return {};
  // Cuts at the last colon, so "host:8443" gives "host". An authority ending in ']' is a bracketed
  // IPv6 address without a port, and its colons stay.
  std::string host = authority.substr(0, authority.rfind(':') == std::string::npos || authority.back() == ']' ? authority.size() : authority.rfind(':'));
  return lower(host);
}

// Needs a dot before the domain and something before the dot: "x.archive.org" fits "archive.org",
// while "notarchive.org" and the bare domain do not.
bool ends_with_domain(const std::string& host, const std::string& domain) {
  return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// Joins the names with the phrases the service puts between them: "A" with the phrase " feat. ",
// then "B", gives "A feat. B". An entry without its own name takes that of its artist object.
std::string artist_credit(const Json& credits) {
  std::string out;
  if (!credits.is_array()) return out;
  for (const auto& c : credits) {
    std::string name = str(c, "name");
    if (name.empty() && c.is_object() && c.contains("artist")) name = str(c["artist"], "name");
    out += name + str(c, "joinphrase");
  }
  return out;
}

// A transport failure sets error and leaves status at 0; an HTTP error sets only status. Callers
// therefore check both, and body may hold part of the data after a failure.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

Reply get(const std::string& url, const Services& services, const sidecar::CancelToken* cancel, std::size_t max_bytes,
          const std::string& accept) {
  host::HttpsOptions o;
  o.ca_file = services.ca_file;
  o.max_bytes = max_bytes;
  o.user_agent = "VornSuite/1.0 (audio CD ripping)";
  o.accept = accept;
  o.connect_timeout_seconds = 15;
  o.total_timeout = 45;
  Reply r;
  // Cancelling is noticed when data arrives, not while the connection is being made.
  o.on_data = [&](const char* d, std::size_t n) {
    if (cancel && cancel->cancelled()) return false;
    r.body.append(d, n);
    return true;
  };
  auto reply = host::https_get(url, o);
  if (!reply.ok()) {
    r.error = reply.error();
    return r;
  }
  r.status = reply.value().status;
  return r;
}

// Encodes every other byte as a percent sign and two hex digits, so "a/b" becomes "a%2Fb" and
// stays one path step.
std::string escape_path_part(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Any failure gives an empty list, so a release without reachable art still becomes a match.
Json cover_images(const std::string& release_id, const std::string& size, const Services& services, const sidecar::CancelToken* cancel) {
  Json images = Json::array();
  Reply r = get(services.cover_art + "/release/" + escape_path_part(release_id), services, cancel, 1u << 20, "application/json");
  if (!r.error.empty() || r.status != 200) return images;
  Json doc = Json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("images") || !doc["images"].is_array()) return images;
  for (const auto& im : doc["images"]) {
    std::string url = str(im, "image");
    if (url.empty()) continue;
    Json thumbs = im.is_object() ? im.value("thumbnails", Json::object()) : Json::object();
    std::string thumb = str(thumbs, "small");
    if (thumb.empty()) thumb = str(thumbs, "250");
    // Starts from the full image and replaces it only if the wanted size exists: "small" takes the
    // thumbnail, "large" takes the "large" one and then "500". Any other size keeps the full
    // image.
    std::string chosen = url;
    if (size == "small" && !thumb.empty()) chosen = thumb;
    else if (size == "large" && !str(thumbs, "large").empty()) chosen = str(thumbs, "large");
    else if (size == "large" && !str(thumbs, "500").empty()) chosen = str(thumbs, "500");
    Json e = {{"url", chosen}, {"isFront", im.is_object() && im.value("front", false) == true}};
    if (!thumb.empty()) e["thumbnailUrl"] = thumb;
    images.push_back(e);
  }
  return images;
}

}  // namespace

// A missing or unreadable settings file leaves the defaults in place.
Services load_services() {
  Services s;
  auto data = sidecar::app_data_dir();
  if (!data) return s;
  std::ifstream in(*data / "audio" / "rip-services.json", std::ios::binary);
  if (!in) return s;
  std::stringstream text;
  text << in.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  // Trailing slashes go because callers append paths that start with one. An address that is not
  // HTTPS is ignored and the default kept.
  auto base = [&](const char* key, std::string& into) {
    std::string v = str(j, key);
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (!https_host(v).empty()) into = v;  // HTTPS only
  };
  base("musicbrainz", s.musicbrainz);
  base("coverArt", s.cover_art);
  s.ca_file = str(j, "caFile");
  if (j.contains("coverHosts") && j["coverHosts"].is_array())
    for (const auto& h : j["coverHosts"])
      if (h.is_string()) s.cover_hosts.push_back(lower(h.get<std::string>()));
  return s;
}

// Fixed hosts are tried first, then subdomains of the known domains, then the configured hosts. A
// configured host must match in full; its subdomains are not included.
bool cover_url_allowed(const std::string& url, const Services& services) {
  std::string host = https_host(url);
  if (host.empty()) return false;
  static const char* exact[] = {"coverartarchive.org", "archive.org", "ia800000.us.archive.org"};
  for (const char* e : exact)
    if (host == e) return true;
  if (ends_with_domain(host, "coverartarchive.org") || ends_with_domain(host, "archive.org") || ends_with_domain(host, "discogs.com"))
    return true;
  return std::find(services.cover_hosts.begin(), services.cover_hosts.end(), host) != services.cover_hosts.end();
}

// Data tracks are left out but the others keep their disc numbers, so an untitled track 3 is
// "Track 3" whatever comes before it. A track without a performer takes the album's.
Json disc_match(const Toc& toc) {
  bool has_text = !toc.title.empty() || !toc.performer.empty();
  Json tracks = Json::array();
  for (const auto& t : toc.tracks) {
    if (t.data) continue;
    has_text = has_text || !t.title.empty();
    tracks.push_back({{"number", t.number},
                      {"title", t.title.empty() ? "Track " + std::to_string(t.number) : t.title},
                      {"artist", t.performer.empty() ? toc.performer : t.performer}});
  }
  return {{"title", toc.title.empty() ? "Unknown album" : toc.title},
          {"artist", toc.performer.empty() ? "Unknown artist" : toc.performer},
          {"albumArtist", toc.performer.empty() ? "Unknown artist" : toc.performer},
          {"source", has_text ? "CD-Text" : "Default names"},
          {"tracks", tracks},
          {"coverArt", Json::array()}};
}

// A failed lookup does not throw: its sentence goes into lookupError next to the matches.
Json lookup_disc(const Toc& toc, const std::string& preferred_art_size, const Services& services, const sidecar::CancelToken* cancel) {
  Json matches = Json::array();
  std::string id = disc_id(toc);
  std::string error;
  Reply r = get(services.musicbrainz + "/ws/2/discid/" + escape_path_part(id) + "?inc=artist-credits+recordings+labels&fmt=json",
                services, cancel, 8u << 20, "application/json");
  if (!r.error.empty()) {
    error = "The album lookup failed: " + r.error + ".";
  } else if (r.status == 404) {
    // an unknown disc: only the disc's own match
  } else if (r.status != 200) {
    error = "The album lookup failed with HTTP status " + std::to_string(r.status) + ".";
  } else {
    Json doc = Json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      error = "The album lookup answered something that is not JSON.";
    } else {
      for (const auto& rel : doc.value("releases", Json::array())) {
        // After a cancel the remaining releases are skipped, and those already collected are still
        // returned.
        if (!rel.is_object() || (cancel && cancel->cancelled())) continue;
        Json media = rel.value("media", Json::array());
        if (!media.is_array()) continue;
        // The medium that holds this disc.
        const Json* medium = nullptr;
        int position = 0;
        for (const auto& m : media) {
          if (!m.is_object()) continue;
          for (const auto& d : m.value("discs", Json::array()))
            if (str(d, "id") == id) medium = &m;
          // True only if the inner loop has just found the disc id on this medium, so the search
          // stops here. A missing position stays 0, and discNumber is then left out.
          if (medium == &m) {
            position = m.value("position", 0);
            break;
          }
        }
        // A release with a single medium is accepted even if it does not list the id. With
        // several, there is no telling which one is in the drive, so the release is skipped.
        if (!medium && media.size() == 1 && media[0].is_object()) medium = &media[0], position = 1;
        if (!medium) continue;
        Json tracks = Json::array();
        for (const auto& t : medium->value("tracks", Json::array())) {
          if (!t.is_object()) continue;
          std::string artist = artist_credit(t.value("artist-credit", Json()));
          // The credit on the release's track wins; the recording's is used only when that is
          // empty. Titles follow the same order.
          if (artist.empty() && t.contains("recording")) artist = artist_credit(t["recording"].value("artist-credit", Json()));
          // A track without a position is numbered by its place: after two collected tracks it is
          // 3.
          int number = t.contains("position") && t["position"].is_number_integer() ? t["position"].get<int>() : static_cast<int>(tracks.size()) + 1;
          std::string title = str(t, "title");
          if (title.empty() && t.contains("recording")) title = str(t["recording"], "title");
          tracks.push_back({{"number", number}, {"title", title}, {"artist", artist}});
        }
        std::string artist = artist_credit(rel.value("artist-credit", Json()));
        Json m = {{"title", str(rel, "title")}, {"artist", artist}, {"albumArtist", artist}, {"source", "MusicBrainz"},
                  {"releaseId", str(rel, "id")}, {"tracks", tracks}};
        std::string date = str(rel, "date");
        // Dates start with the year, so YYYY-MM gives YYYY; anything shorter than four characters
        // sets no year.
        if (date.size() >= 4) m["year"] = date.substr(0, 4);
        if (position > 0) m["discNumber"] = position;
        m["discTotal"] = static_cast<int>(media.size());
        // The first label with a name is taken and the rest are ignored.
        for (const auto& li : rel.value("label-info", Json::array()))
          if (li.is_object() && li.contains("label") && !str(li["label"], "name").empty()) {
            m["label"] = str(li["label"], "name");
            break;
          }
        // Makes one more request for each release that has an id, one after the other, so many
        // releases lengthen the lookup.
        m["coverArt"] = str(rel, "id").empty() ? Json::array() : cover_images(str(rel, "id"), preferred_art_size, services, cancel);
        matches.push_back(m);
      }
    }
  }
  // Added whatever happened above, so the list has at least one entry, and last, so online matches
  // come first.
  matches.push_back(disc_match(toc));
  Json out = {{"matches", matches}};
  if (!error.empty()) out["lookupError"] = error;
  return out;
}

// The file is opened only after the whole body has arrived with status 200, so a failed download
// leaves an existing target as it was.
std::optional<std::string> fetch_cover(const std::string& url, const std::string& target, const Services& services,
                                       const sidecar::CancelToken* cancel) {
  if (!cover_url_allowed(url, services)) return "The cover address is not on an allowed host; no cover was fetched.";
  Reply r = get(url, services, cancel, 16u << 20, "image/*");
  if (!r.error.empty()) return r.error + ".";
  if (r.status != 200) return "The cover download failed with HTTP status " + std::to_string(r.status) + ".";
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  // Writing to a stream that did not open leaves it failed, so a target that cannot be opened is
  // caught here too.
  if (!out) return "The cover could not be saved.";
  return std::nullopt;
}

}  // namespace audio::rip
