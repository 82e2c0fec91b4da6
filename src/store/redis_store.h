// The store and the locks kept in a Redis server: keys and values go to the
// server byte for byte, one key per record.
#pragma once

#include <memory>

#include "store/backend.h"
#include "store/key_value_store.h"
#include "store/redis_connection.h"

namespace quorvane {

// A store over its own connection to the server at `address` (see
// RedisConnection::open: AUTH, SELECT, PING; its time limits; a Sentinel
// failover followed). read is GET, write SET (SET NX only if absent; only if
// unchanged, a script comparing the value, which is its own revision), remove
// DEL, list KEYS with the prefix's pattern characters escaped (its order is
// the server's). shownKey masks a password (redactUrl).
// Errors: RedisConnection::open's; then, of every call, the server's error
// reply (a WRONGTYPE one followed by " (key KEY)", KEY as shownKey gives
// it) or the connection's error; "redis: unexpected reply to get" (or
// "keys", "eval").
[[nodiscard]] Result<std::unique_ptr<KeyValueStore>> openRedisStore(const RedisAddress& address);

// The server at `address` as a run's backend: openStore is openRedisStore,
// takeLock is NamespaceLock::take (a connection of its own).
std::unique_ptr<StateBackend> newRedisBackend(RedisAddress address);

}  // namespace quorvane
