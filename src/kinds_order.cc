/*
 * Holds back rendered files until finish(), then applies their documents in planned order instead
 * of file order. Reading, planning and writing the parts come first, so an error there leaves the
 * cluster unchanged. After that the parts go to the pass stage by stage, with the hooks called in
 * between. A count of unapplied parts per source decides when that source's done callback runs.
 */
#include "kinds_order.h"

#include "apply_order.h"
#include "apply_order_log.h"
#include "kube/manifest_objects.h"
#include "render.h"
#include "support/log.h"
#include "support/readfile.h"

namespace quorvane {
namespace {

// A source as it was read: its rendered files and what records it.
struct KeptSource {
  std::vector<RenderedManifest> files;
  SourceEnd end;
};

// Only an absent annotation becomes nullopt; in every other form the text is passed on, so that
// the planner can judge it.
std::optional<std::string> annotationText(const ManifestAnnotation& annotation) {
  if (annotation.form == ManifestAnnotation::Form::absent) return std::nullopt;
  return annotation.text;
}

OrderObject orderObject(ManifestObject object) {
  std::optional<DefinedKind> defines;
  // The kind alone decides whether a definition is noted; an empty group is kept as it is.
  if (!object.definesKind.empty()) defines = DefinedKind{object.definesGroup, object.definesKind};
  return OrderObject{std::move(object.object), annotationText(object.wave), annotationText(object.syncWave),
                     std::move(defines)};
}

// The documents of a rendered file, and its text for the parts.
Result<OrderFile> readOrderFile(const RenderedManifest& rendered, ManifestFile& file) {
  auto text = readFile(rendered.file);
  if (!text) return fail("Cannot order " + rendered.line + ": " + text.error().message);
  auto documents = parseManifestDocuments(*text, rendered.line);
  if (!documents) {
    return fail("Cannot order " + rendered.line + ": not valid YAML: " + documents.error().message);
  }
  OrderFile ordered{rendered.line, {}};
  // One OrderDocument for each parsed document, in the same order: the planner's document indexes
  // are later used on both lists.
  for (ManifestDocument& document : *documents) {
    OrderDocument& kept = ordered.documents.emplace_back(OrderDocument{document.begin, document.end, {}});
    // The objects are moved out here, so the documents stored in `file` below serve for their
    // text, not for their objects.
    for (ManifestObject& object : document.objects) kept.objects.push_back(orderObject(std::move(object)));
  }
  file = ManifestFile{std::move(*text), std::move(*documents)};
  return ordered;
}

// The source index is shared by kept_, sources_, texts_ and partsLeft_, and the file index by the
// lists within the first three; an ApplyPart refers to its file by these two numbers. finish() is
// meant to run once, as the lists it fills are only appended to.
class KindsOrder final : public ApplyArrangement {
 public:
  KindsOrder(ManifestPass& pass, KindsHooks hooks) : pass_(pass), hooks_(std::move(hooks)) {}

  Result<void> add(RenderedManifest manifest) override {
    files_.push_back(std::move(manifest));
    return {};
  }

  Result<void> endSource(SourceEnd end) override {
    kept_.push_back(KeptSource{std::move(files_), std::move(end)});
    // A moved-from vector has no promised content; clearing it makes the next source start empty.
    files_.clear();
    return {};
  }

  Result<void> finish() override {
    if (Result<void> read = readSources(); !read) return read;
    auto planned = planApplyOrder(sources_);
    if (!planned) return std::unexpected(planned.error());
    order_ = std::move(*planned);
    if (Result<void> written = writeParts(); !written) return written;
    for (const auto& [source, file] : order_.empty) {
      logLine(nothingToApplyLine(kept_[source].files[file].line));
    }
    logLine(applyOrderLine(order_));
    // Has to come before the waves: once they are applied, the finished sources also have no parts
    // left and would be done a second time.
    if (Result<void> done = doneWithNothingToApply(); !done) return done;
    for (std::size_t wave = 0; wave < order_.waves.size(); ++wave) {
      if (Result<void> applied = applyWave(wave); !applied) return applied;
    }
    return {};
  }

 private:
  Result<void> readSources() {
    for (const KeptSource& kept : kept_) {
      OrderSource& source = sources_.emplace_back(OrderSource{kept.end.wave, {}});
      std::vector<ManifestFile>& texts = texts_.emplace_back();
      for (const RenderedManifest& rendered : kept.files) {
        // The slot for the text is added even before the read succeeds, which keeps texts_ in step
        // with the files of the source.
        auto file = readOrderFile(rendered, texts.emplace_back());
        if (!file) return std::unexpected(file.error());
        source.files.push_back(std::move(*file));
      }
    }
    return {};
  }

  // The file each part is applied from: the rendered file for a whole one.
  Result<void> writeParts() {
    partsLeft_.assign(kept_.size(), 0);
    // applyStage() walks the same waves, stages and parts again, so the order in which parts_ is
    // filled here must match that walk.
    for (const WaveStages& wave : order_.waves) {
      for (const StageParts& stage : wave.stages) {
        for (const ApplyPart& part : stage.parts) {
          auto file = partFile(part);
          if (!file) return std::unexpected(file.error());
          // A copy, because one file may give several parts: an app.yaml with a definition and a
          // Deployment appears once under "(wave 0, definitions)" and once under "(wave 0,
          // other)".
          RenderedManifest manifest = kept_[part.source].files[part.file];
          manifest.file = std::move(*file);
          manifest.line += applySuffix(wave.wave, stage.stage);
          manifest.place = ApplyPlace{wave.wave, stage.stage};
          parts_.push_back(std::move(manifest));
          ++partsLeft_[part.source];
        }
      }
    }
    return {};
  }

