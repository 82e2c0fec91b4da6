// The summary of a run for the pipeline's summary page (-summary FILE, such
// as $GITHUB_STEP_SUMMARY): a record the run fills as it goes, rendered as
// GitHub-flavoured Markdown and appended to the file at the run's end,
// whether the run succeeded, failed or was stopped by a signal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct RunSummary {
  struct Source {
    // The local folder as its apply lines name it ("./k8s"), or the
    // repository's URI (its password is masked when shown).
    std::string name;
    bool local = false;
    // A repository's commit in the state store before the run; none: none
    // was recorded. Not shown for the local folder.
    std::optional<std::string> commitBefore;
    // The commit applied (in a dry run, the one that would be); empty for the
    // local folder, or when the run failed before choosing it.
    std::string commitAfter;
    // Files applied; in a dry run, files compared with the cluster.
    std::size_t files = 0;
    // Dry run: the files that would change, as their apply lines name them.
    std::vector<std::string> changedFiles;
  };
  // As the log's "Not ready: REF (from SOURCE): REASON" line says it.
  struct NotReady {
    std::string ref;
    std::string source;
    std::string reason;
  };
  struct Wait {
    std::size_t objects = 0;  // waited for
    std::size_t ready = 0;    // of them, seen ready
    std::vector<NotReady> notReady;
  };
  // As "Pruned: REF (applied from SOURCE)" says it.
  struct Pruned {
    std::string ref;
    std::string source;  // "local" or the repository's URI
  };

  std::string namespaceName;  // empty while not known
  bool dryRun = false;
  // The run created the namespace; in a dry run, it is missing and would be.
  bool namespaceCreated = false;
  std::vector<Source> sources;  // in the order of the run
  std::optional<Wait> wait;     // -wait: set once the wait begins
  // -prune: what was pruned, or in a dry run would be; set once known.
  std::optional<std::vector<Pruned>> pruned;
  std::string fatal;  // the run's fatal line; empty when it succeeded
};

// GitHub's limit for one step's summary, and the most one run appends.
inline constexpr std::size_t kSummaryLimit = 1024 * 1024;
// Objects listed as not ready; the rest are counted ("and 5 more"). The same
// bound applies to the files that would change in one table cell.
inline constexpr std::size_t kSummaryListed = 20;

// The Markdown of the run, at most kSummaryLimit bytes, valid UTF-8:
//   an empty line (so that it never joins a last line without a line feed);
//   "### quorvane: deployed NS", "### quorvane: plan for NS" (dry run) or,
//   with a fatal line, "### quorvane: failed in NS" ("### quorvane: failed"
//   while the namespace is not known);
//   the fatal line in a fenced code block, verbatim;
//   the table of sources, when there are any: | Source | Commit before |
//   Commit after | Files applied |, in a dry run | Source | Commit before |
//   Commit after | Files | Would change | (at most 20 file names, then "and N
//   more"); source, commits and files as code spans, "(none)" for no commit
//   before, empty commit cells for the local folder;
//   "Namespace `NS` created." (dry run: "would be created.");
//   with wait: "Ready: R of N objects." or "Ready: R of N objects; not
//   ready:" and a list "- `REF` (from `SOURCE`): REASON", at most 20, then
//   "- and N more";
//   with pruned: "Pruned N objects:" (dry run: "Would prune N objects:") and
//   a list "- `REF` (applied from `SOURCE`)", or "Nothing to prune.".
// Passwords in sources are masked (redactUrl); every text is escaped
// (markdown.h). Past the limit, each of the fatal line, the table and the
// lists keeps its head and as many of its lines as its share of the room
// allows (a short part is never cut so that a long one keeps more), and a
// cut part ends with "_Cut here: N more lines not shown (the summary of a run
// is limited to 1 MiB)._"; the fatal line's last shown line may be cut short.
std::string renderSummary(const RunSummary& summary);

// Appends renderSummary's text to `path` in one write where the system
// allows (O_APPEND, so it never lands inside another writer's text), creating
// the file with mode 0644 when missing, never truncating it. It does not
// look at a stop request: a run stopped by a signal ends through here too.
// Errors: "open PATH: TEXT", "chmod PATH: TEXT", "write PATH: TEXT",
// "close PATH: TEXT"; the caller fails a run that succeeded otherwise.
[[nodiscard]] Result<void> appendSummary(const std::string& path, const RunSummary& summary);

}  // namespace quorvane
