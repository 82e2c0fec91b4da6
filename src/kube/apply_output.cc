/*
 * Ties the output of one batched kubectl apply back to the files it was run on.
 * readBatchApplyOutput sizes the result after the group, reads standard output to mark objects as
 * confirmed, then gives each error to a file by the link it names or, failing that, by the kind
 * and name of an Invalid object. Both passes share the confirmed flags, so standard output has to
 * be read first. needsFileByFileDryRun and notConfirmedLines draw their conclusions from the
 * finished result.
 */
#include "kube/apply_output.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "kube/kubectl_messages.h"

namespace quorvane {
namespace {

// An object of the group: its file, and its index among the file's objects.
using Place = std::pair<std::size_t, std::size_t>;

// The objects of the group by how kubectl's output lines name them.
std::map<std::string, std::vector<Place>> placesByPrintedName(const std::vector<BatchFile>& files) {
  // An object written in two files has two places under one key. They stand in file order, then
  // object order, and readOutputLines relies on that to hand out lines in turn.
  std::map<std::string, std::vector<Place>> places;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (std::size_t o = 0; o < files[f].objects.size(); ++o) {
      const KubeObject& object = files[f].objects[o];
      places[printedKind(object) + "/" + object.name].emplace_back(f, o);
    }
  }
  return places;
}

void readOutputLines(std::string_view output, const std::vector<BatchFile>& files, BatchApplyOutput& read) {
  std::map<std::string, std::vector<Place>> places = placesByPrintedName(files);
  for (std::string_view line : kubectlLines(output)) {
    // The key is the text before the first space. Without a space, find gives npos and substr
    // keeps the whole line.
    auto named = places.find(std::string(line.substr(0, line.find(' '))));
    std::optional<Place> place;
    if (named != places.end()) {
      for (const Place& candidate : named->second) {
        // With the same ConfigMap in files 0 and 1, the first line goes to (0, 0) and the second
        // to (1, 0); a third finds no free place and is untied.
        if (!read.files[candidate.first].confirmed[candidate.second]) {
          place = candidate;
          break;
        }
      }
    }
    if (!place) {
      read.untied.emplace_back(line);
      continue;
    }
    read.files[place->first].confirmed[place->second] = true;
    read.files[place->first].lines.emplace_back(line);
  }
}

// The one file an Invalid object of that kind and name can be in.
std::optional<std::size_t> fileOfInvalid(const InvalidObject& invalid, const std::vector<BatchFile>& files,
                                         const BatchApplyOutput& read) {
  // Sets of files, not of objects: two matching objects in one file still count as one file, so
  // the error can be tied to it.
  std::set<std::size_t> holding;
  std::set<std::size_t> unconfirmed;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (std::size_t o = 0; o < files[f].objects.size(); ++o) {
      const KubeObject& object = files[f].objects[o];
      if (object.kind != invalid.kind || object.name != invalid.name) continue;
      holding.insert(f);
      if (!read.files[f].confirmed[o]) unconfirmed.insert(f);
    }
  }
  // A single holding file is taken even if its object was confirmed; the flags decide only among
  // several. If two files hold the object and one was confirmed, the other is taken; if both or
  // neither were, no file is named.
  if (holding.size() == 1) return *holding.begin();
  if (unconfirmed.size() == 1) return *unconfirmed.begin();
  return std::nullopt;
}

std::optional<std::size_t> fileOfError(std::string_view text, std::string_view dir,
                                       const std::map<std::string, std::size_t>& byLink,
                                       const std::vector<BatchFile>& files, const BatchApplyOutput& read) {
  if (std::optional<std::string> link = batchLinkIn(text, dir)) {
    auto file = byLink.find(*link);
    // A link that is not of this group ends the search: the Invalid form is not tried as a second
    // guess.
    if (file == byLink.end()) return std::nullopt;
    return file->second;
  }
  if (std::optional<InvalidObject> invalid = invalidObjectIn(text)) {
    return fileOfInvalid(*invalid, files, read);
  }
  return std::nullopt;
}

}  // namespace

BatchApplyOutput readBatchApplyOutput(std::string_view dir, const std::vector<BatchFile>& files,
                                      std::string_view output, std::string_view errors) {
  BatchApplyOutput read;
  read.files.resize(files.size());
  std::map<std::string, std::size_t> byLink;
  for (std::size_t f = 0; f < files.size(); ++f) {
    // readOutputLines indexes these flags without a bounds check, so they must have their full
    // size before it runs.
    read.files[f].confirmed.assign(files[f].objects.size(), false);
    byLink.emplace(files[f].link, f);
  }
  readOutputLines(output, files, read);
  for (KubectlMessage& message : splitKubectlMessages(errors)) {
    std::optional<std::size_t> file;
    if (!message.note) file = fileOfError(message.text, dir, byLink, files, read);
    if (file) {
      read.files[*file].errors.push_back(std::move(message.text));
      continue;
    }
    // Warnings are kept in `untied` but not counted here.
    if (!message.note) ++read.untiedErrors;
    read.untied.push_back(std::move(message.text));
  }
  return read;
}

bool needsFileByFileDryRun(const BatchApplyOutput& read) {
  if (read.untiedErrors > 0) return true;
  for (const FileApplyOutput& file : read.files) {
    // One file with an error is enough to answer no. With no error anywhere, as after a killed
    // kubectl, the loop runs out and the answer is yes.
    if (file.failed()) return false;
  }
  return true;
}

std::vector<std::string> notConfirmedLines(const std::vector<BatchFile>& files, const BatchApplyOutput& read,
                                           std::string_view source) {
  std::vector<std::string> lines;
  for (std::size_t f = 0; f < files.size() && f < read.files.size(); ++f) {
    for (std::size_t o = 0; o < files[f].objects.size(); ++o) {
      // A flag missing from `read` counts as not confirmed, but a whole file missing from it is
      // skipped by the outer loop's bound.
      if (o < read.files[f].confirmed.size() && read.files[f].confirmed[o]) continue;
      lines.push_back("Not confirmed: " + kubeRef(files[f].objects[o]) + " (from " + std::string(source) +
                      ")");
    }
  }
  return lines;
}

}  // namespace quorvane
