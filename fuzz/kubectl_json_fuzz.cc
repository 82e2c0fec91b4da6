// Feeds arbitrary text to the readers of kubectl's JSON answers (the wait's
// objects, pods and events, pruning's found objects, and the state's
// ConfigMaps, Lease and records kept in the cluster). They read on
// demand and look at a few fields only, yet must refuse an answer exactly
// when the document reader refuses it, with its text, and never crash, run
// away or keep anything of an item that is not an object.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kube/status.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// What the document reader makes of `json`: its error, INCORRECT_TYPE for
// a root that is no object, or SUCCESS.
simdjson::error_code documentVerdict(std::string_view json) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::padded_string padded(json);
  if (auto error = parser.parse(padded).get(root); error) return error;
  return root.is_object() ? simdjson::SUCCESS : simdjson::INCORRECT_TYPE;
}

// A reader of the wait either reads the answer or says why not, in the
// document reader's words.
template <class Items>
void checkWaitReader(const Items& read, simdjson::error_code verdict) {
  if (verdict == simdjson::SUCCESS) {
    // An object without a kind, or a List without items, is no List.
    require(read || read.error().message == "not a Kubernetes List");
  } else if (verdict == simdjson::INCORRECT_TYPE) {
    require(!read && read.error().message == "not a Kubernetes List");
  } else {
    require(!read && read.error().message == "invalid JSON: " + std::string(simdjson::error_message(verdict)));
  }
}

// A reader of one object either reads it or says why not: the document
// reader's words for what is not JSON, `wrongKind` for JSON that is not
// the object asked for.
template <class Read>
void checkObjectReader(const Read& read, simdjson::error_code verdict, const std::string& wrongKind) {
  if (verdict == simdjson::SUCCESS) {
    require(read || read.error().message == wrongKind || read.error().message.starts_with("no \""));
  } else if (verdict == simdjson::INCORRECT_TYPE) {
    require(!read && read.error().message == wrongKind);
  } else {
    require(!read && read.error().message == "invalid JSON: " + std::string(simdjson::error_message(verdict)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view json(reinterpret_cast<const char*>(data), size);
  const simdjson::error_code verdict = documentVerdict(json);

  auto objects = quorvane::parseObjectList(json);
  checkWaitReader(objects, verdict);
  if (objects) {
    // Every item came from an object of at least two bytes.
    require(objects->size() <= size / 2);
    for (const quorvane::ObjectStatus& object : *objects) {
      require(object.kind == "Pod" || object.pod.containers.empty());
    }
  }
  checkWaitReader(quorvane::parsePodList(json), verdict);
  checkWaitReader(quorvane::parseEventList(json), verdict);

  std::string text(json);
  auto found = quorvane::parseFoundObjects(text);
  require(text == json);  // read in place, never changed
  if (verdict != simdjson::SUCCESS && verdict != simdjson::INCORRECT_TYPE) {
    require(!found && found.error().message == simdjson::error_message(verdict));
  } else if (verdict == simdjson::INCORRECT_TYPE) {
    require(!found && found.error().message == "no List in kubectl's answer");
  } else if (found) {
    require(found->size() <= size / 2);
  }

  checkObjectReader(quorvane::parseConfigMap(text), verdict, "not a ConfigMap");
  require(text == json);
  checkObjectReader(quorvane::parseLease(text), verdict, "not a Lease");
  require(text == json);
  checkObjectReader(quorvane::parseStateRecord(json), verdict, "not a JSON object");
  return 0;
}
