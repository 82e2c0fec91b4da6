// The plan of a dry run as a JSON document (-plan FILE), for machines that
// gate a pipeline or comment on a merge request. The run fills the record as
// it goes, in the order of its log; the counts of the summary are taken from
// the lists, so they always agree with them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct PlanDocument {
  struct Manifest {
    std::string source;  // "local" or the repository's URI
    std::string commit;  // the repository's commit; empty for the local folder
    std::string file;    // as the log line names it ("./k8s/a.yaml", "deployment.yaml")
    bool changed = false;
    std::string diff;  // kubectl diff's output as logged
    // With applyOrder "kinds": the wave and stage ("definitions", ...) of
    // the part planned.
    std::optional<int> wave{};
    std::string stage{};
    // What the run would fail on with it ("renders to no object"); none for
    // a manifest it would apply.
    std::optional<std::string> failure{};
  };
  struct Repository {
    std::string uri;
    std::optional<std::string> from;  // what the state store holds; none: nothing stored
    std::string to;
  };
  struct Pruned {
    std::string ref;
    std::string source;  // "local" or the URI
  };

  std::string namespaceName;
  bool createNamespace = false;  // the namespace is missing and would be created
  std::vector<Manifest> manifests;
  std::vector<Repository> repositories;
  std::vector<Pruned> prune;
};

// The document, two-space indented, one entry of a list per line, a line
// feed at its end:
//   {"namespace", "createNamespace",
//    "manifests": [{"source", "commit", "file", "wave", "stage", "changed",
//                   "diff", "wouldFail"}] ("wave" and "stage" only for a
//                   manifest that has a wave, "wouldFail" only for one the
//                   run would fail on),
//    "repositories": [{"uri", "from" (null when none), "to", "moves"}],
//    "prune": [{"ref", "source"}],
//    "summary": {"manifests", "changedManifests", "repositories",
//                "movingRepositories", "prune"}}
// in that order. A repository "moves" when `from` is none or differs from
// `to`. Every string is escaped for JSON (quote, backslash, control
// characters); bytes that are not UTF-8 become U+FFFD, so the document is
// always valid JSON. Passwords in "uri" and "source" are masked ("xxxxx").
std::string encodePlanDocument(const PlanDocument& plan);

// Writes the document to `path` atomically: into a new file beside it, then
// renamed over it, so a reader sees the old file or the whole new one. The
// file gets mode 0644, or the permission bits of the file it replaces (never
// its setuid, setgid or sticky bit).
// Errors: "open PATH: TEXT", "chmod PATH: TEXT", "write PATH: TEXT",
// "close PATH: TEXT", "rename PATH: TEXT" (PATH as given, also where the
// temporary file failed); the temporary file is removed.
[[nodiscard]] Result<void> writePlanDocument(const std::string& path, const PlanDocument& plan);

}  // namespace quorvane
