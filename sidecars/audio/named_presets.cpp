/*
 * Keeps the user's named presets as one JSON array in the application data folder. Each command
 * takes the lock, loads the whole list and works on that copy; saving and deleting then write the
 * whole list back. Nothing is cached between commands, so the file is the only state.
 */
#include "audio/named_presets.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "audio/audio_formats.hpp"
#include "common/app_data.hpp"
#include "host/text.hpp"

namespace audio {

namespace fs = std::filesystem;
using sidecar::CommandContext;
using sidecar::CommandError;
using sidecar::Json;
using sidecar::Payload;

namespace {

constexpr std::size_t kLongestName = 120;
constexpr std::size_t kLargestSettings = 64 * 1024;
// Held from load to save. Without it, two commands in this process could start from the same list
// and the later write would drop the earlier change.
std::mutex g_mu;

fs::path store() {
  auto data = sidecar::app_data_dir();
  if (!data) throw CommandError{"The application data folder is not available (HOME is not set)."};
  return *data / "audio" / "named-presets.json";
}

// The stored list; a damaged file is refused (and left alone) rather than overwritten.
Json load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // Before the first save there is no file, which reads as an empty list.
  if (!in) return Json::array();
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, broken JSON comes back as a discarded value, tested on the next
  // line.
  Json list = Json::parse(text.str(), nullptr, false);
  if (list.is_discarded() || !list.is_array())
    throw CommandError{"The saved presets file is damaged (" + file.string() + "); it was left as it is."};
  return list;
}

void save(const fs::path& file, const Json& list) {
  if (auto e = sidecar::write_file_durably(file, sidecar::dump(list))) throw CommandError{"The preset could not be saved: " + *e};
}

}  // namespace

Json list_saved_presets(const Json&, CommandContext&) {
  std::lock_guard lock(g_mu);
  fs::path file = store();
  return {{"presets", load(file)}, {"storagePath", file.string()}};
}

Json save_preset(const Json& payload, CommandContext&) {
  Payload p(payload);
  std::string name = host::trim_ascii(p.text("name"));
  if (name.empty() || name.size() > kLongestName) p.refuse("name", "a name of 1 to 120 characters");
  std::string format = p.text("outputFormat");
  if (!find_format(format)) p.refuse("outputFormat", "an output format");
  const Json& settings = p.raw("settings");
  if (!settings.is_object()) p.refuse("settings", "an object");
  // Measured on the serialized text, the form in which the settings are stored.
  if (sidecar::dump(settings).size() > kLargestSettings) p.refuse("settings", "at most 64 KiB");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard lock(g_mu);
  fs::path file = store();
  Json list = load(file);
  // One preset per name: saving a name again replaces it.
  auto same = std::find_if(list.begin(), list.end(), [&](const Json& e) { return host::ascii_lower(e.value("name", "")) == host::ascii_lower(name); });
  // Stores the id from the format table rather than the text that was sent in. The lookup cannot
  // fail here, as it was checked above.
  Json entry = {{"name", name}, {"outputFormat", find_format(format)->id}, {"settings", settings}, {"updatedAt", now}};
  if (same != list.end()) {
    // A replaced preset keeps its id, so references to it still hold; its name takes the newly
    // typed case.
    entry["id"] = (*same).value("id", "");
    *same = entry;
  } else {
    std::random_device rd;
    // The random part tells apart presets created within the same millisecond.
    entry["id"] = "np-" + std::to_string(now) + "-" + std::to_string(rd() % 100000);
    list.push_back(entry);
  }
  // Sorting moves elements, so the iterator found above no longer points to this preset; the
  // answer uses the separate entry instead.
  std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return host::ascii_lower(a.value("name", "")) < host::ascii_lower(b.value("name", "")); });
  save(file, list);
  return {{"preset", entry}};
}

Json delete_preset(const Json& payload, CommandContext&) {
  std::string id = Payload(payload).text("id");
  std::lock_guard lock(g_mu);
  fs::path file = store();
  Json list = load(file);
  auto before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& e) { return e.value("id", "") == id; }), list.end());
  // An unchanged size means nothing was removed, and the file is then not rewritten.
  if (list.size() == before) throw CommandError{"No saved preset has the id " + id + "."};
  save(file, list);
  return {{"deleted", true}};
}

}  // namespace audio
