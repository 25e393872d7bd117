// Build step: packs the built front end (frontend/dist) into constant tables compiled into the shell:
// every file as one Brotli stream, a policy hash source per JavaScript file, the inline-script hash
// sources of each HTML page, exact-match perfect hash tables, and the default window icon.
//
// usage: pack_assets <dist folder> <icon.ico> <output .cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/assets.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "pack_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& plain) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(plain.size());
  if (out_size == 0) out_size = plain.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    fail("brotli compression failed");
  out.resize(out_size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The text of every <script> element of a page that has text, in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    char after = open + 7 < lower.size() ? lower[open + 7] : '>';
    if (!(after == '>' || std::isspace(static_cast<unsigned char>(after)) || after == '/')) {
      pos = open + 7;
      continue;
    }
    std::size_t tag_end = lower.find('>', open);
    if (tag_end == std::string::npos) fail("unterminated <script> tag");
    std::size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) fail("a <script> element is not closed");
    std::string text = html.substr(tag_end + 1, close - tag_end - 1);
    if (!text.empty()) out.push_back(text);
    pos = close + 8;
  }
  return out;
}

// Hash-and-displace: buckets by hash(key, 0); each bucket gets the first seed that sends all its
// keys to free slots. Every key gets a slot of its own and, with as many slots as keys, none is empty.
struct PerfectHash {
  std::vector<std::uint32_t> displacements;
  std::vector<std::size_t> slot_of;  // key index -> slot
};

PerfectHash build_perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  PerfectHash ph;
  if (n == 0) return ph;
  const std::size_t buckets = std::max<std::size_t>(1, (n + 1) / 2);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) members[host::static_map_hash(keys[i], 0) % buckets].push_back(i);
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return members[a].size() > members[b].size(); });
  std::vector<bool> taken(n, false);
  ph.displacements.assign(buckets, 0);
  ph.slot_of.assign(n, 0);
  for (std::size_t b : order) {
    if (members[b].empty()) continue;
    for (std::uint32_t d = 1;; ++d) {
      if (d == 0xFFFFFFFFu) fail("no perfect hash found");
      std::vector<std::size_t> slots;
      bool ok = true;
      for (std::size_t k : members[b]) {
        std::size_t s = host::static_map_hash(keys[k], d) % n;
        if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
          ok = false;
          break;
        }
        slots.push_back(s);
      }
      if (!ok) continue;
      for (std::size_t i = 0; i < slots.size(); ++i) {
        taken[slots[i]] = true;
        ph.slot_of[members[b][i]] = slots[i];
      }
      ph.displacements[b] = d;
      break;
    }
  }
  return ph;
}

// A C++ string literal for arbitrary bytes (three-digit octal escapes never run into the next byte).
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 120) {
      out += "\"\n\"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?' && !(c >= '0' && c <= '7')) {
      out += static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
  }
  return out + "\"";
}

