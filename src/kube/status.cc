/*
 * Turns kubectl's JSON answers into the structs of status.h in one pass, copying out wanted fields
 * as the reader meets them. The public functions at the end first see to the padding simdjson
 * reads past the text, then hand it to a parse function, which passes keys and values to small
 * callbacks. Since JSON fields may come in any order, a decision that rests on several fields,
 * such as the kind, waits until the object has been read. Running out of memory travels as
 * std::bad_alloc up to the padding helpers, which turn it into an ordinary failure.
 */
#include "kube/status.h"

#include <new>

#include "kube/json_walk.h"

namespace quorvane {
namespace {

using simdjson::error_code;
using simdjson::SUCCESS;
namespace od = simdjson::ondemand;
using namespace json;

// Appends to what `labels` already holds, in the answer's order, and does not look for repeated
// keys. It serves labels, matchLabels and annotations alike. The key is copied because the labels
// outlive the text it views.
error_code readLabels(od::value value, Labels& labels) {
  return forEachField(value, [&](std::string_view key, od::value labelValue) {
    std::string text;
    JSON_TRY(readText(labelValue, text));
    labels.emplace_back(std::string(key), std::move(text));
    return SUCCESS;
  });
}

// Only the types the readiness rules read are kept, the first of each (as
// the rules look it up), so that a long list of conditions costs nothing.
bool keptCondition(const std::vector<KubeCondition>& conditions, const KubeCondition& condition) {
  // Both loops can only narrow the answer down: with "Ready" already kept, a second "Ready" passes
  // the first loop and is turned down by the second, while "Available" fails the first loop and
  // stays refused.
  bool read = false;
  for (std::string_view type : kConditionTypes) read = read || condition.type == type;
  for (const KubeCondition& earlier : conditions) read = read && earlier.type != condition.type;
  return read;
}

error_code readConditions(od::value value, std::vector<KubeCondition>& conditions) {
  return forEachObject(value, [&](od::value element) {
    KubeCondition condition;
    // The four texts are read before it is known whether the condition is wanted, since "type" may
    // come after the others.
    JSON_TRY(forEachField(element, [&](std::string_view key, od::value field) {
      if (key == "type") return readText(field, condition.type);
      if (key == "status") return readText(field, condition.status);
      if (key == "reason") return readText(field, condition.reason);
      if (key == "message") return readText(field, condition.message);
      return skip(field);
    }));
    if (keptCondition(conditions, condition)) conditions.push_back(std::move(condition));
    return SUCCESS;
  });
}

// Serves both the regular and the init containers; the caller chooses the list. Entries are
// appended, so the order of the answer is kept.
error_code readContainers(od::value value, std::vector<ContainerStatus>& containers) {
  return forEachObject(value, [&](od::value element) {
    // The reference stays valid while this element is read, because the list grows again only when
    // the next element starts.
    ContainerStatus& container = containers.emplace_back();
    return forEachField(element, [&](std::string_view key, od::value field) {
      if (key == "name") return readText(field, container.name);
      if (key == "restartCount") return readNumber(field, container.restartCount);
      if (key == "state") {
        return forEachField(field, [&](std::string_view state, od::value detail) {
          // Only a waiting container gets a waitingReason and waitingMessage; for a state such as
          // "running" both stay empty.
          if (state != "waiting") return skip(detail);
          return forEachField(detail, [&](std::string_view name, od::value text) {
            if (name == "reason") return readText(text, container.waitingReason);
            if (name == "message") return readText(text, container.waitingMessage);
            return skip(text);
          });
        });
      }
      if (key == "lastState") {
        return forEachField(field, [&](std::string_view state, od::value detail) {
          // The exit code is optional, so a container that has no earlier run on record is told
          // apart from one whose earlier run ended with 0.
          if (state != "terminated") return skip(detail);
          return forEachField(detail, [&](std::string_view name, od::value item) {
            if (name == "exitCode") return readNumber(item, container.lastExitCode);
            if (name == "reason") return readText(item, container.lastTerminatedReason);
            return skip(item);
          });
        });
      }
      return skip(field);
    });
  });
}

// The fields of a pod's status.
error_code readPodStatusField(std::string_view key, od::value field, PodStatus& pod,
                              std::vector<ContainerStatus>& initContainers) {
  // Shared by PodReader and ObjectReader, so that a pod reads the same through either. The init
  // containers go to a list of their own because their field may come before or after
  // containerStatuses.
  if (key == "phase") return readText(field, pod.phase);
  if (key == "reason") return readText(field, pod.reason);
  if (key == "message") return readText(field, pod.message);
  if (key == "containerStatuses") return readContainers(field, pod.containers);
  if (key == "initContainerStatuses") return readContainers(field, initContainers);
  return skip(field);
}

// Gives the order PodStatus promises, whichever field came first: init containers [a] and
// containers [b, c] become [a, b, c]. The entries are moved out of `initContainers`, so this is to
// run once, after the whole object was read.
void putInitContainersFirst(PodStatus& pod, std::vector<ContainerStatus>& initContainers) {
  if (initContainers.empty()) return;
  pod.containers.insert(pod.containers.begin(), std::make_move_iterator(initContainers.begin()),
                        std::make_move_iterator(initContainers.end()));
}

// The top-level fields of one item. Each reader gets them one at a time, so
// that a single object at the top of the answer reads like a List item.
struct PodReader {
  PodStatus pod;
  // Held apart until finish(), which puts them in front of pod.containers.
  std::vector<ContainerStatus> initContainers;

