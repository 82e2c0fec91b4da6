#include "kube/manifest_objects.h"

#include <array>
#include <limits>
#include <optional>
#include <unordered_map>

#include "kube/yaml_events.h"
#include "support/readfile.h"

namespace quorvane {
namespace {

// The mapping keys objects are read from. Every mapping that is kept records
// all of them: an anchored mapping may be aliased as an object, as its
// metadata or as its annotations.
enum Field : std::uint8_t {
  kApiVersion,
  kKind,
  kMetadata,
  kItems,
  kName,
  kNamespace,
  kAnnotations,
  kWave,
  kSyncWave,
  kWait,
  kSpec,
  kGroup,
  kNames,
  kFieldCount,
};

constexpr std::array<std::string_view, kFieldCount> kFieldKeys = {
    "apiVersion",  "kind",
    "metadata",    "items",
    "name",        "namespace",
    "annotations", "quorvane.io/wave",
    "argocd.argoproj.io/sync-wave", "quorvane.io/wait",
    "spec",        "group",
    "names",
};

constexpr std::int32_t kNone = -1;
// A value that is kept only to say that it is neither a scalar nor read: a
// later `kind: [a]` hides an earlier `kind: Pod`.
constexpr std::int32_t kOther = -2;

std::int32_t fieldOf(std::string_view key) {
  for (std::int32_t field = 0; field < kFieldCount; ++field) {
    if (kFieldKeys[field] == key) return field;
  }
  return kNone;
}

// What a value at `field` is read as.
yaml_event_type_t wantedAt(std::int32_t field) {
  switch (field) {
    case kMetadata:
    case kAnnotations:
    case kSpec:
    case kNames:
      return YAML_MAPPING_START_EVENT;
    case kItems:
      return YAML_SEQUENCE_START_EVENT;
    default:
      return YAML_SCALAR_EVENT;
  }
}

// The summary of one document, built from its events: only the nodes that
// can name an object are kept (the root, a List's items, the values of the
// fields above, anchored nodes), each with the few values it can supply, so
// that an alias costs one link however large its anchor is.
class DocumentSummary {
 public:
  explicit DocumentSummary(std::string_view shownName) : shownName_(shownName) {}

  // Takes a node event (scalar, alias, collection start or end).
  Result<void> add(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        return addNode(event);
      case YAML_ALIAS_EVENT:
        return addAlias(event);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        frames_.pop_back();
        return {};
      default:
        return {};
    }
  }

  // The objects the document names, after its last event; the summary is
  // then empty for the next document.
  std::vector<ManifestObject> takeObjects() {
    std::vector<ManifestObject> objects;
    if (root_ != kNone) addObjects(root_, false, objects);
    nodes_.clear();
    rows_.clear();
    items_.clear();
    texts_.clear();
    anchors_.clear();
    frames_.clear();
    root_ = kNone;
    return objects;
  }

 private:
  struct Node {
    yaml_event_type_t type;  // scalar, sequence start or mapping start
    std::int32_t first = kNone;  // mapping: its row of fields; sequence: its first item
    std::int32_t last = kNone;   // sequence: its last item
    std::size_t textBegin = 0;   // scalar: its text in texts_
    std::size_t textSize = 0;
  };
  struct Item {
    std::int32_t node;
    std::int32_t next = kNone;
  };
  // An open collection; `node` is kNone when nothing in it is kept.
  struct Frame {
    std::int32_t node;
    bool mapping;
    bool atKey = true;          // mapping: the next node is a key
    std::int32_t field = kNone;  // mapping: the field of the next value
  };
  // What the parent of a new node makes of it.
  struct Place {
    bool key = false;    // it is a mapping's key
    bool read = false;   // it is read where it stands
    yaml_event_type_t wanted = YAML_NO_EVENT;  // what is read there
    std::int32_t field = kNone;  // its field, when it is a mapping's value
  };

  Place place() {
    if (frames_.empty()) return {false, true, YAML_MAPPING_START_EVENT, kNone};
    Frame& parent = frames_.back();
    if (!parent.mapping) return {false, parent.node != kNone, YAML_MAPPING_START_EVENT, kNone};
    if (parent.atKey) {
      parent.atKey = false;
      parent.field = kNone;
      return {true, false, YAML_NO_EVENT, kNone};
    }
    parent.atKey = true;
    bool read = parent.node != kNone && parent.field != kNone;
    return {false, read, wantedAt(parent.field), parent.field};
  }

