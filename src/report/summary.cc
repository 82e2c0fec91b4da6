#include "report/summary.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <numeric>
#include <string_view>

#include "report/markdown.h"
#include "support/output_file.h"
#include "support/syserror.h"
#include "support/url.h"

namespace quorvane {
namespace {

// The longest namespace a heading shows (more than any valid one: a run that
// failed on an invalid namespace still names it).
constexpr std::size_t kHeadingNamespace = 256;

// One part of the page. Its head and tail are always shown; its body, as far
// as the room given to it allows.
struct Part {
  std::vector<std::string> head;
  std::vector<std::string> body;
  std::vector<std::string> tail;
  // The last body line shown may be cut short (verbatim text, where a cut
  // line cannot break the markup).
  bool splitLines = false;
};

std::size_t linesSize(const std::vector<std::string>& lines) {
  return std::accumulate(lines.begin(), lines.end(), std::size_t{0},
                         [](std::size_t sum, const std::string& line) { return sum + line.size() + 1; });
}

std::string cutNote(std::size_t lines) {
  return "_Cut here: " + std::to_string(lines) + (lines == 1 ? " more line" : " more lines") +
         " not shown (the summary of a run is limited to 1 MiB)._";
}

// The longest prefix of `text` of at most `size` bytes that does not end
// inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return text.substr(0, size);
}

std::string objectsText(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " object" : " objects");
}

// Appends the part: an empty line, its head, the body lines that fit in
// `room` bytes, its tail, and, when lines were left out, the cut note after
// an empty line.
void appendPart(std::string& out, const Part& part, std::size_t room) {
  auto appendLines = [&](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) out += line + '\n';
  };
  out += '\n';
  appendLines(part.head);
  std::size_t shown = 0;
  for (const std::string& line : part.body) {
    if (line.size() + 1 > room) break;
    out += line + '\n';
    room -= line.size() + 1;
    ++shown;
  }
  const bool cut = shown < part.body.size();
  if (cut && part.splitLines && room > 1) out += std::string(utf8Prefix(part.body[shown], room - 1)) + '\n';
  appendLines(part.tail);
  if (cut) out += '\n' + cutNote(part.body.size() - shown) + '\n';
}

std::string heading(const RunSummary& summary) {
  const std::string name = markdownText(utf8Prefix(summary.namespaceName, kHeadingNamespace));
  if (!summary.fatal.empty()) return "### quorvane: failed" + (name.empty() ? "" : " in " + name);
  const std::string result = summary.dryRun ? "### quorvane: plan for" : "### quorvane: deployed";
  return name.empty() ? result : result + " " + name;
}

Part fatalPart(const std::string& fatal) {
  const std::string text = markdownVerbatim(fatal);
  const std::string fence = markdownFence(text);
  Part part{{fence + "text"}, {}, {fence}, true};
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    part.body.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return part;
}

std::string cell(std::string_view text) { return markdownCode(text, MarkdownPlace::tableCell); }

// The files that would change, at most kSummaryListed, then "and N more".
std::string changedFilesCell(const std::vector<std::string>& files) {
  std::string out;
  const std::size_t listed = std::min(files.size(), kSummaryListed);
  for (std::size_t i = 0; i < listed; ++i) out += (i == 0 ? "" : "<br>") + cell(files[i]);
  if (files.size() > listed) out += "<br>and " + std::to_string(files.size() - listed) + " more";
  return out;
}

Part sourcesPart(const RunSummary& summary) {
  Part part;
  if (summary.dryRun) {
    part.head = {"| Source | Commit before | Commit after | Files | Would change |",
                 "| --- | --- | --- | ---: | --- |"};
  } else {
    part.head = {"| Source | Commit before | Commit after | Files applied |", "| --- | --- | --- | ---: |"};
  }
  for (const RunSummary::Source& source : summary.sources) {
    std::string before;
    if (!source.local) before = source.commitBefore ? cell(*source.commitBefore) : "(none)";
    const std::string after = source.local ? "" : cell(source.commitAfter);
    std::string row = "| " + cell(redactUrl(source.name)) + " | " + before + " | " + after + " | " +
                      std::to_string(source.files) + " |";
    if (summary.dryRun) row += " " + changedFilesCell(source.changedFiles) + " |";
    part.body.push_back(std::move(row));
  }
  return part;
}

