#include "kube/status.h"

#include <simdjson.h>

namespace quorvane {
namespace {

using simdjson::error_code;
using simdjson::SUCCESS;
namespace dom = simdjson::dom;

// Ends the enclosing reader with the first error of a step.
#define RETURN_IF_ERROR(expression)            \
  do {                                         \
    if (error_code error_ = (expression); error_ != SUCCESS) return error_; \
  } while (false)

// Calls `onField(key, value)` for each field of an object; a value of any
// other type is left alone.
template <class OnField>
error_code forEachField(dom::element value, OnField&& onField) {
  dom::object object;
  if (value.get_object().get(object) != SUCCESS) return SUCCESS;
  for (dom::key_value_pair field : object) {
    RETURN_IF_ERROR(onField(field.key, field.value));
  }
  return SUCCESS;
}

// Calls `onElement(value)` for each element of an array; other types are
// left alone.
template <class OnElement>
error_code forEachElement(dom::element value, OnElement&& onElement) {
  dom::array array;
  if (value.get_array().get(array) != SUCCESS) return SUCCESS;
  for (dom::element element : array) {
    RETURN_IF_ERROR(onElement(element));
  }
  return SUCCESS;
}

error_code readText(dom::element value, std::string& text) {
  std::string_view view;
  if (value.get_string().get(view) == SUCCESS) text.assign(view);
  return SUCCESS;
}

// Integers only; a fraction or a huge number leaves the target unchanged.
error_code readNumber(dom::element value, long long& number) {
  int64_t read = 0;
  if (value.get_int64().get(read) == SUCCESS) number = read;
  return SUCCESS;
}

error_code readNumber(dom::element value, std::optional<long long>& number) {
  int64_t read = 0;
  if (value.get_int64().get(read) == SUCCESS) number = read;
  return SUCCESS;
}

error_code readLabels(dom::element value, Labels& labels) {
  return forEachField(value, [&](std::string_view key, dom::element labelValue) {
    std::string text;
    RETURN_IF_ERROR(readText(labelValue, text));
    labels.emplace_back(std::string(key), std::move(text));
    return SUCCESS;
  });
}

error_code readConditions(dom::element value, std::vector<KubeCondition>& conditions) {
  return forEachElement(value, [&](dom::element element) {
    KubeCondition& condition = conditions.emplace_back();
    return forEachField(element, [&](std::string_view key, dom::element field) {
      if (key == "type") return readText(field, condition.type);
      if (key == "status") return readText(field, condition.status);
      if (key == "reason") return readText(field, condition.reason);
      if (key == "message") return readText(field, condition.message);
      return SUCCESS;
    });
  });
}

error_code readContainers(dom::element value, std::vector<ContainerStatus>& containers) {
  return forEachElement(value, [&](dom::element element) {
    ContainerStatus& container = containers.emplace_back();
    return forEachField(element, [&](std::string_view key, dom::element field) {
      if (key == "name") return readText(field, container.name);
      if (key == "restartCount") return readNumber(field, container.restartCount);
      if (key == "state") {
        return forEachField(field, [&](std::string_view state, dom::element detail) {
          if (state != "waiting") return SUCCESS;
          return forEachField(detail, [&](std::string_view name, dom::element text) {
            if (name == "reason") return readText(text, container.waitingReason);
            if (name == "message") return readText(text, container.waitingMessage);
            return SUCCESS;
          });
        });
      }
      if (key == "lastState") {
        return forEachField(field, [&](std::string_view state, dom::element detail) {
          if (state != "terminated") return SUCCESS;
          return forEachField(detail, [&](std::string_view name, dom::element item) {
            if (name == "exitCode") return readNumber(item, container.lastExitCode);
            if (name == "reason") return readText(item, container.lastTerminatedReason);
            return SUCCESS;
          });
        });
      }
      return SUCCESS;
    });
  });
}

// The fields of a pod's status.
error_code readPodStatusField(std::string_view key, dom::element field, PodStatus& pod,
                              std::vector<ContainerStatus>& initContainers) {
  if (key == "phase") return readText(field, pod.phase);
  if (key == "reason") return readText(field, pod.reason);
  if (key == "message") return readText(field, pod.message);
  if (key == "containerStatuses") return readContainers(field, pod.containers);
  if (key == "initContainerStatuses") return readContainers(field, initContainers);
  return SUCCESS;
}

void putInitContainersFirst(PodStatus& pod, std::vector<ContainerStatus>& initContainers) {
  if (initContainers.empty()) return;
  pod.containers.insert(pod.containers.begin(), std::make_move_iterator(initContainers.begin()),
                        std::make_move_iterator(initContainers.end()));
}

// The top-level fields of one item. Each reader gets them one at a time, so
// that a single object at the top of the answer reads like a List item.
struct PodReader {
  PodStatus pod;
  std::vector<ContainerStatus> initContainers;