  // Links `node` to the parent of `where`: the root, a sequence's next item
  // or the value of the parent mapping's field.
  void attach(const Place& where, std::int32_t node) {
    if (frames_.empty()) {
      root_ = node;
      return;
    }
    Frame& parent = frames_.back();
    Node& collection = nodes_[parent.node];
    if (parent.mapping) {
      rows_[collection.first][where.field] = node;
      return;
    }
    items_.push_back({node});
    auto item = static_cast<std::int32_t>(items_.size() - 1);
    if (collection.last == kNone) {
      collection.first = item;
    } else {
      items_[collection.last].next = item;
    }
    collection.last = item;
  }

  Result<void> addNode(const yaml_event_t& event) {
    const bool collection = event.type != YAML_SCALAR_EVENT;
    if (collection && frames_.size() >= static_cast<std::size_t>(kManifestMaxDepth)) {
      return fail(std::string(shownName_) + ": nested deeper than " +
                  std::to_string(kManifestMaxDepth) + " levels");
    }
    const Place where = place();
    const char* anchor = anchorOf(event);
    std::int32_t node = kNone;
    if (anchor != nullptr || (where.read && where.wanted == event.type)) {
      node = newNode(event);
      if (anchor != nullptr) {
        if (!anchors_.emplace(anchor, node).second) {
          return std::unexpected(yamlErrorAt(event.start_mark, "second occurrence"));
        }
      }
    }
    if (where.key) {
      frames_.back().field = event.type == YAML_SCALAR_EVENT ? fieldOf(scalarText(event)) : kNone;
    } else if (where.read && node != kNone) {
      attach(where, node);
    } else if (where.read && where.field != kNone) {
      attach(where, kOther);
    }
    if (collection) frames_.push_back({node, event.type == YAML_MAPPING_START_EVENT});
    return {};
  }

  Result<void> addAlias(const yaml_event_t& event) {
    auto found = anchors_.find(reinterpret_cast<const char*>(event.data.alias.anchor));
    if (found == anchors_.end()) {
      return std::unexpected(yamlErrorAt(event.start_mark, "found undefined alias"));
    }
    const Place where = place();
    if (where.key) {
      auto text = textOf(found->second);
      frames_.back().field = text ? fieldOf(*text) : kNone;
    } else if (where.read) {
      attach(where, found->second);
    }
    return {};
  }

  std::int32_t newNode(const yaml_event_t& event) {
    Node node{event.type};
    if (event.type == YAML_SCALAR_EVENT) {
      node.textBegin = texts_.size();
      node.textSize = event.data.scalar.length;
      texts_ += scalarText(event);
    } else if (event.type == YAML_MAPPING_START_EVENT) {
      std::array<std::int32_t, kFieldCount> row;
      row.fill(kNone);
      rows_.push_back(row);
      node.first = static_cast<std::int32_t>(rows_.size() - 1);
    }
    nodes_.push_back(node);
    return static_cast<std::int32_t>(nodes_.size() - 1);
  }

  bool is(std::int32_t node, yaml_event_type_t type) const {
    return node >= 0 && nodes_[node].type == type;
  }

  std::optional<std::string_view> textOf(std::int32_t node) const {
    if (!is(node, YAML_SCALAR_EVENT)) return std::nullopt;
    return std::string_view(texts_).substr(nodes_[node].textBegin, nodes_[node].textSize);
  }

  // The value of `field` in the mapping `node`, kNone when there is none.
  std::int32_t value(std::int32_t node, std::int32_t field) const {
    if (!is(node, YAML_MAPPING_START_EVENT)) return kNone;
    return rows_[nodes_[node].first][field];
  }

  std::optional<std::string_view> textAt(std::int32_t node, std::int32_t field) const {
    return textOf(value(node, field));
  }

  ManifestAnnotation annotation(std::int32_t annotations, std::int32_t field) const {
    std::int32_t node = value(annotations, field);
    if (node == kNone) return {};
    auto text = textOf(node);
    if (!text) return {ManifestAnnotation::Form::other, ""};
    return {ManifestAnnotation::Form::text, std::string(*text)};
  }

  void addObjects(std::int32_t node, bool listItem, std::vector<ManifestObject>& objects) const {
    auto kind = textAt(node, kKind);
    if (!kind || kind->empty()) return;
    if (*kind == "List" && !listItem) {
      std::int32_t items = value(node, kItems);
      if (!is(items, YAML_SEQUENCE_START_EVENT)) return;
      for (std::int32_t item = nodes_[items].first; item != kNone; item = items_[item].next) {
        addObjects(items_[item].node, true, objects);
      }
      return;
    }
    std::int32_t metadata = value(node, kMetadata);
    auto name = textAt(metadata, kName);
    if (!name || name->empty()) return;
    std::int32_t annotations = value(metadata, kAnnotations);
    ManifestObject& added = objects.emplace_back(ManifestObject{
        {std::string(textAt(node, kApiVersion).value_or("")), std::string(*kind),
         std::string(textAt(metadata, kNamespace).value_or("")), std::string(*name)},
        annotation(annotations, kWave),
        annotation(annotations, kSyncWave),
        annotation(annotations, kWait),
        {},
        {}});
    if (*kind == "CustomResourceDefinition") {
      std::int32_t spec = value(node, kSpec);
      added.definesGroup = textAt(spec, kGroup).value_or("");
      added.definesKind = textAt(value(spec, kNames), kKind).value_or("");
    }
  }

