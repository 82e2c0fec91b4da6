// Waiting for a rollout (-wait): after the last apply of a run, polls the
// cluster until every applied object is ready, and when one fails or the time
// runs out, says which, why and where it came from, then fails the run.
//
// Every kubectl call is fixed, so that tests can script the answers:
//   kubectl -n NS get TYPE,TYPE,... -o json     once per poll: every object of the
//                                               kinds of the objects not yet ready
//                                               (kind_read.h; asked again without a
//                                               type the server does not serve)
//   kubectl -n NS get pods -o json              after it, while a workload with a
//                                               spec.selector.matchLabels is not ready
//   kubectl -n NS get events -o json            once, for the failure reports
//   kubectl -n NS logs POD -c CONTAINER --tail=20 --previous
//                                               for the report, per failing container
//                                               that has restarted (one that never ran
//                                               has no logs), at most 5 per object
// (TYPE as kubeType gives it). Neither the number of calls per poll nor the
// number of API requests kubectl makes for them grows with the number of
// objects, only with the number of kinds; the readiness rules are
// rollout_status.h's.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// The configured limits of a wait.
struct WaitSettings {
  std::chrono::milliseconds timeout{300000};     // waitTimeout: the whole wait
  std::string timeoutText = "5m";                // as configured, for messages
  std::chrono::milliseconds failAfter{30000};    // waitFailAfter: how long a container may fail
  std::string failAfterText = "30s";
};

// Reads the configuration's waitTimeout and waitFailAfter: durations such as
// "90s", "5m" or "1h30m" (see parseDuration); empty text or "<no value>"
// means the default ("5m", "30s"). Call it before anything is done to the
// cluster, with or without -wait. Errors: `Invalid waitTimeout "TEXT": WHY;
// write it as "90s", "5m" or "1h30m"` and `Invalid waitFailAfter "TEXT": WHY;
// write it as "30s", "1m" or "1m30s"`, for text that is not a duration or is
// negative (WHY: parseDuration's error, or "it must not be negative").
[[nodiscard]] Result<WaitSettings> parseWaitSettings(std::string_view waitTimeout,
                                                     std::string_view waitFailAfter);

// One object to wait for, with the file it was applied from as the apply's
// log line named it: "./k8s/web.yaml", or "URI COMMIT FILE" for a
// repository's file.
struct RolloutObject {
  KubeObject object;
  std::string source;
};

// Adds the objects of the rendered manifest `renderedPath`, applied from
// `source`, to `objects` (see readManifestObjects). A file that cannot be
// read as YAML adds nothing and logs "Not waiting for the objects of SOURCE:
// ERROR".
void collectRolloutObjects(const std::string& renderedPath, const std::string& source,
                           std::vector<RolloutObject>& objects);

// How often the wait polls and reports progress. The defaults are the tool's;
// tests shorten them.
struct RolloutTiming {
  std::chrono::milliseconds pollEvery{2000};
  std::chrono::milliseconds reportEvery{10000};
  // How long the kubectl calls of a failure report may take together once
  // the wait's time is up (before it, they end with the wait's deadline).
  std::chrono::milliseconds reportLimit{10000};
};

struct RolloutRequest {
  std::string namespaceName;
  // In the order of their files. Objects whose namespace names another
  // namespace are not waited for; an object named twice is waited for once,
  // in its first place, with the source of its last file.
  std::vector<RolloutObject> objects;
  WaitSettings settings;
  // Called after each kubectl call and around each pause between polls; an
  // error (a stop request, a lost lock) ends the wait with that error. A
  // stop request also cuts a pause short; when the checkpoint lets it pass,
  // the wait ends with "Stopped by signal: NAME".
  std::function<Result<void>()> checkpoint;
  RolloutTiming timing;
};

// Waits for the objects (nothing, and no kubectl call, when there are none).
// Logs "Waiting for N objects to become ready (timeout TIMEOUT)" ("1 object"),
// "Ready: REF" as each becomes ready, "Still waiting for: REF (DETAIL), ..."
// every reportEvery while some are not, and on success "All N objects ready
// in ELAPSED" (a Go duration rounded to a tenth of a second: "4.1s",
// "1m2.5s"). An object fails at the first poll where its own status says so,
// or where one of its containers (a bare Pod's, or those of the pods its
// matchLabels select) has been in a failing state (rollout_status.h) in every
// poll for settings.failAfter. The wait ends at the first poll in which
// objects failed, or at the time-out: every kubectl call of a poll ends by
// then (one that has not is killed with its process group, and the wait
// times out as if the poll had ended), and a failure report's calls end
// within timing.reportLimit after it. Each object that failed, or is not
// ready at the time-out, is reported:
//   "Not ready: REF (from SOURCE): REASON"
// then, indented, "Warning events:" with its, its pods' and (for a
// Deployment) its ReplicaSets' 10 most recent warning events, and "Last log
// lines of container NAME in pod POD (previous run):" with the last 20 lines
// of each failing container that has restarted (at most 5 containers per
// object; "Logs of N more failing containers not shown"). A report that
// cannot read the events or the logs says so in place of them ("no answer
// in time" for a call that was killed at its limit).
// Errors: "Rollout failed: REF, REF" (each failed object once, in order),
// "Rollout timed out after TIMEOUT: REF, REF" (the objects not ready),
// "Rollout failed: cannot read the status: REASON" after three polls in a row
// whose answers could not be read (REASON: the last one's, kubectl's failure
// and standard error, or the JSON reader's error), and the checkpoint's.
[[nodiscard]] Result<void> waitForRollout(const RolloutRequest& request);

}  // namespace quorvane