  error_code field(std::string_view key, od::value value) {
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        if (name == "name") return readText(item, pod.name);
        if (name == "labels") return readLabels(item, pod.labels);
        return skip(item);
      });
    }
    if (key == "status") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return readPodStatusField(name, item, pod, initContainers);
      });
    }
    return skip(value);
  }
  // Nothing in a PodStatus depends on the kind, but appendList calls this on whichever reader it
  // is given.
  void kind(std::string_view) {}
  // Ends the reader's use: the result is moved out. The std::move is needed because `pod` is a
  // member, which a plain return would copy.
  PodStatus finish() {
    putInitContainersFirst(pod, initContainers);
    return std::move(pod);
  }
};

// Reads an object of whatever kind into one ObjectStatus. The kind may come last, so pod fields
// are gathered for all kinds and finish() settles whether they stay. metadata(), spec() and
// status() are separate because the same key can mean different things in them: "replicas" is the
// wanted number in spec and the observed one in status.
struct ObjectReader {
  ObjectStatus object;
  std::vector<ContainerStatus> initContainers;

  error_code metadata(std::string_view key, od::value value) {
    if (key == "name") return readText(value, object.name);
    if (key == "generation") return readNumber(value, object.generation);
    // Labels are kept for pods only; for another kind finish() drops them with the rest of
    // `object.pod`.
    if (key == "labels") return readLabels(value, object.pod.labels);
    return skip(value);
  }
  error_code spec(std::string_view key, od::value value) {
    if (key == "replicas") return readNumber(value, object.specReplicas);
    if (key == "selector") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return name == "matchLabels" ? readLabels(item, object.matchLabels) : skip(item);
      });
    }
    // Walks down updateStrategy.rollingUpdate.partition one level at a time. When a level is
    // absent, `partition` stays unset, which is not the same as a partition of 0.
    if (key == "updateStrategy") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        if (name != "rollingUpdate") return skip(item);
        return forEachField(item, [&](std::string_view setting, od::value number) {
          return setting == "partition" ? readNumber(number, object.partition) : skip(number);
        });
      });
    }
    return skip(value);
  }
  error_code status(std::string_view key, od::value value) {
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
    // Keys not taken above may be a pod's. The kind may still be unknown here, so they are read
    // regardless.
    return readPodStatusField(key, value, object.pod, initContainers);
  }
  error_code field(std::string_view key, od::value value) {
    if (key == "apiVersion") return readText(value, object.apiVersion);
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return metadata(name, item);
      });
    }
    if (key == "spec") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return spec(name, item);
      });
    }
    if (key == "status") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return status(name, item);
      });
    }
    return skip(value);
  }
  void kind(std::string_view text) { object.kind = text; }
  ObjectStatus finish() {
    // By now all fields have been seen, so the kind can be trusted to be set if the object has
    // one. An object without a kind is treated like any that is not a Pod.
    if (object.kind == "Pod") {
      object.pod.name = object.name;
      putInitContainersFirst(object.pod, initContainers);
    } else {
      // Clears the labels, phase, reason, message and containers that were read before the kind
      // was settled.
      object.pod = {};
    }
    return std::move(object);
  }
};

