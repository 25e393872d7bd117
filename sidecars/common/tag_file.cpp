#include "common/tag_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>

#include <openssl/evp.h>
#include <taglib/aifffile.h>
#include <taglib/asffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/tfilestream.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/mp4file.h>
#include <taglib/mpegfile.h>
#include <taglib/oggflacfile.h>
#include <taglib/opusfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include "common/folder_walk.hpp"
#include "common/pending_output.hpp"
#include "common/regular_file.hpp"
#include "host/text.hpp"

namespace fs = std::filesystem;

namespace sidecar::tags {

namespace {

std::string field_of_key(const std::string& key) {
  if (key == "TRACKNUMBER") return "track";
  if (key == "DISCNUMBER") return "disc";
  return host::ascii_lower(key);
}

std::string key_of_field(const std::string& field) {
  if (field == "track") return "TRACKNUMBER";
  if (field == "disc") return "DISCNUMBER";
  std::string key = field;
  for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return key;
}

TagLib::String utf8(const std::string& s) { return TagLib::String(s, TagLib::String::UTF8); }
std::string text(const TagLib::String& s) { return s.to8Bit(true); }

// An ASF file may hold its title, author, description and copyright as extended attributes instead
// of (or besides) its content description, and readers prefer the attributes. Folded into the content
// description (where it is empty) and dropped, the one value shown is the one written. Only a saved
// write changes the file.
void fold_asf_repeats(TagLib::ASF::Tag& tag) {
  struct Repeat {
    const char* name;
    TagLib::String (TagLib::ASF::Tag::*get)() const;
    void (TagLib::ASF::Tag::*set)(const TagLib::String&);
  };
  const Repeat repeats[] = {{"title", &TagLib::ASF::Tag::title, &TagLib::ASF::Tag::setTitle},
                            {"author", &TagLib::ASF::Tag::artist, &TagLib::ASF::Tag::setArtist},
                            {"description", &TagLib::ASF::Tag::comment, &TagLib::ASF::Tag::setComment},
                            {"copyright", &TagLib::ASF::Tag::copyright, &TagLib::ASF::Tag::setCopyright}};
  std::vector<TagLib::String> drop;
  for (const auto& [name, list] : tag.attributeListMap()) {
    std::string n = host::ascii_lower(text(name));
    for (const auto& r : repeats) {
      if (n != r.name) continue;
      if ((tag.*r.get)().isEmpty() && !list.isEmpty()) (tag.*r.set)(list.front().toString());
      drop.push_back(name);
    }
  }
  for (const auto& name : drop) tag.removeItem(name);
}

// The TagLib reader of a file, chosen by its content (a staged copy's name says nothing), the
// extension deciding only between the MPEG layers. The file is opened once and checked, and TagLib
// reads (and writes) that descriptor: a name swapped for another file after the check is not read.
struct Opened {
  std::unique_ptr<TagLib::FileStream> stream;  // outlives `file`, which reads through it
  std::unique_ptr<TagLib::File> file;
  std::string format;
};

// The descriptor TagLib is given for a checked file: its own (TagLib closes what it is given), read
// only or, to `write`, the same file opened again through the checked one for writing.
std::string write_refusal(const fs::path& path, const fs::path& named_as);

int stream_descriptor(const sidecar::RegularFile& file, bool write) {
  if (!write) return ::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  return ::open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
}

Opened open_file(const fs::path& path, const fs::path& named_as, bool write = false) {
  // A pipe would block the reads below and a device never ends: only regular files are opened.
  sidecar::RegularFile checked(path.string());
  std::optional<std::string> why = checked.ok() ? sidecar::not_stored_content(checked) : checked.why();
  if (why) throw TagError{"Could not read " + path.string() + ": " + *why + "."};
  std::string head(64, '\0');
  ssize_t got = ::pread(checked.fd(), head.data(), head.size(), 0);
  head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  auto starts = [&](const char* magic, std::size_t at = 0) {
    std::size_t n = std::strlen(magic);
    return head.size() >= at + n && head.compare(at, n, magic) == 0;
  };
  Opened o;
  const int fd = stream_descriptor(checked, write);
  if (fd < 0 && write) throw TagError{write_refusal(path, named_as)};
  if (fd < 0) throw TagError{"Could not read " + path.string() + ": " + std::strerror(errno) + "."};
  o.stream = std::make_unique<TagLib::FileStream>(fd, !write);
  if (!o.stream->isOpen()) {
    ::close(fd);
    throw TagError{"Could not read " + path.string() + "."};
  }
  TagLib::IOStream* p = o.stream.get();
  TagLib::ID3v2::FrameFactory* frames = TagLib::ID3v2::FrameFactory::instance();
  std::string ext = sidecar::lower_extension(named_as.string());
  if (starts("fLaC") || (starts("ID3") && ext == "flac")) {
    o.file = std::make_unique<TagLib::FLAC::File>(p, frames, false);
    o.format = "flac";
  } else if (starts("OggS")) {
    if (head.find("OpusHead") != std::string::npos) {
      o.file = std::make_unique<TagLib::Ogg::Opus::File>(p, false);
      o.format = "opus";
    } else if (head.find("\x7f" "FLAC") != std::string::npos) {
      o.file = std::make_unique<TagLib::Ogg::FLAC::File>(p, false);
      o.format = "ogg-flac";
    } else {
      o.file = std::make_unique<TagLib::Ogg::Vorbis::File>(p, false);
      o.format = "ogg";
    }
  } else if (starts("RIFF") && starts("WAVE", 8)) {
    o.file = std::make_unique<TagLib::RIFF::WAV::File>(p, false);
    o.format = "wav";
  } else if (starts("FORM") && (starts("AIFF", 8) || starts("AIFC", 8))) {
    o.file = std::make_unique<TagLib::RIFF::AIFF::File>(p, false);
    o.format = "aiff";
  } else if (starts("ftyp", 4)) {
    o.file = std::make_unique<TagLib::MP4::File>(p, false);
    o.format = "m4a";
  } else if (starts("\x30\x26\xB2\x75\x8E\x66\xCF\x11")) {
    o.file = std::make_unique<TagLib::ASF::File>(p, false);
    o.format = "wma";
  } else if (ext == "mp3" || ext == "mp2" || starts("ID3") ||
             (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && (static_cast<unsigned char>(head[1]) & 0xE0) == 0xE0)) {
    o.file = std::make_unique<TagLib::MPEG::File>(p, frames, false);
    o.format = ext == "mp2" ? "mp2" : "mp3";
  }
  if (!o.file) throw TagError{"The file " + named_as.string() + " is not in a format that holds tags."};
  if (!o.file->isValid()) throw TagError{"The tags of " + named_as.string() + " could not be read: the file is damaged or not " + o.format + "."};
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(o.file.get())) fold_asf_repeats(*asf->tag());
  return o;
}

// FFmpeg writes a comment into Xiph comments as DESCRIPTION: such a file shows it as its comment.
constexpr const char* kDescription = "DESCRIPTION";

TagValues values_of(const TagLib::PropertyMap& map) {
  TagValues out;
  for (const auto& [key, list] : map) {
    std::vector<std::string>& values = out[field_of_key(text(key))];
    for (const auto& v : list) values.push_back(text(v));
  }
  if (!out.count("comment") && out.count("description")) {
    out["comment"] = std::move(out["description"]);
    out.erase("description");
  }
  return out;
}

// The file's properties; an MP4 file's gain values, kept in iTunes-style freeform atoms that its own
// list leaves out, are among them.
TagLib::PropertyMap properties_of(const Opened& o) {
  TagLib::PropertyMap map = o.file->properties();
  auto* mp4 = dynamic_cast<TagLib::MP4::File*>(o.file.get());
  if (!mp4 || !mp4->tag()) return map;
  const TagLib::String prefix = "----:com.apple.iTunes:";
  for (const auto& [name, item] : mp4->tag()->itemMap()) {
    if (!name.startsWith(prefix)) continue;
    const TagLib::String key = name.substr(prefix.size()).upper();
    if (!key.startsWith("REPLAYGAIN_")) continue;
    map.insert(key, item.toStringList());
    auto& unsupported = map.unsupportedData();
    for (auto it = unsupported.find(name); it != unsupported.end(); it = unsupported.find(name)) unsupported.erase(it);
  }
  return map;
}

// The key a field is written under in this map (see values_of for the comment).
TagLib::String key_in(const TagLib::PropertyMap& map, const std::string& field) {
  if (field == "comment" && !map.contains("COMMENT") && map.contains(kDescription)) return kDescription;
  return utf8(key_of_field(field));
}

// Opens a staged copy of `file`, lets `change` edit it, saves it and puts it in place.
void verify_written(const fs::path& staged, const fs::path& file, const TagValues& changes);

// Whether an ID3v2 tag holds a text frame with several values (which ID3v2.3 cannot keep apart).
bool has_several_values(TagLib::ID3v2::Tag* tag) {
  if (!tag) return false;
  for (auto* frame : tag->frameList()) {
    auto* text = dynamic_cast<TagLib::ID3v2::TextIdentificationFrame*>(frame);
    if (!text) continue;
    // A user text frame's first field is its description.
    std::size_t fields = text->fieldList().size() - (dynamic_cast<TagLib::ID3v2::UserTextIdentificationFrame*>(frame) ? 1 : 0);
    if (fields > 1) return true;
  }
  return false;
}

}  // namespace

