// Pruning in few kubectl calls: the objects to delete, in the order they
// are deleted, cut into "kubectl -n NS delete REF REF ...
// --ignore-not-found=true --wait=false" calls, and each call's output read
// back onto its objects, so that exactly what kubectl confirmed leaves the
// inventory. kubectl sends one DELETE per object and allows itself bursts of
// 10 requests, then 5 a second: a call of 10 objects is never throttled, and
// calls may run side by side where no order between them matters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kube/apply_stage.h"
#include "kube/object.h"

namespace quorvane {

inline constexpr std::size_t kPruneCallObjects = 10;  // objects of one call, at most
inline constexpr std::size_t kPruneCallsAtOnce = 4;   // calls of one round running at once, at most

// What orders a delete against the others: with applyOrder "kinds", the wave
// the object was applied in and the stage of its kind (stageOfKind); with
// "files", every object of one class (the default).
struct PruneClass {
  int wave = 0;
  Stage stage = Stage::other;
  bool operator==(const PruneClass&) const = default;
};

struct PruneCall {
  std::vector<std::size_t> objects;  // indexes into the deletion order, ascending
};

// Calls whose objects may be deleted in any order among themselves: up to
// kPruneCallsAtOnce of them at a time, after the round before has ended.
struct PruneRound {
  std::vector<PruneCall> calls;
};

// `classes` holds the class of each object in deletion order. A round is a
// run of adjacent objects of one class, cut into calls of kPruneCallObjects
// objects in order (the last one holding the rest); no call mixes classes.
// None for no objects.
std::vector<PruneRound> planPruneCalls(const std::vector<PruneClass>& classes);

// The arguments of one call: "-n", NS, "delete", each object's kubeRef in
// order, "--ignore-not-found=true", "--wait=false".
std::vector<std::string> pruneCallArguments(std::string_view namespaceName,
                                            const std::vector<KubeObject>& objects);

struct DeleteOutcome {
  // One per object of the call: kubectl printed its line,
  // `KIND[.GROUP] "NAME" deleted` (v1.35 adds " from NS namespace" for a
  // namespaced object), KIND[.GROUP] as printedKind gives it.
  std::vector<bool> deleted;
  // One per object: it leaves the inventory. Deleted, or, when kubectl
  // succeeded, gone before it asked (--ignore-not-found prints nothing for
  // that); after a failure only what it confirmed.
  std::vector<bool> forget;
  // One per object: the error messages that name it (`configmaps
  // "settings" is forbidden: ...`, see resourceIn): the one object not
  // deleted of that API group and name whose kind the resource is the
  // plural of (pluralOfKind; a custom resource of an irregular plural is
  // not named so, and its error is untied).
  std::vector<std::vector<std::string>> errors;
  // Lines of neither: warnings, errors that name no object of the call
  // ("Internal error occurred: ...", `the server doesn't have a resource
  // type "Widget"`), output lines of no object; in order, output first.
  std::vector<std::string> untied;
};

// Reads a call's standard output `output` and standard error `errors` for
// its `objects`, as given to pruneCallArguments; `succeeded`: kubectl exited
// with status 0. An output line confirms the first object not yet confirmed
// that it names.
DeleteOutcome readDeleteOutput(const std::vector<KubeObject>& objects, std::string_view output,
                               std::string_view errors, bool succeeded);

}  // namespace quorvane
