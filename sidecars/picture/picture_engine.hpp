// The picture sidecar's engine on libvips: which formats this machine reads and writes, scanning
// sources, plans of outputs kept in the engine, conversions on the batch runner, samples and previews.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/convert_service.hpp"
#include "common/decode_budget.hpp"
#include "common/run_record.hpp"
#include "common/held_plans.hpp"
#include "common/picture_header.hpp"
#include "common/protocol.hpp"
#include "common/regular_file.hpp"

typedef struct _VipsImage VipsImage;

namespace picture {

// Starts libvips once; a sentence when it cannot start.
std::optional<std::string> start_engine(const char* argv0);

// get_capabilities: {appName, engine, optional {resvg, exiftool}, metadataEngine, warnings,
// formats {id: {read, write}}}; the metadata helper is exiv2, built in.
sidecar::Json capabilities(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// read_thumbnail {path, maxSize?}: {mimeType, base64, width, height}.
sidecar::Json read_thumbnail(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// preview_conversion: the picture encoded at full size in a private temporary folder (its size is
// the estimate), shown at previewMaxPx.
sidecar::Json preview_conversion(const sidecar::Json& payload, sidecar::CommandContext& ctx);

// preview_icon_set {plan}: the source's size and, per selected target, the pixel sizes it asks for and
// those the source is too small for.
sidecar::Json preview_icon_set(const sidecar::Json& payload, sidecar::CommandContext& ctx);
// make_icon_set {plan}: writes the selected targets into the output folder (icon-progress events);
// answers {outputs, warnings, sizeSummary}. Cancelled by the icon-set cancel group.
sidecar::Json make_icon_set(const sidecar::Json& payload, sidecar::CommandContext& ctx);
inline constexpr const char* kIconSetGroup = "icon-set";

// The last libvips error as one line, clearing the buffer.
std::string vips_problem();
// Whether this thread has read libvips's error buffer (through vips_problem) since it last asked. The
// buffer is one for the whole process: while other pictures are under way, the text read may be theirs.
bool read_shared_errors();
// The get_capabilities answer, worked out once.
const sidecar::Json& capabilities_record();
// Whether the format keeps transparency (the others are flattened onto white).
bool format_keeps_alpha(const std::string& format);
// Whether the format's writer embeds a colour profile, and EXIF metadata.
bool format_keeps_icc(const std::string& format);
bool format_keeps_exif(const std::string& format);
// Whether this machine's libvips writes the format.
bool can_write(const std::string& format);
// Why outputs in a format this machine cannot write are not made, as a sentence without its full stop:
// a format read but never written (SVG, PSD, camera raw) says so; another lacks its writer here.
std::string unwritable_reason(const std::string& format);

// Memory for decoded pictures: one budget for everything the engine decodes at once (see
// common/decode_budget.hpp). A picture whose decoded canvas is more than the whole budget (16-bit or
// floating-point pictures of several hundred megapixels) is refused.
using sidecar::DecodeShare;
using sidecar::kDecodeBudget;

// The decoded size of an opened picture's canvas: width x height x bands x bytes per band.
std::uint64_t decoded_bytes(VipsImage* image);
// What decoding the opened picture holds at once, by the loader that reads `path` (its share of the
// budget); `shrinks` when only a small version is asked for.
std::uint64_t decode_cost(VipsImage* image, const std::string& path, bool shrinks = false);

// A reference to a libvips image that unrefs itself.
class ImageRef {
 public:
  ImageRef() = default;
  explicit ImageRef(VipsImage* image) : image_(image) {}
  ~ImageRef();
  ImageRef(ImageRef&& other) noexcept : image_(other.image_) { other.image_ = nullptr; }
  ImageRef& operator=(ImageRef&& other) noexcept;
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  VipsImage* get() const { return image_; }
  VipsImage** out() { reset(); return &image_; }
  void reset(VipsImage* image = nullptr);
  explicit operator bool() const { return image_ != nullptr; }

 private:
  VipsImage* image_ = nullptr;
};

// The settings of one conversion, read from the plan's settings records.
struct EncodeSettings {
  std::string format;  // output format id
  std::string resize_mode = "none";
  int width = 0, height = 0;  // 0: unbounded
  double percent = 100;
  std::string filter = "lanczos";
  bool no_upscale = true;
  double quality = -1;  // in the format's own scale; < 0: the format's default
  bool lossless = false;
  std::string metadata_mode = "keep-all";
  bool strip_gps = false, strip_device = false, orientation_after_rotate = false;
  std::string icc_out = "keep";
  bool auto_rotate = true;
  sidecar::Json watermark;  // the PictureWatermark record, used when enabled
};

// Reads the settings records of a plan or preview request (resize, metadata, color, autoRotate,
// watermark) and the encoding of `format`; refuses values outside their ranges.
EncodeSettings read_settings(const sidecar::Json& request, const std::string& format, const sidecar::Json& encoding);

// A conversion that failed, told as a sentence about the user's picture (`message`), with the
// library's own words kept apart for those who ask for the details.
struct PictureFailure : sidecar::CommandError {
  std::string technical;
};
inline constexpr const char* kDamagedPicture = "This picture is damaged or incomplete.";

// Why a picture file is not whole ("the file ends before the picture does"), told from its structure
// for JPEG, PNG and WebP; nullopt when it is whole or its format is not checked so.
std::optional<std::string> damage_of(const std::string& path, const std::string& format);
// Whether a picture decodes to its end (a full decode: only asked once a conversion of it has failed).
bool decodes_whole(const std::string& path);

// Opens a picture for decoding (header read, pixel limit checked, errors on truncation). Throws
// CommandError with a sentence naming the fault.
ImageRef open_picture(const std::string& path, bool sequential);

// A user's picture opened once and checked to be a regular file with content. libvips reads it by a
// name of the engine's own: a link, in a private folder of its own, to this process's descriptor
// of the checked file, ending in the picture's suffix (some loaders know a format by it). That name
// reads the file that was checked whatever the user's name comes to stand for meanwhile (a pipe
// swapped in would hold libvips' open for good). Throws CommandError as open_picture does when the
// path is not such a file.
class CheckedPicture {
 public:
  explicit CheckedPicture(const std::string& path);
  ~CheckedPicture();
  CheckedPicture(const CheckedPicture&) = delete;
  CheckedPicture& operator=(const CheckedPicture&) = delete;
  // The user's path, for sentences.
  const std::string& path() const { return path_; }
  // The name libvips opens, valid while this object lives.
  const std::string& name() const { return name_; }
  // The size of the file when it was checked.
  std::uint64_t size() const { return file_->size(); }
  // `text` (a libvips message) with the engine's own name replaced by the user's.
  std::string told(std::string text) const;

 private:
  std::string path_, folder_, name_;
  std::unique_ptr<sidecar::RegularFile> file_;
};
// open_picture on a checked picture; the image reads it while `picture` lives.
ImageRef open_picture(const CheckedPicture& picture, bool sequential);
// Opens a picture's header as open_picture does and takes its share of the decode budget for decoding
// it (`shrinks`: for a small version only), waiting while `stop` allows; throws CommandError when its
// canvas is more than the whole budget ("Cancelled." when stopped while waiting). `writer` gives the
// bytes an encoder will hold beside the decoder for this picture (read from its header), taken with
// the same share; a picture whose decoder and writer need more than the whole budget is refused.
// `frames` are the bytes of every frame decoded at once, when a conversion keeps them all: taken with
// the same share too, and when all of it is more than the budget, the picture converts alone.
struct ConvertMemory {
  std::uint64_t writer = 0;
  std::uint64_t frames = 0;
};
DecodeShare decode_share(const std::string& path, const std::function<bool()>& stop = {}, bool shrinks = false,
                         const std::function<ConvertMemory(VipsImage*)>& writer = {});
// decode_share on a checked picture.
DecodeShare decode_share(const CheckedPicture& picture, const std::function<bool()>& stop = {}, bool shrinks = false,
                         const std::function<ConvertMemory(VipsImage*)>& writer = {});

// Asked between the steps of a conversion: true stops it (nothing is written).
using StopCheck = std::function<bool()>;

// Whether a format holds an animation's frames (GIF, WebP), and a document's pages (TIFF).
bool format_keeps_animation(const std::string& format);
bool format_keeps_pages(const std::string& format);

// What an encode made of a source of several frames or pages.
struct PagesWritten {
  int source = 1;   // the source's frames or pages
  int written = 1;  // those in the output
  bool animated = false;
};

// Decodes `input`, applies the settings and writes `output` in the settings' format. Throws
// CommandError on failure; answers the output's width and height (of one frame or page). An
// animation or a document of pages keeps them all where the output format holds them; else its first.
std::pair<int, int> encode_file(const std::string& input, const std::string& output, const EncodeSettings& settings,
                                const StopCheck& stop = {}, PagesWritten* pages = nullptr);
// encode_file on a picture checked already.
std::pair<int, int> encode_file(const CheckedPicture& picture, const std::string& output, const EncodeSettings& settings,
                                const StopCheck& stop = {}, PagesWritten* pages = nullptr);

// One planned output.
struct PlanRow {
  std::string id;
  sidecar::Json input;  // the PictureInput record as sent
  std::string input_path;
  std::string output;
  std::string format;
  std::string conflict = "none";    // none, existing-output, same-as-input
  std::string decision = "convert"; // convert, skip, or ask while a conflict waits
  std::string detail;
  std::string problem;    // what is wrong with the source, told before the run ("This picture is damaged …")
  sidecar::Json quality;  // the row's own PictureEncoding, or null
  bool replaces = false;  // may replace an existing file
  sidecar::Json to_json() const;
};

inline constexpr const char* kConvertGroup = "convert";

struct Plan {
  std::string id;
  std::vector<PlanRow> rows;
  std::string output_dir;
};

class Engine {
 public:
  static Engine& instance();

  sidecar::Json scan_images(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json plan_conversions(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json get_prepared_plan(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json resolve_prepared_plan_conflicts(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json apply_prepared_encoding_overrides(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json convert_images(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  // The runs kept on disk (interrupted ones to resume), and the resume of one: its unfinished rows only.
  sidecar::Json list_runs(const sidecar::Json& payload, sidecar::CommandContext& ctx);
  sidecar::Json resume_run(const sidecar::Json& payload, sidecar::CommandContext& ctx);

  std::shared_ptr<Plan> plan(const std::string& id);

 private:
  // A run of convert_images, or the resume of the stored run `resumed` (its request as the payload).
  sidecar::Json run_images(const sidecar::Json& payload, sidecar::CommandContext& ctx, const sidecar::StoredRun* resumed);

  std::mutex mu_;
  sidecar::HeldPlans<Plan> plans_{"picture-plan-"};
  sidecar::ConvertService convert_{"pictures", kConvertGroup, "A conversion is already running.", "pictures",
                                   {.progress = "convert-progress", .per_row = true}};
};


// The picture format of a lower-case extension (a picture or camera RAW id), or empty.
std::string format_of_extension(const std::string& ext);
// A whole number of a PictureInput record (width, height), 0 when absent or not a whole number.
std::uint64_t input_count(const sidecar::Json& input, const char* key);
// The display label of a picture format id ("JPEG"), or the id itself.
std::string format_label(const std::string& id);
// The findings of a plan before it runs (PictureFinding records: severity, code, rowId?, field?,
// message). `unwritable` lists the asked-for formats this machine cannot write. Rows whose source is
// damaged get their `problem` set.
sidecar::Json plan_findings(Plan& plan, const std::vector<std::string>& unwritable, const sidecar::CancelToken& cancel);
// "<stem>-copy(<n>)<ext>".
std::string copy_name(const std::string& path, int n);
// Resolves a conflicting row by a free "-copy(n)" name not in `taken` and not on disk.
void rename_to_free(PlanRow& row, const std::map<std::string, bool>& taken);

}  // namespace picture
