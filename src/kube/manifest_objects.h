// The Kubernetes objects a rendered manifest names, read from its YAML text:
// what -wait waits for after an apply, and what -prune keeps.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// Reads every document of `text`, in order. A document whose root is a
// mapping with a scalar `kind` and a scalar `metadata.name` is one object
// (`apiVersion` and `metadata.namespace` are taken as written, empty when
// absent); a document of kind `List` contributes its `items` instead, each
// read the same way. Anything else (an empty document, a comment, a mapping
// without a name, an item that is not an object) names nothing and is
// skipped. Anchors and aliases are resolved.
// Errors: "yaml: line N: PROBLEM" for text that is not YAML (the reader's own
// problem text; "yaml: PROBLEM" when no line is known).
[[nodiscard]] Result<std::vector<KubeObject>> parseManifestObjects(std::string_view text);

// parseManifestObjects on the content of the file at `path`.
// Errors: readFile's ("open PATH: TEXT", "read PATH: TEXT") and
// parseManifestObjects'.
[[nodiscard]] Result<std::vector<KubeObject>> readManifestObjects(const std::string& path);

}  // namespace quorvane
