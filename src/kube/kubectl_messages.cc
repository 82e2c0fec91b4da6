/*
 * Breaks the text kubectl wrote to standard error into messages, and picks a file link or an
 * object's name out of a message, all by comparing fixed pieces of text. splitKubectlMessages
 * takes its lines from kubectlLines, glues continuation lines to the message in progress and hands
 * each finished message to addListElements, which may cut it into several. The finders
 * batchLinkIn, invalidObjectIn and resourceIn return nullopt when the text lacks their form.
 * Nothing is kept between calls, so they can come in any order.
 */
#include "kube/kubectl_messages.h"

#include <array>
#include <cctype>

namespace quorvane {
namespace {

// Matched at the very start of a line, spaces included: "- x" continues a message, "-x" begins
// one. A prefix that is too general would hide a separate error inside the message before it.
constexpr std::array<std::string_view, 14> kContinuations = {
    "* ",
    "- ",
    "  ",
    "Resource: ",
    "Name: ",
    "from server for: ",
    "for: ",
    "to:",
    "{",
    "conflicts with ",
    "Please review the fields above",
    "are the ways you can resolve",
    "See http",
    "ensure CRDs are installed first",
};

// The errors of reading the files, as kubectl lists them in one "[...]".
constexpr std::array<std::string_view, 11> kListElements = {
    "error parsing ",
    "error validating ",
    "unable to decode ",
    "unable to recognize ",
    "resource mapping not found for name: ",
    "unable to connect to a server to handle ",
    "the namespace from the provided object ",
    "open ",
    "error when ",
    "Error from server",
    "error reading ",
};

template <std::size_t N>
bool startsWithAny(std::string_view text, const std::array<std::string_view, N>& starts) {
  for (std::string_view start : starts) {
    if (text.starts_with(start)) return true;
  }
  return false;
}

// "I0102 10:00:00.000000 ...", "W0102 ...": klog's information and warning lines.
bool logLine(std::string_view line) {
  // The size is checked first so that line[5] exists: a letter, four digits and a space make six
  // characters. klog's "E" lines fail here and so count as errors.
  if (line.size() < 6 || (line[0] != 'I' && line[0] != 'W') || line[5] != ' ') return false;
  for (std::size_t i = 1; i < 5; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
  }
  return true;
}

bool noteLine(std::string_view line) {
  return line.starts_with("Warning: ") || line.starts_with("warning: ") || logLine(line);
}

// Appends the elements of a "[A, B, ...]" message, or the message itself.
void addListElements(std::vector<KubectlMessage>& messages, KubectlMessage message) {
  std::string_view text = message.text;
  // Only the view loses the prefix: a message that is no list is stored whole, while the elements
  // of a list come out without "error: ".
  if (text.starts_with("error: ")) text.remove_prefix(7);
  if (message.note || !text.starts_with('[') || !text.ends_with(']')) {
    messages.push_back(std::move(message));
    return;
  }
  std::string_view inner = text.substr(1, text.size() - 2);
  std::size_t begin = 0;
  // For "[open a, x, open b]" the separator at 6 is passed over, since "x" is no known start; the
  // one at 9 cuts off "open a, x" and begin becomes 11.
  for (std::size_t at = inner.find(", "); at != std::string_view::npos; at = inner.find(", ", at + 2)) {
    if (!startsWithAny(inner.substr(at + 2), kListElements)) continue;
    messages.push_back(KubectlMessage{std::string(inner.substr(begin, at - begin)), false});
    begin = at + 2;
  }
  messages.push_back(KubectlMessage{std::string(inner.substr(begin)), false});
}

bool linkEnd(char c) {
  return c == '"' || c == ':' || c == ' ' || c == ',' || c == ']' || c == '[' || c == '\n';
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool resourceByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

}  // namespace

std::vector<std::string_view> kubectlLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed left, end is npos and end + 1 would wrap to 0, so nothing would be
    // removed and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

std::vector<KubectlMessage> splitKubectlMessages(std::string_view errors) {
  std::vector<KubectlMessage> messages;
  std::optional<KubectlMessage> current;
  for (std::string_view line : kubectlLines(errors)) {
    if (current && startsWithAny(line, kContinuations)) {
      current->text += '\n';
      current->text += line;
      continue;
    }
    // A list is examined only when its message is complete, because the closing bracket may stand
    // on a continuation line.
    if (current) addListElements(messages, std::move(*current));
    current = KubectlMessage{std::string(line), noteLine(line)};
  }
  if (current) addListElements(messages, std::move(*current));
  return messages;
}

std::optional<std::string> batchLinkIn(std::string_view text, std::string_view dir) {
  // The slash keeps "/w/batch-1" from matching inside "/w/batch-12/a.yaml".
  const std::string prefix = std::string(dir) + "/";
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    std::size_t begin = at + prefix.size();
    std::size_t end = begin;
    while (end < text.size() && !linkEnd(text[end])) ++end;
    // A path that stops right after the slash names no link, so the search goes on to the next
    // occurrence.
    if (end > begin) return std::string(text.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::optional<InvalidObject> invalidObjectIn(std::string_view text) {
  if (text.starts_with("error: ")) text.remove_prefix(7);
  if (!text.starts_with("The ")) return std::nullopt;
  text.remove_prefix(4);
  std::size_t space = text.find(" \"");
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::string_view kind = text.substr(0, space);
  // The kind must be one word, so a sentence that merely begins with "The " and quotes something
  // later is not taken for an object.
  if (kind.find(' ') != std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(space + 2);
  std::size_t quote = rest.find("\" is invalid");
  if (quote == std::string_view::npos) return std::nullopt;
  return InvalidObject{std::string(kind), std::string(rest.substr(0, quote))};
}

std::optional<NamedResource> resourceIn(std::string_view text) {
  if (text.starts_with("Error from server (")) {
    std::size_t end = text.find("): ");
    if (end != std::string_view::npos) text.remove_prefix(end + 3);
  }
  for (std::size_t quote = text.find(" \""); quote != std::string_view::npos;
       quote = text.find(" \"", quote + 1)) {
    std::size_t begin = quote;
    while (begin > 0 && resourceByte(text[begin - 1])) --begin;
    std::string_view resource = text.substr(begin, quote - begin);
    std::size_t close = text.find('"', quote + 2);
    if (resource.empty() || !std::isalpha(static_cast<unsigned char>(resource[0])) ||
        close == std::string_view::npos) {
      continue;
    }
    // Before the quote in 'User "x"' the scan back stops at the capital and leaves "ser"; the
    // missing space before it shows that this is only part of a word.
    if (begin > 0 && text[begin - 1] != ' ') continue;
    NamedResource named;
    std::size_t dot = resource.find('.');
    named.resource = std::string(resource.substr(0, dot));
    if (dot != std::string_view::npos) named.group = std::string(resource.substr(dot + 1));
    named.name = std::string(text.substr(quote + 2, close - quote - 2));
    return named;
  }
  return std::nullopt;
}

std::string printedKind(const KubeObject& object) {
  std::string printed = lowerCase(object.kind);
  std::string group = kubeApiGroup(object.apiVersion);
  if (!group.empty()) printed += "." + group;
  return printed;
}

bool pluralOfKind(std::string_view resource, std::string_view kind) {
  const std::string lower = lowerCase(kind);
  // The kind itself is accepted because some are plural already, such as Endpoints.
  if (resource == lower || resource == lower + "s" || resource == lower + "es") return true;
  return lower.ends_with('y') && resource == lower.substr(0, lower.size() - 1) + "ies";
}

}  // namespace quorvane
