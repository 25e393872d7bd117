#include "menu.hpp"

#include <cwctype>

namespace vorn::explorer {

const MenuEntry ConvertMenuTable[kConvertMenuRows] = {
    {u"audio", u"", u"", u"Audio"},
    {u"pictures", u"", u"", u"Pictures"},
    {u"video", u"", u"", u"Video"},
    {u"audio", u"audio-format", u"ogg-vorbis", u"OGG Vorbis"},
    {u"audio", u"audio-format", u"mp3", u"MP3"},
    {u"audio", u"audio-format", u"flac", u"FLAC"},
    {u"audio", u"audio-format", u"opus", u"Opus"},
    {u"audio", u"audio-format", u"m4a-aac", u"M4A / AAC"},
    {u"audio", u"audio-format", u"wav", u"WAV"},
    {u"audio", u"audio-format", u"aiff", u"AIFF"},
    {u"audio", u"audio-format", u"m4a-alac", u"M4A / ALAC (Lossless)"},
    {u"audio", u"audio-format", u"ogg-opus", u"OGG Opus"},
    {u"audio", u"audio-format", u"wma", u"WMA"},
    {u"audio", u"audio-format", u"ac3", u"AC3"},
    {u"audio", u"audio-format", u"mp2", u"MP2"},
    {u"pictures", u"image-format", u"jpeg", u"JPEG"},
    {u"pictures", u"image-format", u"png", u"PNG"},
    {u"pictures", u"image-format", u"webp", u"WebP"},
    {u"pictures", u"image-format", u"avif", u"AVIF"},
    {u"pictures", u"image-format", u"heic", u"HEIC/HEIF"},
    {u"pictures", u"image-format", u"jxl", u"JPEG XL"},
    {u"pictures", u"image-format", u"gif", u"GIF"},
    {u"pictures", u"image-format", u"bmp", u"BMP"},
    {u"pictures", u"image-format", u"tiff", u"TIFF"},
    {u"pictures", u"image-format", u"tga", u"TGA"},
    {u"pictures", u"image-format", u"ppm", u"PPM"},
    {u"pictures", u"image-format", u"exr", u"OpenEXR"},
    {u"pictures", u"image-format", u"hdr", u"HDR"},
    {u"pictures", u"image-format", u"dds", u"DDS"},
    {u"video", u"video-container", u"mp4", u"MP4"},
    {u"video", u"video-container", u"mkv", u"MKV"},
    {u"video", u"video-container", u"webm", u"WebM"},
    {u"video", u"video-container", u"mov", u"MOV"},
    {u"video", u"video-container", u"avi", u"AVI"},
    {u"video", u"video-container", u"flv", u"FLV"},
    {u"video", u"video-container", u"ts", u"TS"},
    {u"video", u"video-container", u"3gp", u"3GP"},
    {u"video", u"video-container", u"wmv", u"WMV"},
    {u"video", u"video-container", u"ogv", u"OGV"},
    {u"video", u"video-container", u"gif", u"GIF (animated)"},
    {u"video", u"video-container", u"webp", u"WebP (animated)"},
};

namespace {

const char16_t* const kAudio[] = {u"wav", u"aiff", u"aif", u"flac", u"mp3", u"m4a", u"aac",
                                  u"alac", u"ogg", u"oga", u"opus", u"wma", u"asf", u"midi",
                                  u"mid", u"ape", u"wv", u"tta", u"amr", u"au", u"snd",
                                  u"caf", u"ac3", u"mp2", u"ra", u"rm", u"mpc", u"spx"};
const char16_t* const kPictures[] = {
    u"jpg", u"jpeg", u"jpe", u"jfif", u"png", u"webp", u"avif", u"heic", u"heif",
    u"jxl", u"gif", u"bmp", u"dib", u"tif", u"tiff", u"tga", u"targa", u"ppm",
    u"pgm", u"pbm", u"exr", u"hdr", u"dds", u"psd", u"svg", u"cr2", u"cr3",
    u"nef", u"arw", u"sr2", u"dng", u"orf", u"rw2", u"pef", u"raf"};
const char16_t* const kVideo[] = {u"mp4", u"m4v", u"mkv",  u"mka", u"webm", u"mov",
                                  u"qt",  u"avi", u"flv",  u"m2ts", u"mts", u"3gp",
                                  u"3g2", u"wmv", u"asf",  u"ogv"};

void AddOnce(std::vector<std::u16string>& modules, std::u16string_view module) {
  for (const auto& m : modules)
    if (m == module) return;
  modules.emplace_back(module);
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const ExtensionList AudioExtensions{kAudio, std::size(kAudio)};
const ExtensionList PictureExtensions{kPictures, std::size(kPictures)};
const ExtensionList VideoExtensions{kVideo, std::size(kVideo)};

bool ExtensionList::Contains(std::u16string_view ext) const {
  for (std::size_t i = 0; i < size; ++i)
    if (ext == items[i]) return true;
  return false;
}

std::u16string LowerExtension(std::u16string_view path) {
  std::size_t nameStart = 0;
  std::size_t sep = path.find_last_of(u"\\/");
  if (sep != std::u16string_view::npos) nameStart = sep + 1;
  std::size_t dot = path.rfind(u'.');
  if (dot == std::u16string_view::npos || dot <= nameStart) return {};
  std::u16string ext(path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  return ext;
}

void AppendModulesForExtension(std::u16string_view ext, std::vector<std::u16string>& modules) {
  if (ext.empty() || ext == u"ts") return;
  if (ext == u"gif" || ext == u"webp") return AddOnce(modules, u"pictures");
  if (ext == u"mka" || ext == u"m4v") return AddOnce(modules, u"video");
  if (ext == u"aac" || ext == u"m4a" || ext == u"alac") return AddOnce(modules, u"audio");
  if (AudioExtensions.Contains(ext)) AddOnce(modules, u"audio");
  if (PictureExtensions.Contains(ext)) AddOnce(modules, u"pictures");
  if (VideoExtensions.Contains(ext)) AddOnce(modules, u"video");
}

std::u16string SelectionModules(const std::vector<SelectedItem>& items) {
  bool folderSeen = false;
  std::vector<std::u16string> modules;
  for (const auto& item : items) {
    if (item.folder) {
      folderSeen = true;
      continue;
    }
    if (!item.path.empty()) AppendModulesForExtension(LowerExtension(item.path), modules);
  }
  if (folderSeen) return u"*";
  std::u16string joined;
  for (const auto& m : modules) {
    if (!joined.empty()) joined += u',';
    joined += m;
  }
  return joined;
}

bool MatchesModule(std::u16string_view list, std::u16string_view module) {
  if (list == u"*" || module.empty()) return true;
  while (true) {
    std::size_t comma = list.find(u',');
    if (TrimBlanks(list.substr(0, comma)) == module) return true;
    if (comma == std::u16string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

std::vector<const MenuEntry*> SubmenuRows(std::u16string_view allowed, std::u16string_view selection) {
  if (allowed.empty()) allowed = u"audio,pictures,video";
  if (selection.empty()) selection = u"*";
  std::vector<const MenuEntry*> rows;
  for (const auto& header : ConvertMenuTable) {
    if (!IsHeader(header)) continue;
    if (!MatchesModule(allowed, header.module) || !MatchesModule(selection, header.module)) continue;
    rows.push_back(&header);
    std::u16string_view module = header.module;
    for (const auto& row : ConvertMenuTable)
      if (!IsHeader(row) && module == row.module) rows.push_back(&row);
  }
  return rows;
}

}  // namespace vorn::explorer
