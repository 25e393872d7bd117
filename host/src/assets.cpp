// Reading the embedded front end: Brotli-decoding assets on demand and resolving app-origin paths.
#include "host/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "host/text.hpp"

namespace host {

// Finds embedded assets in static tables, decompresses them and maps app request paths to them.
// resolve_app_asset turns a path into a key, tries several candidates through
// AssetProvider::read_asset and has mime_for name the type. The answer carries the key that
// matched, which the page's policy needs to find its hash sources through hashes_for_page. The
// provider's methods are const and keep no decoded copies, so each read decodes anew.
// static_map_hash depends only on the key's bytes and the seed.
std::uint64_t static_map_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ (seed * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Final mix so that nearby seeds give unrelated slots.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// An absent table, an unknown key and data that does not decode completely all give nullopt, so
// callers cannot tell them apart.
std::optional<std::vector<std::uint8_t>> AssetProvider::read_asset(std::string_view key) const {
  if (!assets_.assets) return std::nullopt;
  const auto* entry = static_map_lookup(*assets_.assets, key);
  if (!entry) return std::nullopt;
  const ByteView stored = entry->value;
  std::vector<std::uint8_t> out;
  // The compressed size is only a first guess; the vector grows as decoded chunks arrive.
  out.reserve(stored.size());
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::size_t avail_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult r;
  std::uint8_t chunk[65536];
  // The whole input is handed over at once, so a full chunk is the only reason to go round again.
  // A request for more input means truncated data and ends in nullopt.
  do {
    std::size_t avail_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past the last byte it wrote, so only the filled part of the
    // chunk is copied.
    out.insert(out.end(), chunk, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // The state is freed before the result is judged, so the failure path does not leak it.
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// The values are the stored bytes, still compressed; read_asset gives the decoded content.
std::vector<std::pair<std::string_view, ByteView>> AssetProvider::list_assets() const {
  std::vector<std::pair<std::string_view, ByteView>> out;
  if (!assets_.assets) return out;
  for (std::size_t i = 0; i < assets_.assets->size; ++i)
    out.emplace_back(assets_.assets->entries[i].key, assets_.assets->entries[i].value);
  return out;
}

// The script hashes common to every page come first, then those of this page. A page without an
// entry gets only the common ones. The key must be the matched asset key, such as "/index.html",
// not the raw request path.
std::vector<CspHashSource> AssetProvider::hashes_for_page(std::string_view page_key) const {
  std::vector<CspHashSource> out(assets_.script_hashes, assets_.script_hashes + assets_.script_hash_count);
  if (assets_.page_hashes) {
    if (const auto* e = static_map_lookup(*assets_.page_hashes, page_key))
      out.insert(out.end(), e->value.items, e->value.items + e->value.count);
  }
  return out;
}

namespace {


// Percent-decodes, then replaces byte sequences that are not UTF-8 by U+FFFD.
std::string decode_path_lossy(std::string_view in) { return utf8_lossy(percent_decode(in)); }

// The size test comes first, since std::equal would otherwise read past the end of a short asset.
bool bytes_start_with(const std::vector<std::uint8_t>& b, std::initializer_list<std::uint8_t> sig) {
  return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
}

std::string mime_for(const std::string& key, const std::vector<std::uint8_t>& bytes) {
  // The content's own signature first.
  if (bytes_start_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  if (bytes_start_with(bytes, {'w', 'O', 'F', '2'}) || bytes_start_with(bytes, {'w', 'O', 'F', 'F'}))
    return "application/font-woff";
  if (bytes_start_with(bytes, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
  if (bytes_start_with(bytes, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (bytes_start_with(bytes, {'G', 'I', 'F', '8'})) return "image/gif";
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot before the last slash belongs to a directory, so "/v1.2/page" has no extension and falls
  // through to text/html.
  std::string ext = (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? "" : key.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "wasm") return "application/wasm";
  if (ext == "webp") return "image/webp";
  if (ext == "txt") return "text/plain";
  return "text/html";
}

}  // namespace

// For example "/docs/./intro/?x=1" becomes the key "/docs/intro", and then "/docs/intro",
// "/docs/intro.html", "/docs/intro/index.html" and "/index.html" are tried in turn.
std::optional<AssetAnswer> resolve_app_asset(const AssetProvider& provider, std::string_view request_path) {
  std::string_view p = request_path;
  // Query and fragment are cut before decoding, so an encoded "%3F" remains part of the file name.
  auto cut = p.find_first_of("?#");
  if (cut != std::string_view::npos) p = p.substr(0, cut);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = decode_path_lossy(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // Segments split at '/' and '\'; empty and "." segments vanish, ".." stays as a segment.
  std::string key;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final segment is added too.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      std::string seg = path.substr(start, i - start);
      if (!seg.empty() && seg != ".") key += "/" + seg;
      start = i + 1;
    }
  }
  if (key.empty()) key = "/";

  // The exact key wins over the derived names. The entry page comes last, so a route known only to
  // the front end still loads it, and nullopt means that even this page could not be read.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& k : candidates) {
    if (auto bytes = provider.read_asset(k)) {
      AssetAnswer a;
      a.key = k;
      a.is_html = k.size() >= 5 && k.compare(k.size() - 5, 5, ".html") == 0;
      // The content's own signature names the type where it has one, else the requested path's ending.
      a.mime = mime_for(key, *bytes);
      a.bytes = std::move(*bytes);
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace host
