// Reading objects by their kinds: -wait and -prune find their objects with
// "kubectl -n NS get TYPE,TYPE,... -o json", which lists every object of each
// kind asked for in the namespace (every object of a cluster-scoped kind,
// -n notwithstanding) in one List. kubectl sends one request per kind
// instead of one per object, so its client-side throttling (bursts of 10
// requests, then 5 a second) does not set in, and no object's name is on the
// command line. The caller matches the answer's items to its objects
// (kubeAnswerKey); an object the answer lacks is not in the cluster.
//
// kubectl refuses the whole call when a type is not served (a custom
// resource whose definition is not there yet, a version the server no
// longer serves): exit status 1, nothing on standard output, and on
// standard error only `error: the server doesn't have a resource type
// "KIND"`, for the first such type, named by its kind alone. The listing
// then asks again for the others; the objects of a type not served are not
// in the cluster. When the kind is that of several types of the call
// (Deployment.v1.apps and Deployment.v1beta1.apps), each of them is asked
// for in a call of its own, so that a type served is never taken for one
// that is not. While kubectl's discovery cache still holds a type the server
// no longer serves, kubectl lists it instead and fails with `Error from
// server (NotFound): Unable to list "GROUP/VERSION, Resource=PLURAL": the
// server could not find the requested resource` beside the List of the
// others: the callers' reading of NotFound errors (onlyNotFoundErrors) then
// finds its objects gone alike.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/process.h"

namespace quorvane {

// The kind of `errors` (kubectl's standard error) when it says only that a
// type is not served: every message that is not a note (kubectl_messages.h)
// is `error: the server doesn't have a resource type "KIND"` for one KIND.
std::optional<std::string> unservedKind(std::string_view errors);

// The calls that list the objects of some types, and what kubectl answered
// each. Use:
//   KindListing listing(types);
//   while (auto arguments = listing.next()) {
//     ... run kubectl with "-n", NS, then *arguments, into `result` ...
//     if (listing.refused(result)) continue;  // asked again without a type
//     ... read `result` ...
//   }
class KindListing {
 public:
  // `types`: kubeType texts (object.h), each once, in the order the calls list them.
  explicit KindListing(std::vector<std::string> types);

  // The arguments of the next call, "get", "TYPE,TYPE,...", "-o", "json":
  // the types not asked for yet, in order, as many as keep the command line
  // within kMaxCommandLine (commandLineGroups); nothing once every type was
  // asked for (at once for no types).
  std::optional<std::vector<std::string>> next();

  // After the call of the last next(): whether kubectl refused it for a type
  // not served (exit status 1, not cut short, unservedKind, a kind of the
  // call's types). The type is then set aside as not served, and the call's
  // other types are asked for again by the next calls. False for any other
  // outcome, which is the caller's to read.
  bool refused(const ProcessResult& result);

  // The types found not served so far, in the order found.
  const std::vector<std::string>& unserved() const { return unserved_; }

 private:
  std::deque<std::string> pending_;  // not asked for yet, or to be asked again
  std::deque<std::string> alone_;    // to be asked for one a call
  std::vector<std::string> asked_;   // the types of the last call
  std::vector<std::string> unserved_;
};

}  // namespace quorvane
