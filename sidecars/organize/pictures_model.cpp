/*
 * Installs a picture model pack, loads it and turns pictures into vectors that can be compared
 * with the pack's concepts. Installing checks the manifest, copies the files into a staging folder
 * while hashing them, loads that copy as a trial and then swaps it in. ready loads the installed
 * pack on demand and again when its files change. A picture is decoded to the encoder's input
 * size, run through the ONNX network and scaled to length 1; concept vectors are scaled likewise,
 * so their dot product is the cosine. Queries are matched to concepts by words, without the
 * network.
 */
#include "organize/pictures_model.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <fstream>
#include <map>

#include "common/app_data.hpp"
#include "common/regular_file.hpp"
#include "organize/journal.hpp"
#include "organize/pictures_facts.hpp"

namespace organize {

namespace fs = std::filesystem;
using sidecar::CommandError;
using sidecar::Json;

// Wraps the OpenCV network so that its type is needed in this source file alone.
struct PictureModel::Net {
  cv::dnn::Net net;
};

namespace {

// The manifest describes the other files and cannot hold its own hash, so parse_manifest refuses
// this name in the file list and install copies it separately.
constexpr const char* kManifest = "manifest.json";
constexpr const char* kFormat = "vorn-picture-model-pack";
// The most a pack may hold, all its files together: an ONNX model in one file stays under 2 GB anyway.
constexpr std::uint64_t kMaxPackBytes = 2ull << 30;

// Writes the high half of each byte first, so 0xAF becomes "af". The digits are lower-case because
// the result is compared as text with the manifest's hashes, which must be lower-case too.
std::string hex(const unsigned char* data, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += d[data[i] >> 4], out += d[data[i] & 15];
  return out;
}

// A file of the pack, opened: only a regular file (a pipe would block the read, a device never ends).
std::unique_ptr<sidecar::RegularFile> open_pack_file(const fs::path& file) {
  // Refuses a file that could not be opened as a regular one, so callers can use its descriptor
  // and size without asking again.
  auto in = std::make_unique<sidecar::RegularFile>(file.string());
  if (!in->ok()) throw CommandError{"Cannot read " + file.filename().string() + " of the model pack: " + in->why() + "."};
  return in;
}

// Reads `from` whole (the size it had when opened, not a byte more), giving its SHA-256; with `to`,
// writes the same bytes there (flushed to disk).
std::string sha256_copy(const fs::path& from, const fs::path* to) {
  auto source = open_pack_file(from);
  const int in = source->fd();
  std::uint64_t left = source->size();
  int out = -1;
  if (to) {
    // O_EXCL makes the call fail when the file already exists, so a copy never writes over another
    // one.
    out = ::open(to->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) throw CommandError{"Cannot write the model pack: " + std::string(std::strerror(errno))};
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  std::string failure;
  for (;;) {
    // Asks for one byte more than should be left, which reveals a file that grew. With 10 bytes
    // expected the first read asks for 11; once 10 have come, the next asks for 1 and must get
    // none. A file that became shorter ends early and shows up as a different hash.
    ssize_t n = ::read(in, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left + 1)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = "Cannot read " + from.filename().string() + " of the model pack: " + std::strerror(errno);
    // Zero is the end of the file; a negative count has just set the failure text. Both leave the
    // loop for the clean-up below.
    if (n <= 0) break;
    if (static_cast<std::uint64_t>(n) > left) {
      failure = from.filename().string() + " of the model pack grew while it was read; nothing was installed.";
      break;
    }
    left -= static_cast<std::uint64_t>(n);
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
    // A write may take fewer bytes than offered, so it goes on from where the last one stopped.
    // Without a target file, out is -1 and the loop does not run.
    for (ssize_t done = 0; out >= 0 && done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = "Cannot write the model pack: " + std::string(std::strerror(errno));
        break;
      }
      done += w;
    }
    // The break above leaves the inner loop only; this one ends the reading as well.
    if (!failure.empty()) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (out >= 0) {
    // Written data can still fail on its way to the disk, so a failed flush counts as a failed
    // write. It is tried only when all went well before, which keeps the first error's text.
    if (failure.empty() && ::fsync(out) != 0) failure = "Cannot write the model pack: " + std::string(std::strerror(errno));
    ::close(out);
  }
  // Failures are collected and thrown here, after the digest context is freed and the target
  // closed, so neither leaks.
  if (!failure.empty()) throw CommandError{failure};
  return hex(md, len);
}

Json read_json_file(const fs::path& file, const std::string& what) {
  sidecar::RegularFile in(file.string());
  // Something that exists but is no regular file gets its own message, before the general case
  // that reports the file as absent.
  if (in.special()) throw CommandError{"The model pack's " + what + " (" + file.filename().string() + ") is not a file: " + in.why() + "."};
  if (!in.ok()) throw CommandError{"The model pack has no " + what + " (" + file.filename().string() + ")."};
  // Checked before the buffer is allocated, as the size read from the file decides how much memory
  // is taken.
  if (in.size() > kMaxPackBytes) throw CommandError{"The model pack's " + what + " is larger than the pack may be."};
  std::string text(static_cast<std::size_t>(in.size()), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(in.fd(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the text to what was really read, in case the file ended early or a read failed; the
  // parser then judges what is there.
  text.resize(got);
  // With exceptions switched off, a syntax error gives a discarded value that is tested like a
  // wrong type.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw CommandError{"The model pack's " + what + " is not a JSON object."};
  return j;
}

// A plain file name of the pack: no folder part, nothing hidden.
bool plain_name(const std::string& s) {
  // The names are joined to the pack's folder, and these rules keep the result inside it:
  // "model.onnx" passes, "../x" and "sub/x" do not.
  return !s.empty() && s.size() <= 200 && s.find('/') == std::string::npos && s.find('\\') == std::string::npos &&
         s.front() != '.' && s.find('\0') == std::string::npos;
}

// A concept label fit to be a folder name.
bool folder_label(const std::string& s) {
  // The limit of 64 counts bytes, not characters. Bytes from 0x80 up pass the loop below, so
  // labels in UTF-8 are allowed.
  if (s.empty() || s.size() > 64 || s.front() == '.' || s.front() == ' ' || s.back() == ' ') return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|')
      return false;
  return true;
}

// The starting values stand for what a manifest leaves out: a mean of 0 and a std of 1 keep pixel
// values between 0 and 1 as they are.
struct Manifest {
  std::string name, version, model, concepts;
  int width = 0, height = 0;
  float mean[3] = {0, 0, 0}, std[3] = {1, 1, 1};
  bool bgr = false;
  double threshold = 0.2;
  std::map<std::string, std::string> files;  // name -> sha256
  std::map<std::string, std::uint64_t> sizes;  // name -> bytes, for the files whose size is given
};

Manifest parse_manifest(const Json& j) {
  // Returns the error instead of throwing it, so that "throw bad(...)" can also stand inside a
  // conditional expression, as it does for "input".
  auto bad = [](const std::string& what) -> CommandError { return CommandError{"The model pack's manifest is not valid: " + what}; };
  if (j.value("format", "") != kFormat) throw bad("\"format\" must be \"" + std::string(kFormat) + "\".");
  Manifest m;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) throw bad(std::string("\"") + key + "\" must be a text.");
    return it->get<std::string>();
  };
  m.name = text("name");
  m.version = j.contains("version") ? text("version") : "";
  m.model = text("model");
  m.concepts = text("concepts");
  const Json& input = j.contains("input") && j["input"].is_object() ? j["input"] : throw bad("\"input\" must be an object.");
  auto side = [&](const char* key) {
    auto it = input.find(key);
    // The upper limit also bounds the memory for one picture: at 2048 by 2048 the three planes
    // hold 12,582,912 floats, or 48 MiB.
    if (it == input.end() || !it->is_number_integer() || *it < 1 || *it > 2048) throw bad(std::string("\"input.") + key + "\" must be 1 to 2048.");
    return it->get<int>();
  };
  m.width = side("width");
  m.height = side("height");
  auto triple = [&](const char* key, float* into, bool positive) {
    // A missing key keeps the defaults of Manifest. "std" must be above zero because embed divides
    // by it.
    if (!input.contains(key)) return;
    const Json& v = input[key];
    if (!v.is_array() || v.size() != 3) throw bad(std::string("\"input.") + key + "\" must be three numbers.");
    for (int i = 0; i < 3; ++i) {
      if (!v[i].is_number() || (positive && v[i].get<double>() <= 0)) throw bad(std::string("\"input.") + key + "\" must be three numbers.");
      into[i] = v[i].get<float>();
    }
  };
  triple("mean", m.mean, false);
  triple("std", m.std, true);
  std::string order = input.value("channelOrder", "rgb");
  if (order != "rgb" && order != "bgr") throw bad("\"input.channelOrder\" must be \"rgb\" or \"bgr\".");
  m.bgr = order == "bgr";
  if (j.contains("matchThreshold")) {
    if (!j["matchThreshold"].is_number() || j["matchThreshold"] < 0 || j["matchThreshold"] > 1) throw bad("\"matchThreshold\" must be 0 to 1.");
    m.threshold = j["matchThreshold"].get<double>();
  }
  if (!j.contains("files") || !j["files"].is_array() || j["files"].empty()) throw bad("\"files\" must list the pack's files.");
  for (const auto& f : j["files"]) {
    std::string path = f.is_object() ? f.value("path", "") : "";
    std::string sha = f.is_object() ? f.value("sha256", "") : "";
    if (!plain_name(path) || path == kManifest) throw bad("a file of \"files\" has no plain file name.");
    // The hash must have exactly the form that hex produces, or the comparison would fail for a
    // sound file.
    bool hexed = sha.size() == 64 && sha.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (!hexed) throw bad("the SHA-256 of " + path + " must be 64 lower-case hex digits.");
    m.files[path] = sha;
    if (f.contains("size")) {
      const Json& size = f["size"];
      // Negative and fractional numbers are not unsigned integers in the parser's eyes and are
      // refused with this test too.
      if (!size.is_number_unsigned() || size.get<std::uint64_t>() > kMaxPackBytes)
        throw bad("the size of " + path + " must be a number of bytes up to " + std::to_string(kMaxPackBytes) + ".");
      m.sizes[path] = size.get<std::uint64_t>();
    }
  }
  // Hashes are checked for the listed files, so the two that load opens must be among them or they
  // would be used unchecked.
  for (const auto& needed : {m.model, m.concepts})
    if (!m.files.count(needed)) throw bad(needed + " is not listed with its SHA-256 in \"files\".");
  return m;
}

// Every file of the pack in `dir` read and compared with the manifest's SHA-256.
void check_files(const fs::path& dir, const Manifest& m) {
  // Passing no target makes sha256_copy hash without writing. The first file that differs ends the
  // check.
  for (const auto& [name, sha] : m.files)
    if (sha256_copy(dir / name, nullptr) != sha)
      throw CommandError{name + " does not match the SHA-256 in the model pack's manifest: the pack is damaged or was altered."};
}

// What identifies the files of a pack as they are on disk now (size, time, inode of each).
std::string stamp_of(const fs::path& dir) {
  // Reads no file contents, so it is cheap enough to compute on each call of ready. A file adds an
  // entry like "a.onnx:1024:17.5:42;", and replacing or rewriting it normally changes at least one
  // of the numbers. Entries that cannot be examined are skipped.
  std::string stamp;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    stamp += entry.path().filename().string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino) + ";";
  }
  return stamp;
}

// Scales a vector to length 1: {3, 4} has the square sum 25, so both are multiplied by 0.2 and
// give {0.6, 0.8}. A vector of zeros has no direction and is left alone, which also avoids
// dividing by zero.
void unit(std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += double(x) * x;
  if (sum <= 0) return;
  float inv = static_cast<float>(1 / std::sqrt(sum));
  for (auto& x : v) x *= inv;
}

}  // namespace

// Concept names and queries both go through this, so they compare alike: "Golden-Gate, 2023" gives
// "golden", "gate" and "2023". Bytes from 0x80 up count as letters, which keeps UTF-8 characters
// from being split.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c >= 0x80) {
      cur += static_cast<char>(std::tolower(c));
    } else if (!cur.empty()) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Expects a word in lower case, as words_of gives it.
