// kubectl's JSON answers, reduced to the few fields that judging a rollout
// and pruning need: the status of the objects waited for, the pods of the
// namespace, its events, and the objects found for pruning; and the
// ConfigMaps and the Lease that keep the deployment state in the cluster,
// with the state's records. This is the only module that reads JSON. It uses simdjson (Debian's libsimdjson): its
// on-demand reader finds the structure of the text with the widest vector
// instructions of the machine, picked at run time (a poll of a large
// namespace is megabytes of JSON every two seconds), and builds no tree, so
// that the memory a read takes stays a small multiple of the answer's size
// whatever the answer holds. Every value, read or not, is checked: an answer
// is refused for what the document reader refuses, with its error text.
//
// Every reader takes the answer of one `kubectl get ... -o json`: a `List`
// with its `items`, or a single object (kubectl's answer when one name was
// asked for), read as a List of one. Items that are not objects are skipped
// (also in the lists of conditions and containers). Fields that are missing,
// null or of another type read as empty text, zero or nothing, never as an
// error. An answer too large for the memory left fails with "not enough
// memory to read kubectl's answer of N bytes".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kube/object.h"
#include "support/error.h"
#include "support/shared_output.h"

namespace quorvane {

// The condition types that judging a rollout reads (rollout_status.h), and
// those that say a CustomResourceDefinition is established (definitions.h);
// the readers keep no other.
inline constexpr std::string_view kConditionTypes[] = {"Progressing", "Complete",    "Failed",
                                                       "Ready",       "Established", "NamesAccepted"};

struct KubeCondition {
  std::string type;    // "Available", "Progressing", "Ready", "Complete", ...
  std::string status;  // "True", "False", "Unknown"
  std::string reason;
  std::string message;
};

// One entry of a pod's status.containerStatuses (or initContainerStatuses).
struct ContainerStatus {
  std::string name;
  std::string waitingReason;   // state.waiting.reason: "CrashLoopBackOff", ...
  std::string waitingMessage;  // state.waiting.message
  long long restartCount = 0;
  // lastState.terminated: how the previous run of the container ended.
  std::optional<long long> lastExitCode;
  std::string lastTerminatedReason;  // "Error", "OOMKilled", ...
};

using Labels = std::vector<std::pair<std::string, std::string>>;

struct PodStatus {
  std::string name;
  Labels labels;        // metadata.labels, in the answer's order
  std::string phase;    // status.phase
  std::string reason;   // status.reason ("Evicted", ...)
  std::string message;  // status.message
  std::vector<ContainerStatus> containers;  // init containers first
};

// One object as `kubectl get REF -o json` shows it. Counters absent from the
// answer read as zero; the optional ones tell "absent" from zero where the
// rules differ.
struct ObjectStatus {
  std::string apiVersion;
  std::string kind;
  std::string name;
  long long generation = 0;                  // metadata.generation
  std::optional<long long> specReplicas;     // spec.replicas
  Labels matchLabels;                        // spec.selector.matchLabels
  std::optional<long long> partition;        // spec.updateStrategy.rollingUpdate.partition
  long long observedGeneration = 0;          // status.observedGeneration
  long long replicas = 0;                    // status.replicas
  long long updatedReplicas = 0;             // status.updatedReplicas
  long long readyReplicas = 0;               // status.readyReplicas
  long long availableReplicas = 0;           // status.availableReplicas
  std::string currentRevision;               // status.currentRevision
  std::string updateRevision;                // status.updateRevision
  long long desiredNumberScheduled = 0;      // status.desiredNumberScheduled
  long long updatedNumberScheduled = 0;      // status.updatedNumberScheduled
  long long numberAvailable = 0;             // status.numberAvailable
  long long active = 0;                      // status.active (Job)
  long long succeeded = 0;                   // status.succeeded (Job)
  long long failed = 0;                      // status.failed (Job)
  // status.conditions of the types in kConditionTypes, the first of each.
  std::vector<KubeCondition> conditions;
  // A Pod's own status (its conditions are those above); empty for other
  // kinds.
  PodStatus pod;
};

// One event of `kubectl get events -o json`.
struct KubeEvent {
  std::string objectKind;  // involvedObject.kind
  std::string objectName;  // involvedObject.name
  std::string type;        // "Normal" or "Warning"
  std::string reason;
  std::string message;
  long long count = 0;
  // lastTimestamp, or when that is unset eventTime, firstTimestamp or
  // metadata.creationTimestamp, as written (RFC 3339).
  std::string time;
};

// Errors, for each reader: "invalid JSON: TEXT" (simdjson's text) for an
// answer that is not JSON, or "not a Kubernetes List" for JSON that is
// neither a List nor an object with a kind.
// The readers of a std::string read it in place: they may grow its capacity
// (never its content) by the few bytes the JSON reader reads past the end.
// Those of a string_view copy it first.
// Those of a SharedOutput read its text in place, and append the items to
// `into` (which is left as it was on an error), so that a caller that reads
// an answer every poll keeps the room of its list from poll to poll.
[[nodiscard]] Result<std::vector<ObjectStatus>> parseObjectList(std::string& json);
[[nodiscard]] Result<std::vector<ObjectStatus>> parseObjectList(std::string_view json);
[[nodiscard]] Result<void> parseObjectList(const SharedOutput& json, std::vector<ObjectStatus>& into);
[[nodiscard]] Result<std::vector<PodStatus>> parsePodList(std::string& json);
[[nodiscard]] Result<std::vector<PodStatus>> parsePodList(std::string_view json);
[[nodiscard]] Result<void> parsePodList(const SharedOutput& json, std::vector<PodStatus>& into);
[[nodiscard]] Result<std::vector<KubeEvent>> parseEventList(std::string& json);
[[nodiscard]] Result<std::vector<KubeEvent>> parseEventList(std::string_view json);

// The objects of the answer to `kubectl get REF REF ... -o json` that
// pruning reads: each item's apiVersion, kind, metadata.name and
// metadata.namespace (empty when absent or not text), the first of each
// where a field is repeated, in the answer's order. The answer is a List (an
// object whose first "items" is an array) or a single object (one with a
// "metadata"). Errors: simdjson's text for an answer that is not JSON; "no
// List in kubectl's answer"; "an item without apiVersion, kind or
// metadata.name in kubectl's answer" when one of those is missing or not
// text.
[[nodiscard]] Result<std::vector<KubeObject>> parseFoundObjects(std::string& json);

// The state's objects as `kubectl get KIND NAME -o json` shows them, and as
// create and replace print them with `-o json`: every label and annotation
// (a write gives them back as they are), and the fields the state uses.
// Unlike the readers above, these read one object, never a List. Errors:
// "invalid JSON: TEXT"; "not a ConfigMap" (or "not a Lease") for JSON of
// another kind.
struct StateMetadata {
  std::string name;
  std::string resourceVersion;
  Labels labels;
  Labels annotations;
};
struct ConfigMapObject : StateMetadata {
  std::map<std::string, std::string> data;  // the first of a repeated key
};
[[nodiscard]] Result<ConfigMapObject> parseConfigMap(std::string& json);

struct LeaseObject : StateMetadata {
  std::string holderIdentity;                 // spec.holderIdentity; empty: free
  std::optional<long long> leaseDurationSeconds;
  std::string acquireTime;                    // as written (RFC 3339)
  std::string renewTime;
  long long leaseTransitions = 0;
};
[[nodiscard]] Result<LeaseObject> parseLease(std::string& json);

// The value of a deployed commit's record: {"uri": URI, "commit": HASH}
// (other fields are ignored). Errors: "invalid JSON: TEXT"; "not a JSON
// object"; "no \"uri\" text", "no \"commit\" text" when the field is
// missing, not text or empty.
struct StateRecord {
  std::string uri;
  std::string commit;
};
[[nodiscard]] Result<StateRecord> parseStateRecord(std::string_view json);

}  // namespace quorvane
