// -import-state: the move from Redis to the cluster. The deployed commits
// and the inventory of one namespace are copied, value for value, from a
// Redis server into the records of -state, under the namespace's lock in
// the cluster; nothing is deployed and nothing in Redis changes.
#pragma once

#include "run.h"
#include "support/error.h"

namespace quorvane {

// Reads every key of options.namespaceName from the Redis at
// options.importState (any -redis form: "quorvane/NAMESPACE/*", then
// "quorvane-objects/NAMESPACE/*", each sorted), then writes each into the
// cluster store of options.state and logs "Imported: KEY" (KEY: the Redis
// key, password masked); with options.dryRun it takes no lock, writes
// nothing and logs "Would import: KEY" instead.
// Errors, before anything is done: stateOptionsError's; "-import-state needs
// -state: the cluster to copy the state into"; "-import-state needs
// -namespace: the namespace whose state to copy"; invalidNamespaceMessage;
// "-import-state deploys nothing: leave out -config"; "-import-state and
// -clear-state cannot be used together". Then, reported as "Stopped by
// signal: ..." once a stop was requested: "Failed to connect to redis: " +
// the address's or the connection's error; "Failed to read the state of
// NAMESPACE from redis: " + the server's; openStores'; the cluster store's
// write errors (its own, as they are).
[[nodiscard]] Result<void> runImportState(const Options& options);

}  // namespace quorvane