bool is_filler_word(const std::string& word) {
  static const std::set<std::string> kFiller = {"a", "an", "the", "of", "with", "and", "or", "in", "on", "at", "photo",
                                                "photos", "picture", "pictures", "image", "images"};
  return kFiller.count(word) != 0;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  // The result is a cosine only for vectors of length 1, which unit provides on both sides.
  // Vectors of different sizes cannot be compared and get the lowest value a cosine can have.
  if (a.size() != b.size()) return -1;
  double dot = 0;
  for (std::size_t i = 0; i < a.size(); ++i) dot += double(a[i]) * b[i];
  return dot;
}

PictureModel::PictureModel() : net_(std::make_unique<Net>()) {}
// Defined here and not in the class, because destroying net_ needs the complete Net type.
PictureModel::~PictureModel() = default;

std::shared_ptr<PictureModel> PictureModel::load(const fs::path& dir) {
  Manifest m = parse_manifest(read_json_file(dir / kManifest, "manifest"));
  // The hashes are compared before OpenCV parses the encoder, so a damaged file is reported as
  // such and does not reach the parser.
  check_files(dir, m);
  std::shared_ptr<PictureModel> model(new PictureModel());
  // The encoder file's hash serves as the id: the same encoder gets the same id under any pack
  // name, and a different one gets another. Changing only the concept list leaves it as it was.
  model->id_ = m.files[m.model];
  model->name_ = m.name;
  model->version_ = m.version;
  model->width_ = m.width;
  model->height_ = m.height;
  std::copy(m.mean, m.mean + 3, model->mean_);
  std::copy(m.std, m.std + 3, model->std_);
  model->bgr_ = m.bgr;
  model->threshold_ = m.threshold;
  try {
    model->net_->net = cv::dnn::readNetFromONNX((dir / m.model).string());
  } catch (const cv::Exception& e) {
    throw CommandError{"The model pack's encoder could not be loaded: " + std::string(e.what())};
  }
  if (model->net_->net.empty()) throw CommandError{"The model pack's encoder could not be loaded."};
  // One pass over a blank picture gives the size of the encoder's output.
  std::vector<float> blank(static_cast<std::size_t>(3) * m.width * m.height, 0.f);
  // The size is measured and not taken from the manifest, and the concept vectors below must match
  // it. The trial run also shows at load time whether the network accepts the declared input size.
  model->dims_ = model->run(blank).size();
  if (model->dims_ == 0) throw CommandError{"The model pack's encoder gives no output."};

  Json concepts = read_json_file(dir / m.concepts, "concept list");
  if (!concepts.contains("concepts") || !concepts["concepts"].is_array())
    throw CommandError{"The model pack's concept list has no \"concepts\" list."};
  for (const auto& c : concepts["concepts"]) {
    ModelConcept mc;
    mc.label = c.is_object() ? c.value("label", "") : "";
    if (!folder_label(mc.label)) throw CommandError{"The model pack's concept list has a label that cannot name a folder: \"" + mc.label + "\"."};
    // A vector of another length would get -1 from cosine for each picture, so the pack is refused
    // instead.
    if (!c.contains("vector") || !c["vector"].is_array() || c["vector"].size() != model->dims_)
      throw CommandError{"The concept \"" + mc.label + "\" has no vector of " + std::to_string(model->dims_) + " numbers (the encoder's output)."};
    for (const auto& x : c["vector"]) {
      if (!x.is_number()) throw CommandError{"The concept \"" + mc.label + "\" has a vector that is not all numbers."};
      mc.vector.push_back(x.get<float>());
    }
    // Makes the dot product with an embedding from run a cosine, whatever length the pack's
    // vectors have.
    unit(mc.vector);
    // Concepts without this mark can still be found by a query, but best_category passes over
    // them.
    mc.category = c.value("category", false);
    // The label itself is the first phrase, and "words" adds other ways to say it. Each may
    // consist of several words, which must then appear in a row in the query.
    std::vector<std::string> names = {mc.label};
    if (c.contains("words") && c["words"].is_array())
      for (const auto& w : c["words"])
        if (w.is_string()) names.push_back(w.get<std::string>());
    for (const auto& n : names) {
      auto words = words_of(n);
      // A name made of punctuation alone gives no words. An empty phrase would match at any place
      // in match_query, so it is not kept.
      if (!words.empty()) mc.phrases.push_back(words);
    }
    model->concepts_.push_back(std::move(mc));
  }
  if (model->concepts_.empty()) throw CommandError{"The model pack's concept list is empty."};
  return model;
}

