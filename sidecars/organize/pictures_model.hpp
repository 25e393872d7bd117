// The optional picture model: an offline pack (an ONNX image encoder run through OpenCV's DNN module,
// and a list of concepts with their vectors in the encoder's space) installed from a local folder. Every
// file of a pack is checked against the SHA-256 its manifest gives, when it is installed and again
// before it is used, so a damaged or altered pack is never run.
//
// manifest.json:
//   {"format": "vorn-picture-model-pack", "name": "...", "version": "...", "model": "<file>.onnx",
//    "concepts": "<file>.json", "input": {"width": W, "height": H, "mean": [r, g, b], "std": [r, g, b],
//    "channelOrder": "rgb" | "bgr"}, "matchThreshold": 0..1,
//    "files": [{"path": "<file>", "sha256": "<64 hex digits>", "size": <bytes, optional>}, ...]}
// The files of a pack are regular files (no pipes or devices, also none reached through a link), each of the
// size the manifest gives when it gives one, and all together at most 2 GiB; a pack that is not is
// refused before anything is copied.
// concepts file: {"concepts": [{"label": "beach", "vector": [...], "category": true,
//                               "words": ["beach", "seaside"]}, ...]}
// The encoder takes the picture scaled to W × H, as 0..1 values less the mean over the deviation, in
// planes (1 × 3 × H × W); its output, made unit length, is the picture's embedding.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.hpp"

namespace organize {

struct ModelConcept {
  std::string label;  // also a folder name in copy plans: checked to be one
  std::vector<float> vector;  // unit length
  bool category = false;
  std::vector<std::vector<std::string>> phrases;  // the words (lower case) that name it in a search
};

class PictureModel {
 public:
  // Checks every file of the pack in `dir` against its manifest and loads it. Throws CommandError.
  static std::shared_ptr<PictureModel> load(const std::filesystem::path& dir);
  ~PictureModel();

  const std::string& id() const { return id_; }  // the SHA-256 of the encoder file
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  std::size_t dimensions() const { return dims_; }
  double threshold() const { return threshold_; }
  const std::vector<ModelConcept>& concepts() const { return concepts_; }

  // The embedding of a picture file (unit length). Throws CommandError.
  std::vector<float> embed(const std::string& path);
  // The concepts a query names, and the words of it that name none.
  struct QueryMatch {
    std::vector<const ModelConcept*> concepts;
    std::vector<std::string> unknown;
  };
  QueryMatch match_query(const std::string& query) const;
  // The best category concept for an embedding, with its score, when it reaches the threshold.
  std::optional<std::pair<const ModelConcept*, double>> best_category(const std::vector<float>& embedding) const;

 private:
  PictureModel();
  std::vector<float> run(const std::vector<float>& blob);
  struct Net;
  std::unique_ptr<Net> net_;
  std::mutex mu_;  // one forward pass at a time
  std::string id_, name_, version_;
  int width_ = 0, height_ = 0;
  float mean_[3] = {0, 0, 0}, std_[3] = {1, 1, 1};
  bool bgr_ = false;
  double threshold_ = 0.2;
  std::size_t dims_ = 0;
  std::vector<ModelConcept> concepts_;
};

double cosine(const std::vector<float>& a, const std::vector<float>& b);  // of unit vectors
// The words of a text, lower case (letters and digits; other characters split).
std::vector<std::string> words_of(const std::string& text);
// Words that name nothing in a search ("a", "the", "photo", ...).
bool is_filler_word(const std::string& word);

// The installed pack under `<dir>/model`, its state, its installation and its use.
class ModelStore {
 public:
  explicit ModelStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // {state: "not_installed" | "ready" | "damaged", message, name?, version?, concepts?}
  sidecar::Json status();
  // Copies the pack in `source` in beside the installed one, checks and loads the copy, and only then
  // puts it in place of the old one. Throws CommandError (the installed pack stays as it was).
  sidecar::Json install(const std::string& source);
  // The installed model, checked (again when its files changed); nullptr without a usable one.
  std::shared_ptr<PictureModel> ready();

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::shared_ptr<PictureModel> model_;
  std::string loaded_stamp_;  // identity of the files the loaded model was checked from
  std::string problem_;       // why the installed pack is not usable, when it is not
};

}  // namespace organize
