/*
 * Runs kubectl on namespaces and manifest files, sorts what comes back into success, an expected
 * answer or a failure, and logs it. A process that could not be run yields the runner's own error,
 * except in the plain yes-or-no namespace check; one that ran is judged by its exit status and,
 * where status 1 can be an answer, by more of the result. Helpers split long argument lists, trim
 * text and check names, and one process-wide flag decides whether some failures log kubectl's
 * error text.
 */
#include "kube/kubectl.h"

#include <algorithm>

#include "kube/kubectl_messages.h"
#include "support/log.h"
#include "support/process.h"

namespace quorvane {
namespace {

// Read only by logKubectlFailure; logFailedKubectl logs the error text whatever this says.
bool showErrors = false;

void logCommandFailure(const std::vector<std::string>& arguments, std::string_view failure) {
  std::string line = "Command 'kubectl";
  for (const std::string& argument : arguments) line += " " + argument;
  line += "' returned with non-zero code: ";
  line += failure;
  logLine(line);
}

}  // namespace

void logFailedKubectl(const std::vector<std::string>& arguments, std::string_view failure,
                      std::string_view errors) {
  logCommandFailure(arguments, failure);
  logLine(trimLineBreaks(errors));
}

void setShowKubectlErrors(bool show) { showErrors = show; }

void logKubectlFailure(const std::vector<std::string>& arguments, std::string_view failure,
                       std::string_view errors) {
  logCommandFailure(arguments, failure);
  if (showErrors) logLine(trimLineBreaks(errors));
}

bool onlyNotFoundErrors(std::string_view errors) {
  bool any = false;
  for (const KubectlMessage& message : splitKubectlMessages(errors)) {
    if (message.note) continue;
    std::string_view text = message.text;
    // For blank text find_first_not_of gives npos, which min turns into the whole length, so the
    // text becomes empty and fails the test below.
    text.remove_prefix(std::min(text.size(), text.find_first_not_of(" \t")));
    if (!text.starts_with("Error from server (NotFound):")) return false;
    any = true;
  }
  // False for empty text or notes alone: without a NotFound message, nothing shows that an object
  // is gone.
  return any;
}

std::vector<std::vector<std::string>> commandLineGroups(const std::vector<std::string>& fixed,
                                                        std::vector<std::string> items,
                                                        std::size_t perGroup) {
  std::size_t fixedBytes = 0;
  // The extra byte is each argument's closing NUL: "kubectl", "-n", "dev" cost 8 + 3 + 4 = 15.
  for (const std::string& argument : fixed) fixedBytes += argument.size() + 1;
  std::vector<std::vector<std::string>> groups;
  std::size_t bytes = 0;
  for (std::string& item : items) {
    const std::size_t cost = item.size() + 1;
    // The empty test comes first because back() needs a group. An item too long for the limit
    // still gets a group, and the next item then finds the limit passed and opens another. With
    // perGroup 10, 25 short items give groups of 10, 10 and 5.
    if (groups.empty() || groups.back().size() >= perGroup ||
        bytes + cost > kMaxCommandLine) {
      groups.emplace_back();
      bytes = fixedBytes;
    }
    bytes += cost;
    groups.back().push_back(std::move(item));
  }
  return groups;
}

// Returns a view into the argument's characters, which must outlive it. Only the ends are trimmed:
// "\r\na b\n" has begin 2 and end 4, so the three characters "a b" remain.
std::string_view trimLineBreaks(std::string_view text) {
  std::size_t begin = text.find_first_not_of("\r\n");
  if (begin == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of("\r\n");
  return text.substr(begin, end - begin + 1);
}

bool validNamespace(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alphanumeric = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : name) {
    if (!alphanumeric(c) && c != '-') return false;
  }
  // The length test above ensures that front() and back() exist. "a-b" passes, while "-a" and "a-"
  // fail only here.
  return alphanumeric(name.front()) && alphanumeric(name.back());
}

std::string invalidNamespaceMessage(std::string_view name) {
  return "Invalid namespace \"" + std::string(name) +
         "\": must be 1 to 63 lower-case letters, digits or \"-\", starting and ending with a "
         "letter or digit";
}

// False also when kubectl could not be run or failed for another reason; probeNamespace tells
// these cases apart.
bool namespaceExists(const std::string& namespaceName) {
  auto result = runProcess("kubectl", {"get", "namespace", namespaceName});
  return result && result->succeeded();
}

Result<bool> probeNamespace(const std::string& namespaceName) {
  const std::vector<std::string> arguments = {"get", "namespace", namespaceName};
  auto result = runProcess("kubectl", arguments);
  if (!result) return std::unexpected(result.error());
  if (result->succeeded()) return true;
  // Absence needs a complete run with status 1 whose messages, notes aside, all say NotFound.
  // Output cut short could lack a further error, so it counts as unknown.
  if (result->exitCode == 1 && result->signal == 0 && result->cut == ProcessResult::Cut::no &&
      onlyNotFoundErrors(result->errors)) {
    return false;
  }
  logKubectlFailure(arguments, result->failure(), result->errors);
  std::string_view errors = trimLineBreaks(result->errors);
  return fail("Cannot tell whether namespace " + namespaceName +
              " exists: " + std::string(errors.empty() ? std::string_view(result->failure()) : errors));
}

namespace {

Result<void> createNamespace(const std::string& namespaceName, bool mayExist) {
  auto result = runProcess("kubectl", {"create", "namespace", namespaceName});
  // When kubectl could not be run, an empty result stands in, so the code below reads one object
  // either way and failure holds the run's error message.
  ProcessResult outcome = result ? *result : ProcessResult{};
  std::string failure = result ? outcome.failure() : result.error().message;
  logLine(trimLineBreaks(outcome.output));
  if (failure.empty()) return {};
  // An existing namespace is a success only for kubeCreateNamespaceUnlessThere;
  // kubeCreateNamespace reports it as a failure.
  if (mayExist && outcome.exitCode == 1 &&
      trimLineBreaks(outcome.errors).starts_with("Error from server (AlreadyExists): ")) {
    return {};
  }
  logFailedKubectl({"create", "namespace", namespaceName}, failure, outcome.errors);
  return fail(failure);
}

}  // namespace

Result<void> kubeCreateNamespace(const std::string& namespaceName) { return createNamespace(namespaceName, false); }

Result<void> kubeCreateNamespaceUnlessThere(const std::string& namespaceName) {
  return createNamespace(namespaceName, true);
}

namespace {

// Runs "kubectl -n NAMESPACE VERB -f FILE" and logs its standard output,
// trimmed, as one line; its standard error is not shown.
Result<ProcessResult> runOnFile(const std::string& namespaceName, const std::string& verb,
                                const std::string& file) {
  auto result = runProcess("kubectl", {"-n", namespaceName, verb, "-f", file});
  // An error here means there is no result at all. A non-zero exit is returned as a result, which
  // kubeDiffFile needs to read status 1.
  if (!result) return std::unexpected(result.error());
  logLine(trimLineBreaks(result->output));
  return result;
}

// Logs the failure of such a command and returns it as the error.
std::unexpected<Error> failedOnFile(const std::string& namespaceName, const std::string& verb,
                                    const std::string& file, const ProcessResult& result) {
  // These arguments repeat the ones runOnFile passes; change both together, or the log names a
  // command that did not run.
  logKubectlFailure({"-n", namespaceName, verb, "-f", file}, result.failure(), result.errors);
  return fail(result.failure());
}

}  // namespace

Result<void> kubeApplyFile(const std::string& namespaceName, const std::string& file) {
  auto applied = runOnFile(namespaceName, "apply", file);
  if (!applied) return std::unexpected(applied.error());
  if (!applied->succeeded()) return failedOnFile(namespaceName, "apply", file, *applied);
  return {};
}

Result<KubeDiff> kubeDiffFile(const std::string& namespaceName, const std::string& file) {
  auto compared = runOnFile(namespaceName, "diff", file);
  if (!compared) return std::unexpected(compared.error());
  std::string text(trimLineBreaks(compared->output));
  if (compared->succeeded()) return KubeDiff{false, std::move(text)};
  // Status 1 is how kubectl diff reports differences; anything else (a
  // higher status, a signal) means it could not compare.
  if (compared->exitCode == 1 && compared->signal == 0 && compared->cut == ProcessResult::Cut::no) {
    return KubeDiff{true, std::move(text)};
  }
  return failedOnFile(namespaceName, "diff", file, *compared);
}

}  // namespace quorvane