std::vector<float> PictureModel::run(const std::vector<float>& blob) {
  // The network takes batch, channels, height, width in that order. The Mat only points at the
  // blob's memory, so the blob has to live until the forward pass is done.
  int shape[] = {1, 3, height_, width_};
  cv::Mat input(4, shape, CV_32F, const_cast<float*>(blob.data()));
  // The input set on the network must still be there when forward runs, so the two steps may not
  // mix with those of another thread. Decoding in embed happens outside this lock and can run side
  // by side.
  std::lock_guard lock(mu_);
  try {
    net_->net.setInput(input);
    cv::Mat out = net_->net.forward();
    // Flattens an output of any shape to a single row, so its length is the total count of
    // numbers.
    cv::Mat flat = out.reshape(1, 1);
    std::vector<float> v;
    flat.convertTo(flat, CV_32F);
    v.assign(flat.ptr<float>(), flat.ptr<float>() + flat.total());
    unit(v);
    return v;
  } catch (const cv::Exception& e) {
    throw CommandError{"The model could not process the picture: " + std::string(e.what())};
  }
}

std::vector<float> PictureModel::embed(const std::string& path) {
  // The readers must be started first, as the size check on the picture already needs libvips.
  if (auto problem = start_picture_readers()) throw CommandError{*problem};
  VipsImage* thumb = nullptr;
  auto fail = [&](const std::string& what) -> CommandError {
    // libvips collects its messages in one buffer. It is read for the error text and then emptied,
    // so that an old message does not show up in the next failure.
    const char* why = vips_error_buffer();
    std::string text = what + (why && *why ? ": " + std::string(why) : "");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    vips_error_clear();
    return CommandError{text};
  };
  std::optional<sidecar::DecodeShare> share;  // held while its pixels are
  if (auto problem = oversized_picture(path, &share)) throw CommandError{*problem};
  // Forcing the size stretches the picture to exactly the encoder's width and height instead of
  // keeping its proportions; nothing is cropped or padded.
  if (vips_thumbnail(path.c_str(), &thumb, width_, "height", height_, "size", VIPS_SIZE_FORCE, nullptr) != 0)
    throw fail("Not a readable picture");
  // Three 8-bit sRGB bands, whatever the picture had.
  auto step = [&](const std::function<int(VipsImage**)>& op) {
    // Replaces thumb with the result of one operation. The old image can be released at once
    // because libvips keeps its own reference to an input for as long as the output needs it. On
    // failure next is still null, so nothing is left to release.
    VipsImage* next = nullptr;
    int rc = op(&next);
    g_object_unref(thumb);
    thumb = next;
    if (rc != 0 || !thumb) throw fail("The picture could not be prepared for the model");
  };
  // Colour comes first, because only in sRGB do the band counts below mean grey, colour, or colour
  // with an extra band.
  if (vips_image_get_interpretation(thumb) != VIPS_INTERPRETATION_sRGB)
    step([&](VipsImage** out) { return vips_colourspace(thumb, out, VIPS_INTERPRETATION_sRGB, nullptr); });
  if (vips_image_get_bands(thumb) > 3) step([&](VipsImage** out) { return vips_extract_band(thumb, out, 0, "n", 3, nullptr); });
  if (vips_image_get_bands(thumb) == 1)
    step([&](VipsImage** out) {
      // A grey picture is repeated three times, so that it fits an encoder made for colour.
      VipsImage* bands[3] = {thumb, thumb, thumb};
      return vips_bandjoin(bands, out, 3, nullptr);
    });
  if (vips_image_get_format(thumb) != VIPS_FORMAT_UCHAR)
    step([&](VipsImage** out) { return vips_cast(thumb, out, VIPS_FORMAT_UCHAR, nullptr); });
  // The loop below indexes the pixels by these sizes, so anything else must stop here or it would
  // read outside the buffer.
  if (vips_image_get_bands(thumb) != 3 || vips_image_get_width(thumb) != width_ || vips_image_get_height(thumb) != height_) {
    g_object_unref(thumb);
    throw CommandError{"The picture could not be prepared for the model."};
  }
  std::size_t size = 0;
  // libvips works lazily, so much of the decoding may happen only in this call and its errors
  // surface here. The buffer is a separate allocation that g_free releases, so thumb can go before
  // it is used.
  auto* pixels = static_cast<unsigned char*>(vips_image_write_to_memory(thumb, &size));
  g_object_unref(thumb);
  if (!pixels) throw fail("The picture could not be decoded");
  const std::size_t plane = static_cast<std::size_t>(width_) * height_;
  std::vector<float> blob(3 * plane);
  for (std::size_t i = 0; i < plane; ++i)
    for (int c = 0; c < 3; ++c) {
      // Pixels lie as RGB triples, while the blob holds one whole plane after another. For a BGR
      // encoder, plane 0 takes band 2, the blue one. Mean and std go by the plane, so the manifest
      // gives them in the encoder's own order. With both at 0.5, a pixel of 255 becomes 1 and one
      // of 0 becomes -1.
      int from = bgr_ ? 2 - c : c;
      blob[c * plane + i] = (pixels[i * 3 + from] / 255.f - mean_[c]) / std_[c];
    }
  g_free(pixels);
  return run(blob);
}

