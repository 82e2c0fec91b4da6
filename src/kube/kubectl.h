// The kubectl calls of a run: the namespace probe, namespace creation, the
// apply of one rendered manifest and its comparison with the cluster, each
// through the "kubectl" found on PATH, run with the inherited environment and
// working directory; and the shared ways of reporting a failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quorvane {

// kubectl's output as the log shows it: without carriage returns and line
// feeds at either end.
std::string_view trimLineBreaks(std::string_view text);

// After a kubectl that failed: logs "Command 'kubectl ARGUMENTS' returned
// with non-zero code: FAILURE", then its standard error trimmed as one line.
void logFailedKubectl(const std::vector<std::string>& arguments, std::string_view failure,
                      std::string_view errors);

// The configuration's showKubectlErrors, for the whole process: set once by
// the run before its first kubectl call; off until then.
void setShowKubectlErrors(bool show);

// After a kubectl whose standard error is not shown by default (an apply, a
// diff, the dry run's namespace probe): logs "Command 'kubectl ARGUMENTS'
// returned with non-zero code: FAILURE", then, with showKubectlErrors on,
// `errors` trimmed of line breaks at both ends as one line.
void logKubectlFailure(const std::vector<std::string>& arguments, std::string_view failure,
                       std::string_view errors);

// Whether kubectl's standard error says only that objects were not found: at
// least one message, and every message (splitKubectlMessages) that is not a
// note begins (after spaces) with "Error from server (NotFound):". A
// warning ("Warning: ...", such as a deprecated API version's, which kubectl
// prints before the errors) or a log line of kubectl's own is no error. One
// object asked for and missing gives no List at all, only this.
bool onlyNotFoundErrors(std::string_view errors);

// The most bytes one kubectl command line may take: the program's name and
// every argument, each counted with its terminating NUL. A call whose
// arguments grow with the objects of a namespace is split to stay within it,
// far below what the system allows (an argument alone may not pass 128 KB).
inline constexpr std::size_t kMaxCommandLine = 100 * 1024;

// `items` cut, in order, into groups that each fit one kubectl command line
// beside `fixed` (the program's name and the call's other arguments): at most
// `perGroup` items a group, and within kMaxCommandLine, each item counted
// with one byte more (its NUL as an argument of its own, or its comma when
// the group is joined into one argument). An item too long for any call is
// a group of its own. No group for no items.
std::vector<std::vector<std::string>> commandLineGroups(const std::vector<std::string>& fixed,
                                                        std::vector<std::string> items,
                                                        std::size_t perGroup = SIZE_MAX);

// Whether `name` can name a Kubernetes namespace: 1 to 63 characters of a-z,
// 0-9 and "-", beginning and ending with a letter or digit. Anything else
// must never reach a kubectl command line, where it could read as an option.
bool validNamespace(std::string_view name);

// The message that rejects `name`: `Invalid namespace "NAME": must be ...`.
std::string invalidNamespaceMessage(std::string_view name);

// Runs "kubectl get namespace NAME", discarding its output. True only when it
// ran and exited with status 0; a kubectl that cannot be started means false.
bool namespaceExists(const std::string& namespaceName);

// The same probe for a dry run, which must tell "missing" from "cannot
// tell": true when kubectl exits with status 0, false when it fails saying
// only that the namespace was not found (onlyNotFoundErrors). Errors: the
// start error (such as `exec: "kubectl": executable file not found in
// $PATH`) when it could not be started at all; for any other failure (a
// refused read: kubectl exits with status 1 for 401 and 403 as for
// NotFound), after logKubectlFailure, "Cannot tell whether namespace NAME
// exists: ERRORS" (kubectl's standard error trimmed, or its failure, "exit
// status N", when it printed none).
[[nodiscard]] Result<bool> probeNamespace(const std::string& namespaceName);

// Runs "kubectl create namespace NAME" and logs its standard output, trimmed
// of carriage returns and line feeds at both ends, as one line. On failure
// also logs "Command 'kubectl create namespace NAME' returned with non-zero
// code: WHY" and the trimmed standard error, then returns WHY as the error:
// "exit status N", "signal: NAME" or the start error, such as
// `exec: "kubectl": executable file not found in $PATH`.
[[nodiscard]] Result<void> kubeCreateNamespace(const std::string& namespaceName);

// kubeCreateNamespace for a namespace that another run may create at the
// same time (one ensured before the deployment lock is taken): when the
// API server answers that it already exists (AlreadyExists), kubectl's
// standard output is logged as usual and there is no error.
[[nodiscard]] Result<void> kubeCreateNamespaceUnlessThere(const std::string& namespaceName);

// Runs "kubectl -n NAMESPACE apply -f FILE" on a rendered manifest and logs
// its trimmed standard output as one line; its standard error is shown only
// with showKubectlErrors. Errors: the start error when kubectl cannot be
// started (nothing is logged); "exit status N" or "signal: NAME" when
// kubectl fails, after logKubectlFailure ("Command 'kubectl -n NAMESPACE
// apply -f FILE' returned with non-zero code: " with that text).
[[nodiscard]] Result<void> kubeApplyFile(const std::string& namespaceName, const std::string& file);

// Compares a rendered manifest with the cluster: runs "kubectl -n NAMESPACE
// diff -f FILE" and logs its trimmed standard output (the differences) as one
// line; its standard error is shown only with showKubectlErrors. Changes
// nothing in the cluster.
// Returns whether kubectl found differences (exit status 1) or none (status
// 0), and the differences as logged.
// Errors: the start error when kubectl cannot be started (nothing is
// logged); "exit status N" (N > 1) or "signal: NAME" when kubectl could not
// compare, after logKubectlFailure ("Command 'kubectl -n NAMESPACE diff -f
// FILE' returned with non-zero code: " with that text).
struct KubeDiff {
  bool changed = false;
  std::string text;  // kubectl's standard output, trimmed as the log line shows it
};
[[nodiscard]] Result<KubeDiff> kubeDiffFile(const std::string& namespaceName,
                                            const std::string& file);

}  // namespace quorvane
