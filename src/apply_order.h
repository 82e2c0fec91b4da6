// The order of a run with applyOrder "kinds": every source rendered first,
// its files read into documents, then the documents applied wave by wave
// (lowest first) and, within a wave, stage by stage (kube/apply_stage.h).
// Pure rules: this plans the parts (their log lines are apply_order_log.h);
// rendering, applying, waiting and recording belong to the run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/apply_stage.h"
#include "kube/definitions.h"
#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// One object of a rendered document, with what ordering reads of it.
struct OrderObject {
  KubeObject object;
  std::optional<std::string> wave;      // metadata.annotations["quorvane.io/wave"], when present
  std::optional<std::string> syncWave;  // metadata.annotations["argocd.argoproj.io/sync-wave"]
  std::optional<DefinedKind> defines;   // a CustomResourceDefinition's spec.group and spec.names.kind
};

// One YAML document of a rendered file: its own text, text[begin, end) of
// the file's text, is what follows its "---" marker (if any) up to the next
// document's marker or a "..." that ends it, neither marker included; a
// range outside the text counts as empty.
struct OrderDocument {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<OrderObject> objects;  // one; a List's items; none (empty, a comment, no name)
};

struct OrderFile {
  std::string shown;  // the file as its apply line names it ("./k8s/web.yaml", "URI COMMIT web.yaml")
  std::vector<OrderDocument> documents;  // in file order
};

struct OrderSource {
  int wave = 0;                  // the configured wave: `localWave`, a repository's `wave`
  std::vector<OrderFile> files;  // in the order they are applied today
};

// The documents of one file that go together: one wave, one stage.
struct ApplyPart {
  std::size_t source = 0;              // index into the sources
  std::size_t file = 0;                // index into that source's files
  std::vector<std::size_t> documents;  // indexes into the file's documents, ascending
  std::size_t objects = 0;             // the objects of those documents
  bool whole = false;                  // every document of the file: apply the file as rendered
};

struct StageParts {
  Stage stage = Stage::other;
  std::vector<ApplyPart> parts;  // sources in configuration order, then files in order
  std::size_t objects = 0;
};

struct WaveStages {
  int wave = 0;
  std::vector<StageParts> stages;  // in stage order, only stages with objects
  std::size_t objects = 0;
};

struct ApplyOrder {
  std::vector<WaveStages> waves;  // lowest first
  // Files with no object at all, as (source, file) indexes: not applied.
  std::vector<std::pair<std::size_t, std::size_t>> empty;
};

// Plans `sources` (in configuration order, the local folder first).
// An object's wave: its "quorvane.io/wave" annotation, else its
// "argocd.argoproj.io/sync-wave", else its source's wave; only the first
// annotation present is read. Its stage: that of its kind, except that an
// object whose kind a CustomResourceDefinition of the run defines is never
// in "definitions" but in "other" (a GatewayClass beside its definition
// must wait until that is established). A document takes the wave and stage
// of its first object, so a List is never split; a document without an
// object goes with the nearest one before it that has one, or, at the head
// of a file, with the first one after it. A file whose documents fall into several waves or
// stages is applied in parts, one per wave and stage.
// Error: `Invalid wave "TEXT" of REF in FILE: ANNOTATION must be an integer
// from -2147483648 to 2147483647`, REF as kubeRef gives it, FILE the shown
// name, for the first object (of any document, a List's items included)
// whose annotation is not a wave (parseWave).
[[nodiscard]] Result<ApplyOrder> planApplyOrder(const std::vector<OrderSource>& sources);

// The text of `part`, a part of `file` whose rendered text is `text`: the
// whole text, unchanged, for a whole part; else the text of each of its
// documents with a non-empty text, in order, each followed by a line feed
// unless it ends in one, with "---\n" between two of them.
std::string partText(std::string_view text, const OrderFile& file, const ApplyPart& part);

// The objects of a wave, or of one of its stages, in the order applied.
std::vector<KubeObject> objectsOf(const std::vector<OrderSource>& sources, const WaveStages& wave);
std::vector<KubeObject> objectsOf(const std::vector<OrderSource>& sources, const StageParts& stage);

// The names of the CustomResourceDefinitions (isDefinition) that `stage`
// applied, in order, each once: those to read back until established.
std::vector<std::string> definitionsApplied(const std::vector<OrderSource>& sources,
                                            const StageParts& stage);

// The kinds that the CustomResourceDefinitions of `sources` define, each
// once, in order: for definedBy (a dry run's custom resources that cannot be
// compared with the cluster yet).
std::vector<DefinedKind> definedKinds(const std::vector<OrderSource>& sources);

}  // namespace quorvane