// Finds the concepts whose phrases occur in the query and gathers the words that none explains.
// For "photo of a red car" and a concept "car", the result is that concept and the unknown word
// "red". The returned pointers lead into concepts_, so they hold only while the model lives.
PictureModel::QueryMatch PictureModel::match_query(const std::string& query) const {
  QueryMatch m;
  auto words = words_of(query);
  std::vector<bool> used(words.size(), false);
  for (const auto& c : concepts_) {
    bool hit = false;
    for (const auto& phrase : c.phrases)
      for (std::size_t i = 0; i + phrase.size() <= words.size(); ++i)
        if (std::equal(phrase.begin(), phrase.end(), words.begin() + static_cast<std::ptrdiff_t>(i))) {
          hit = true;
          // Words may be used by several concepts; marking them here just keeps them out of the
          // unknown ones. The search goes on after a hit, so later occurrences are marked too.
          for (std::size_t k = 0; k < phrase.size(); ++k) used[i + k] = true;
        }
    if (hit) m.concepts.push_back(&c);
  }
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!used[i] && !is_filler_word(words[i])) m.unknown.push_back(words[i]);
  return m;
}

std::optional<std::pair<const ModelConcept*, double>> PictureModel::best_category(const std::vector<float>& embedding) const {
  const ModelConcept* best = nullptr;
  // Starts below any cosine, so the first category is always taken as a candidate. Later ones must
  // be strictly better, so the earlier of two equal ones stays.
  double score = -2;
  for (const auto& c : concepts_) {
    if (!c.category) continue;
    double s = cosine(c.vector, embedding);
    if (s > score) best = &c, score = s;
  }
  // No result means either that the pack marks no concept as a category or that the best one is
  // under the pack's threshold.
  if (!best || score < threshold_) return std::nullopt;
  return std::make_pair(best, score);
}

