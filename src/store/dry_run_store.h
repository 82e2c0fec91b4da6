// A dry run's view of the store: the run reads and writes as a real run
// does, and the store underneath is only ever read.
#pragma once

#include <memory>

#include "store/key_value_store.h"

namespace quorvane {

// Over `store`:
//   write and remove are only remembered by the view (a condition is
//   checked against what the view reads); read and list see them, as a
//   real run's later reads would see its writes; a value the view wrote
//   gets a revision of the view's own;
//   list gives store.list's keys in their order, without the keys the
//   view removed, followed by the keys it added, sorted byte-wise;
//   clear logs "Would remove: KEY" for each key and removes nothing;
//   shownKey, load, place and ownsMessage are store's.
// Errors: those of store's read and list.
std::unique_ptr<KeyValueStore> newDryRunStore(std::unique_ptr<KeyValueStore> store);

}  // namespace quorvane
