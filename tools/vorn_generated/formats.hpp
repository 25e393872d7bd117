// The formats vocabulary of config/formats.json (modules, their formats and file extensions), compiled
// into constant tables at build time by tools/scripts/gen_formats.cmake. The shell and the engines
// read it here; the Explorer command library and the page get tables of their own from the same file.
#pragma once

#include <span>
#include <string_view>

#include "vorn_generated/content_check.hpp"

namespace vorn::formats {

using Names = std::span<const std::string_view>;

// One format of a module. Besides its names it carries what the module's engine needs: the encoder
// (audio), the FFmpeg muxer and demuxer (video) or the libvips operations and save suffix (pictures).
// Fields a module does not use are empty.
struct Format {
  std::string_view id, label, menu_title, extension, codec, muxer, demuxer, load, save, suffix;
  Names inputs;  // file extensions read as this format, lower case without the dot
  Names codecs;  // the codec ids a container may carry (video), the first its fallback
};

// A named group of input extensions (audio scans), with the leading dot left off.
struct InputGroup {
  std::string_view id, label;
  Names extensions;
};

struct Codec {
  std::string_view id, label, codec;
};

// Extensions under one name: a Save files category (its kind) or the muxer that rewrites the files.
struct ExtensionSet {
  std::string_view name;
  Names extensions;
};

struct Module {
  std::string_view id, title, kind, mime;
  std::string_view media_type;           // the AI connection's and the catalog's word for its media
  std::string_view engine;               // the engine program
  Names extensions;                      // what the module takes in, lower case without the dot
  std::span<const Format> formats;       // in the module's own order
  std::span<const Format* const> menu;   // the shipped convert outputs, in menu order
  std::span<const InputGroup> input_groups;
  Names default_outputs;                 // the choices of the module's default output format
  Names raw_formats;                     // input-only camera formats, each its own extension
  Names lossy_extensions;                // inputs whose encoding is lossy
  Names analysis_extensions;             // what the catalog's pictures organiser analyses
  std::span<const Codec> codecs;
  std::span<const ExtensionSet> rewrite_muxers;  // the muxer that writes a file again in its own format
};

// Extensions by preview kind, and those whose preview the engine renders.
struct Preview {
  Names audio, video, image, fallback;
};

std::span<const Module> modules();
const Preview& preview();
// Extensions other files share (".ts" is as often program text): a file of one is media only when its
// first bytes are a transport stream (looks_like_transport_stream); its name alone makes it no kind.
Names by_content();
// What Save files finds and copies by category beyond the media the suite reads (save_category_of):
// documents, a few media files no module takes in, and .mts clips by their name.
std::span<const ExtensionSet> save_categories();

inline const Module* find_module(std::string_view id) {
  for (const auto& m : modules())
    if (m.id == id) return &m;
  return nullptr;
}

inline const Format* find_format(const Module& module, std::string_view id) {
  for (const auto& f : module.formats)
    if (f.id == id) return &f;
  return nullptr;
}

inline bool holds(Names names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

// Whether files of this lower-case extension are told by their contents, not their name.
inline bool judged_by_content(std::string_view ext) { return holds(by_content(), ext); }

// The media kind of a lower-case extension ("audio", "image" or "video"), or empty: the media type of
// the first module that takes it in, else the preview kind that shows it, unless the file's bytes
// have to tell (judged_by_content). The kinds are the modules' media types, so a further module
// brings its own.
inline std::string_view media_kind_of(std::string_view ext) {
  if (ext.empty() || judged_by_content(ext)) return {};
  for (const auto& m : modules())
    if (holds(m.extensions, ext)) return m.media_type;
  const auto& p = preview();
  if (holds(p.audio, ext)) return "audio";
  if (holds(p.video, ext)) return "video";
  if (holds(p.image, ext)) return "image";
  return {};
}

// The media kind of a file of a lower-case extension judged by content whose first bytes are `head`:
// the media type of the first module that takes the extension in when they are a transport stream,
// else empty.
inline std::string_view media_kind_of_content(std::string_view ext, const unsigned char* head, std::size_t size) {
  if (!judged_by_content(ext) || !looks_like_transport_stream(head, size)) return {};
  for (const auto& m : modules())
    if (holds(m.extensions, ext)) return m.media_type;
  return {};
}

// The format a lower-case extension is read as, or null.
inline const Format* format_for_extension(const Module& module, std::string_view ext) {
  for (const auto& f : module.formats)
    for (auto in : f.inputs)
      if (in == ext) return &f;
  return nullptr;
}

// The name of the set that holds a lower-case extension; empty when none does.
inline std::string_view set_holding(std::span<const ExtensionSet> sets, std::string_view ext) {
  for (const auto& s : sets)
    if (holds(s.extensions, ext)) return s.name;
  return {};
}

// The media kinds Save files saves by kind: audio, pictures and video (documents it finds by its own list).
inline bool is_saved_media_kind(std::string_view kind) { return kind == "audio" || kind == "image" || kind == "video"; }

// The Save files category ("image", "video", "audio" or "document") of a lower-case extension: the
// save's own list (documents, a few media files the suite reads nowhere, .mts clips by their name),
// else the media kind of every extension the suite reads as audio, pictures or video: what a module
// takes in or the preview shows (media_kind_of), the pictures the organiser analyses and the audio the
// catalog's tools rewrite. So a format a module takes in is saved with its kind, never left out as
// another file type. Empty for files a save leaves out, and for extensions judged by content
// (media_kind_of_content tells those).
inline std::string_view save_category_of(std::string_view ext) {
  if (auto own = set_holding(save_categories(), ext); !own.empty()) return own;
  if (ext.empty() || judged_by_content(ext)) return {};
  if (auto kind = media_kind_of(ext); is_saved_media_kind(kind)) return kind;
  for (const auto& m : modules())
    if (is_saved_media_kind(m.media_type) && (holds(m.analysis_extensions, ext) || !set_holding(m.rewrite_muxers, ext).empty()))
      return m.media_type;
  return {};
}

// Whether an audio input of this lower-case extension is lossy.
inline bool is_lossy_audio_extension(std::string_view ext) {
  const Module* audio = find_module("audio");
  return audio && holds(audio->lossy_extensions, ext);
}

// Whether the catalog's pictures organiser analyses files of this lower-case extension.
inline bool is_analysed_picture_extension(std::string_view ext) {
  const Module* pictures = find_module("pictures");
  return pictures && holds(pictures->analysis_extensions, ext);
}

// The FFmpeg muxer that writes an audio file of this lower-case extension again in its own format;
// empty when none does.
inline std::string_view rewrite_muxer_for(std::string_view ext) {
  const Module* audio = find_module("audio");
  return audio ? set_holding(audio->rewrite_muxers, ext) : std::string_view();
}

}  // namespace vorn::formats