struct EventReader {
  KubeEvent event;
  // The four candidates for the event's time, kept until finish() because their order in the
  // answer says nothing about which is preferred.
  std::string lastTimestamp, eventTime, firstTimestamp, creationTimestamp;

  error_code field(std::string_view key, od::value value) {
    if (key == "involvedObject") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        if (name == "kind") return readText(item, event.objectKind);
        if (name == "name") return readText(item, event.objectName);
        return skip(item);
      });
    }
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return name == "creationTimestamp" ? readText(item, creationTimestamp) : skip(item);
      });
    }
    if (key == "type") return readText(value, event.type);
    if (key == "reason") return readText(value, event.reason);
    if (key == "message") return readText(value, event.message);
    if (key == "count") return readNumber(value, event.count);
    if (key == "lastTimestamp") return readText(value, lastTimestamp);
    if (key == "eventTime") return readText(value, eventTime);
    if (key == "firstTimestamp") return readText(value, firstTimestamp);
    return skip(value);
  }
  void kind(std::string_view) {}
  KubeEvent finish() {
    // The list is in order of preference and the first text that is not empty wins: with
    // lastTimestamp null and eventTime set, eventTime is taken even if firstTimestamp is set too.
    // With none set, the time stays empty.
    for (std::string* time : {&lastTimestamp, &eventTime, &firstTimestamp, &creationTimestamp}) {
      if (!time->empty()) {
        event.time = std::move(*time);
        break;
      }
    }
    return std::move(event);
  }
};

// What prune asks of each object: the first of each field, as a lookup by
// name finds it. `missing` stays set until apiVersion, kind and
// metadata.name were all read as text.
struct FoundReader {
  KubeObject object;
  // The `saw` flags say that a field was met, the `text` flags that it held text. Both are needed,
  // since a field of another type uses up its turn without counting as read.
  bool sawApiVersion = false, sawKind = false, sawMetadata = false, sawName = false,
       sawNamespace = false;
  bool textApiVersion = false, textKind = false, textName = false;

  // Reads `value` as text into `target` the first time `seen` is false.
  static error_code first(od::value value, bool& seen, bool& isText, std::string& target) {
    if (seen) return skip(value);
    // Set before the type is checked, so only the first occurrence counts: in {"kind": 5, "kind":
    // "Pod"} the second is skipped and the object stays incomplete.
    seen = true;
    od::json_type type;
    JSON_TRY(value.type().get(type));
    if (type != od::json_type::string) return skip(value);
    isText = true;
    return readText(value, target);
  }
  error_code field(std::string_view key, od::value value) {
    // Takes the place of a text flag for the namespace, which complete() does not ask for:
    // cluster-wide objects have none.
    bool ignored = false;
    if (key == "apiVersion") return first(value, sawApiVersion, textApiVersion, object.apiVersion);
    if (key == "kind") return first(value, sawKind, textKind, object.kind);
    // A second "metadata" is skipped whole, so its name cannot fill in for one the first lacked.
    if (key != "metadata" || sawMetadata) return skip(value);
    sawMetadata = true;
    return forEachField(value, [&](std::string_view name, od::value item) {
      if (name == "name") return first(item, sawName, textName, object.name);
      if (name == "namespace") return first(item, sawNamespace, ignored, object.namespaceName);
      return skip(item);
    });
  }
  bool complete() const { return textApiVersion && textKind && textName; }
};

// The type a Reader's finish() returns, so that the list's element type follows from the reader
// alone.
template <class Reader>
using ItemOf = decltype(std::declval<Reader>().finish());

