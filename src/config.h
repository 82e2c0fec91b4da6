// The configuration file: read from YAML that is first rendered as a
// template with the process environment. Its durations, limits and switches
// stay text here; settings.h turns them into typed values.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace quorvane {

struct Repository {
  std::string Name;    // "name": matched against the update variable
  std::string URI;     // "uri": the clone URL
  std::string Commit;  // "commit": a full commit hash or a name beginning "refs/"
  std::string Wave{};  // "wave": the repository's wave as text (settings.h reads it)
};

struct Config {
  std::string Namespace;                  // "namespace"
  std::vector<Repository> Repositories;   // "repositories"
  std::string DefaultBranch;              // "defaultBranch"
  std::string KubeFolder;                 // "kubernetesFolder"
  std::string BaseDir;                    // "baseDir"
  std::string UpdateRepoVar;              // "updateRepoVar"
  std::string UpdateRefVar;               // "updateRefVar"
  // The text of each further top-level key the reader was asked for and
  // found (see settings.h for the keys), by key.
  std::map<std::string, std::string, std::less<>> values;
};

// Reads the file at `path`, renders it as the template "config" with a
// variable map built afresh from the environment and no functions, and reads
// the result as YAML (parseConfigYaml with `furtherKeys`). Errors: the read
// error, the template engine's parse or execution error, or the YAML
// reader's error ("yaml: ..."), each unchanged.
[[nodiscard]] Result<Config> parseConfig(const std::string& path,
                                         std::span<const std::string_view> furtherKeys = {});

// Reads YAML text into a Config. Only the first document is read; an empty
// text, a text of comments or a null document gives an empty Config. Keys are
// matched exactly: the record's own and `furtherKeys` (texts kept in
// Config::values); other ones are ignored. A repeated key takes the later
// value. Every scalar is taken as its text, a plain null ("", "~", "null",
// "Null", "NULL") as empty text. Anchors and aliases are resolved without
// copying, so nested aliases cannot blow up.
// Errors:
//   "yaml: line N: PROBLEM" for a syntax error (the reader's own problem text;
//   "yaml: PROBLEM" when no line is known);
//   "yaml: unknown anchor 'NAME' referenced", "yaml: anchor 'NAME' value
//   contains itself";
//   "yaml: unmarshal errors:" followed by one "\n  line N: cannot unmarshal
//   TAG[ `VALUE`] into KIND" per value of the wrong kind (KIND: "string",
//   "[]Repository", "Repository" or "Config"); such values are skipped and
//   reading goes on, so all of them are reported together.
[[nodiscard]] Result<Config> parseConfigYaml(std::string_view text,
                                             std::span<const std::string_view> furtherKeys = {});

// Fills the fields that are empty or hold exactly "<no value>": Namespace with
// "dev", DefaultBranch with "master", KubeFolder with "k8s" and BaseDir with
// "/tmp/quorvane/". A non-empty `namespaceOption` then replaces Namespace.
void applyConfigDefaults(Config& config, std::string_view namespaceOption);

}  // namespace quorvane
