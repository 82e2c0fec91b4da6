// Rendering a manifest template into a file of the work directory, the file
// that kubectl is then given.
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"
#include "template/template.h"

namespace quorvane {

// Renders the manifest template at `path` (the template "config", with the
// manifest functions) into a new file of `baseDir` whose name is `tag`
// followed by nine random digits (created exclusively, mode 0600), with
// `variables` after setting its "TAG" entry to `tag` (the entry keeps that
// value afterwards), and returns the new file's path. Rendered files are left
// in place, also a partial one after a failed render. Errors:
//   "Failed to read file PATH: open PATH: ..." (or "read PATH: ...");
//   "Failed to create template: " + the engine's parse error;
//   "Failed to create temp file: open FILE: ...";
//   "Failed to render template: " + the engine's execution error, or the
//   write error "write FILE: ...".
[[nodiscard]] Result<std::string> renderManifest(const std::string& baseDir, const std::string& path,
                                                 const std::string& tag,
                                                 tmpl::Variables& variables);

// Writes `text` into a new file of `baseDir` named and created as
// renderManifest creates one (`tag` followed by nine random digits, mode
// 0600), for a part of a rendered file; returns its path. Errors:
// "open FILE: ..." and "write FILE: ...".
[[nodiscard]] Result<std::string> writeRenderedText(const std::string& baseDir, const std::string& tag,
                                                    std::string_view text);

}  // namespace quorvane
