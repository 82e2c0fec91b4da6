/*
 * Couples parsing, contextual escaping and execution behind a movable handle. Parsing fills one
 * tree set; the first execution rewrites that set for escaping and stores the outcome, and later
 * executions reuse both. Execution therefore has to follow the escaping step, which the once flag
 * orders across threads.
 */
#include "template/template.h"

#include <mutex>

#include "template/escape.h"
#include "template/exec.h"
#include "template/parse.h"

namespace quorvane::tmpl {

struct Template::Impl {
  std::string name;
  // Parsed, then rewritten in place by the escaping at the first execution.
  mutable TreeSet trees;
  // A once_flag can be neither copied nor moved; keeping it behind the pointer lets a Template
  // move.
  mutable std::once_flag escapeOnce;
  mutable Result<void> escaped;
};

Template::Template(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

Result<Template> Template::parse(std::string_view name, std::string_view text, const FunctionTable& functions) {
  auto set = parseTemplate(name, text, functions);
  if (!set) return std::unexpected(set.error());
  auto impl = std::make_unique<Impl>();
  impl->name = std::string(name);
  impl->trees = std::move(*set);
  return Template(std::move(impl));
}

Result<void> Template::execute(std::ostream& out, const Variables& variables) const {
  // Concurrent first callers wait here until the rewrite is complete, so none of them executes
  // half-escaped trees.
  std::call_once(impl_->escapeOnce, [this] {
    impl_->escaped = escapeTemplates(impl_->trees, impl_->name, impl_->name);
  });
  if (!impl_->escaped) return std::unexpected(impl_->escaped.error());
  return executeTree(impl_->trees, impl_->name, impl_->name, out, variables);
}

}  // namespace quorvane::tmpl