// --- the installed pack ------------------------------------------------------------------------------

std::shared_ptr<PictureModel> ModelStore::ready() {
  std::lock_guard lock(mu_);
  fs::path installed = dir_ / "model";
  std::error_code ec;
  // A folder without a manifest counts as no pack. Clearing the problem as well makes status say
  // "not_installed" and not "damaged".
  if (!fs::exists(installed / kManifest, ec)) {
    model_.reset();
    loaded_stamp_.clear();
    problem_.clear();
    return nullptr;
  }
  std::string stamp = stamp_of(installed);
  // An unchanged pack gives the result of the last attempt, null included, so a damaged pack is
  // not hashed and loaded again on each call.
  if (stamp == loaded_stamp_) return model_;
  // Callers that still hold the earlier model keep it alive through their shared pointer; the
  // store just lets go of its own.
  model_.reset();
  problem_.clear();
  // Set before loading, so that a failed attempt is remembered for these files too. New or changed
  // files give another stamp and a new attempt.
  loaded_stamp_ = stamp;
  try {
    model_ = PictureModel::load(installed);
  } catch (const CommandError& e) {
    problem_ = e.message;
  }
  return model_;
}

Json ModelStore::status() {
  // Comes before the lock, since ready takes the same mutex.
  auto model = ready();
  std::lock_guard lock(mu_);
  if (model)
    return {{"state", "ready"},
            {"message", model->name() + (model->version().empty() ? "" : " " + model->version()) + " · " +
                          std::to_string(model->concepts().size()) + " concepts"},
            {"name", model->name()},
            {"version", model->version()},
            {"concepts", model->concepts().size()}};
  if (!problem_.empty()) return {{"state", "damaged"}, {"message", problem_ + " Install the model pack again."}};
  return {{"state", "not_installed"},
          {"message", "No model pack is installed. Dates, cameras and collections work without one; searching by description needs one."}};
}