  error_code field(std::string_view key, dom::element value) {
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        if (name == "name") return readText(item, pod.name);
        if (name == "labels") return readLabels(item, pod.labels);
        return SUCCESS;
      });
    }
    if (key == "status") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return readPodStatusField(name, item, pod, initContainers);
      });
    }
    return SUCCESS;
  }
  void kind(std::string_view) {}
  PodStatus finish() {
    putInitContainersFirst(pod, initContainers);
    return std::move(pod);
  }
};

struct ObjectReader {
  ObjectStatus object;
  std::vector<ContainerStatus> initContainers;

  error_code metadata(std::string_view key, dom::element value) {
    if (key == "name") return readText(value, object.name);
    if (key == "generation") return readNumber(value, object.generation);
    if (key == "labels") return readLabels(value, object.pod.labels);
    return SUCCESS;
  }
  error_code spec(std::string_view key, dom::element value) {
    if (key == "replicas") return readNumber(value, object.specReplicas);
    if (key == "selector") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return name == "matchLabels" ? readLabels(item, object.matchLabels) : SUCCESS;
      });
    }
    if (key == "updateStrategy") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        if (name != "rollingUpdate") return SUCCESS;
        return forEachField(item, [&](std::string_view setting, dom::element number) {
          return setting == "partition" ? readNumber(number, object.partition) : SUCCESS;
        });
      });
    }
    return SUCCESS;
  }
  error_code status(std::string_view key, dom::element value) {
    if (key == "observedGeneration") return readNumber(value, object.observedGeneration);
    if (key == "replicas") return readNumber(value, object.replicas);
    if (key == "updatedReplicas") return readNumber(value, object.updatedReplicas);
    if (key == "readyReplicas") return readNumber(value, object.readyReplicas);
    if (key == "availableReplicas") return readNumber(value, object.availableReplicas);
    if (key == "currentRevision") return readText(value, object.currentRevision);
    if (key == "updateRevision") return readText(value, object.updateRevision);
    if (key == "desiredNumberScheduled") return readNumber(value, object.desiredNumberScheduled);
    if (key == "updatedNumberScheduled") return readNumber(value, object.updatedNumberScheduled);
    if (key == "numberAvailable") return readNumber(value, object.numberAvailable);
    if (key == "active") return readNumber(value, object.active);
    if (key == "succeeded") return readNumber(value, object.succeeded);
    if (key == "failed") return readNumber(value, object.failed);
    if (key == "conditions") return readConditions(value, object.conditions);
    return readPodStatusField(key, value, object.pod, initContainers);
  }
  error_code field(std::string_view key, dom::element value) {
    if (key == "apiVersion") return readText(value, object.apiVersion);
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return metadata(name, item);
      });
    }
    if (key == "spec") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return spec(name, item);
      });
    }
    if (key == "status") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return status(name, item);
      });
    }
    return SUCCESS;
  }
  void kind(std::string_view text) { object.kind = text; }
  ObjectStatus finish() {
    if (object.kind == "Pod") {
      object.pod.name = object.name;
      putInitContainersFirst(object.pod, initContainers);
    } else {
      object.pod = {};
    }
    return std::move(object);
  }
};

struct EventReader {
  KubeEvent event;
  std::string lastTimestamp, eventTime, firstTimestamp, creationTimestamp;

