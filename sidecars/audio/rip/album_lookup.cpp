/*
 * Builds the list of album matches for a disc and downloads a chosen cover. A lookup starts from
 * the disc id, turns each fitting MusicBrainz release into a match with its images, and remembers
 * the Discogs releases these link to. With a token those releases, or the results of a search by
 * name, are fetched and kept if their track count fits. The match made from the disc itself is
 * added last, so the list is not empty even when the requests fail. Failures travel as text beside
 * the matches instead of as exceptions, and the first one is kept.
 */
#include "audio/rip/album_lookup.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/app_data.hpp"
#include "host/https_client.hpp"
#include "host/text.hpp"

namespace audio::rip {

namespace fs = std::filesystem;
using sidecar::Json;

namespace {

// Reads a string member without throwing: a value that is no object, a missing key and a member of
// another type all give an empty string. The parsers below lean on this to walk through answers
// whose shape is not certain.
std::string text_at(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host of an https:// address (lower case, without port or user part); empty for anything else.
std::string https_host(const std::string& url) {
  // The length test comes first, so the bare scheme with nothing behind it counts as no address.
  static const std::string scheme = "https://";
  if (url.size() <= scheme.size() || host::ascii_lower(url.substr(0, scheme.size())) != scheme) return {};
  std::string rest = url.substr(scheme.size());
  // The authority ends at the first slash, question mark or hash; without one, find_first_of gives
  // npos and substr takes all the rest.
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) return {};
  // A port is cut at the last colon, so "Example.org:8443" becomes "example.org" once lowered. A
  // closing bracket at the end means an IPv6 address without a port, whose colons must stay. The
  // search for a colon comes before back(), which must not be called on an empty authority.
  std::string host = authority.substr(0, authority.rfind(':') == std::string::npos || authority.back() == ']' ? authority.size() : authority.rfind(':'));
  return host::ascii_lower(host);
}

// True for a subdomain only, not for the domain itself. "img.discogs.com" passes because a dot
// stands before the suffix; "notdiscogs.com" has the same ending but a "t" in that place and
// fails.
bool ends_with_domain(const std::string& host, const std::string& domain) {
  return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// Joins the credited names with the phrases the database puts between them: "A" with the phrase "
// & " followed by "B" gives "A & B". The name printed in the credit wins over the artist's own
// entry, which is used only when the credit has none.
std::string artist_credit(const Json& credits) {
  std::string out;
  if (!credits.is_array()) return out;
  for (const auto& c : credits) {
    std::string name = text_at(c, "name");
    if (name.empty() && c.is_object() && c.contains("artist")) name = text_at(c["artist"], "name");
    out += name + text_at(c, "joinphrase");
  }
  return out;
}

// Holds either an error text, with the status left at 0, or a status and a body. Callers must test
// the error first, since a transfer that broke off may have left part of a body behind.
struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

// Makes one request and gathers the body in memory, up to the caller's limit. An HTTP status such
// as 404 is not an error here; the caller decides what it means.
Reply get(const std::string& url, const Services& services, const sidecar::CancelToken* cancel, std::size_t max_bytes,
          const std::string& accept, std::vector<std::string> headers = {},
          std::function<bool(const std::string&)> allow_redirect = nullptr) {
  host::HttpsOptions o;
  o.headers = std::move(headers);
  o.allow_redirect = std::move(allow_redirect);
  o.ca_file = services.ca_file;
  o.max_bytes = max_bytes;
  o.user_agent = "VornSuite/1.0 (audio CD ripping)";
  o.accept = accept;
  o.connect_timeout_seconds = 15;
  o.total_timeout = 45;
  Reply r;
  // The callback holds references to the local reply and to the cancel token, so it must not be
  // used after this call returns. The token is looked at when data arrives, not between blocks.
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

// Percent-encodes an id so that it stays one part of the path: "a/b" becomes "a%2Fb" instead of
// adding a level.
std::string escape_path_part(const std::string& s) {
  std::string out;
  // The unsigned type matters twice: isalnum needs a value that is not negative, and a byte from
  // 0x80 up would otherwise print as more than two hex digits and be cut by the buffer.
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

// Lists a release's images, each with the address for the wanted size. Images are an extra, so a
// failed request, another status or an unreadable answer gives an empty list and no error.
Json cover_images(const std::string& release_id, const std::string& size, const Services& services, const sidecar::CancelToken* cancel) {
  Json images = Json::array();
  Reply r = get(services.cover_art + "/release/" + escape_path_part(release_id), services, cancel, 1u << 20, "application/json");
  if (!r.error.empty() || r.status != 200) return images;
  // With exceptions turned off, text that cannot be parsed comes back as a discarded value, which
  // has to be tested before use.
  Json doc = Json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("images") || !doc["images"].is_array()) return images;
  for (const auto& im : doc["images"]) {
    std::string url = text_at(im, "image");
    if (url.empty()) continue;
    Json thumbs = im.is_object() ? im.value("thumbnails", Json::object()) : Json::object();
    std::string thumb = text_at(thumbs, "small");
    if (thumb.empty()) thumb = text_at(thumbs, "250");
    // The full image is the starting point and stays chosen for "original" or when no fitting
    // thumbnail exists. "small" takes the small thumbnail, else the 250 one; "large" takes the
    // large one, else the 500 one.
    std::string chosen = url;
    if (size == "small" && !thumb.empty()) chosen = thumb;
    else if (size == "large" && !text_at(thumbs, "large").empty()) chosen = text_at(thumbs, "large");
    else if (size == "large" && !text_at(thumbs, "500").empty()) chosen = text_at(thumbs, "500");
    Json e = {{"url", chosen}, {"isFront", im.is_object() && im.value("front", false) == true}};
    if (!thumb.empty()) e["thumbnailUrl"] = thumb;
    images.push_back(e);
  }
  return images;
}

// --- the record database with a personal token ------------------------------------------------------

// A token fit for the Authorization header: printable ASCII without spaces, at most 200 characters.
bool token_usable(const std::string& token) {
  // The token goes into a header line unescaped, so a line break in it would end that line early.
  // Bytes from 0x80 up are refused too, which rules out accented letters.
  if (token.empty() || token.size() > 200) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

// Encodes a value for the query part, so that its own signs are not read as separators: "Rock &
// Roll" becomes "Rock%20%26%20Roll" and stays a single parameter.
std::string query_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Carries what the requests of one lookup share. It keeps a reference to the services and a plain
// pointer to the cancel token, so both must outlive it.
struct Discogs {
  const Services& services;
  std::string token;
  const sidecar::CancelToken* cancel;
  std::string error;  // the first failure's sentence

  // The JSON answer of `path`, or null after noting the failure (the token never appears in it).
  Json call(const std::string& path) {
    Reply r = get(services.discogs + path, services, cancel, 4u << 20, "application/json", {"Authorization: Discogs token=" + token});
    // A 404 leaves through its own return without a noted failure: a release that is gone just
    // gives no match.
    std::string failure;
    if (!r.error.empty()) failure = "The Discogs lookup failed: " + r.error + ".";
    else if (r.status == 401 || r.status == 403) failure = "Discogs refused the personal access token (HTTP " + std::to_string(r.status) + "); check it in Settings.";
    else if (r.status == 404) return nullptr;
    else if (r.status != 200) failure = "The Discogs lookup failed with HTTP status " + std::to_string(r.status) + ".";
    if (failure.empty()) {
      // A discarded parse result is not an object either, so this one test covers broken text as
      // well as other kinds of JSON.
      Json doc = Json::parse(r.body, nullptr, false);
      if (doc.is_object()) return doc;
      failure = "The Discogs lookup answered something that is not JSON.";
    }
    // A later failure does not replace the first, which is what lookup_disc reports.
    if (error.empty()) error = failure;
    return nullptr;
  }

  // The release as a match for a disc of `audio_tracks` tracks (the `disc`-th medium of a set), or null
  // when its track list does not fit the disc.
  Json release(const std::string& id, int audio_tracks, int disc) {
    Json rel = call("/releases/" + escape_path_part(id));
    if (!rel.is_object()) return nullptr;
    // A comma joins without a space before it and other joins get one on both sides: "A" with "&"
    // and then "B" gives "A & B". The last artist may carry a join too, so trailing spaces are
    // trimmed.
    auto names = [](const Json& artists) {
      std::string out;
      if (!artists.is_array()) return out;
      for (const auto& a : artists) {
        out += text_at(a, "name");
        std::string join = text_at(a, "join");
        if (!join.empty()) out += join == "," ? ", " : " " + join + " ";
      }
      while (!out.empty() && out.back() == ' ') out.pop_back();
      return out;
    };
    std::string artist = names(rel.value("artists", Json::array()));
    // Tracks of this disc: positions "2-05" or "2.05" belong to the second disc, plain ones to a single disc.
    const Json tracklist = rel.value("tracklist", Json::array());
    // These pointers refer to entries of the local tracklist copy, which therefore has to stay
    // unchanged while they are used.
    std::vector<const Json*> listed;
    for (const auto& t : tracklist) {
      // An entry that names its type must be a track, which leaves out headings; one without a
      // type counts as a track.
      if (!t.is_object() || (t.contains("type_") && text_at(t, "type_") != "track")) continue;
      std::string pos = text_at(t, "position");
      // For "2-05" the part before the dash reads as 2 and is compared with the wanted disc. A
      // prefix that does not start with a number reads as 0 and fits no disc, since discs count
      // from 1. A position without a separator, such as "7", is kept whatever the disc.
      auto cut = pos.find_first_of("-.");
      if (cut != std::string::npos && std::atoi(pos.substr(0, cut).c_str()) != disc) continue;
      listed.push_back(&t);
    }
    // The count is the test that this edition fits: for a disc of 12 audio tracks, a release that
    // lists 11 or 13 is turned down instead of giving names that are shifted against the tracks.
    if (static_cast<int>(listed.size()) != audio_tracks) return nullptr;
    Json tracks = Json::array();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // Numbers follow the order of the list, not the position text, and a track without artists
      // of its own takes the album's.
      std::string track_artist = names(listed[i]->value("artists", Json::array()));
      tracks.push_back({{"number", static_cast<int>(i) + 1}, {"title", text_at(*listed[i], "title")}, {"artist", track_artist.empty() ? artist : track_artist}});
    }
    Json m = {{"title", text_at(rel, "title")}, {"artist", artist}, {"albumArtist", artist}, {"source", "Discogs"},
              {"releaseId", rel.contains("id") ? rel["id"].dump() : id}, {"tracks", tracks}};
    // A year of 0 or less is left out, and the year is stored as text, as in the MusicBrainz
    // matches.
    if (rel.contains("year") && rel["year"].is_number_integer() && rel["year"].get<int>() > 0) m["year"] = std::to_string(rel["year"].get<int>());
    for (const auto& g : rel.value("genres", Json::array()))
      if (g.is_string()) {
        m["genre"] = g.get<std::string>();
        break;
      }
    for (const auto& l : rel.value("labels", Json::array()))
      if (!text_at(l, "name").empty()) {
        m["label"] = text_at(l, "name");
        break;
      }
    Json images = Json::array();
    for (const auto& im : rel.value("images", Json::array())) {
      std::string url = text_at(im, "uri");
      if (url.empty()) continue;
      Json e = {{"url", url}, {"isFront", text_at(im, "type") == "primary"}};
      if (!text_at(im, "uri150").empty()) e["thumbnailUrl"] = text_at(im, "uri150");
      images.push_back(e);
    }
    m["coverArt"] = images;
    return m;
  }

  // Release ids whose title and artist fit, from the database's search.
  std::vector<std::string> search(const std::string& title, const std::string& artist) {
    std::vector<std::string> ids;
    // At most five CD releases are asked for. The artist narrows the search only when it is known.
    std::string q = "/database/search?type=release&format=CD&per_page=5&release_title=" + query_escape(title);
    if (!artist.empty()) q += "&artist=" + query_escape(artist);
    Json found = call(q);
    if (!found.is_object()) return ids;
    for (const auto& r : found.value("results", Json::array()))
      if (r.is_object() && r.contains("id") && r["id"].is_number_integer()) ids.push_back(std::to_string(r["id"].get<long long>()));
    return ids;
  }
};

// The Discogs release a database release links to ("https://www.discogs.com/release/123-name"), or "".
std::string linked_discogs_release(const Json& rel) {
  // Goes on to the next relation when an address has no "/release/" part or no digits after it, so
  // the first usable link wins.
  for (const auto& r : rel.value("relations", Json::array())) {
    if (text_at(r, "type") != "discogs" || !r.contains("url")) continue;
    std::string url = text_at(r["url"], "resource");
    auto at = url.find("/release/");
    if (at == std::string::npos) continue;
    std::string id;
    // The 9 skips the length of "/release/"; reading then stops at the first character that is no
    // digit, so "123-name" gives "123".
    for (std::size_t i = at + 9; i < url.size() && std::isdigit(static_cast<unsigned char>(url[i])); ++i) id += url[i];
    if (!id.empty()) return id;
  }
  return {};
}

}  // namespace

// Starts from the built-in addresses and replaces only what the file sets properly. A missing or
// unreadable file, or one that is not a JSON object, leaves the defaults in force.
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
  // Slashes at the end are dropped because each request path begins with one. A missing or
  // unusable value leaves the default address as it was.
  auto base = [&](const char* key, std::string& into) {
    std::string v = text_at(j, key);
    while (!v.empty() && v.back() == '/') v.pop_back();
    if (!https_host(v).empty()) into = v;  // HTTPS only
  };
  base("musicbrainz", s.musicbrainz);
  base("coverArt", s.cover_art);
  base("discogs", s.discogs);
  s.ca_file = text_at(j, "caFile");
  // Hosts are lowered because https_host returns lower case and the comparison is exact. An entry
  // has to be given without scheme or port, since https_host drops both.
  if (j.contains("coverHosts") && j["coverHosts"].is_array())
    for (const auto& h : j["coverHosts"])
      if (h.is_string()) s.cover_hosts.push_back(host::ascii_lower(h.get<std::string>()));
  return s;
}

bool cover_url_allowed(const std::string& url, const Services& services) {
  // An empty host stands for an address that is not HTTPS, carries a user part or cannot be read,
  // and is refused before the lists are tried.
  std::string host = https_host(url);
  if (host.empty()) return false;
  static const char* exact[] = {"coverartarchive.org", "archive.org", "ia800000.us.archive.org"};
  for (const char* e : exact)
    if (host == e) return true;
  // Subdomains are accepted here. The bare names in the list above need their own entries because
  // ends_with_domain does not match a domain against itself.
  if (ends_with_domain(host, "coverartarchive.org") || ends_with_domain(host, "archive.org") || ends_with_domain(host, "discogs.com"))
    return true;
  return std::find(services.cover_hosts.begin(), services.cover_hosts.end(), host) != services.cover_hosts.end();
}

Json disc_match(const Toc& toc) {
  bool has_text = !toc.title.empty() || !toc.performer.empty();
  Json tracks = Json::array();
  // Data tracks are left out but the others keep their disc numbers, so a disc that begins with a
  // data track starts its list at 2.
  for (const auto& t : toc.tracks) {
    if (t.data) continue;
    has_text = has_text || !t.title.empty();
    tracks.push_back({{"number", t.number},
                      {"title", t.title.empty() ? "Track " + std::to_string(t.number) : t.title},
                      {"artist", t.performer.empty() ? toc.performer : t.performer}});
  }
  // The two source names are also compared in the batch code to find albums that need review, so a
  // change here must be made there too.
  return {{"title", toc.title.empty() ? "Unknown album" : toc.title},
          {"artist", toc.performer.empty() ? "Unknown artist" : toc.performer},
          {"albumArtist", toc.performer.empty() ? "Unknown artist" : toc.performer},
          {"source", has_text ? "CD-Text" : "Default names"},
          {"tracks", tracks},
          {"coverArt", Json::array()}};
}

Json lookup_disc(const Toc& toc, const std::string& preferred_art_size, const Services& services, const sidecar::CancelToken* cancel,
                 const std::string& discogs_token) {
  Json matches = Json::array();
  std::string id = disc_id(toc);
  std::string error;
  // Discogs releases the database links to, with the disc's place in the set.
  std::vector<std::pair<std::string, int>> linked;
  // The disc id leads straight to the releases that hold it. Artists, recordings, labels and links
  // are asked for in the same request.
  Reply r = get(services.musicbrainz + "/ws/2/discid/" + escape_path_part(id) + "?inc=artist-credits+recordings+labels+url-rels&fmt=json",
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
        // After a cancel the remaining releases are passed over, so the matches gathered so far
        // are still returned.
        if (!rel.is_object() || (cancel && cancel->cancelled())) continue;
        Json media = rel.value("media", Json::array());
        if (!media.is_array()) continue;
        // The medium that holds this disc.
        const Json* medium = nullptr;
        int position = 0;
        // In a set, only the medium that lists this disc id has the right tracks. The pointer
        // refers to the local media copy, which must live as long as it is used.
        for (const auto& m : media) {
          if (!m.is_object()) continue;
          for (const auto& d : m.value("discs", Json::array()))
            if (text_at(d, "id") == id) medium = &m;
          if (medium == &m) {
            position = m.value("position", 0);
            break;
          }
        }
        // A release with a single medium can only mean that one, even if its discs do not list the
        // id. With several media and no hit the release is skipped, since its track list would be
        // a guess.
        if (!medium && media.size() == 1 && media[0].is_object()) medium = &media[0], position = 1;
        if (!medium) continue;
        Json tracks = Json::array();
        for (const auto& t : medium->value("tracks", Json::array())) {
          if (!t.is_object()) continue;
          // The track's own credit and title come first; the recording's are used only when these
          // are empty.
          std::string artist = artist_credit(t.value("artist-credit", Json()));
          if (artist.empty() && t.contains("recording")) artist = artist_credit(t["recording"].value("artist-credit", Json()));
          // Without a position the track gets the next number in the list.
          int number = t.contains("position") && t["position"].is_number_integer() ? t["position"].get<int>() : static_cast<int>(tracks.size()) + 1;
          std::string title = text_at(t, "title");
          if (title.empty() && t.contains("recording")) title = text_at(t["recording"], "title");
          tracks.push_back({{"number", number}, {"title", title}, {"artist", artist}});
        }
        std::string artist = artist_credit(rel.value("artist-credit", Json()));
        Json m = {{"title", text_at(rel, "title")}, {"artist", artist}, {"albumArtist", artist}, {"source", "MusicBrainz"},
                  {"releaseId", text_at(rel, "id")}, {"tracks", tracks}};
        std::string date = text_at(rel, "date");
        // Only the year is kept, so "1997-05-12" gives "1997"; a shorter date gives none.
        if (date.size() >= 4) m["year"] = date.substr(0, 4);
        if (position > 0) m["discNumber"] = position;
        m["discTotal"] = static_cast<int>(media.size());
        for (const auto& li : rel.value("label-info", Json::array()))
          if (li.is_object() && li.contains("label") && !text_at(li["label"], "name").empty()) {
            m["label"] = text_at(li["label"], "name");
            break;
          }
        // This sends another request for each release with an id, so a disc with many releases
        // takes correspondingly longer.
        m["coverArt"] = text_at(rel, "id").empty() ? Json::array() : cover_images(text_at(rel, "id"), preferred_art_size, services, cancel);
        matches.push_back(m);
        std::string discogs = linked_discogs_release(rel);
        // The Discogs track filter compares with a disc number from 1 up, so an unknown position
        // is passed on as the first disc.
        if (!discogs.empty()) linked.emplace_back(discogs, position > 0 ? position : 1);
      }
    }
  }
  // This part also runs after a failed album lookup: the disc's own title can still drive the
  // search.
  if (!discogs_token.empty()) {
    int audio = 0;
    // Data tracks do not count, because the track list of the release is compared with the audio
    // tracks alone.
    for (const auto& t : toc.tracks) audio += t.data ? 0 : 1;
    if (!token_usable(discogs_token)) {
      if (error.empty()) error = "The Discogs token holds spaces or characters a token cannot have; Discogs was not asked.";
    } else {
      Discogs discogs{services, discogs_token, cancel, {}};
      // Without a linked release, search by the disc's CD-Text, else by the first match's names.
      if (linked.empty()) {
        std::string title = toc.title, artist = toc.performer;
        // Title and artist are replaced together, so that a title from the database is not
        // searched with a performer from the disc.
        if (title.empty() && !matches.empty()) title = text_at(matches[0], "title"), artist = text_at(matches[0], "artist");
        // With no title at all there is nothing to search for. Search results say nothing about
        // the place in a set, so they are tried as disc 1.
        if (!title.empty())
          for (const auto& found : discogs.search(title, artist)) linked.emplace_back(found, 1);
      }
      std::set<std::string> seen;
      for (const auto& [release, disc] : linked) {
        // Caps the requests at three different releases. The size is tested before the insert, so
        // for 10, 10, 11, 12, 13 the releases 10, 11 and 12 are asked and 13 is not. A release
        // that then fails to fit has still used one of the three.
        if (seen.size() >= 3 || !seen.insert(release).second || (cancel && cancel->cancelled())) continue;
        Json m = discogs.release(release, audio, disc);
        if (m.is_object()) matches.push_back(m);
      }
      if (error.empty()) error = discogs.error;
    }
  }
  // Callers take the first match without testing for an empty list, so this line must stay on
  // every path.
  matches.push_back(disc_match(toc));
  Json out = {{"matches", matches}};
  // An error can stand beside real matches, for example when only the second service failed.
  if (!error.empty()) out["lookupError"] = error;
  return out;
}

std::optional<std::string> fetch_cover(const std::string& url, const std::string& target, const Services& services,
                                       const sidecar::CancelToken* cancel) {
  // The address is tested before the request is made.
  if (!cover_url_allowed(url, services)) return "The cover address is not on an allowed host; no cover was fetched.";
  // Each redirect target is held to the same rule as the first address, so an allowed host cannot
  // pass the download on to another one.
  Reply r = get(url, services, cancel, 16u << 20, "image/*", {}, [&](const std::string& next) { return cover_url_allowed(next, services); });
  if (!r.error.empty()) return r.error + ".";
  if (r.status != 200) return "The cover download failed with HTTP status " + std::to_string(r.status) + ".";
  // The target is opened only after the whole body has arrived, so a failed download leaves an
  // older cover as it was.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(r.body.data(), static_cast<std::streamsize>(r.body.size()));
  if (!out) return "The cover could not be saved.";
  return std::nullopt;
}

}  // namespace audio::rip
