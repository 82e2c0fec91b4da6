/*
 * Runs kubectl to read or write one object as JSON and turns the finished process into an answer.
 * Both entry points only build an argument list for one shared runner, with the object on standard
 * input for a write. On failure the runner scans standard error twice, for the server's reason and
 * for a readable message, and falls back to how the process ended when no text is left.
 */
#include "kube/kubectl_object.h"

#include <chrono>
#include <vector>

#include "kube/kubectl.h"

namespace quorvane {
namespace {

// kubectl's standard error less its warnings, which say nothing about
// whether the call worked.
std::string withoutWarnings(std::string_view errors) {
  std::string kept;
  while (!errors.empty()) {
    std::size_t end = errors.find('\n');
    std::string_view line = errors.substr(0, end);
    // The last line may lack a line break; without this case npos + 1 would wrap to 0 and the same
    // text would be read forever.
    errors = end == std::string_view::npos ? std::string_view() : errors.substr(end + 1);
    if (line.starts_with("Warning: ")) continue;
    kept.append(line);
    kept += '\n';
  }
  return std::string(trimLineBreaks(kept));
}

// For example, "Error from server (NotFound): x" gives "NotFound", while a marker without a
// closing ")" gives an empty reason.
std::string reasonOf(std::string_view errors) {
  constexpr std::string_view marker = "Error from server (";
  std::size_t at = errors.find(marker);
  if (at == std::string_view::npos) return "";
  std::size_t begin = at + marker.size();
  std::size_t end = errors.find(')', begin);
  return end == std::string_view::npos ? "" : std::string(errors.substr(begin, end - begin));
}

KubectlAnswer run(const std::vector<std::string>& arguments, const ProcessLimits& limits,
                  std::string_view input) {
  KubectlAnswer answer;
  auto result = runProcess("kubectl", arguments, limits, input);
  if (!result) {
    answer.error = result.error().message;
    return answer;
  }
  answer.succeeded = result->succeeded();
  answer.output = std::move(result->output);
  if (answer.succeeded) return answer;
  answer.reason = reasonOf(result->errors);
  answer.error = withoutWarnings(result->errors);
  if (!answer.error.empty()) return answer;
  // With a deadline of time_point::max() there was no time limit to blame, so the process's own
  // account is used instead.
  if (result->timedOut() && limits.deadline != std::chrono::steady_clock::time_point::max()) {
    answer.error = "no answer from kubectl in time";
  } else {
    answer.error = result->failure();
  }
  return answer;
}

}  // namespace

KubectlAnswer kubectlGetObject(const std::string& namespaceName, std::string_view resource,
                               const std::string& name, const ProcessLimits& limits) {
  return run({"-n", namespaceName, "get", std::string(resource), name, "-o", "json"}, limits, {});
}

KubectlAnswer kubectlWriteObject(const std::string& namespaceName, std::string_view verb,
                                 std::string_view object, const ProcessLimits& limits) {
  return run({"-n", namespaceName, std::string(verb), "-f", "-", "-o", "json"}, limits, object);
}

}  // namespace quorvane
