// The deployment artifact: the record of what a run deployed, written as a
// YAML document in the configuration file's own format (so that it can be
// given back as a configuration that pins every repository).
#pragma once

#include <string>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct ArtifactRecord {
  struct Repository {
    std::string name;    // "name": as configured; empty for none
    std::string uri;     // "uri": password masked
    std::string commit;  // "commit": the commit deployed
  };
  // "repositories": the working copy the tool ran in, when it ran in one,
  // then each repository in the order of the configuration.
  std::vector<Repository> repositories;
  std::string kubeFolder;  // "kubernetesFolder": the local folder as configured
};

// Encodes `record` as a YAML document: "repositories" (as "[]" when empty),
// each entry's "name" (left out when empty), "uri" (always) and "commit"
// (left out when empty), then "kubernetesFolder" (always). Block style,
// indent 2, list entries in their key's column, no
// document markers, one final line feed, no line folding. A value is plain
// unless a YAML 1.1 or 1.2 reader would take it for something other than text
// (a boolean, null, number, timestamp, empty text...), which is double-quoted,
// or plain style cannot carry it, which the emitter quotes (single quotes
// where they can, double quotes with escapes for unprintable characters).
// Errors: "yaml: invalid UTF-8 in \"KEY\"" for a value that is not UTF-8;
// "yaml: " and the emitter's problem for any other emitter failure.
[[nodiscard]] Result<std::string> encodeArtifact(const ArtifactRecord& record);

// Encodes `record` and writes it to `path`: a new file is created with mode
// 0644 whatever the umask; an existing file keeps its permission bits (never
// a setuid, setgid or sticky bit) and has its content replaced. Errors:
// those of encodeArtifact, and "open PATH: TEXT", "chmod PATH: TEXT",
// "write PATH: TEXT", "close PATH: TEXT" from the system.
[[nodiscard]] Result<void> writeArtifact(const std::string& path, const ArtifactRecord& record);

}  // namespace quorvane
