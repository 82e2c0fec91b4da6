// The deployment state that -state keeps in the cluster, as the tests read
// and seed it in the test world's API server (kube_apiserver.h): the
// ConfigMaps of the records and the Lease of the lock. Seeding goes through
// the server's control endpoint, as another writer would change them.
#pragma once

#include <map>
#include <string>

#include "world/kube_apiserver.h"

namespace quorvane::testing {

struct StoredConfigMap {
  bool exists = false;
  std::string resourceVersion;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
};
StoredConfigMap storedConfigMap(const KubeApiServer& server, const std::string& namespaceName,
                                const std::string& name);

struct StoredLease {
  bool exists = false;
  std::string resourceVersion;
  std::map<std::string, std::string> annotations;
  std::string holderIdentity;
  long long leaseDurationSeconds = 0;
  std::string acquireTime;
  std::string renewTime;
  long long leaseTransitions = 0;
};
StoredLease storedLease(const KubeApiServer& server, const std::string& namespaceName, const std::string& name);

// Stores a ConfigMap labelled as the tool labels its records (the
// namespace must exist).
void seedConfigMap(const KubeApiServer& server, const std::string& namespaceName, const std::string& name,
                   const std::map<std::string, std::string>& data,
                   const std::map<std::string, std::string>& annotations = {});

// Stores the Lease `name` held by `holder` (host "elsewhere", pid 4242),
// renewed at `renewTime` (RFC 3339), for `seconds`.
void seedLease(const KubeApiServer& server, const std::string& namespaceName, const std::string& name,
               const std::string& holder, long long seconds, const std::string& renewTime);

// A moment `offsetSeconds` from now as the API server writes MicroTime.
std::string microTime(double offsetSeconds = 0);

// A deployed commit's record value, as the tool writes it.
std::string stateRecordValue(const std::string& uri, const std::string& commit);

// A JSON string (quotes included) of `text`.
std::string jsonText(const std::string& text);

}  // namespace quorvane::testing
