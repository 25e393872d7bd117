// The embedded front end: constant tables made at build time and the provider that reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// One hash source for the content security policy, e.g. "'sha256-...='".
struct CspHashSource {
  enum class Kind { Script, Style };
  Kind kind;
  std::string_view text;
};

// A read-only exact-match table generated at build time (a minimal perfect hash: every key has a
// slot of its own, no slot is empty). Lookup costs one hash and one whole-key comparison.
template <class V>
struct StaticHashMap {
  struct Entry {
    std::string_view key;
    V value;
  };
  const std::uint32_t* displacements = nullptr;  // one per bucket
  std::size_t bucket_count = 0;
  const Entry* entries = nullptr;  // slot order
  std::size_t size = 0;
};

// FNV-1a of the key with a seed; the generator and the lookup share it.
std::uint64_t static_map_hash(std::string_view key, std::uint64_t seed);

template <class V>
const typename StaticHashMap<V>::Entry* static_map_lookup(const StaticHashMap<V>& map, std::string_view key) {
  if (map.size == 0 || map.bucket_count == 0) return nullptr;
  std::uint32_t d = map.displacements[static_map_hash(key, 0) % map.bucket_count];
  std::size_t slot = static_cast<std::size_t>(static_map_hash(key, d) % map.size);
  const auto& e = map.entries[slot];
  return e.key == key ? &e : nullptr;
}

using ByteView = std::basic_string_view<std::uint8_t>;
struct HashList {
  const CspHashSource* items = nullptr;
  std::size_t count = 0;
};

// The three tables of the embedded front end; all fields refer to constant data.
struct FrontendAssets {
  const StaticHashMap<ByteView>* assets = nullptr;      // key -> one Brotli stream
  const CspHashSource* script_hashes = nullptr;         // one per JavaScript file
  std::size_t script_hash_count = 0;
  const StaticHashMap<HashList>* page_hashes = nullptr;  // page key -> inline script sources
};

struct RgbaImage {
  const std::uint8_t* rgba = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the window host asks of the front end. Any thread may call it; it keeps no state.
class AssetProvider {
 public:
  explicit AssetProvider(FrontendAssets assets) : assets_(assets) {}

  void prepare() const {}
  // The plain bytes of one asset, decoded anew; none when absent or the stream does not decode.
  std::optional<std::vector<std::uint8_t>> read_asset(std::string_view key) const;
  // Every (key, stored stream) pair in table order; nothing decoded.
  std::vector<std::pair<std::string_view, ByteView>> list_assets() const;
  // All script hashes in order, then the page's own sources.
  std::vector<CspHashSource> hashes_for_page(std::string_view page_key) const;

  const FrontendAssets& tables() const { return assets_; }

 private:
  FrontendAssets assets_;
};

// An answer on the app origin: the bytes, the key found, and its media type.
struct AssetAnswer {
  std::string key;
  std::vector<std::uint8_t> bytes;
  std::string mime;
  bool is_html = false;
};

// Resolves a request path on the app origin through the key fallback chain
// (path, path + ".html", path + "/index.html", "/index.html"); none only when even the entry page is missing.
std::optional<AssetAnswer> resolve_app_asset(const AssetProvider& provider, std::string_view request_path);

}  // namespace host
