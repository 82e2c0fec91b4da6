// The one kubectl stand-in of the tests (tests/world/kubectl) seen from a
// test: prepares its directory, scripts its answers and reads back its calls.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "world/temp_dir.h"

namespace quorvane::testing {

class KubectlStandIn {
 public:
  // Uses `directory` (created if missing) for the records and the scripts,
  // and `directory`/bin as the directory to put first on PATH.
  explicit KubectlStandIn(std::filesystem::path directory);

  // Environment entries that make a child find and drive the stand-in:
  // KUBECTL_STANDIN_DIR and PATH (the stand-in's bin first, then ours).
  std::map<std::string, std::string> environment() const;
  const std::filesystem::path& directory() const { return directory_; }

  // Marks a namespace as existing, for "get namespace".
  void addNamespace(const std::string& name) const;

  // Scripts what calls of `kind` do: a kind ("get", "create", "apply",
  // "diff", "delete", "logs") or a finer key, which wins over its kind: the
  // kind and what the call is about, "get-objects" for "get TYPE/NAME ..." and
  // "get TYPE,TYPE,...",
  // "delete-objects", "get-pods", "get-events", "get-namespace", "logs-POD"
  // (see tests/world/kubectl). `what` is
  // "status", "stdout", "stderr", "signal" (a name such as "KILL"), "run" (a
  // bash script run first; KUBECTL_STANDIN_CALLER holds the caller's pid) or
  // "sleep" (seconds to wait, cut short by SIGTERM or SIGINT, which then end
  // the stand-in).
  // `ordinal` 0 means every call of the kind (or key), N > 0 only its Nth
  // call, counted among the calls of that kind (or key).
  void script(const std::string& kind, const std::string& what, const std::string& text,
              int ordinal = 0) const;
  // The whole answer of the `ordinal`th call of `key` (0: of every call not
  // given one of its own): its standard output, exit status and standard
  // error, none of them taken from a coarser script.
  void answer(const std::string& key, int ordinal, const std::string& output, int status = 0,
              const std::string& errors = "") const;
  // The standard output of the calls of `key`, one text per call in order;
  // the last text also for every later call.
  void answers(const std::string& key, const std::vector<std::string>& outputs) const;

  struct Call {
    std::vector<std::string> arguments;
    std::optional<std::string> file;  // the copy of the -f file, if it existed
    std::string fileMode;             // its permission bits, such as "600"
    std::string filePath;             // the -f argument
    int pid = 0;                      // the stand-in's process
    double start = 0;                 // seconds since the epoch
    double end = 0;                   // 0 while the call has not ended
    bool sleeping = false;            // its scripted sleep has begun
    std::string stopped;              // "TERM" or "INT" when a signal ended its sleep
  };
  // Every recorded call, in order.
  std::vector<Call> calls() const;
  // Only the argument lists, each joined with single spaces.
  std::vector<std::string> commandLines() const;
  // Forgets every recorded call: the next call is the first again, for
  // ordinals too.
  void forgetCalls() const;

 private:
  std::filesystem::path directory_;
};

// For unit tests that call kubectl through the library: a stand-in in a
// temporary directory of its own, which this process finds first on PATH
// (KUBECTL_STANDIN_DIR set) while the object lives; both variables are
// restored when it goes.
class KubectlOnPath {
 public:
  KubectlOnPath();
  ~KubectlOnPath();
  KubectlOnPath(const KubectlOnPath&) = delete;
  KubectlOnPath& operator=(const KubectlOnPath&) = delete;

  const KubectlStandIn* operator->() const { return &standIn_; }

 private:
  TempDir dir_;
  KubectlStandIn standIn_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvane::testing