fs::path written_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) throw TagError{"The link " + path.string() + " names no file that can be written: " + ec.message() + "."};
  return target;
}

std::optional<std::string> read_only_reason(const fs::path& named) {
  // A link's file is the one written, in its own folder.
  fs::path file = named;
  try {
    file = written_file(named);
  } catch (const TagError&) {
  }
  // A file marked read-only is left alone, whoever runs the engine: the mark says not to change it.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0) return "read-only file";
  if (::access(file.c_str(), W_OK) != 0 && errno == EACCES) return "read-only file";
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  if (::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS)) return errno == EROFS ? "read-only drive" : "read-only folder";
  return std::nullopt;
}

namespace {

// Why a file could not be written, in the user's words.
std::string write_refusal(const fs::path& path, const fs::path& named_as) {
  auto why = read_only_reason(path);
  if (!why) why = read_only_reason(named_as);
  return "The tags of " + named_as.string() + " could not be saved" + (why ? ": " + *why : std::string()) + ".";
}

void save_in_place(const fs::path& path, const fs::path& named_as, const std::function<void(Opened&)>& change) {
  Opened o = open_file(path, named_as, true);
  // An MP3 keeps the ID3v2 version it has (2.2, which cannot be written, becomes 2.3) and an ID3v1
  // tag only when it had one; a field given several values needs ID3v2.4 to keep them apart.
  auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(o.file.get());
  const bool had_v1 = mpeg && mpeg->hasID3v1Tag();
  const unsigned had_v2 = mpeg && mpeg->hasID3v2Tag() ? mpeg->ID3v2Tag()->header()->majorVersion() : 0;
  change(o);
  bool saved;
  if (mpeg) {
    const bool v3 = (had_v2 == 2 || had_v2 == 3) && !has_several_values(mpeg->ID3v2Tag());
    int tags = TagLib::MPEG::File::ID3v2 | (had_v1 ? TagLib::MPEG::File::ID3v1 : 0);
    saved = mpeg->save(tags, TagLib::File::StripNone, v3 ? TagLib::ID3v2::v3 : TagLib::ID3v2::v4,
                       had_v1 ? TagLib::File::Duplicate : TagLib::File::DoNotDuplicate);
  } else {
    saved = o.file->save();
  }
  if (!saved) throw TagError{write_refusal(path, named_as)};
}

// Edits a staged copy of `file`, checks the fields in `expect` on it and then puts it in place.
void rewrite(const fs::path& file, const TagValues& expect, const std::function<void(Opened&)>& change,
             const std::function<void()>& before_commit = {}) {
  if (auto why = read_only_reason(file)) throw TagError{"The tags of " + file.string() + " could not be saved: " + *why + "."};
  StagedCopy staged(file);
  save_in_place(staged.path(), file, change);
  verify_written(staged.path(), file, expect);
  if (before_commit) before_commit();
  staged.commit();
}

void write_properties(Opened& o, const fs::path& file, const TagLib::PropertyMap& map, bool strict = true) {
  // A WAV file keeps its tags twice (an ID3v2 chunk and a RIFF INFO list): readers differ in which
  // they show, so both say the same. INFO holds fewer fields; those it cannot hold are left out.
  if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(o.file.get())) wav->InfoTag()->setProperties(map);
  TagLib::PropertyMap refused = o.file->setProperties(map);
  // An MP4 file's tag has no named atom for gain values: players read them from the iTunes-style
  // freeform atoms ("----:com.apple.iTunes:replaygain_track_gain"), which its properties list too.
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(o.file.get()); mp4 && mp4->tag())
    for (const auto& [key, list] : TagLib::PropertyMap(refused))
      if (key.upper().startsWith("REPLAYGAIN_")) {
        const TagLib::String name = "----:com.apple.iTunes:" + utf8(host::ascii_lower(text(key)));
        if (list.isEmpty()) mp4->tag()->removeItem(name);
        else mp4->tag()->setItem(name, TagLib::MP4::Item(list));
        refused.erase(key);
      }
  if (!refused.isEmpty() && strict) {
    std::string names;
    for (const auto& [key, list] : refused) names += (names.empty() ? "" : ", ") + field_of_key(text(key));
    throw TagError{"A " + o.format + " file cannot hold the tag(s) " + names + "; " + file.string() + " was not changed."};
  }
}

