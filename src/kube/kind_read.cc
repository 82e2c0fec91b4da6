/*
 * Turns a list of resource types into successive kubectl get calls and reworks the list when
 * kubectl refuses one. Types wait in two queues; next() moves some into asked_, and refused()
 * sorts them back into the queues or into the unserved list, or keeps them when the answer is the
 * caller's to read. refused() must see a result before next() runs again, since next() forgets the
 * last call's types.
 */
#include "kube/kind_read.h"

#include <algorithm>

#include "kube/kubectl.h"
#include "kube/kubectl_messages.h"

namespace quorvane {
namespace {

constexpr std::string_view kUnservedStart = "error: the server doesn't have a resource type \"";

// The kind of a type as kubectl's refusal names it: what comes before the
// first dot.
std::string_view kindOf(std::string_view type) { return type.substr(0, type.find('.')); }

}  // namespace

std::optional<std::string> unservedKind(std::string_view errors) {
  std::optional<std::string> kind;
  for (const KubectlMessage& message : splitKubectlMessages(errors)) {
    if (message.note) continue;
    std::string_view text = message.text;
    if (!text.starts_with(kUnservedStart) || !text.ends_with('"')) return std::nullopt;
    // The prefix already holds the opening quote, so this leaves the text before the closing one.
    // For a message that is only the prefix the length wraps to a huge number, which substr
    // clamps, and the empty name is turned down below.
    text = text.substr(kUnservedStart.size(), text.size() - kUnservedStart.size() - 1);
    if (text.empty() || text.find('"') != std::string_view::npos) return std::nullopt;
    if (kind && *kind != text) return std::nullopt;
    kind = std::string(text);
  }
  return kind;
}

KindListing::KindListing(std::vector<std::string> types)
    : pending_(std::make_move_iterator(types.begin()), std::make_move_iterator(types.end())) {}

std::optional<std::vector<std::string>> KindListing::next() {
  asked_.clear();
  if (!alone_.empty()) {
    asked_.push_back(std::move(alone_.front()));
    alone_.pop_front();
  } else if (!pending_.empty()) {
    // The rest of the command line, with the longest namespace name.
    const std::vector<std::string> fixed = {"kubectl", "-n", std::string(63, 'n'), "get", "-o", "json"};
    // Only the first group is used: a refusal may change pending_, so the rest is grouped afresh
    // at a later call. A group holds at least one type, so pending_ shrinks here.
    std::vector<std::vector<std::string>> groups =
        commandLineGroups(fixed, std::vector<std::string>(pending_.begin(), pending_.end()));
    asked_ = std::move(groups.front());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(asked_.size()));
  } else {
    return std::nullopt;
  }
  std::string joined;
  for (const std::string& type : asked_) {
    if (!joined.empty()) joined += ',';
    joined += type;
  }
  return std::vector<std::string>{"get", std::move(joined), "-o", "json"};
}

bool KindListing::refused(const ProcessResult& result) {
  if (result.exitCode != 1 || result.signal != 0 || result.cut != ProcessResult::Cut::no) return false;
  std::optional<std::string> kind = unservedKind(result.errors);
  if (!kind) return false;
  std::vector<std::string> named;
  std::vector<std::string> others;
  for (std::string& type : asked_) (kindOf(type) == *kind ? named : others).push_back(std::move(type));
  asked_.clear();
  if (named.empty()) {
    // A kind the call did not ask for: nothing to set aside, and its answer
    // is the caller's to judge.
    asked_ = std::move(others);
    return false;
  }
  if (named.size() == 1) {
    unserved_.push_back(std::move(named.front()));
  } else {
    for (std::string& type : named) alone_.push_back(std::move(type));
  }
  // Back at the front, the others keep their place before types no call has reached yet.
  pending_.insert(pending_.begin(), std::make_move_iterator(others.begin()),
                  std::make_move_iterator(others.end()));
  return true;
}

}  // namespace quorvane