// The first image of an .ico file, which must be a 32 by 32 PNG, as RGBA bytes.
std::string ico_first_image_rgba(const std::string& ico) {
  auto u16 = [&](std::size_t o) { return std::uint32_t(std::uint8_t(ico[o])) | std::uint32_t(std::uint8_t(ico[o + 1])) << 8; };
  auto u32 = [&](std::size_t o) { return u16(o) | u16(o + 2) << 16; };
  if (ico.size() < 22 || u16(0) != 0 || u16(2) != 1 || u16(4) == 0) fail("the icon is not an .ico file");
  std::uint32_t size = u32(6 + 8), offset = u32(6 + 12);
  if (std::uint64_t(offset) + size > ico.size()) fail("the icon's first image lies outside the file");
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, ico.data() + offset, size))
    fail("the icon's first image is not a PNG");
  image.format = PNG_FORMAT_RGBA;
  if (image.width != 32 || image.height != 32) fail("the icon's first image is not 32 by 32");
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) fail("the icon's first image does not decode");
  return rgba;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: pack_assets <dist folder> <icon.ico> <output .cpp>");
  const fs::path dist = argv[1];
  if (!fs::is_directory(dist) || !fs::exists(dist / "index.html"))
    fail("no built front end at " + dist.string() + " (run the front-end build first)");

  struct File {
    std::string key;
    std::string plain;
  };
  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dist).generic_string();
    files.push_back({"/" + rel, read_file(e.path())});
  }
  // The walk's order: by file name, upper and lower case compared alike.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    std::string x = a.key, y = b.key;
    std::transform(x.begin(), x.end(), x.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(y.begin(), y.end(), y.begin(), [](unsigned char c) { return std::tolower(c); });
    return x != y ? x < y : a.key < b.key;
  });

  std::vector<std::string> keys, stored, script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (const auto& f : files) {
    if (f.plain.find('\r') != std::string::npos && (f.key.ends_with(".js") || f.key.ends_with(".html")))
      std::cerr << "pack_assets: warning: " << f.key << " holds carriage returns\n";
    keys.push_back(f.key);
    stored.push_back(brotli(f.plain));
    if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) script_hashes.push_back(sha256_source(f.plain));
    if (f.key.ends_with(".html")) {
      std::vector<std::string> sources;
      for (const auto& s : inline_scripts(f.plain)) sources.push_back(sha256_source(s));
      pages.emplace_back(f.key, std::move(sources));
    }
  }

  std::ostringstream out;
  out << "// Generated by pack_assets from the built front end. Do not edit.\n"
      << "#include \"host/assets.hpp\"\n\nnamespace {\n\nusing host::ByteView;\n\n";
  for (std::size_t i = 0; i < stored.size(); ++i)
    out << "const char kAsset" << i << "[] = " << literal(stored[i]) << ";\n";

  auto ph = build_perfect_hash(keys);
  std::vector<std::size_t> by_slot(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) by_slot[ph.slot_of[i]] = i;
  out << "\nconst std::uint32_t kAssetDisplacements[] = {";
  for (auto d : ph.displacements) out << d << "u,";
  out << "};\n\nconst host::StaticHashMap<ByteView>::Entry kAssetEntries[] = {\n";
  for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
    std::size_t i = by_slot[slot];
    out << "  {" << literal(keys[i]) << ", ByteView(reinterpret_cast<const std::uint8_t*>(kAsset" << i << "), "
        << stored[i].size() << ")},\n";
  }
  out << "};\n\nconst host::StaticHashMap<ByteView> kAssets{kAssetDisplacements, " << ph.displacements.size()
      << ", kAssetEntries, " << keys.size() << "};\n\n";

  out << "const host::CspHashSource kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) out << "  {host::CspHashSource::Kind::Script, " << literal(h) << "},\n";
  if (script_hashes.empty()) out << "  {host::CspHashSource::Kind::Script, \"\"},\n";
  out << "};\n\n";

  std::vector<std::string> page_keys;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    page_keys.push_back(pages[p].first);
    out << "const host::CspHashSource kPage" << p << "Hashes[] = {\n";
    for (const auto& h : pages[p].second) out << "  {host::CspHashSource::Kind::Script, " << literal(h) << "},\n";
    if (pages[p].second.empty()) out << "  {host::CspHashSource::Kind::Script, \"\"},\n";
    out << "};\n";
  }
  auto pph = build_perfect_hash(page_keys);
  std::vector<std::size_t> page_by_slot(page_keys.size());
  for (std::size_t i = 0; i < page_keys.size(); ++i) page_by_slot[pph.slot_of[i]] = i;
  out << "\nconst std::uint32_t kPageDisplacements[] = {";
  for (auto d : pph.displacements) out << d << "u,";
  if (pph.displacements.empty()) out << "0u";
  out << "};\n\nconst host::StaticHashMap<host::HashList>::Entry kPageEntries[] = {\n";
  for (std::size_t slot = 0; slot < page_by_slot.size(); ++slot) {
    std::size_t p = page_by_slot[slot];
    out << "  {" << literal(page_keys[p]) << ", host::HashList{kPage" << p << "Hashes, " << pages[p].second.size()
        << "}},\n";
  }
  out << "};\n\nconst host::StaticHashMap<host::HashList> kPages{kPageDisplacements, " << pph.displacements.size()
      << ", kPageEntries, " << page_keys.size() << "};\n\n";

  const std::string icon = ico_first_image_rgba(read_file(argv[2]));
  out << "const char kDefaultIcon[] = " << literal(icon) << ";\n\n}  // namespace\n\n"
      << "namespace vorn::generated {\n\n"
      << "host::FrontendAssets frontend_assets() {\n"
      << "  return host::FrontendAssets{&kAssets, kScriptHashes, " << script_hashes.size() << ", &kPages};\n}\n\n"
      << "host::RgbaImage default_window_icon() {\n"
      << "  return host::RgbaImage{reinterpret_cast<const std::uint8_t*>(kDefaultIcon), 32, 32};\n}\n\n"
      << "}  // namespace vorn::generated\n";

  const std::string text = out.str();
  // Rewrite only when the content changed, so an unchanged front end rebuilds nothing.
  std::error_code ec;
  if (fs::exists(argv[3], ec) && read_file(argv[3]) == text) return 0;
  std::ofstream o(argv[3], std::ios::binary | std::ios::trunc);
  if (!o) fail(std::string("cannot write ") + argv[3]);
  o << text;
  return o ? 0 : 1;
}