TagLib::ByteVector bytes_of(const std::string& s) { return TagLib::ByteVector(s.data(), static_cast<unsigned>(s.size())); }
std::string string_of(const TagLib::ByteVector& v) { return std::string(v.data(), v.size()); }

std::optional<Picture> id3_picture(TagLib::ID3v2::Tag* tag) {
  if (!tag) return std::nullopt;
  for (auto* frame : tag->frameList("APIC")) {
    auto* pic = dynamic_cast<TagLib::ID3v2::AttachedPictureFrame*>(frame);
    if (pic && !pic->picture().isEmpty()) return Picture{string_of(pic->picture()), text(pic->mimeType())};
  }
  return std::nullopt;
}

void id3_set_picture(TagLib::ID3v2::Tag* tag, const Picture& picture) {
  tag->removeFrames("APIC");
  auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
  frame->setMimeType(picture.mime);
  frame->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
  frame->setPicture(bytes_of(picture.bytes));
  tag->addFrame(frame);
}

TagLib::FLAC::Picture* flac_picture(const Picture& picture) {
  auto* p = new TagLib::FLAC::Picture;
  p->setType(TagLib::FLAC::Picture::FrontCover);
  p->setMimeType(picture.mime);
  p->setData(bytes_of(picture.bytes));
  return p;
}

