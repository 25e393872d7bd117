// Album lookups for a disc: the record database by disc id, each release's images from the cover-art
// archive, and the match made from the disc itself (CD-Text, else default names) that is always
// offered last, so a disc the database does not know, or a lookup that fails, can still be ripped.
// Addresses come from <data>/audio/rip-services.json when it sets them ({"musicbrainz", "coverArt",
// "discogs", "caFile", "coverHosts"}); covers are fetched only from allow-listed hosts over HTTPS.
#pragma once

#include <string>

#include "audio/rip/drive.hpp"
#include "common/protocol.hpp"

namespace audio::rip {

struct Services {
  std::string musicbrainz = "https://musicbrainz.org";
  std::string cover_art = "https://coverartarchive.org";
  std::string discogs = "https://api.discogs.com";
  std::string ca_file;                  // extra trusted authority (loopback stand-ins)
  std::vector<std::string> cover_hosts;  // hosts allowed beside the built-in ones
};
Services load_services();

// Whether a cover may be fetched from `url`: HTTPS, and a host of the cover-art archive, its parent
// archive's storage, the record database's image hosts, or one the services file adds.
bool cover_url_allowed(const std::string& url, const Services& services);

// {matches: [DiscMatch], lookupError?}: the record database's releases for the disc id, then with a
// personal token the Discogs releases they link to (or, without a link, that a search by the disc's
// names finds) whose track list fits the disc, and last the disc's own match.
sidecar::Json lookup_disc(const Toc& toc, const std::string& preferred_art_size, const Services& services,
                          const sidecar::CancelToken* cancel, const std::string& discogs_token = {});

// The match built from the disc's CD-Text, else default names ("Track N").
sidecar::Json disc_match(const Toc& toc);

// Fetches an allow-listed cover into `target` (at most 16 MiB); the failure's sentence or nullopt.
std::optional<std::string> fetch_cover(const std::string& url, const std::string& target, const Services& services,
                                       const sidecar::CancelToken* cancel);

}  // namespace audio::rip
