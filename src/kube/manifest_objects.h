// The Kubernetes objects a rendered manifest names, read from its YAML text:
// what -wait waits for after an apply, what -prune keeps, and the documents a
// file can be applied in parts of, each with its objects' ordering
// annotations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object.h"
#include "support/error.h"

namespace quorvane {

// How deep a document may nest its mappings and sequences.
inline constexpr int kManifestMaxDepth = 1000;

// One entry of an object's metadata.annotations as written.
struct ManifestAnnotation {
  enum class Form : std::uint8_t {
    absent,
    text,   // a scalar: `text` holds it, quoted or not
    other,  // a mapping or a sequence, which no annotation may be
  };
  Form form = Form::absent;
  std::string text;

  bool operator==(const ManifestAnnotation&) const = default;
};

// An object with the annotations that order its apply and its wait.
struct ManifestObject {
  KubeObject object;
  ManifestAnnotation wave;      // "quorvane.io/wave"
  ManifestAnnotation syncWave;  // "argocd.argoproj.io/sync-wave"
  ManifestAnnotation wait;      // "quorvane.io/wait"
  // For an object of kind CustomResourceDefinition (any apiVersion): the
  // kind it defines, its scalar spec.group and spec.names.kind as written;
  // empty otherwise, or where the definition gives no such scalar.
  std::string definesGroup;
  std::string definesKind;

  bool operator==(const ManifestObject&) const = default;
};

// One YAML document of a text: its own text is text.substr(begin, end - begin)
// (byte offsets). That text starts at the document's first token (its
// directives, its "---" marker, or the line of the content of a first
// document that has no marker) and ends after its "..." marker, where the
// next document starts, or at the end of the text; so it keeps the comments
// that follow its content. Only comments and blank lines before the first
// document and after a "..." marker lie outside every document. Only a
// text's first document can lack a "---" marker: the reader refuses an
// unmarked later one.
struct ManifestDocument {
  std::size_t begin = 0;
  std::size_t end = 0;
  // A mapping with a scalar `kind` and a scalar `metadata.name` is one object
  // (`apiVersion` and `metadata.namespace` taken as written, empty when
  // absent); a document of kind `List` holds its `items` instead, each read
  // the same way, and stays one document. Anything else (an empty document, a
  // mapping without a name, an item that is not an object) names nothing.
  std::vector<ManifestObject> objects;
};

// Reads every document of `text`, in order, from the parser's events without
// building the documents: time and memory grow with the text, whatever its
// anchors (libyaml's scanner spends time per token in proportion to the
// depth of open flow collections, at most 1000). Anchors and aliases are resolved; a repeated key takes the later
// value, as the API server does; a merge key ("<<") is a key like any other.
// `shownName` is the file as the caller names it. Errors:
//   "yaml: line N: PROBLEM" for text that is not YAML (the parser's problem
//   text; "yaml: PROBLEM" when no line is known), an alias of an undefined
//   anchor ("found undefined alias") or an anchor defined twice in one
//   document ("second occurrence", on the line of the second);
//   "NAME: nested deeper than 1000 levels" (NAME: `shownName`) for a document
//   whose mappings and sequences nest deeper than kManifestMaxDepth;
//   "NAME: larger than 2 GiB" for a text of 2^31 bytes or more.
[[nodiscard]] Result<std::vector<ManifestDocument>> parseManifestDocuments(
    std::string_view text, std::string_view shownName);

// The objects of every document of `text`, in order (parseManifestDocuments,
// with its errors).
[[nodiscard]] Result<std::vector<KubeObject>> parseManifestObjects(std::string_view text,
                                                                   std::string_view shownName);

// A manifest file's content and its documents.
struct ManifestFile {
  std::string text;
  std::vector<ManifestDocument> documents;
};

// parseManifestDocuments on the content of the file at `path`. Errors:
// readFile's ("open PATH: TEXT", "read PATH: TEXT") and
// parseManifestDocuments'.
[[nodiscard]] Result<ManifestFile> readManifestFile(const std::string& path,
                                                    std::string_view shownName);

// The objects of every document of the file at `path`, in order (see
// readManifestFile, with its errors).
[[nodiscard]] Result<std::vector<KubeObject>> readManifestObjects(const std::string& path,
                                                                  std::string_view shownName);

// A text made of `documents` of the UTF-8 `text`, in the order given, each
// document's own text unchanged: a line break is added between a document
// that does not end with one and the next, a "---" line before the text's
// unmarked first document when it does not come first, and a "..." line
// before a document's directives when the document before does not end
// with that marker. Reading the result gives those documents' objects in
// that order (unless a document's own text starts with U+FEFF, which a
// reader takes for a byte order mark).
[[nodiscard]] std::string joinManifestDocuments(
    std::string_view text, std::span<const ManifestDocument* const> documents);

}  // namespace quorvane