std::optional<Picture> first_flac_picture(const TagLib::List<TagLib::FLAC::Picture*>& list) {
  for (auto* p : list)
    if (p && !p->data().isEmpty()) return Picture{string_of(p->data()), text(p->mimeType())};
  return std::nullopt;
}

}  // namespace

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? kValueSeparator : "") + values[i];
  return out;
}

std::vector<std::string> values_of_text(const std::string& field, const std::string& text, std::size_t held) {
  static const std::set<std::string> lists = {"artist", "artists", "albumartist", "composer", "lyricist", "performer", "conductor",
                                              "arranger", "remixer", "producer", "writer", "genre", "mood"};
  if (text.empty()) return {};
  if (held < 2 && !lists.count(field)) return {text};
  std::vector<std::string> out;
  const std::string sep = kValueSeparator;
  for (std::size_t at = 0;;) {
    std::size_t hit = text.find(sep, at);
    std::string piece = text.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
    if (piece.find_first_not_of(" \t") != std::string::npos) out.push_back(std::move(piece));
    if (hit == std::string::npos) break;
    at = hit + sep.size();
  }
  return out;
}

std::map<std::string, std::string> display(const TagValues& values) {
  std::map<std::string, std::string> out;
  for (const auto& [field, list] : values) out[field] = joined(list);
  return out;
}

ReadTags read_tags(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw TagError{"The file " + path.string() + " is missing: " + std::strerror(errno) + "."};
  if (!S_ISREG(st.st_mode)) throw TagError{path.string() + " is not a regular file."};
  Opened o = open_file(path, path);
  ReadTags r;
  r.format = o.format;
  TagLib::PropertyMap map = properties_of(o);
  r.values = values_of(map);
  if (!map.unsupportedData().isEmpty())
    r.warnings.push_back(std::to_string(map.unsupportedData().size()) + " tag item(s) cannot be shown or edited here and are kept as they are.");
  return r;
}

