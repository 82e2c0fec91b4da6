#include "kube/empty_manifest.h"

#include <string>

#include "kube/yaml_events.h"
#include "yaml_scalars.h"

namespace quorvane {
namespace {

bool plainNull(const yaml_event_t& event) {
  return event.type == YAML_SCALAR_EVENT && event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
         event.data.scalar.tag == nullptr && isYamlNullForm(scalarText(event));
}

// Reads past the value whose first event is `first`. False when the text
// ends or breaks first.
bool skipValue(YamlEvents& events, const yaml_event_t& first) {
  if (first.type != YAML_MAPPING_START_EVENT && first.type != YAML_SEQUENCE_START_EVENT) return true;
  int depth = 1;
  while (depth > 0) {
    auto event = events.next();
    if (!event) return false;
    yaml_event_type_t type = (*event)->type;
    if (type == YAML_MAPPING_START_EVENT || type == YAML_SEQUENCE_START_EVENT) ++depth;
    if (type == YAML_MAPPING_END_EVENT || type == YAML_SEQUENCE_END_EVENT) --depth;
    if (type == YAML_STREAM_END_EVENT) return false;
  }
  return true;
}

// After the start of a document's root mapping: whether the mapping is a
// List without items.
bool emptyList(YamlEvents& events) {
  std::string kind;
  bool noItems = true;
  while (true) {
    auto key = events.next();
    if (!key) return false;
    if ((*key)->type == YAML_MAPPING_END_EVENT) return kind == "List" && noItems;
    if ((*key)->type != YAML_SCALAR_EVENT) return false;
    const std::string name(scalarText(**key));
    auto value = events.next();
    if (!value) return false;
    const yaml_event_t& first = **value;
    if (name == "kind") {
      kind = first.type == YAML_SCALAR_EVENT ? std::string(scalarText(first)) : std::string();
    } else if (name == "items") {
      if (first.type == YAML_SEQUENCE_START_EVENT) {
        // An item of any kind is content.
        auto end = events.next();
        if (!end || (*end)->type != YAML_SEQUENCE_END_EVENT) return false;
        noItems = true;
        continue;
      }
      noItems = plainNull(first);
    }
    if (!skipValue(events, first)) return false;
  }
}

}  // namespace

bool rendersToNoObject(std::string_view text) {
  YamlEvents events(text);
  while (true) {
    auto event = events.next();
    if (!event) return false;
    switch ((*event)->type) {
      case YAML_STREAM_END_EVENT:
        return true;
      case YAML_SCALAR_EVENT:
        if (!plainNull(**event)) return false;
        break;
      case YAML_MAPPING_START_EVENT:
        if (!emptyList(events)) return false;
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_ALIAS_EVENT:
        return false;
      default:  // the stream's start, a document's start and end
        break;
    }
  }
}

}  // namespace quorvane
