#include "world/kubectl_standin.h"

#include <cstdlib>
#include <fstream>


namespace quorvane::testing {

KubectlStandIn::KubectlStandIn(std::filesystem::path directory) : directory_(std::move(directory)) {
  std::filesystem::create_directories(directory_ / "bin");
  std::filesystem::path link = directory_ / "bin" / "kubectl";
  std::error_code ignored;
  // A directory used before still holds the link, and create_symlink throws when its path exists.
  // A missing link is no error for remove.
  std::filesystem::remove(link, ignored);
  std::filesystem::create_symlink(std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests" / "world" / "kubectl",
                                  link);
}

std::map<std::string, std::string> KubectlStandIn::environment() const {
  const char* path = std::getenv("PATH");
  return {{"KUBECTL_STANDIN_DIR", directory_.string()},
          {"PATH", (directory_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

void KubectlStandIn::addNamespace(const std::string& name) const {
  std::ofstream(directory_ / "namespaces", std::ios::app) << name << "\n";
}

void KubectlStandIn::script(const std::string& kind, const std::string& what,
                            const std::string& text, int ordinal) const {
  // For kind "get" and what "stdout", ordinal 2 names the file "get.2.stdout" and ordinal 0 names
  // it "get.stdout". Scripting the same name again replaces the text.
  std::string name = ordinal > 0 ? kind + "." + std::to_string(ordinal) + "." + what : kind + "." + what;
  std::ofstream(directory_ / name, std::ios::binary) << text;
}

void KubectlStandIn::answer(const std::string& key, int ordinal, const std::string& output,
                            int status, const std::string& errors) const {
  script(key, "stdout", output, ordinal);
  script(key, "status", std::to_string(status), ordinal);
  script(key, "stderr", errors, ordinal);
}

void KubectlStandIn::answers(const std::string& key, const std::vector<std::string>& outputs) const {
  // Outputs {"a", "b"} become KEY.1.stdout, KEY.2.stdout and, for later calls, KEY.stdout with
  // "b". An empty list writes nothing, so earlier scripts stay in force.
  for (std::size_t i = 0; i < outputs.size(); ++i) script(key, "stdout", outputs[i], static_cast<int>(i + 1));
  if (!outputs.empty()) script(key, "stdout", outputs.back());
}

std::vector<KubectlStandIn::Call> KubectlStandIn::calls() const {
  std::vector<Call> calls;
  // Folders count up from 1, and the first missing number ends the list.
  for (int n = 1;; ++n) {
    std::filesystem::path call = directory_ / "calls" / std::to_string(n);
    if (!std::filesystem::exists(call)) break;
    Call recorded;
    std::string arguments = readText(call / "args");
    std::size_t start = 0;
    // A NUL ends each argument rather than separating two, so "get\0pods\0" gives two arguments
    // and an empty argument is kept.
    for (std::size_t end; (end = arguments.find('\0', start)) != std::string::npos; start = end + 1) {
      recorded.arguments.push_back(arguments.substr(start, end - start));
    }
    // Tested separately so that a missing file stays nullopt while an empty one becomes an empty
    // string.
    if (std::filesystem::exists(call / "file")) recorded.file = readText(call / "file");
    recorded.fileMode = readText(call / "mode");
    while (!recorded.fileMode.empty() && recorded.fileMode.back() == '\n') recorded.fileMode.pop_back();
    recorded.filePath = readText(call / "path");
    // std::stod throws on empty text, so that counts as 0.
    auto number = [](const std::string& text) { return text.empty() ? 0.0 : std::stod(text); };
    recorded.pid = static_cast<int>(number(readText(call / "pid")));
    recorded.start = number(readText(call / "start"));
    recorded.end = number(readText(call / "end"));
    recorded.sleeping = std::filesystem::exists(call / "sleeping");
    recorded.stopped = readText(call / "stopped");
    calls.push_back(std::move(recorded));
  }
  return calls;
}

std::vector<std::string> KubectlStandIn::commandLines() const {
  std::vector<std::string> lines;
  for (const Call& call : calls()) {
    std::string line;
    for (const std::string& argument : call.arguments) line += (line.empty() ? "" : " ") + argument;
    lines.push_back(line);
  }
  return lines;
}

// Scripts and namespaces lie outside `calls` and stay.
void KubectlStandIn::forgetCalls() const { std::filesystem::remove_all(directory_ / "calls"); }

KubectlOnPath::KubectlOnPath() : standIn_(dir_.path()) {
  for (const auto& [name, value] : standIn_.environment()) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied before setenv can invalidate the pointer; nullopt records that the
    // variable was unset, so the destructor unsets it instead of leaving it empty.
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

KubectlOnPath::~KubectlOnPath() {
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace quorvane::testing