namespace {

// Reads the saved copy back and checks that each changed field holds what was written.
void verify_written(const fs::path& staged, const fs::path& file, const TagValues& changes) {
  Opened o = open_file(staged, file);
  TagValues now = values_of(properties_of(o));
  // Number fields may come back in the container's own form ("03" is kept as 3 by some).
  auto same = [](const std::string& field, const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a == b) return true;
    if ((field != "track" && field != "disc") || a.size() != 1 || b.size() != 1) return false;
    auto norm = [](std::string v) {
      std::size_t i = 0;
      while (i + 1 < v.size() && v[i] == '0' && std::isdigit(static_cast<unsigned char>(v[i + 1]))) ++i;
      v.erase(0, i);
      if (v.size() > 2 && v.compare(v.size() - 2, 2, "/0") == 0) v.resize(v.size() - 2);
      return v;
    };
    return norm(a[0]) == norm(b[0]);
  };
  for (const auto& [field, values] : changes) {
    auto it = now.find(field);
    const std::vector<std::string> none;
    if (!same(field, it == now.end() ? none : it->second, values))
      throw TagError{"The " + field + " tag of " + file.string() + " did not read back as written; the file was not changed."};
  }
}

}  // namespace

void apply_tag_changes(const fs::path& path, const TagValues& changes, const std::function<void()>& before_commit) {
  rewrite(path, changes, [&](Opened& o) {
    TagLib::PropertyMap map = o.file->properties();
    for (const auto& [field, values] : changes) {
      TagLib::String key = key_in(map, field);
      map.erase(key);
      if (values.empty()) continue;
      TagLib::StringList list;
      for (const auto& v : values) list.append(utf8(v));
      map.insert(key, list);
    }
    write_properties(o, path, map);
  }, before_commit);
}

void replace_all_tags(const fs::path& path, const TagValues& values, const fs::path& named_as) {
  const fs::path& name = named_as.empty() ? path : named_as;
  save_in_place(path, name, [&](Opened& o) {
    TagLib::PropertyMap map;
    for (const auto& [field, list] : values) {
      TagLib::StringList l;
      for (const auto& v : list) l.append(utf8(v));
      if (!l.isEmpty()) map.insert(utf8(key_of_field(field)), l);
    }
    write_properties(o, name, map);
  });
}

std::optional<Picture> read_front_picture(const fs::path& path) {
  Opened o = open_file(path, path);
  TagLib::File* f = o.file.get();
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) return id3_picture(m->ID3v2Tag());
  if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return w->hasID3v2Tag() ? id3_picture(w->ID3v2Tag()) : std::nullopt;
  if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return a->hasID3v2Tag() ? id3_picture(a->tag()) : std::nullopt;
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) return first_flac_picture(fl->pictureList());
  if (auto* v = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) return first_flac_picture(v->tag()->pictureList());
  if (auto* op = dynamic_cast<TagLib::Ogg::Opus::File*>(f)) return first_flac_picture(op->tag()->pictureList());
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    if (!mp4->tag() || !mp4->tag()->contains("covr")) return std::nullopt;
    for (const auto& art : mp4->tag()->item("covr").toCoverArtList())
      if (!art.data().isEmpty()) return Picture{string_of(art.data()), art.format() == TagLib::MP4::CoverArt::PNG ? "image/png" : "image/jpeg"};
    return std::nullopt;
  }
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    const auto& attrs = asf->tag()->attributeListMap();
    auto it = attrs.find("WM/Picture");
    if (it == attrs.end()) return std::nullopt;
    for (const auto& attr : it->second) {
      TagLib::ASF::Picture pic = attr.toPicture();
      if (pic.isValid() && !pic.picture().isEmpty()) return Picture{string_of(pic.picture()), text(pic.mimeType())};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// `picture` as the one front cover of the opened file, in its format's own place for it.
void put_picture(Opened& o, const Picture& picture, const fs::path& path) {
  TagLib::File* f = o.file.get();
  if (auto* m = dynamic_cast<TagLib::MPEG::File*>(f)) return id3_set_picture(m->ID3v2Tag(true), picture);
  if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(f)) return id3_set_picture(w->ID3v2Tag(), picture);
  if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(f)) return id3_set_picture(a->tag(), picture);
  if (auto* fl = dynamic_cast<TagLib::FLAC::File*>(f)) {
    fl->removePictures();
    return fl->addPicture(flac_picture(picture));
  }
  TagLib::Ogg::XiphComment* xiph = nullptr;
  if (auto* v = dynamic_cast<TagLib::Ogg::Vorbis::File*>(f)) xiph = v->tag();
  if (auto* op = dynamic_cast<TagLib::Ogg::Opus::File*>(f)) xiph = op->tag();
  if (xiph) {
    xiph->removeAllPictures();
    return xiph->addPicture(flac_picture(picture));
  }
  if (auto* mp4 = dynamic_cast<TagLib::MP4::File*>(f)) {
    TagLib::MP4::CoverArtList list;
    list.append(TagLib::MP4::CoverArt(picture.mime == "image/png" ? TagLib::MP4::CoverArt::PNG : TagLib::MP4::CoverArt::JPEG, bytes_of(picture.bytes)));
    return mp4->tag()->setItem("covr", list);
  }
  if (auto* asf = dynamic_cast<TagLib::ASF::File*>(f)) {
    TagLib::ASF::Picture pic;
    pic.setMimeType(picture.mime);
    pic.setType(TagLib::ASF::Picture::FrontCover);
    pic.setPicture(bytes_of(picture.bytes));
    return asf->tag()->setAttribute("WM/Picture", TagLib::ASF::Attribute(pic));
  }
  throw TagError{"A " + o.format + " file cannot hold cover art; " + path.string() + " was not changed."};
}

}  // namespace