Part waitPart(const RunSummary::Wait& wait) {
  std::string line = "Ready: " + std::to_string(wait.ready) + " of " + objectsText(wait.objects);
  if (wait.notReady.empty()) return Part{{line + "."}, {}, {}, false};
  Part part{{line + "; not ready:", ""}, {}, {}, false};
  const std::size_t listed = std::min(wait.notReady.size(), kSummaryListed);
  for (std::size_t i = 0; i < listed; ++i) {
    const RunSummary::NotReady& object = wait.notReady[i];
    part.body.push_back("- " + markdownCode(object.ref) + " (from " + markdownCode(redactUrl(object.source)) +
                        "): " + markdownText(object.reason));
  }
  if (wait.notReady.size() > listed) {
    part.body.push_back("- and " + std::to_string(wait.notReady.size() - listed) + " more");
  }
  return part;
}

Part prunedPart(const std::vector<RunSummary::Pruned>& pruned, bool dryRun) {
  if (pruned.empty()) return Part{{"Nothing to prune."}, {}, {}, false};
  Part part{{(dryRun ? "Would prune " : "Pruned ") + objectsText(pruned.size()) + ":", ""}, {}, {}, false};
  for (const RunSummary::Pruned& object : pruned) {
    part.body.push_back("- " + markdownCode(object.ref) + " (applied from " +
                        markdownCode(redactUrl(object.source)) + ")");
  }
  return part;
}

std::vector<Part> parts(const RunSummary& summary) {
  std::vector<Part> parts;
  if (!summary.fatal.empty()) parts.push_back(fatalPart(summary.fatal));
  if (!summary.sources.empty()) parts.push_back(sourcesPart(summary));
  if (summary.namespaceCreated) {
    parts.push_back(Part{{"Namespace " + markdownCode(summary.namespaceName) +
                          (summary.dryRun ? " would be created." : " created.")},
                         {},
                         {},
                         false});
  }
  if (summary.wait) parts.push_back(waitPart(*summary.wait));
  if (summary.pruned) parts.push_back(prunedPart(*summary.pruned, summary.dryRun));
  return parts;
}

// The room of each part's body: what is left of `room` after the parts'
// heads, tails and possible cut notes, shared so that a body smaller than
// its share is shown whole and what it leaves goes to the larger ones.
std::vector<std::size_t> shareRoom(const std::vector<Part>& parts, std::size_t room) {
  std::vector<std::size_t> order(parts.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return linesSize(parts[a].body) < linesSize(parts[b].body);
  });
  std::vector<std::size_t> shares(parts.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t share = room / (order.size() - k);
    const std::size_t given = std::min(share, linesSize(parts[order[k]].body));
    shares[order[k]] = given;
    room -= given;
  }
  return shares;
}

}  // namespace

std::string renderSummary(const RunSummary& summary) {
  const std::vector<Part> all = parts(summary);
  std::string out = "\n" + heading(summary) + "\n";
  // Every part may need its empty line, head, tail and a cut note of the
  // longest count.
  const std::size_t longestNote = cutNote(SIZE_MAX).size() + 2;
  std::size_t fixed = out.size();
  for (const Part& part : all) fixed += 1 + linesSize(part.head) + linesSize(part.tail) + longestNote;
  const std::vector<std::size_t> shares = shareRoom(all, kSummaryLimit > fixed ? kSummaryLimit - fixed : 0);
  for (std::size_t i = 0; i < all.size(); ++i) appendPart(out, all[i], shares[i]);
  return out;
}

Result<void> appendSummary(const std::string& path, const RunSummary& summary) {
  const std::string text = renderSummary(summary);
  auto opened = openOutputFile(path, OutputMode::append);
  if (!opened) return std::unexpected(opened.error());
  if (int code = writeAll(*opened, text); code != 0) {
    ::close(*opened);
    return fail(pathErrorText("write", path, code));
  }
  if (::close(*opened) != 0) return fail(pathErrorText("close", path, errno));
  return {};
}

}  // namespace quorvane
