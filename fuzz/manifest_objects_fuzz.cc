// Feeds arbitrary text to the manifest objects reader. Any input must give
// what the document loader gave (the same objects, or the same error),
// unless it nests deeper than the reader allows; and the documents' byte
// ranges must keep their promises: in order, only separators between them,
// each one's own text read alone giving that document again, and any order
// of them joined giving their objects in that order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../bench/loader_manifest_objects.h"
#include "kube/manifest_objects.h"

namespace {

constexpr std::string_view kShown = "fuzz.yaml";

void require(bool condition) {
  if (!condition) std::abort();
}

// Text outside every document: blank lines, comments, "..." markers and a
// byte order mark.
bool onlySeparators(std::string_view gap) {
  bool lineStart = true;
  for (std::size_t at = 0; at < gap.size(); ++at) {
    char c = gap[at];
    if (c == '\n' || c == '\r') {
      lineStart = true;
      continue;
    }
    if (c == ' ' || c == '\t') continue;
    if (gap.substr(at).starts_with("\xEF\xBB\xBF")) {
      at += 2;
      continue;
    }
    if (lineStart && gap.substr(at).starts_with("...")) {
      at += 2;
      lineStart = false;
      continue;
    }
    if (c != '#') return false;
    at = gap.find_first_of("\r\n", at);
    if (at == std::string_view::npos) return true;
    lineStart = true;
  }
  return true;
}

std::vector<quorvane::KubeObject> kubeObjects(
    const std::vector<const quorvane::ManifestDocument*>& documents) {
  std::vector<quorvane::KubeObject> objects;
  for (const quorvane::ManifestDocument* document : documents) {
    for (const quorvane::ManifestObject& object : document->objects) {
      objects.push_back(object.object);
    }
  }
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto documents = quorvane::parseManifestDocuments(text, kShown);
  auto loaded = quorvane::loader::parseManifestObjects(text);

  if (!documents) {
    const std::string& message = documents.error().message;
    if (message == std::string(kShown) + ": nested deeper than 1000 levels") return 0;
    require(message.starts_with("yaml: "));
    require(!loaded.has_value() && loaded.error().message == message);
    return 0;
  }
  require(loaded.has_value());

  std::vector<const quorvane::ManifestDocument*> all;
  for (const quorvane::ManifestDocument& document : *documents) all.push_back(&document);
  require(kubeObjects(all) == *loaded);
  auto objects = quorvane::parseManifestObjects(text, kShown);
  require(objects.has_value() && *objects == *loaded);

  // Offsets of a UTF-16 text are bytes too, but its parts cannot be read
  // without its byte order mark.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return 0;

  std::size_t at = 0;
  bool readable = true;
  for (const quorvane::ManifestDocument* document : all) {
    require(at <= document->begin && document->begin <= document->end &&
            document->end <= text.size());
    require(onlySeparators(text.substr(at, document->begin - at)));
    at = document->end;

    // Content that starts with U+FEFF is taken for a byte order mark when
    // it comes first.
    std::string_view own = text.substr(document->begin, document->end - document->begin);
    if (own.starts_with("\xEF\xBB\xBF")) {
      readable = false;
      continue;
    }
    auto alone = quorvane::parseManifestDocuments(own, kShown);
    require(alone.has_value() && alone->size() == 1 && (*alone)[0].objects == document->objects);
  }
  require(onlySeparators(text.substr(at)));
  if (!readable) return 0;

  std::vector<const quorvane::ManifestDocument*> reversed(all.rbegin(), all.rend());
  std::string joinedText = quorvane::joinManifestDocuments(text, reversed);
  auto joined = quorvane::parseManifestDocuments(joinedText, kShown);
  require(joined.has_value() && joined->size() == reversed.size());
  for (std::size_t i = 0; i < reversed.size(); ++i) {
    const quorvane::ManifestDocument& part = (*joined)[i];
    std::string_view partText = std::string_view(joinedText).substr(part.begin, part.end - part.begin);
    require(partText.find(text.substr(reversed[i]->begin, reversed[i]->end - reversed[i]->begin)) !=
            std::string_view::npos);
    require(part.objects == reversed[i]->objects);
  }
  return 0;
}
