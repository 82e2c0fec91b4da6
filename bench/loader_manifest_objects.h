// The manifest objects reader as it was before it read the parser's events:
// it loads each document with libyaml's document loader, whose anchors and
// aliases are kept in lists searched from the start. Kept only to compare
// with: the benchmark measures both, the fuzz target checks that both give
// the same objects and errors.
#pragma once

#include <yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/error.h"

namespace quorvane::loader {
namespace detail {

// One loaded document, freed when it goes.
class LoadedDocument {
 public:
  LoadedDocument() = default;
  ~LoadedDocument() {
    if (loaded_) yaml_document_delete(&document_);
  }
  LoadedDocument(const LoadedDocument&) = delete;
  LoadedDocument& operator=(const LoadedDocument&) = delete;

  yaml_document_t* target() { return &document_; }
  void markLoaded() { loaded_ = true; }
  yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

 private:
  yaml_document_t document_{};
  bool loaded_ = false;
};

inline std::string_view scalarText(const yaml_node_t* node) {
  return {reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length};
}

// The value of `key` in the mapping `node`, or nullptr. A repeated key takes
// the later value, as the API server does.
inline yaml_node_t* lookup(LoadedDocument& document, yaml_node_t* node, std::string_view key) {
  if (node == nullptr || node->type != YAML_MAPPING_NODE) return nullptr;
  yaml_node_t* found = nullptr;
  for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top;
       ++pair) {
    yaml_node_t* keyNode = document.node(pair->key);
    if (keyNode != nullptr && keyNode->type == YAML_SCALAR_NODE && scalarText(keyNode) == key) {
      found = document.node(pair->value);
    }
  }
  return found;
}

// The text of a scalar value, or nothing for a missing or non-scalar one.
inline std::optional<std::string> scalarAt(LoadedDocument& document, yaml_node_t* node,
                                    std::string_view key) {
  yaml_node_t* value = lookup(document, node, key);
  if (value == nullptr || value->type != YAML_SCALAR_NODE) return std::nullopt;
  return std::string(scalarText(value));
}

inline void addObject(LoadedDocument& document, yaml_node_t* node, bool listItem,
               std::vector<KubeObject>& objects) {
  auto kind = scalarAt(document, node, "kind");
  if (!kind || kind->empty()) return;
  if (*kind == "List" && !listItem) {
    yaml_node_t* items = lookup(document, node, "items");
    if (items == nullptr || items->type != YAML_SEQUENCE_NODE) return;
    for (yaml_node_item_t* item = items->data.sequence.items.start;
         item < items->data.sequence.items.top; ++item) {
      addObject(document, document.node(*item), true, objects);
    }
    return;
  }
  yaml_node_t* metadata = lookup(document, node, "metadata");
  auto name = scalarAt(document, metadata, "name");
  if (!name || name->empty()) return;
  objects.push_back(KubeObject{scalarAt(document, node, "apiVersion").value_or(""), *kind,
                               scalarAt(document, metadata, "namespace").value_or(""), *name});
}

}  // namespace detail

inline Result<std::vector<KubeObject>> parseManifestObjects(std::string_view text) {
  yaml_parser_t parser{};
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<KubeObject> objects;
  Result<std::vector<KubeObject>> result;
  while (true) {
    detail::LoadedDocument document;
    if (!yaml_parser_load(&parser, document.target())) {
      std::string message = "yaml: ";
      if (parser.problem_mark.line > 0 || parser.error == YAML_SCANNER_ERROR ||
          parser.error == YAML_PARSER_ERROR || parser.error == YAML_COMPOSER_ERROR) {
        message += "line " + std::to_string(parser.problem_mark.line + 1) + ": ";
      }
      message += parser.problem ? parser.problem : "unknown problem parsing YAML content";
      result = fail(std::move(message));
      break;
    }
    document.markLoaded();
    yaml_node_t* root = document.root();
    // A document without a root node marks the end of the stream.
    if (root == nullptr) {
      result = std::move(objects);
      break;
    }
    detail::addObject(document, root, false, objects);
  }
  yaml_parser_delete(&parser);
  return result;
}

}  // namespace quorvane::loader
