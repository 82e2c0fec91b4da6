#include "apply_order.h"

#include <algorithm>

namespace quorvane {

namespace {

// Where a document goes.
struct Place {
  int wave = 0;
  Stage stage = Stage::other;
  bool operator==(const Place&) const = default;
};

struct PlacedPart {
  Place place;
  ApplyPart part;
};

Result<int> waveOf(const OrderObject& object, int configured, const std::string& shown) {
  std::string_view annotation;
  const std::string* text = nullptr;
  if (object.wave) {
    annotation = kWaveAnnotation;
    text = &*object.wave;
  } else if (object.syncWave) {
    annotation = kSyncWaveAnnotation;
    text = &*object.syncWave;
  } else {
    return configured;
  }
  if (auto wave = parseWave(*text)) return *wave;
  return fail("Invalid wave \"" + *text + "\" of " + kubeRef(object.object) + " in " + shown + ": " +
              std::string(annotation) + " " + std::string(kWaveRule));
}

Stage stageOf(const KubeObject& object, const std::vector<DefinedKind>& definitions) {
  const Stage stage = stageOfKind(object.kind);
  if (stage == Stage::definitions && definedBy(definitions, object)) return Stage::other;
  return stage;
}

// The place of each document of `file` (objectless ones placed by their
// neighbours), or nothing when the file has no object.
Result<std::optional<std::vector<Place>>> placeDocuments(const OrderFile& file, int configured,
                                                        const std::vector<DefinedKind>& definitions) {
  std::vector<std::optional<Place>> own;
  std::optional<Place> first;
  for (const OrderDocument& document : file.documents) {
    std::optional<Place> place;
    for (const OrderObject& object : document.objects) {
      auto wave = waveOf(object, configured, file.shown);
      if (!wave) return std::unexpected(wave.error());
      if (!place) place = Place{*wave, stageOf(object.object, definitions)};
    }
    if (place && !first) first = place;
    own.push_back(place);
  }
  if (!first) return std::nullopt;
  std::vector<Place> places;
  Place previous = *first;
  for (const std::optional<Place>& place : own) {
    if (place) previous = *place;
    places.push_back(previous);
  }
  return places;
}

// The parts of one file, in the order of their first documents.
std::vector<PlacedPart> partsOf(const OrderFile& file, const std::vector<Place>& places,
                                std::size_t source, std::size_t fileIndex) {
  std::vector<PlacedPart> parts;
  for (std::size_t document = 0; document < places.size(); ++document) {
    auto found = std::find_if(parts.begin(), parts.end(),
                              [&](const PlacedPart& part) { return part.place == places[document]; });
    if (found == parts.end()) {
      parts.push_back(PlacedPart{places[document], ApplyPart{source, fileIndex, {}, 0, false}});
      found = parts.end() - 1;
    }
    found->part.documents.push_back(document);
    found->part.objects += file.documents[document].objects.size();
  }
  if (parts.size() == 1) parts.front().part.whole = true;
  return parts;
}

// Groups parts sorted by place into waves and stages.
ApplyOrder group(std::vector<PlacedPart> placed) {
  ApplyOrder order;
  for (PlacedPart& entry : placed) {
    if (order.waves.empty() || order.waves.back().wave != entry.place.wave) {
      order.waves.push_back(WaveStages{entry.place.wave, {}, 0});
    }
    WaveStages& wave = order.waves.back();
    if (wave.stages.empty() || wave.stages.back().stage != entry.place.stage) {
      wave.stages.push_back(StageParts{entry.place.stage, {}, 0});
    }
    StageParts& stage = wave.stages.back();
    stage.objects += entry.part.objects;
    wave.objects += entry.part.objects;
    stage.parts.push_back(std::move(entry.part));
  }
  return order;
}

}  // namespace

std::vector<DefinedKind> definedKinds(const std::vector<OrderSource>& sources) {
  std::vector<DefinedKind> kinds;
  for (const OrderSource& source : sources) {
    for (const OrderFile& file : source.files) {
      for (const OrderDocument& document : file.documents) {
        for (const OrderObject& object : document.objects) {
          if (!object.defines || !isDefinition(object.object)) continue;
          if (std::find(kinds.begin(), kinds.end(), *object.defines) == kinds.end()) {
            kinds.push_back(*object.defines);
          }
        }
      }
    }
  }
  return kinds;
}

Result<ApplyOrder> planApplyOrder(const std::vector<OrderSource>& sources) {
  const std::vector<DefinedKind> definitions = definedKinds(sources);
  std::vector<PlacedPart> placed;
  std::vector<std::pair<std::size_t, std::size_t>> empty;
  for (std::size_t source = 0; source < sources.size(); ++source) {
    for (std::size_t file = 0; file < sources[source].files.size(); ++file) {
      const OrderFile& rendered = sources[source].files[file];
      auto places = placeDocuments(rendered, sources[source].wave, definitions);
      if (!places) return std::unexpected(places.error());
      if (!*places) {
        empty.emplace_back(source, file);
        continue;
      }
      for (PlacedPart& part : partsOf(rendered, **places, source, file)) {
        placed.push_back(std::move(part));
      }
    }
  }
  // Stable: within a wave and stage, sources and files keep their order.
  std::stable_sort(placed.begin(), placed.end(), [](const PlacedPart& a, const PlacedPart& b) {
    if (a.place.wave != b.place.wave) return a.place.wave < b.place.wave;
    return a.place.stage < b.place.stage;
  });
  ApplyOrder order = group(std::move(placed));
  order.empty = std::move(empty);
  return order;
}

std::string partText(std::string_view text, const OrderFile& file, const ApplyPart& part) {
  if (part.whole) return std::string(text);
  std::string joined;
  for (std::size_t index : part.documents) {
    const OrderDocument& document = file.documents[index];
    if (document.begin >= document.end || document.end > text.size()) continue;
    std::string_view own = text.substr(document.begin, document.end - document.begin);
    if (!joined.empty()) joined += "---\n";
    joined += own;
    if (!own.ends_with('\n')) joined += '\n';
  }
  return joined;
}

namespace {

template <class Visit>
void eachObject(const std::vector<OrderSource>& sources, const StageParts& stage, Visit visit) {
  for (const ApplyPart& part : stage.parts) {
    const OrderFile& file = sources[part.source].files[part.file];
    for (std::size_t index : part.documents) {
      for (const OrderObject& object : file.documents[index].objects) visit(object);
    }
  }
}

}  // namespace

std::vector<KubeObject> objectsOf(const std::vector<OrderSource>& sources, const StageParts& stage) {
  std::vector<KubeObject> objects;
  eachObject(sources, stage, [&](const OrderObject& object) { objects.push_back(object.object); });
  return objects;
}

std::vector<KubeObject> objectsOf(const std::vector<OrderSource>& sources, const WaveStages& wave) {
  std::vector<KubeObject> objects;
  for (const StageParts& stage : wave.stages) {
    eachObject(sources, stage, [&](const OrderObject& object) { objects.push_back(object.object); });
  }
  return objects;
}

std::vector<std::string> definitionsApplied(const std::vector<OrderSource>& sources,
                                            const StageParts& stage) {
  std::vector<std::string> names;
  eachObject(sources, stage, [&](const OrderObject& object) {
    if (!isDefinition(object.object)) return;
    if (std::find(names.begin(), names.end(), object.object.name) == names.end()) {
      names.push_back(object.object.name);
    }
  });
  return names;
}

}  // namespace quorvane
