// Reading the CustomResourceDefinitions of an ordered run (applyOrder
// "kinds") back from the cluster: after a stage that applied some, until
// each is established, so that their custom resources, applied next, are
// served; and once, for a dry run's plan. The rules and texts are
// definitions.h's; the answer is read by status.h.
//
// Every call is fixed, so that tests can script the answers:
//   kubectl get CustomResourceDefinition.v1.apiextensions.k8s.io/NAME ... -o json
// with at most kDefinitionsPerRead names (definitionReads), no namespace.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/duration.h"
#include "support/error.h"

namespace quorvane {

// One reading of the definitions `names`, each call ended by `deadline`:
// for each name, in order, why it is not established (notEstablished's
// text; "not found" when kubectl did not list it), or nothing when it is.
// A kubectl that fails only because some names are missing still counts.
// Errors, why the answers could not be read: kubectl's start error; "no
// answer in time" for a call killed at the deadline; "exit status N: ERRORS"
// (kubectl's failure and its trimmed standard error); the JSON reader's.
[[nodiscard]] Result<std::vector<std::optional<std::string>>> readDefinitions(
    const std::vector<std::string>& names, std::chrono::steady_clock::time_point deadline);

struct EstablishRequest {
  std::vector<std::string> names;  // as applied, each once
  ConfiguredDuration timeout;      // crdTimeout
  // Called after each reading and around each pause; an error (a stop
  // request, a lost lock) ends the wait with it.
  std::function<Result<void>()> checkpoint;
  std::chrono::milliseconds pollEvery{1000};
};

// Reads the definitions not yet established at once, then every pollEvery,
// until each is; logs "Established: CustomResourceDefinition.v1.apiextensions.k8s.io/NAME"
// for each as it is. A reading whose answers cannot be read is tried again
// at the next poll. Nothing is read for no names.
// Errors: for the definitions still not established when request.timeout
// ran out (every call ends by then), notEstablishedMessage of each, joined
// with "; " (WHY: its last reading's, or "cannot be read: REASON" when no
// reading could be read); the checkpoint's; "Stopped by signal: NAME" when a
// stop cut a pause short and the checkpoint let it pass.
[[nodiscard]] Result<void> waitUntilEstablished(const EstablishRequest& request);

}  // namespace quorvane