Json ModelStore::install(const std::string& source) {
  fs::path from(source);
  std::error_code ec;
  if (from.empty() || !from.is_absolute()) throw CommandError{"Choose the model pack's folder (an absolute path)."};
  if (!fs::is_directory(from, ec)) throw CommandError{"The model pack folder does not exist: " + source};
  Manifest m = parse_manifest(read_json_file(from / kManifest, "manifest"));
  // Every file is looked at before a byte is copied: regular files only, each of the size the manifest
  // gives, and all of them within the most a pack may hold.
  std::uint64_t total = 0;
  for (const auto& [name, sha] : m.files) {
    auto file = open_pack_file(from / name);
    // Sizes are optional in the manifest, so a file without one is held only to the limit on the
    // total and to its hash.
    if (auto size = m.sizes.find(name); size != m.sizes.end() && size->second != file->size())
      throw CommandError{name + " is " + std::to_string(file->size()) + " bytes, not the " + std::to_string(size->second) +
                         " the model pack's manifest gives: the pack is damaged or was altered. Nothing was installed."};
    total += file->size();
  }
  if (total > kMaxPackBytes)
    throw CommandError{"The model pack holds " + std::to_string(total >> 20) + " MB; a pack may hold up to " +
                       std::to_string(kMaxPackBytes >> 20) + " MB. Nothing was installed."};
  fs::create_directories(dir_, ec);
  // The staging folder lies next to the final one, so putting it in place is a rename and not a
  // second copy. The process id keeps two processes apart, and what an earlier attempt left under
  // this name is removed first.
  fs::path staging = dir_ / ("model.install-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) throw CommandError{"Cannot make a folder for the model pack: " + ec.message()};
  try {
    // Each file is checked as it is copied: what was compared is what gets used.
    for (const auto& [name, sha] : m.files) {
      fs::path to = staging / name;
      if (sha256_copy(from / name, &to) != sha)
        throw CommandError{name + " does not match the SHA-256 in the model pack's manifest: the pack is damaged or was altered. Nothing was installed."};
    }
    fs::path manifest_to = staging / kManifest;
    // The manifest has no hash to compare with, so it is judged by load, which parses this copy
    // again.
    sha256_copy(from / kManifest, &manifest_to);
    // The loaded model is dropped; what counts is that a pack whose encoder or concepts cannot be
    // used throws here, while the installed one is still untouched.
    PictureModel::load(staging);  // the copy as it will be used
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
  // Taken only for the swap, so the current model stays available during the long copy and the
  // trial load.
  std::lock_guard lock(mu_);
  fs::path installed = dir_ / "model", old = dir_ / ("model.old-" + std::to_string(::getpid()));
  fs::remove_all(old, ec);
  // A folder with files in it cannot be replaced by a rename, so the present pack is moved aside
  // first. It is deleted only after the new one is in place.
  if (fs::exists(installed, ec)) fs::rename(installed, old, ec);
  fs::rename(staging, installed, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    throw CommandError{"The model pack could not be put in place: " + ec.message()};
  }
  sidecar::sync_folder(dir_);
  fs::remove_all(old, ec);
  // Forgets the earlier model and stamp, so the next call of ready loads the pack just installed.
  model_.reset();
  loaded_stamp_.clear();
  problem_.clear();
  return {};
}

}  // namespace organize