  Result<std::string> partFile(const ApplyPart& part) const {
    const RenderedManifest& rendered = kept_[part.source].files[part.file];
    if (part.whole) return rendered.file;
    const ManifestFile& file = texts_[part.source][part.file];
    std::vector<const ManifestDocument*> documents;
    for (std::size_t index : part.documents) documents.push_back(&file.documents[index]);
    auto written = writeRenderedText(hooks_.baseDir, rendered.source.commit,
                                     joinManifestDocuments(file.text, documents));
    if (!written) return fail("Failed to write a part of " + rendered.line + ": " + written.error().message);
    return written;
  }

  Result<void> doneWithNothingToApply() {
    for (std::size_t source = 0; source < kept_.size(); ++source) {
      if (partsLeft_[source] > 0) continue;
      if (Result<void> done = kept_[source].end.done(); !done) return done;
    }
    return {};
  }

  // Applies the stages in order; the definitions hook runs before the next stage, whose resources
  // may be of the kinds just defined.
  Result<void> applyWave(std::size_t index) {
    const WaveStages& wave = order_.waves[index];
    for (const StageParts& stage : wave.stages) {
      if (Result<void> applied = applyStage(stage); !applied) return applied;
      std::vector<AppliedDefinition> definitions = definitionsOf(stage);
      if (!definitions.empty() && hooks_.definitionsApplied) {
        if (Result<void> ready = hooks_.definitionsApplied(definitions); !ready) return ready;
      }
    }
    // The last wave has nothing after it to hold back, so its hook is skipped; with two waves,
    // only index 0 gets past this line.
    if (index + 1 == order_.waves.size() || !hooks_.waveApplied) return {};
    Result<void> ready = hooks_.waveApplied();
    if (!ready) {
      // Logged before the error is returned, to tell which later waves were not reached.
      if (auto held = notAppliedLine(order_, index)) logLine(*held);
    }
    return ready;
  }

  // The parts of each source, one group a source, in order.
  Result<void> applyStage(const StageParts& stage) {
    // Parts of sources 0, 0, 1 make two groups, [0, 2) and [2, 3), and two calls of the pass.
    for (std::size_t begin = 0; begin < stage.parts.size();) {
      const std::size_t source = stage.parts[begin].source;
      std::size_t end = begin;
      while (end < stage.parts.size() && stage.parts[end].source == source) ++end;
      // `begin` and `end` count within the stage, while next_ counts across all stages, so the
      // span starts at next_. It stays valid because parts_ no longer grows at this point.
      std::span<const RenderedManifest> group(&parts_[next_], end - begin);
      next_ += end - begin;
      if (Result<void> applied = pass_.apply(group); !applied) {
        // An error that halted the pass is handed on as it stood; any other gets the prefix.
        if (pass_.halted()) return applied;
        return fail("Failed to apply kubernetes config: " + applied.error().message);
      }
      // Cannot drop below zero, since writeParts() counted these same parts. A source with three
      // parts in three stages goes 3, 2, 1, 0 and is done after the third.
      partsLeft_[source] -= end - begin;
      if (partsLeft_[source] == 0) {
        if (Result<void> done = kept_[source].end.done(); !done) return done;
      }
      begin = end;
    }
    return {};
  }

  std::vector<AppliedDefinition> definitionsOf(const StageParts& stage) const {
    std::vector<AppliedDefinition> definitions;
    for (const std::string& name : definitionsApplied(sources_, stage)) {
      definitions.push_back(AppliedDefinition{name, definitionFor(stage, name)});
    }
    return definitions;
  }

  // The kind the definition `name` of `stage` defines (its first object of
  // that name).
  DefinedKind definitionFor(const StageParts& stage, const std::string& name) const {
    for (const ApplyPart& part : stage.parts) {
      const OrderFile& file = sources_[part.source].files[part.file];
      for (std::size_t index : part.documents) {
        for (const OrderObject& object : file.documents[index].objects) {
          if (isDefinition(object.object) && object.object.name == name && object.defines) {
            return *object.defines;
          }
        }
      }
    }
    // No object of that name states a kind: the hook gets an empty DefinedKind.
    return {};
  }

  // Held by reference, so the pass must outlive the arrangement.
  ManifestPass& pass_;
  KindsHooks hooks_;
  std::vector<RenderedManifest> files_;  // of the source under way
  std::vector<KeptSource> kept_;
  std::vector<OrderSource> sources_;             // kept_ read
  std::vector<std::vector<ManifestFile>> texts_;  // the text of each file of sources_
  ApplyOrder order_;
  std::vector<RenderedManifest> parts_;  // in the order applied
  std::vector<std::size_t> partsLeft_;   // of each source
  std::size_t next_ = 0;                 // the first part of parts_ not applied
};

}  // namespace

std::unique_ptr<ApplyArrangement> kindsOrder(ManifestPass& pass, KindsHooks hooks) {
  return std::make_unique<KindsOrder>(pass, std::move(hooks));
}

}  // namespace quorvane