  std::string_view shownName_;
  std::vector<Node> nodes_;
  std::vector<std::array<std::int32_t, kFieldCount>> rows_;
  std::vector<Item> items_;
  std::string texts_;
  std::unordered_map<std::string, std::int32_t> anchors_;
  std::vector<Frame> frames_;
  std::int32_t root_ = kNone;
};

// Whether a document's own text starts with its directives or its "---"
// marker ("---x" is a plain scalar).
bool startsMarked(std::string_view own) {
  if (own.starts_with('%')) return true;
  if (!own.starts_with("---")) return false;
  return own.size() == 3 || std::string_view(" \t\r\n").find(own[3]) != std::string_view::npos;
}

bool endsWithEndMarker(std::string_view text) {
  if (!text.ends_with("...")) return false;
  return text.size() == 3 || text[text.size() - 4] == '\n' || text[text.size() - 4] == '\r';
}

std::vector<KubeObject> kubeObjects(std::vector<ManifestDocument>& documents) {
  std::vector<KubeObject> objects;
  for (ManifestDocument& document : documents) {
    for (ManifestObject& object : document.objects) objects.push_back(std::move(object.object));
  }
  return objects;
}

}  // namespace

Result<std::vector<ManifestDocument>> parseManifestDocuments(std::string_view text,
                                                             std::string_view shownName) {
  // The summary counts its nodes in 32 bits; each takes a byte of the text
  // at least.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(std::string(shownName) + ": larger than 2 GiB");
  }
  YamlEvents events(text);
  DocumentSummary summary(shownName);
  std::vector<ManifestDocument> documents;
  while (true) {
    auto event = events.next();
    if (!event) return std::unexpected(event.error());
    switch ((*event)->type) {
      case YAML_STREAM_END_EVENT:
        return documents;
      case YAML_DOCUMENT_START_EVENT:
        documents.push_back({events.offset((*event)->start_mark), 0, {}});
        // Unmarked content keeps its indentation: "  ..." is text there, a
        // marker at the start of a line.
        if ((*event)->data.document_start.implicit) {
          documents.back().begin = events.lineStart(documents.back().begin);
        }
        break;
      case YAML_DOCUMENT_END_EVENT:
        documents.back().end = events.offset((*event)->end_mark);
        documents.back().objects = summary.takeObjects();
        break;
      default:
        if (Result<void> added = summary.add(**event); !added) {
          return std::unexpected(added.error());
        }
    }
  }
}

Result<std::vector<KubeObject>> parseManifestObjects(std::string_view text,
                                                     std::string_view shownName) {
  auto documents = parseManifestDocuments(text, shownName);
  if (!documents) return std::unexpected(documents.error());
  return kubeObjects(*documents);
}

Result<ManifestFile> readManifestFile(const std::string& path, std::string_view shownName) {
  auto text = readFile(path);
  if (!text) return std::unexpected(text.error());
  auto documents = parseManifestDocuments(*text, shownName);
  if (!documents) return std::unexpected(documents.error());
  return ManifestFile{std::move(*text), std::move(*documents)};
}

Result<std::vector<KubeObject>> readManifestObjects(const std::string& path,
                                                    std::string_view shownName) {
  auto file = readManifestFile(path, shownName);
  if (!file) return std::unexpected(file.error());
  return kubeObjects(file->documents);
}

std::string joinManifestDocuments(std::string_view text,
                                  std::span<const ManifestDocument* const> documents) {
  std::string joined;
  for (const ManifestDocument* document : documents) {
    std::string_view own = text.substr(document->begin, document->end - document->begin);
    if (!joined.empty()) {
      const bool ended = endsWithEndMarker(joined);
      if (!joined.ends_with('\n')) joined += '\n';
      // Directives follow a "..." marker: without one, a plain scalar of
      // the document before would take them for its next line.
      if (own.starts_with('%') && !ended) joined += "...\n";
      if (!startsMarked(own)) joined += "---\n";
    }
    joined += own;
  }
  return joined;
}

}  // namespace quorvane