// Appends the items of the answer to `items`; on an error, `items` is left
// as it was.
template <class Reader>
Result<void> appendList(const char* json, std::size_t size, std::vector<ItemOf<Reader>>& items) {
  // Items before this index belong to the caller. With 3 items held and 2 appended, takeBack
  // erases the last 2 and leaves the list's capacity for the next read.
  const std::size_t before = items.size();
  auto takeBack = [&] { items.erase(items.begin() + static_cast<std::ptrdiff_t>(before), items.end()); };
  std::string kind;
  bool sawItems = false;
  // Collects the top-level fields as if the answer were a single object, because "kind" may come
  // too late to tell. For a List the result is not used.
  Reader top;
  error_code error = readRootObject(json, size, [&](std::string_view key, od::value value) {
    if (key == "items") {
      sawItems = true;
      return forEachObject(value, [&](od::value element) {
        Reader reader;
        JSON_TRY(forEachField(element, [&](std::string_view name, od::value field) {
          // The kind is handed over through kind() rather than field(), for items and for the top
          // object alike.
          if (name != "kind") return reader.field(name, field);
          std::string itemKind;
          JSON_TRY(readText(field, itemKind));
          reader.kind(itemKind);
          return SUCCESS;
        }));
        items.push_back(reader.finish());
        return SUCCESS;
      });
    }
    if (key == "kind") {
      JSON_TRY(readText(value, kind));
      top.kind(kind);
      return SUCCESS;
    }
    return top.field(key, value);
  });
  // The error code becomes the exception that a failed allocation in our own strings and vectors
  // throws, so callers handle both in one place.
  if (error == simdjson::MEMALLOC) {
    takeBack();
    throw std::bad_alloc();
  }
  if (error != SUCCESS) takeBack();
  if (error == simdjson::INCORRECT_TYPE) return fail("not a Kubernetes List");
  if (error != SUCCESS) return fail("invalid JSON: " + std::string(simdjson::error_message(error)));
  // The suffix test takes "List" as well as typed lists such as "PodList". The items were already
  // appended while reading, so nothing is left to do, and a List with no items succeeds.
  if (kind.ends_with("List") && sawItems) return {};
  // A single object: what an "items" field of it held is no item.
  takeBack();
  // Reached by an object without a kind, and by a List that had no "items" field.
  if (kind.empty() || kind.ends_with("List")) return fail("not a Kubernetes List");
  items.push_back(top.finish());
  return {};
}

template <class Reader>
Result<std::vector<ItemOf<Reader>>> parseList(const char* json, std::size_t size) {
  std::vector<ItemOf<Reader>> items;
  if (Result<void> read = appendList<Reader>(json, size, items); !read) return std::unexpected(read.error());
  return items;
}

// Unlike appendList, this tells a List by its "items" being an array, not by its kind, and it
// fails the whole answer when one item lacks a required field.
Result<std::vector<KubeObject>> parseFound(const char* json, std::size_t size) {
  std::vector<KubeObject> found;
  bool sawItems = false, listed = false, sawMetadata = false;
  bool incomplete = false;
  FoundReader top;
  error_code error = readRootObject(json, size, [&](std::string_view key, od::value value) {
    if (key == "metadata") sawMetadata = true;
    // Only the first "items" counts; a later one goes to `top`, which skips it.
    if (key != "items" || sawItems) return top.field(key, value);
    sawItems = true;
    od::json_type type;
    JSON_TRY(value.type().get(type));
    // An "items" that is no array does not make a List. The answer may still pass as a single
    // object: {"items": 5, "metadata": {...}} is judged by its own apiVersion, kind and name.
    if (type != od::json_type::array) return skip(value);
    listed = true;
    return eachElement(value, [&](od::value item) {
      FoundReader reader;
      JSON_TRY(forEachField(item, [&](std::string_view name, od::value field) {
        return reader.field(name, field);
      }));
      // After the first incomplete item the answer is bound to fail, so no more are stored, but
      // reading goes on: a JSON error further down is reported in preference to this one.
      if (!reader.complete()) incomplete = true;
      if (!incomplete) found.push_back(std::move(reader.object));
      return SUCCESS;
    });
  });
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error == simdjson::INCORRECT_TYPE) return fail("no List in kubectl's answer");
  if (error != SUCCESS) return fail(simdjson::error_message(error));
  if (!listed && !sawMetadata) return fail("no List in kubectl's answer");
  // A single object must meet the same demand as an item of a List.
  if (!listed) {
    incomplete = !top.complete();
    found.push_back(std::move(top.object));
  }
  if (incomplete) return fail("an item without apiVersion, kind or metadata.name in kubectl's answer");
  return found;
}

