// Asking Redis Sentinel where a master is: the one question a
// redis+sentinel:// address needs answered before each connection to its
// master, and again after a failover.
#pragma once

#include "redis_connection.h"
#include "support/error.h"

namespace quorvane {

// Asks the sentinels of `address` (address.sentinels, in order) with
// "SENTINEL get-master-addr-by-name MASTER" and takes the first answer. A
// sentinel is asked without AUTH; one that answers "NOAUTH" is asked again
// after AUTH with the master's password (never its user), when there is one.
// Each sentinel gets the connect and command limits of `timeouts`.
// Returns the master as a direct address: its host and port, shown as
// "HOST:PORT", with the user, password and database of `address` and no
// sentinels.
// Errors: "no sentinel knows master MASTER (HOST:PORT: TEXT; ...)", one entry
// per sentinel in order, TEXT being the connection's failure ("connection
// refused", "i/o timeout", ...), the sentinel's error reply ("NOAUTH ...",
// "WRONGPASS ...", "ERR ...") or "no such master" (or, from something that
// is no sentinel, "unexpected reply to SENTINEL get-master-addr-by-name" and
// `invalid master port "TEXT"`). The password appears in none of them.
[[nodiscard]] Result<RedisAddress> askSentinelsForMaster(const RedisAddress& address,
                                                         RedisTimeouts timeouts);

}  // namespace quorvane
