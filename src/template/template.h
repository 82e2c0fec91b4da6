// The template engine: the Go text/template language, rendered with the
// contextual HTML escaping of Go's html/template. The data of every template
// is a map from text to text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace quorvane::tmpl {

// The data a template sees: `.NAME` is the entry NAME, a missing entry prints
// as empty text. A missing entry has no value at all: passed as an argument
// to a function that takes text it fails the action with "invalid value;
// expected string"; piped into one it counts as no argument, so the action
// fails with "wrong number of args for NAME: want N got N-1".
using Variables = std::map<std::string, std::string, std::less<>>;

// A function that templates may call. Every argument and the result are text;
// a returned error message becomes an execution error of the calling action.
struct Function {
  int arity = 0;  // the exact number of arguments
  std::function<std::expected<std::string, std::string>(std::span<const std::string>)> call;
};
using FunctionTable = std::map<std::string, Function, std::less<>>;

// The functions manifests may call: ToUpper, ToLower, Title, TrimPrefix,
// TrimSuffix and Replace, each taking its subject as the last argument.
const FunctionTable& manifestFunctions();

class Template {
 public:
  // Parses `text` as the template `name`, with `functions` callable beside the
  // built-ins. Errors: "template: NAME:LINE: PROBLEM".
  [[nodiscard]] static Result<Template> parse(std::string_view name, std::string_view text,
                                              const FunctionTable& functions = {});

  // Renders with `variables`, writing to `out` as execution goes, so a failure
  // part-way leaves everything before the failing action in `out`. The
  // escaping contexts are computed at the first execution and reused; it is
  // safe to execute one template from several threads at once.
  // Errors: escaping errors ("html/template:NAME: ends in a non-text
  // context: {...}", "html/template:NAME:LINE:COL: {{if}} branches end in
  // different contexts: ...", ...), reported by every execution with nothing
  // written; and execution errors
  // "template: NAME:LINE:COL: executing \"TEMPLATE\" at <NODE>: PROBLEM",
  // COL counting bytes from 0.
  [[nodiscard]] Result<void> execute(std::ostream& out, const Variables& variables) const;

  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;
  ~Template();

 private:
  struct Impl;
  explicit Template(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::tmpl