// The metadata the state's objects keep: everything a write gives back.
error_code readStateMetadata(std::string_view key, od::value value, StateMetadata& metadata) {
  if (key == "name") return readText(value, metadata.name);
  if (key == "resourceVersion") return readText(value, metadata.resourceVersion);
  if (key == "labels") return readLabels(value, metadata.labels);
  if (key == "annotations") return readLabels(value, metadata.annotations);
  return skip(value);
}

// Reads one object of `kind` whose other top-level fields go to `onField`.
template <class OnField>
Result<void> readStateObject(const char* json, std::size_t size, std::string_view kind,
                             StateMetadata& metadata, OnField&& onField) {
  // Compared only after the read, since "kind" may follow the other fields. `metadata` and what
  // onField fills may thus hold parts of a wrong object when this fails, and the callers return
  // the error instead of them.
  std::string foundKind;
  error_code error = readRootObject(json, size, [&](std::string_view key, od::value value) {
    if (key == "kind") return readText(value, foundKind);
    if (key == "metadata") {
      return forEachField(value, [&](std::string_view name, od::value item) {
        return readStateMetadata(name, item, metadata);
      });
    }
    return onField(key, value);
  });
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error != SUCCESS && error != simdjson::INCORRECT_TYPE) {
    return fail("invalid JSON: " + std::string(simdjson::error_message(error)));
  }
  // A root that is not an object and an object of another kind give the same message; a List fails
  // here too, as its kind is "List".
  if (error == simdjson::INCORRECT_TYPE || foundKind != kind) return fail("not a " + std::string(kind));
  return {};
}

Result<ConfigMapObject> parseConfigMapAt(const char* json, std::size_t size) {
  ConfigMapObject object;
  // `object` is passed as its StateMetadata base for the metadata, while the callback fills the
  // part that only a ConfigMap has.
  auto read = readStateObject(json, size, "ConfigMap", object, [&](std::string_view key, od::value value) {
    if (key != "data") return skip(value);
    return forEachField(value, [&](std::string_view name, od::value item) {
      std::string text;
      JSON_TRY(readText(item, text));
      // emplace leaves an existing entry alone, which is what keeps the first of a repeated key.
      object.data.emplace(std::string(name), std::move(text));
      return SUCCESS;
    });
  });
  if (!read) return std::unexpected(read.error());
  return object;
}

// Fields missing from "spec" keep their defaults: a Lease without a holder reads with an empty
// holderIdentity, and leaseDurationSeconds stays unset rather than 0.
Result<LeaseObject> parseLeaseAt(const char* json, std::size_t size) {
  LeaseObject lease;
  auto read = readStateObject(json, size, "Lease", lease, [&](std::string_view key, od::value value) {
    if (key != "spec") return skip(value);
    return forEachField(value, [&](std::string_view name, od::value item) {
      if (name == "holderIdentity") return readText(item, lease.holderIdentity);
      if (name == "leaseDurationSeconds") return readNumber(item, lease.leaseDurationSeconds);
      if (name == "acquireTime") return readText(item, lease.acquireTime);
      if (name == "renewTime") return readText(item, lease.renewTime);
      if (name == "leaseTransitions") return readNumber(item, lease.leaseTransitions);
      return skip(item);
    });
  });
  if (!read) return std::unexpected(read.error());
  return lease;
}

Result<StateRecord> parseStateRecordAt(const char* json, std::size_t size) {
  StateRecord record;
  error_code error = readRootObject(json, size, [&](std::string_view key, od::value value) {
    if (key == "uri") return readText(value, record.uri);
    if (key == "commit") return readText(value, record.commit);
    return skip(value);
  });
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  if (error == simdjson::INCORRECT_TYPE) return fail("not a JSON object");
  if (error != SUCCESS) return fail("invalid JSON: " + std::string(simdjson::error_message(error)));
  // Missing, not text and empty all end as an empty string here, so one test covers them. When
  // both fields are lacking, the error names "uri".
  if (record.uri.empty()) return fail("no \"uri\" text");
  if (record.commit.empty()) return fail("no \"commit\" text");
  return record;
}