void set_single_picture(const fs::path& path, const Picture& picture) {
  rewrite(path, {}, [&](Opened& o) { put_picture(o, picture, path); });
}

namespace {

// A track or disc number and its total held apart (TRACKNUMBER 12 and TRACKTOTAL 16, as Vorbis
// comments keep them) become the one "12/16" of an output whose tag keeps the pair in one field (MP4's
// trkn and disk atoms, ID3v2's TRCK and TPOS): written apart, an MP4 tag has no place for the total and
// ID3v2 puts it in a user-defined text that players do not read. A number that already holds its total
// keeps it; a total without a number, or one that is no whole number, stays as it was.
void join_number_totals(TagLib::PropertyMap& map) {
  struct Pair {
    const char* number;
    const char* totals[2];
  };
  for (const Pair& pair : {Pair{"TRACKNUMBER", {"TRACKTOTAL", "TOTALTRACKS"}}, Pair{"DISCNUMBER", {"DISCTOTAL", "TOTALDISCS"}}}) {
    if (!map.contains(pair.number) || map[pair.number].isEmpty()) continue;
    const std::string number = text(map[pair.number].front());
    std::string total;
    for (const char* key : pair.totals)
      if (total.empty() && map.contains(key) && !map[key].isEmpty()) total = text(map[key].front());
    const bool whole = !total.empty() && total.find_first_not_of("0123456789") == std::string::npos;
    if (number.find('/') == std::string::npos) {
      if (!whole) continue;
      map.replace(pair.number, TagLib::StringList(utf8(number + "/" + total)));
    }
    for (const char* key : pair.totals) map.erase(key);
  }
}

}  // namespace

void carry_tags(const fs::path& from, const fs::path& to, const fs::path& named_as, bool cover_from_source) {
  TagLib::PropertyMap map;
  {
    Opened source = open_file(from, from);
    map = properties_of(source);
  }
  std::optional<Picture> cover = cover_from_source ? read_front_picture(from) : std::nullopt;
  save_in_place(to, named_as, [&](Opened& o) {
    // The output names its own encoder, not the source's.
    const TagLib::PropertyMap now = o.file->properties();
    map.erase("ENCODER");
    if (now.contains("ENCODER")) map.insert("ENCODER", now["ENCODER"]);
    // The texts the conversion wrote into an ID3v2 tag go first: it writes comments and lyrics as
    // user-defined texts ("TXXX:comment"), which the same values written again would leave in place.
    TagLib::ID3v2::Tag* id3 = nullptr;
    if (auto* m = dynamic_cast<TagLib::MPEG::File*>(o.file.get())) id3 = m->ID3v2Tag();
    if (auto* w = dynamic_cast<TagLib::RIFF::WAV::File*>(o.file.get()); w && w->hasID3v2Tag()) id3 = w->ID3v2Tag();
    if (auto* a = dynamic_cast<TagLib::RIFF::AIFF::File*>(o.file.get()); a && a->hasID3v2Tag()) id3 = a->tag();
    if (id3) {
      // Picked first, then removed (the tag's own list owns its frames: a copy of it is no list to
      // remove from).
      std::vector<TagLib::ID3v2::Frame*> texts;
      for (auto* frame : id3->frameList()) {
        const TagLib::ByteVector id = frame->frameID();
        if (id.startsWith("T") || id == "COMM" || id == "USLT") texts.push_back(frame);
      }
      for (auto* frame : texts) id3->removeFrame(frame, true);
    }
    TagLib::File* f = o.file.get();
    if (dynamic_cast<TagLib::MP4::File*>(f) || dynamic_cast<TagLib::MPEG::File*>(f) || dynamic_cast<TagLib::RIFF::WAV::File*>(f) ||
        dynamic_cast<TagLib::RIFF::AIFF::File*>(f))
      join_number_totals(map);
    // What the output's format cannot hold stays as the conversion wrote it.
    write_properties(o, named_as, map, false);
    if (cover) put_picture(o, *cover, named_as);
  });
}

