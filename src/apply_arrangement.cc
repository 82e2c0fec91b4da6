#include "apply_arrangement.h"

namespace quorvane {
namespace {

class FileOrder final : public ApplyArrangement {
 public:
  explicit FileOrder(ManifestPass& pass) : pass_(pass) {}

  Result<void> add(RenderedManifest manifest) override {
    return pass_.apply(std::span<const RenderedManifest>(&manifest, 1));
  }
  Result<void> endSource(SourceEnd end) override { return end.done(); }
  Result<void> finish() override { return {}; }

 private:
  ManifestPass& pass_;
};

}  // namespace

std::unique_ptr<ApplyArrangement> fileOrder(ManifestPass& pass) {
  return std::make_unique<FileOrder>(pass);
}

}  // namespace quorvane