// An answer too large for the memory left fails the read like an unreadable
// one, and the process goes on.
template <class Read>
auto heldOrFailed(std::size_t size, Read&& read) -> decltype(read()) {
  // Only std::bad_alloc is turned into a failure; other exceptions pass through.
  try {
    return read();
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to read kubectl's answer of " + std::to_string(size) + " bytes");
  }
}

// Gives `text` the padding the reader reads past the end without a copy,
// unless its capacity is too small (then it grows once).
template <class Parse>
auto parseText(std::string& text, Parse&& parse) {
  return heldOrFailed(text.size(), [&] {
    // Growing may move the buffer, so pointers and views into `text` taken before the call must
    // not be used after it. The growth happens inside heldOrFailed, so running out of memory here
    // is reported as well.
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
      text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    }
    return parse(text.data(), text.size());
  });
}

template <class Parse>
auto parseCopy(std::string_view json, Parse&& parse) {
  return heldOrFailed(json.size(), [&] {
    std::string text;
    // A view says nothing about the memory past its end, hence the copy. Reserving the padded size
    // first lets assign fill the same buffer without a second allocation.
    text.reserve(json.size() + simdjson::SIMDJSON_PADDING);
    text.assign(json);
    return parse(text.data(), text.size());
  });
}

// appendShared cannot grow the shared text as parseText does, so the padding must already be
// there.
static_assert(kOutputPadding >= simdjson::SIMDJSON_PADDING, "a shared output is read in place");

template <class Reader>
Result<void> appendShared(const SharedOutput& output, std::vector<ItemOf<Reader>>& items) {
  std::string_view text = output.text();
  // Needed besides appendList's own clean-up: an exception from a string or from push_back leaves
  // appendList without takeBack having run. Where it did run, the list is back at this size and
  // the erase below removes nothing.
  const std::size_t before = items.size();
  try {
    return appendList<Reader>(text.data(), text.size(), items);
  } catch (const std::bad_alloc&) {
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(before), items.end());
    return fail("not enough memory to read kubectl's answer of " + std::to_string(text.size()) + " bytes");
  }
}

}  // namespace

Result<void> parseObjectList(const SharedOutput& json, std::vector<ObjectStatus>& into) {
  return appendShared<ObjectReader>(json, into);
}
Result<void> parsePodList(const SharedOutput& json, std::vector<PodStatus>& into) {
  return appendShared<PodReader>(json, into);
}

// A std::string variable that may be changed picks this overload; a const string, a temporary or a
// literal goes to the string_view one and is copied.
Result<std::vector<ObjectStatus>> parseObjectList(std::string& json) {
  return parseText(json, parseList<ObjectReader>);
}
Result<std::vector<ObjectStatus>> parseObjectList(std::string_view json) {
  return parseCopy(json, parseList<ObjectReader>);
}

Result<std::vector<PodStatus>> parsePodList(std::string& json) {
  return parseText(json, parseList<PodReader>);
}
Result<std::vector<PodStatus>> parsePodList(std::string_view json) {
  return parseCopy(json, parseList<PodReader>);
}

Result<std::vector<KubeEvent>> parseEventList(std::string& json) {
  return parseText(json, parseList<EventReader>);
}
Result<std::vector<KubeEvent>> parseEventList(std::string_view json) {
  return parseCopy(json, parseList<EventReader>);
}

Result<std::vector<KubeObject>> parseFoundObjects(std::string& json) {
  return parseText(json, parseFound);
}

Result<ConfigMapObject> parseConfigMap(std::string& json) { return parseText(json, parseConfigMapAt); }

Result<LeaseObject> parseLease(std::string& json) { return parseText(json, parseLeaseAt); }

// The record comes as a view, so it is copied to gain the padding, and the caller's text is left
// untouched.
Result<StateRecord> parseStateRecord(std::string_view json) {
  return parseCopy(json, parseStateRecordAt);
}

}  // namespace quorvane
