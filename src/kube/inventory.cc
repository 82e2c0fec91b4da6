/*
 * Remembers which objects each source applied, so that those no longer applied can be found and
 * pruned. Each source has one text value, a header and then one line per entry, holding current
 * entries and pending ones, which are objects it applied before but no longer contains. Loading
 * decodes all values and finds the next free order; recording a source then moves its entries
 * between the two lists and writes the value back. Candidates are the recorded objects outside the
 * current entries of sources recorded or kept in this run, so those sources must be marked before
 * candidates are asked for or objects forgotten.
 */
#include "kube/inventory.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "kube/apply_stage.h"

namespace quorvane {
namespace {

// These words are part of the stored text. The decoder compares them exactly, so changing one
// makes values already stored count as damaged.
constexpr std::string_view kHeader = "quorvane-objects v1";
constexpr std::string_view kCurrent = "current";
constexpr std::string_view kPending = "pending";

// The identity sameObject compares, as one string for sets and maps: unlike
// a kubectl answer's, it includes the namespace (an empty one read as
// `namespaceName`), as one inventory may name objects of several.
std::string objectKey(const KubeObject& object, const std::string& namespaceName) {
  // The key takes the API group instead of the whole apiVersion, so an object applied again under
  // another version of its group stays the same object. Tabs can separate the parts because
  // appendEntry refuses a field that contains one.
  std::string text = kubeApiGroup(object.apiVersion);
  text += '\t';
  text += object.kind;
  text += '\t';
  text += object.namespaceName.empty() ? namespaceName : object.namespaceName;
  text += '\t';
  text += object.name;
  return text;
}

// Splits `line` at tabs.
std::vector<std::string_view> fields(std::string_view line) {
  // Empty parts are kept, so an entry without a namespace still has its name in the sixth place.
  // An empty line gives one empty part, not none.
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t tab = line.find('\t');
    parts.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return parts;
    line.remove_prefix(tab + 1);
  }
}

std::optional<long long> decimal(std::string_view text, std::size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  // Needed besides from_chars, which would accept a leading minus sign. Nineteen digits may still
  // exceed a long long; from_chars then reports an error and the result is empty.
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  long long value = 0;
  auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<void> appendEntry(std::string& out, std::string_view state, const InventoryEntry& entry) {
  const KubeObject& object = entry.object;
  auto refuse = [&](const std::string& why) {
    return fail("cannot record " + object.kind + "/" + object.name + ": " + why);
  };
  // Every check comes before the first append, so a refused entry leaves `out` as it was. An empty
  // namespace is allowed and is written as an empty field.
  if (object.apiVersion.empty()) return refuse("no apiVersion");
  if (object.kind.empty()) return refuse("no kind");
  if (object.name.empty()) return refuse("no name");
  if (entry.order < 0 || entry.order > kMaxInventoryOrder) {
    return refuse("order " + std::to_string(entry.order) + " outside 0 to " +
                  std::to_string(kMaxInventoryOrder));
  }
  for (const std::string* field : {&object.apiVersion, &object.kind, &object.namespaceName, &object.name}) {
    if (field->find_first_of("\t\n\r") != std::string::npos) return refuse("a tab or line break in a field");
  }
  out += state;
  out += '\t';
  out += std::to_string(entry.order);
  for (const std::string* field : {&object.apiVersion, &object.kind, &object.namespaceName, &object.name}) {
    out += '\t';
    out += *field;
  }
  // Wave 0 is expressed by leaving the field out, and canonicalWave refuses a written 0, so each
  // entry has just one spelling.
  if (entry.wave != 0) {
    out += '\t';
    out += std::to_string(entry.wave);
  }
  out += '\n';
  return {};
}

// Keeps one entry per object of `entries` (its latest application) that is
// not in `excluded`.
std::vector<InventoryEntry> latestOutside(const std::vector<InventoryEntry>& entries,
                                          const std::unordered_set<std::string>& excluded,
                                          const std::string& namespaceName) {
  std::vector<InventoryEntry> kept;
  // Maps an object's key to its index in `kept`. A newer entry replaces the older one in place, so
  // indexes stay valid: orders 3 and then 5 for one object leave a single entry with order 5,
  // where the first one stood.
  std::unordered_map<std::string, std::size_t> position;
  for (const InventoryEntry& entry : entries) {
    std::string id = objectKey(entry.object, namespaceName);
    if (excluded.contains(id)) continue;
    auto [found, added] = position.try_emplace(id, kept.size());
    if (added) {
      kept.push_back(entry);
    } else if (entry.order > kept[found->second].order) {
      kept[found->second] = entry;
    }
  }
  return kept;
}

}  // namespace

Result<std::string> encodeInventoryValue(const InventoryValue& value) {
  std::string out(kHeader);
  out += '\n';
  // Current entries go first because decodeEntry rejects a current line after a pending one.
  for (const auto& [state, entries] :
       {std::pair{kCurrent, &value.current}, std::pair{kPending, &value.pending}}) {
    for (const InventoryEntry& entry : *entries) {
      auto appended = appendEntry(out, state, entry);
      if (!appended) return std::unexpected(appended.error());
    }
  }
  return out;
}

namespace {

// One spelling per order, the writer's: no leading zero.
std::optional<long long> canonicalOrder(std::string_view text) {
  std::optional<long long> order = decimal(text, 19);
  // "0" passes and "07" does not.
  if (!order || *order > kMaxInventoryOrder || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  return order;
}

// The wave of a line's fields, 0 without a seventh; one spelling per wave
// too: the writer's decimal, and none for 0.
std::optional<int> canonicalWave(const std::vector<std::string_view>& parts) {
  // The caller has already checked that there are six or seven parts, so parts[6] exists below
  // this line.
  if (parts.size() == 6) return 0;
  std::optional<int> wave = parseWave(parts[6]);
  // Comparing with the number written back refuses spellings such as "02", whatever parseWave
  // itself accepts.
  if (!wave || *wave == 0 || std::to_string(*wave) != parts[6]) return std::nullopt;
  return wave;
}

// One line after the header into `value`. Errors: why it is damaged.
Result<void> decodeEntry(std::string_view line, InventoryValue& value) {
  std::vector<std::string_view> parts = fields(line);
  // The text of the six-field format, as before waves: the seventh is its
  // optional addition.
  if (parts.size() != 6 && parts.size() != 7) {
    return fail("expected 6 tab-separated fields, found " + std::to_string(parts.size()));
  }
  std::vector<InventoryEntry>* entries = parts[0] == kCurrent   ? &value.current
                                         : parts[0] == kPending ? &value.pending
                                                                : nullptr;
  if (entries == nullptr) return fail("unknown state \"" + std::string(parts[0]) + "\"");
  // The writer's order, so that a value read and written again is the same
  // text.
  if (entries == &value.current && !value.pending.empty()) return fail("a current entry after a pending one");
  std::optional<long long> order = canonicalOrder(parts[1]);
  if (!order) return fail("invalid order \"" + std::string(parts[1]) + "\"");
  KubeObject object{std::string(parts[2]), std::string(parts[3]), std::string(parts[4]),
                    std::string(parts[5])};
  if (object.apiVersion.empty() || object.kind.empty() || object.name.empty()) {
    return fail("an empty apiVersion, kind or name");
  }
  std::optional<int> wave = canonicalWave(parts);
  // Reached only with seven fields, since six always give wave 0, so parts[6] can be quoted.
  if (!wave) return fail("invalid wave \"" + std::string(parts[6]) + "\"");
  // Lines are split at line feeds only, so text with CRLF endings would otherwise carry the
  // carriage return into the object's name.
  if (line.find('\r') != std::string_view::npos) return fail("a carriage return");
  entries->push_back(InventoryEntry{std::move(object), *order, *wave});
  return {};
}

}  // namespace

Result<InventoryValue> decodeInventoryValue(std::string_view text) {
  InventoryValue value;
  int number = 0;
  auto damaged = [&number](const std::string& why) {
    return fail("line " + std::to_string(number) + ": " + why);
  };
  while (!text.empty() || number == 0) {
    ++number;
    std::size_t end = text.find('\n');
    // Each line, the last included, must end in a line feed, which is how a value cut off in the
    // middle of a line is noticed.
    if (end == std::string_view::npos) {
      return damaged(text.empty() ? "empty value" : "truncated: no line feed at its end");
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (number == 1) {
      if (line != kHeader)
        return damaged("not an inventory value (expected \"" + std::string(kHeader) + "\")");
      continue;
    }
    if (Result<void> decoded = decodeEntry(line, value); !decoded) return damaged(decoded.error().message);
  }
  return value;
}

bool sameObject(const KubeObject& a, const KubeObject& b, const std::string& namespaceName) {
  return objectKey(a, namespaceName) == objectKey(b, namespaceName);
}

Result<Inventory> Inventory::load(KeyValueStore& store, std::string namespaceName) {
  Inventory inventory(store, std::move(namespaceName));
  const std::string& ns = inventory.namespace_;
  auto sources = inventory.records_.sources();
  if (!sources) return std::unexpected(sources.error());
  std::unordered_set<std::string> objects;
  std::string highest;  // the source whose value holds the highest order
  for (const std::string& source : *sources) {
    auto text = inventory.records_.read(source);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;  // removed since the listing
    auto value = decodeInventoryValue(**text);
    if (!value) {
      return fail("Damaged inventory " + inventory.records_.shownKey(source) + ": " +
                  value.error().message);
    }
    for (const auto* entries : {&value->current, &value->pending}) {
      for (const InventoryEntry& entry : *entries) {
        objects.insert(objectKey(entry.object, ns));
        // Compared before nextOrder_ is raised, as afterwards the test could not succeed. With
        // nextOrder_ at 5, an entry of order 7 makes this source the highest and nextOrder_ 8.
        if (entry.order + 1 > inventory.nextOrder_) highest = source;
        inventory.nextOrder_ = std::max(inventory.nextOrder_, entry.order + 1);
      }
    }
    inventory.values_.emplace(source, std::move(*value));
  }
  if (inventory.nextOrder_ > kMaxInventoryOrder) {
    return fail(inventory.cannotRecord(inventory.records_.shownKey(highest) + " holds order " +
                                       std::to_string(kMaxInventoryOrder) + ", the highest it can hold"));
  }
  // Counts distinct objects, so one recorded by two sources counts once. It is taken here, before
  // recordSource changes any entry.
  inventory.objectsBeforeRun_ = objects.size();
  return inventory;
}

Result<void> Inventory::recordSource(const std::string& source, const std::vector<KubeObject>& applied,
                                     bool complete, const std::vector<int>& waves) {
  // load() leaves at least one order to give.
  const auto left = static_cast<unsigned long long>(kMaxInventoryOrder - nextOrder_) + 1;
  // Checked before anything changes, so a refused call leaves the source's entries alone. When
  // nextOrder_ equals kMaxInventoryOrder, exactly one object still fits.
  if (applied.size() > left) {
    return fail(cannotRecord(source + "'s " + std::to_string(applied.size()) +
                             " objects would need orders past " + std::to_string(kMaxInventoryOrder)));
  }
  InventoryValue& value = values_[source];
  std::vector<InventoryEntry> former = value.pending;
  std::vector<InventoryEntry> current;
  // Only a source's first recording in this run, and only a complete one, retires its old current
  // entries. With A and B current, a complete recording of B and C leaves B and C current and A
  // pending; an incomplete recording of C leaves A, B and C current. Later recordings in the same
  // run add to the current entries.
  if (recorded_.contains(source) || !complete) {
    current = value.current;
  } else {
    former.insert(former.begin(), value.current.begin(), value.current.end());
  }
  for (std::size_t i = 0; i < applied.size(); ++i) {
    // Orders keep rising across calls and sources, which lets candidates() tell the latest
    // application of an object. A `waves` shorter than `applied` gives the remaining objects wave
    // 0.
    current.push_back(InventoryEntry{applied[i], nextOrder_++, i < waves.size() ? waves[i] : 0});
  }
  current = latestOutside(current, {}, namespace_);
  std::unordered_set<std::string> contained;
  for (const InventoryEntry& entry : current) contained.insert(objectKey(entry.object, namespace_));
  value.current = std::move(current);
  // An object that is current again drops out of pending, so the two lists of one source never
  // share an object.
  value.pending = latestOutside(former, contained, namespace_);
  recorded_.insert(source);
  return store(source);
}

// Protects a source that is not applied in this run: its current entries count as contained, and
// its stored value is not rewritten here.
void Inventory::keepSource(const std::string& source) { kept_.insert(source); }

std::string Inventory::cannotRecord(const std::string& why) const {
  return "Cannot record more objects in the inventory of " + namespace_ + ": " + why;
}

std::vector<PruneCandidate> Inventory::candidates() const {
  const std::unordered_set<std::string> contained = containedByRun();
  std::unordered_map<std::string, PruneCandidate> latest;
  for (const auto& [source, value] : values_) {
    for (const auto* entries : {&value.current, &value.pending}) {
      for (const InventoryEntry& entry : *entries) {
        std::string id = objectKey(entry.object, namespace_);
        // Skipped whichever source recorded it, so an object that moved from one source to another
        // recorded in this run is no candidate through its old entry.
        if (contained.contains(id)) continue;
        PruneCandidate candidate{entry.object, source, entry.order, entry.wave};
        auto [found, added] = latest.try_emplace(id, candidate);
        if (!added && entry.order > found->second.order) found->second = std::move(candidate);
      }
    }
  }
  std::vector<PruneCandidate> candidates;
  for (auto& [id, candidate] : latest) candidates.push_back(std::move(candidate));
  // The map yields its entries in no fixed order, so the sort makes the result repeatable. The
  // latest applied come first, and source and reference settle equal orders.
  std::sort(candidates.begin(), candidates.end(), [](const PruneCandidate& a, const PruneCandidate& b) {
    if (a.order != b.order) return a.order > b.order;
    if (a.source != b.source) return a.source < b.source;
    return kubeRef(a.object) < kubeRef(b.object);
  });
  return candidates;
}

Result<void> Inventory::forget(const std::vector<KubeObject>& gone) {
  std::unordered_set<std::string> removed;
  for (const KubeObject& object : gone) removed.insert(objectKey(object, namespace_));
  // Taken once, before the loop starts changing the values it is computed from.
  const std::unordered_set<std::string> contained = containedByRun();
  for (auto& [source, value] : values_) {
    InventoryValue before = value;
    // Removed objects leave both lists. Pending entries also go when the run contains the object,
    // perhaps under another source, since they no longer call for pruning; current entries of
    // other sources stay.
    auto keep = [&](const std::vector<InventoryEntry>& entries, bool dropContained) {
      std::vector<InventoryEntry> left;
      for (const InventoryEntry& entry : entries) {
        std::string id = objectKey(entry.object, namespace_);
        if (removed.contains(id) || (dropContained && contained.contains(id))) continue;
        left.push_back(entry);
      }
      return left;
    };
    value.current = keep(value.current, false);
    value.pending = keep(value.pending, true);
    // Unchanged sources cost no write. A failed write ends the loop, with the sources before it
    // already stored.
    if (value == before) continue;
    auto stored = store(source);
    if (!stored) return stored;
  }
  return {};
}

Result<void> Inventory::store(const std::string& source) {
  const InventoryValue& value = values_.at(source);
  // A source with nothing left loses its record instead of keeping a bare header. Its empty value
  // stays in values_, where it adds no objects.
  if (value.current.empty() && value.pending.empty()) return records_.remove(source);
  auto text = encodeInventoryValue(value);
  if (!text) return std::unexpected(text.error());
  return records_.write(source, *text);
}

std::unordered_set<std::string> Inventory::containedByRun() const {
  std::unordered_set<std::string> contained;
  for (const std::set<std::string>* sources : {&recorded_, &kept_}) {
    for (const std::string& source : *sources) {
      auto value = values_.find(source);
      // keepSource accepts any name, so a kept source may have no recorded value.
      if (value == values_.end()) continue;
      for (const InventoryEntry& entry : value->second.current)
        contained.insert(objectKey(entry.object, namespace_));
    }
  }
  return contained;
}

std::optional<std::string> keptWithoutAsking(const KubeObject& object, const std::string& namespaceName) {
  // An object without a namespace counts as being in `namespaceName` and passes this test.
  if (!object.namespaceName.empty() && object.namespaceName != namespaceName) {
    return "in namespace " + object.namespaceName;
  }
  // The empty group is the core API, so a kind of the same name in another group is not held back.
  if (kubeApiGroup(object.apiVersion).empty() && object.kind == "PersistentVolumeClaim") {
    return "it holds data";
  }
  return std::nullopt;
}

Result<PruneLimit> parsePruneMax(std::string_view configured) {
  // "<no value>" is what Go templates print for a missing value, so it means the default just as
  // an empty setting does.
  std::string text = configured.empty() || configured == "<no value>" ? "50%" : std::string(configured);
  auto invalid = [&](const std::string& why) {
    return fail("Invalid pruneMax \"" + text + "\": " + why +
                "; write it as a count such as \"10\" or a percentage such as \"50%\"");
  };
  std::string_view number = text;
  const bool percentage = number.ends_with('%');
  if (percentage) number.remove_suffix(1);
  if (number.starts_with('-')) return invalid("it must not be negative");
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return invalid("it is neither a whole count nor a whole percentage");
  }
  // Only digits are left at this point and 18 of them always fit a long long, so a failure here
  // can only mean too many digits.
  std::optional<long long> value = decimal(number, 18);
  if (!value) return invalid("the count is too large");
  if (percentage && *value > 100) return invalid("a percentage cannot exceed 100%");
  return PruneLimit{percentage, *value, text};
}

Result<void> checkPruneLimit(const PruneLimit& limit, std::size_t count, std::size_t total,
                             const std::string& namespaceName) {
  // Whole numbers throughout: count > total * P / 100 exactly, which is
  // count > floor(total * P / 100) for a whole count.
  const bool over =
      limit.percentage
          ? static_cast<unsigned long long>(count) * 100 >
                static_cast<unsigned long long>(total) * static_cast<unsigned long long>(limit.value)
          : static_cast<unsigned long long>(count) > static_cast<unsigned long long>(limit.value);
  // Reaching the limit exactly is allowed. At 50% of 5 objects, pruning 2 compares 200 with 250
  // and passes, while 3 compares 300 with 250 and is refused; a limit of "10" lets 10 through and
  // refuses 11.
  if (!over) return {};
  return fail("Refusing to prune " + std::to_string(count) + " of " + std::to_string(total) + " objects of " +
              namespaceName + " (pruneMax " + limit.text + ")");
}

}  // namespace quorvane
