#include "kube/kubectl.h"

#include "support/log.h"
#include "support/process.h"

namespace quorvane {

void logFailedKubectl(const std::vector<std::string>& arguments, std::string_view failure,
                      std::string_view errors) {
  std::string line = "Command 'kubectl";
  for (const std::string& argument : arguments) line += " " + argument;
  line += "' returned with non-zero code: ";
  line += failure;
  logLine(line);
  logLine(trimLineBreaks(errors));
}

bool onlyNotFoundErrors(std::string_view errors) {
  bool any = false;
  while (!errors.empty()) {
    std::size_t end = errors.find('\n');
    std::string_view line = errors.substr(0, end);
    errors = end == std::string_view::npos ? std::string_view() : errors.substr(end + 1);
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) continue;
    if (!line.substr(begin).starts_with("Error from server (NotFound):")) return false;
    any = true;
  }
  return any;
}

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
  return alphanumeric(name.front()) && alphanumeric(name.back());
}

std::string invalidNamespaceMessage(std::string_view name) {
  return "Invalid namespace \"" + std::string(name) +
         "\": must be 1 to 63 lower-case letters, digits or \"-\", starting and ending with a "
         "letter or digit";
}

bool namespaceExists(const std::string& namespaceName) {
  return probeNamespace(namespaceName).value_or(false);
}

Result<bool> probeNamespace(const std::string& namespaceName) {
  auto result = runProcess("kubectl", {"get", "namespace", namespaceName});
  if (!result) return std::unexpected(result.error());
  return result->succeeded();
}

namespace {

Result<void> createNamespace(const std::string& namespaceName, bool mayExist) {
  auto result = runProcess("kubectl", {"create", "namespace", namespaceName});
  ProcessResult outcome = result ? *result : ProcessResult{};
  std::string failure = result ? outcome.failure() : result.error().message;
  logLine(trimLineBreaks(outcome.output));
  if (failure.empty()) return {};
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
  if (!result) return std::unexpected(result.error());
  logLine(trimLineBreaks(result->output));
  return result;
}

// Logs the failure of such a command and returns it as the error.
std::unexpected<Error> failedOnFile(const std::string& namespaceName, const std::string& verb,
                                    const std::string& file, const ProcessResult& result) {
  logLine("Command 'kubectl -n " + namespaceName + " " + verb + " -f " + file +
          "' returned with non-zero code: " + result.failure());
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