// --- crash-safe replacement ---------------------------------------------------------------------------

namespace {

void flush_folder(const fs::path& folder) {
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void copy_into(int in, int out, const fs::path& from, const fs::path& to) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw TagError{"Could not read " + from.string() + ": " + std::strerror(errno) + "."};
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t k = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) throw TagError{"Could not write " + to.string() + ": " + std::strerror(errno) + "."};
      done += k;
    }
  }
  if (::fsync(out) != 0) throw TagError{"Could not write " + to.string() + ": " + std::strerror(errno) + "."};
}

}  // namespace

void copy_file_durably(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw TagError{"Could not read " + from.string() + ": " + std::strerror(errno) + "."};
  struct stat st {};
  ::fstat(in, &st);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    throw TagError{"Could not create " + to.string() + ": " + std::strerror(e) + "."};
  }
  try {
    copy_into(in, out, from, to);
  } catch (...) {
    ::close(in);
    ::close(out);
    std::error_code ec;
    fs::remove(to, ec);
    throw;
  }
  ::close(in);
  ::close(out);
  flush_folder(to.parent_path());
}

StagedCopy::StagedCopy(const fs::path& file, const fs::path& from) : file_(written_file(file)) {
  const fs::path& source = from.empty() ? file_ : from;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw TagError{"Could not read " + source.string() + ": " + std::strerror(errno) + "."};
  struct stat st {};
  ::fstat(in, &st);
  // The file the copy is made for: a commit that writes into it writes into that one only.
  struct stat target {};
  if (from.empty() ? ::fstat(in, &target) == 0 : ::stat(file_.c_str(), &target) == 0) {
    dev_ = target.st_dev;
    ino_ = target.st_ino;
    known_ = true;
  }
  try {
    out_ = std::make_unique<sidecar::PendingOutput>(file_, st.st_mode & 07777);
    copy_into(in, out_->fd(), source, out_->temp());
  } catch (const sidecar::CommandError& e) {
    ::close(in);
    throw TagError{e.message};
  } catch (...) {
    ::close(in);
    throw;
  }
  ::close(in);
  path_ = out_->in_process_path();
}

StagedCopy::~StagedCopy() = default;

void StagedCopy::commit() {
  if (::fsync(out_->fd()) != 0) throw TagError{"Could not write " + file_.string() + ": " + std::strerror(errno) + "."};
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) return write_into_file();
  if (auto why = out_->commit(true)) throw TagError{"Could not replace " + file_.string() + ": " + *why + "."};
  flush_folder(file_.parent_path());
}

// A rename would give the name a new file and leave the other names on the old one: the finished
// copy's bytes are written over the file's own, through a descriptor on that very file, and the
// file cut to the copy's length. The copy is complete and flushed before the first byte is written.
void StagedCopy::write_into_file() {
  int fd = ::open(file_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw TagError{"Could not write " + file_.string() + ": " + std::strerror(errno) + "."};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !known_ || st.st_dev != dev_ || st.st_ino != ino_) {
    ::close(fd);
    throw TagError{file_.string() + " was replaced by another file while its tags were written; it was left as it is."};
  }
  const int in = out_->fd();
  char buf[1 << 16];
  off_t at = 0;
  std::string error;
  for (;;) {
    ssize_t n = ::pread(in, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t k = ::pwrite(fd, buf + done, static_cast<std::size_t>(n - done), at + done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        error = k < 0 ? std::strerror(errno) : "nothing was written";
        break;
      }
      done += k;
    }
    if (!error.empty()) break;
    at += n;
  }
  if (error.empty() && ::ftruncate(fd, at) != 0) error = std::strerror(errno);
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  ::close(fd);
  if (!error.empty()) throw TagError{"Could not write " + file_.string() + ": " + error + "."};
  out_->discard();
}

std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) EVP_DigestUpdate(sha.get(), buf, static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace sidecar::tags
