/*
 * Brings window background colours to one form, "#rrggbb" in lower case, and keeps one per window
 * label in a small text file in the configuration directory. Writing and reading find that file
 * through the same label check, so both agree on the path. The text read back goes through the
 * same parser as a colour given as JSON, so a damaged file yields no colour instead of a malformed
 * one.
 */
#include "host/window_background.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "host/base_directories.hpp"

namespace host {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

// One file per window, named by its label; a label that is not a plain name keeps nothing.
std::optional<std::filesystem::path> file_of(const std::string& identifier, const std::string& label) {
  // The length limit and the narrow alphabet keep dots and path separators out of the file name,
  // so a label cannot point outside the directory.
  if (label.empty() || label.size() > 64) return std::nullopt;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return std::nullopt;
  auto dir = base_directory_path(BaseDirectory::AppConfig, identifier);
  if (!dir) return std::nullopt;
  return *dir / ("window-" + label + ".background");
}

}  // namespace

// Takes "#rgb", "#rrggbb" or an array of three or four integers from 0 to 255; anything else gives
// nullopt. "#AbC" becomes "#aabbcc" and [255, 0, 16] becomes "#ff0010".
std::optional<std::string> parse_background_color(const Json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return std::nullopt;
    std::string out = "#";
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (!is_hex(text[i])) return std::nullopt;
      out += lower(text[i]);
      if (text.size() == 4) out += lower(text[i]);
    }
    return out;
  }
  if (!value.is_array() || (value.size() != 3 && value.size() != 4)) return std::nullopt;
  char out[8];
  int channels[3];
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!value[i].is_number_integer()) return std::nullopt;
    auto n = value[i].get<long long>();
    if (n < 0 || n > 255) return std::nullopt;
    // A fourth value must pass the same range check but is then dropped.
    if (i < 3) channels[i] = static_cast<int>(n);
  }
  // The buffer holds exactly seven characters and the terminator; the range check above keeps each
  // channel to two digits.
  std::snprintf(out, sizeof out, "#%02x%02x%02x", channels[0], channels[1], channels[2]);
  return std::string(out);
}

std::optional<std::string> remembered_window_background(const std::string& identifier, const std::string& label) {
  auto file = file_of(identifier, label);
  if (!file) return std::nullopt;
  std::ifstream in(*file);
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  return parse_background_color(Json(text));
}

Status remember_window_background(const std::string& identifier, const std::string& label, const std::string& color) {
  auto file = file_of(identifier, label);
  if (!file) return make_error("the window's label cannot name a file");
  std::error_code ec;
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return make_error("cannot make " + file->parent_path().string() + ": " + ec.message());
  // The new text goes to a neighbour in the same directory and is then renamed over the old file,
  // so a failed write leaves the earlier colour in place.
  auto temp = *file;
  temp += ".new";
  {
    // A failed open also leaves the stream in a failed state, so the one check after the flush
    // covers opening and writing. The inner block closes the file before the rename.
    std::ofstream out(temp, std::ios::trunc);
    out << color << '\n';
    if (!out.flush()) return make_error("cannot write " + temp.string());
  }
  std::filesystem::rename(temp, *file, ec);
  if (ec) return make_error("cannot replace " + file->string() + ": " + ec.message());
  return {};
}

}  // namespace host
