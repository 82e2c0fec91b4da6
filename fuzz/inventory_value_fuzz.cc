// Feeds arbitrary bytes to the inventory value's reader and, read as the
// fields of a value, to its writer. A value the reader accepts writes back
// to the very text it was read from (the format has one spelling of each
// value); a value the writer writes reads back equal; the writer refuses
// exactly the values the format cannot carry, orders outside 0 to
// kMaxInventoryOrder among them, so that no run writes what the next one
// calls damaged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "kube/inventory.h"

namespace {

using quorvane::InventoryEntry;
using quorvane::InventoryValue;
using quorvane::kMaxInventoryOrder;
using quorvane::KubeObject;

bool carriable(const std::string& field) { return field.find_first_of("\t\n\r") == std::string::npos; }

// Whether the format can hold the entry, by the header's rules.
bool recordable(const InventoryEntry& entry) {
  const KubeObject& object = entry.object;
  return !object.apiVersion.empty() && !object.kind.empty() && !object.name.empty() &&
         carriable(object.apiVersion) && carriable(object.kind) && carriable(object.namespaceName) &&
         carriable(object.name) && entry.order >= 0 && entry.order <= kMaxInventoryOrder;
}

void checkRead(std::string_view text) {
  auto read = quorvane::decodeInventoryValue(text);
  if (!read) {
    FUZZ_CHECK(read.error().message.starts_with("line "));
    return;
  }
  for (const auto* entries : {&read->current, &read->pending}) {
    for (const InventoryEntry& entry : *entries) FUZZ_CHECK(recordable(entry));
  }
  auto written = quorvane::encodeInventoryValue(*read);
  FUZZ_CHECK(written && *written == text);
}

long long order(FuzzedDataProvider& input) {
  switch (input.ConsumeIntegralInRange(0, 5)) {
    case 0: return kMaxInventoryOrder;
    case 1: return kMaxInventoryOrder + input.ConsumeIntegralInRange(1, 3);
    case 2: return input.ConsumeIntegralInRange(0, 3);
    case 3: return -input.ConsumeIntegralInRange(1, 3);
    default: return input.ConsumeIntegral<long long>();
  }
}

void checkWrite(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  InventoryValue value;
  bool allRecordable = true;
  const int entries = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries; ++i) {
    InventoryEntry entry;
    entry.order = order(input);
    entry.object.apiVersion = input.ConsumeRandomLengthString(24);
    entry.object.kind = input.ConsumeRandomLengthString(24);
    entry.object.namespaceName = input.ConsumeRandomLengthString(24);
    entry.object.name = input.ConsumeRandomLengthString(24);
    // Every wave can be carried; 0 is written as none.
    if (input.ConsumeBool()) entry.wave = input.ConsumeIntegral<int>();
    allRecordable = allRecordable && recordable(entry);
    (input.ConsumeBool() ? value.current : value.pending).push_back(std::move(entry));
  }
  auto written = quorvane::encodeInventoryValue(value);
  FUZZ_CHECK(written.has_value() == allRecordable);
  if (!written) {
    FUZZ_CHECK(written.error().message.starts_with("cannot record "));
    return;
  }
  auto read = quorvane::decodeInventoryValue(*written);
  FUZZ_CHECK(read && *read == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkRead(std::string_view(reinterpret_cast<const char*>(data), size));
  checkWrite(data, size);
  return 0;
}
