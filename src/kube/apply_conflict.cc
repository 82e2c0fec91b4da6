#include "kube/apply_conflict.h"

#include <algorithm>

namespace quorvane {
namespace {

// Reads a Go-quoted string at the start of `text` and removes it; only \"
// and \\ are decoded, as a manager's name hardly holds anything else.
std::optional<std::string> takeQuoted(std::string_view& text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return value;
    }
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) c = text[++i];
    value += c;
  }
  return std::nullopt;
}

// Reads `"NAME"[ with subresource "S"][ using V][ at T]` and the ":" after
// it; returns the name and leaves what follows the colon.
std::optional<std::string> takeManager(std::string_view& text) {
  std::optional<std::string> name = takeQuoted(text);
  if (!name) return std::nullopt;
  if (text.starts_with(" with subresource ")) {
    text.remove_prefix(18);
    if (!takeQuoted(text)) return std::nullopt;
  }
  // " using apps/v1", " at 2024-01-02T03:04:05Z": neither holds ": ".
  std::size_t colon = text.find(": ");
  if (colon == std::string_view::npos) {
    if (!text.ends_with(':')) return std::nullopt;
    colon = text.size() - 1;
  }
  std::string_view between = text.substr(0, colon);
  if (!between.empty() && !between.starts_with(" using ") && !between.starts_with(" at "))
    return std::nullopt;
  text.remove_prefix(colon + 1);
  if (text.starts_with(' ')) text.remove_prefix(1);
  return name;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// The grouped form, from its first "conflicts with MANAGER:" on: one line
// per manager or field, up to the first line of another form.
std::optional<std::vector<FieldConflict>> groupedConflicts(std::string_view lines) {
  std::vector<FieldConflict> conflicts;
  std::optional<std::string> manager;
  while (!lines.empty()) {
    std::string_view next = firstLine(lines);
    lines.remove_prefix(std::min(lines.size(), next.size() + 1));
    if (next.starts_with("conflicts with ")) {
      next.remove_prefix(15);
      manager = takeManager(next);
      if (!manager || !next.empty()) return std::nullopt;
    } else if (next.starts_with("- ") && manager) {
      conflicts.push_back(FieldConflict{*manager, std::string(next.substr(2))});
    } else {
      break;
    }
  }
  if (conflicts.empty()) return std::nullopt;
  return conflicts;
}

}  // namespace

std::optional<std::vector<FieldConflict>> parseApplyConflicts(std::string_view message) {
  std::string_view line = firstLine(message);
  for (std::string_view prefix : {"error: ", "Error from server (Conflict): "}) {
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
  }
  if (!line.starts_with("Apply failed with ")) return std::nullopt;
  std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(colon + 2);
  if (rest.starts_with("conflict with ")) {
    rest.remove_prefix(14);
    std::optional<std::string> manager = takeManager(rest);
    if (!manager || rest.empty()) return std::nullopt;
    return std::vector<FieldConflict>{FieldConflict{*manager, std::string(rest)}};
  }
  return groupedConflicts(message.substr(static_cast<std::size_t>(rest.data() - message.data())));
}

std::vector<std::string> notAppliedLines(const KubeObject& object, std::string_view source,
                                         const std::vector<FieldConflict>& conflicts) {
  std::vector<std::string> lines;
  const std::string head = "Not applied: " + kubeRef(object) + " (from " + std::string(source) + "): ";
  for (const FieldConflict& conflict : conflicts) {
    lines.push_back(head + conflict.field + " is managed by " + conflict.manager +
                    "; remove it from the manifest or set forceConflicts: true to take it over");
  }
  return lines;
}

}  // namespace quorvane
