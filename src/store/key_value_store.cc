#include "store/key_value_store.h"

#include "support/log.h"

namespace quorvane {

Result<void> KeyValueStore::clear(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    logLine({"Removing:", shownKey(key)});
    if (Result<void> removed = remove(key); !removed) return removed;
  }
  return {};
}

bool KeyValueStore::ownsMessage(const Error&) const { return false; }

Error storeFailure(const KeyValueStore& store, std::string_view what, const Error& error) {
  if (store.ownsMessage(error)) return error;
  return Error{std::string(what) + " " + std::string(store.place()) + ": " + error.message};
}

Result<std::optional<std::string>> readValue(KeyValueStore& store, const std::string& key) {
  auto stored = store.read(key);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  return std::move((*stored)->value);
}

Result<void> writeValue(KeyValueStore& store, const std::string& key, const std::string& value) {
  auto written = store.write(key, value);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace quorvane