  error_code field(std::string_view key, dom::element value) {
    if (key == "involvedObject") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        if (name == "kind") return readText(item, event.objectKind);
        if (name == "name") return readText(item, event.objectName);
        return SUCCESS;
      });
    }
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, dom::element item) {
        return name == "creationTimestamp" ? readText(item, creationTimestamp) : SUCCESS;
      });
    }
    if (key == "type") return readText(value, event.type);
    if (key == "reason") return readText(value, event.reason);
    if (key == "message") return readText(value, event.message);
    if (key == "count") return readNumber(value, event.count);
    if (key == "lastTimestamp") return readText(value, lastTimestamp);
    if (key == "eventTime") return readText(value, eventTime);
    if (key == "firstTimestamp") return readText(value, firstTimestamp);
    return SUCCESS;
  }
  void kind(std::string_view) {}
  KubeEvent finish() {
    for (std::string* time : {&lastTimestamp, &eventTime, &firstTimestamp, &creationTimestamp}) {
      if (!time->empty()) {
        event.time = std::move(*time);
        break;
      }
    }
    return std::move(event);
  }
};

// Reads `size` bytes at `json`, followed by at least SIMDJSON_PADDING
// readable bytes, with a parser kept for the thread, whose buffers then grow
// once to the size of the largest answer instead of at every poll.
template <class Reader>
Result<std::vector<decltype(std::declval<Reader>().finish())>> parseList(const char* json,
                                                                         std::size_t size) {
  using Item = decltype(std::declval<Reader>().finish());
  thread_local dom::parser parser;
  std::vector<Item> items;
  std::string kind;
  bool sawItems = false;
  Reader top;
  auto read = [&]() -> error_code {
    dom::element root;
    RETURN_IF_ERROR(parser.parse(json, size, false).get(root));
    if (root.type() != dom::element_type::OBJECT) return simdjson::INCORRECT_TYPE;
    RETURN_IF_ERROR(forEachField(root, [&](std::string_view key, dom::element value) {
      if (key == "items") {
        sawItems = true;
        dom::array array;
        if (value.get_array().get(array) == SUCCESS) items.reserve(array.size());
        return forEachElement(value, [&](dom::element element) {
          Reader reader;
          RETURN_IF_ERROR(forEachField(element, [&](std::string_view name, dom::element field) {
            if (name != "kind") return reader.field(name, field);
            std::string itemKind;
            RETURN_IF_ERROR(readText(field, itemKind));
            reader.kind(itemKind);
            return SUCCESS;
          }));
          items.push_back(reader.finish());
          return SUCCESS;
        });
      }
      if (key == "kind") {
        RETURN_IF_ERROR(readText(value, kind));
        top.kind(kind);
        return SUCCESS;
      }
      return top.field(key, value);
    }));
    return SUCCESS;
  };
  error_code error = read();
  if (error == simdjson::INCORRECT_TYPE) return fail("not a Kubernetes List");
  if (error != SUCCESS) return fail("invalid JSON: " + std::string(simdjson::error_message(error)));
  if (kind.ends_with("List") && sawItems) return items;
  if (kind.empty() || kind.ends_with("List")) return fail("not a Kubernetes List");
  std::vector<Item> single;
  single.push_back(top.finish());
  return single;
}

// Gives `text` the padding the reader reads past the end without a copy,
// unless its capacity is too small (then it grows once).
template <class Reader>
auto parseText(std::string& text) {
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  }
  return parseList<Reader>(text.data(), text.size());
}

template <class Reader>
auto parseCopy(std::string_view json) {
  std::string text;
  text.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  text.assign(json);
  return parseText<Reader>(text);
}

}  // namespace

Result<std::vector<ObjectStatus>> parseObjectList(std::string& json) {
  return parseText<ObjectReader>(json);
}
Result<std::vector<ObjectStatus>> parseObjectList(std::string_view json) {
  return parseCopy<ObjectReader>(json);
}

Result<std::vector<PodStatus>> parsePodList(std::string& json) {
  return parseText<PodReader>(json);
}
Result<std::vector<PodStatus>> parsePodList(std::string_view json) {
  return parseCopy<PodReader>(json);
}

Result<std::vector<KubeEvent>> parseEventList(std::string& json) {
  return parseText<EventReader>(json);
}
Result<std::vector<KubeEvent>> parseEventList(std::string_view json) {
  return parseCopy<EventReader>(json);
}

}  // namespace quorvane
