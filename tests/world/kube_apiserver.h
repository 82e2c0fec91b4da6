// The API server of the test world (tests/world/kube-apiserver) seen from
// a test, and the real kubectl that a run of the binary uses against it.
//
// KubeApiServer starts the server on 127.0.0.1 on a free port, waits until
// it answers, writes a kubeconfig for it (no authentication) and stops it by
// process id. Its methods script the cluster's side through the server's
// /_control/ endpoints and read back the record of kubectl's requests; a
// control request that fails ends the test program (failSetup), as a server
// that cannot be scripted leaves nothing to test.
//
// RealKubectl puts one real kubectl binary, fetched by scripts/fetch-kubectl
// into its cache, first on PATH, with KUBECONFIG naming the server: usable
// wherever a KubectlStandIn is (runInvocation in world.h takes either). A
// version missing from the cache ends the test program with a message naming
// scripts/fetch-kubectl: a suite never skips for want of its kubectl.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "world/servers.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

class KubeApiServer {
 public:
  KubeApiServer();
  int port() const { return port_; }
  // A kubeconfig whose current context is this server.
  const std::filesystem::path& kubeconfig() const { return kubeconfig_; }

  // Forgets every object, script, rule and recorded request; the namespaces
  // default, kube-system and kube-public remain.
  void reset() const;
  // Stores objects as given, status included (JSON texts, one object each;
  // a namespaced one without metadata.namespace goes to "default").
  void seed(const std::vector<std::string>& objects) const;
  // Every stored object, as the JSON array of the server's answer.
  std::string objectsJson() const;
  // Every stored object as "NAMESPACE/KIND/NAME", "KIND/NAME" when it is
  // cluster-scoped, sorted.
  std::vector<std::string> storedObjects() const;
  // The Nth read (GET or LIST) of the object since it was last written
  // shows statuses[N-1] (JSON texts), the last one from then on. A workload's
  // status without observedGeneration gets the object's generation.
  void scriptStatus(const std::string& kind, const std::string& namespaceName,
                    const std::string& name, const std::vector<std::string>& statuses) const;
  // What `kubectl logs POD -c CONTAINER [--previous]` prints.
  void setLogs(const std::string& namespaceName, const std::string& pod,
               const std::string& container, bool previous, const std::string& text) const;

  // Requests that match `method` ("*" for any) and `pathGlob` (fnmatch, e.g.
  // "/api/v1/namespaces/dev/configmaps/*") and whose query contains `query`
  // wait `delaySeconds`, then, when `status` is not 0, fail with it: a
  // Status body worded as the API server words that code for the path's
  // object (403 Forbidden for a CI identity, 404, 409, 422 with one cause,
  // 401 Unauthorized), or `message` when given. The first `after` matching
  // requests pass untouched; then `count` 0 means every such request, N > 0
  // only the next N. With `patch` (a JSON merge patch), the object that the
  // request's path names is first changed by it, as by another writer
  // between two requests (its resourceVersion changes), and the request is
  // then served (or failed) as usual. A list leaves out each object whose
  // GET a rule would answer with 404 at that moment (the check counts as a
  // matching request), as if the object were gone.
  struct Rule {
    std::string method = "*";
    std::string pathGlob;
    std::string query;
    int status = 0;
    std::string message;
    double delaySeconds = 0;
    int after = 0;
    int count = 0;
    std::string patch;
  };
  void addRule(const Rule& rule) const;

  // Every request of `groupVersion` ("batch/v1beta1") gets the header
  // `Warning: 299 - "WARNING"`, which kubectl prints as "Warning: WARNING".
  void deprecate(const std::string& groupVersion, const std::string& warning) const;

  struct Request {
    std::string method;
    std::string path;
    std::string query;  // as sent, percent-encoded
    std::string contentType;
    std::string accept;
    std::string body;
    double time = 0;  // when it arrived, seconds since the epoch
    // "METHOD PATH[?QUERY]"
    std::string line() const;
  };
  // Every request since the last reset, in order of arrival.
  std::vector<Request> requests() const;
  void resetRequests() const;

  // A control request: the answer's body, or failSetup on a status other
  // than 200.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "") const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::filesystem::path kubeconfig_;
  std::unique_ptr<BackgroundProcess> process_;
};

// The kubectl cache of scripts/fetch-kubectl: $QUORVANE_KUBECTL_CACHE, or
// the directory the build names (/var/cache/quorvane-test/kubectl).
std::filesystem::path kubectlCache();

// The version a suite runs with, from $QUORVANE_KUBECTL_VERSION ("v1.20",
// "v1.35"; CTest sets it per test); a program started without it ends with
// a message.
std::string realKubectlVersion();

class RealKubectl {
 public:
  // `version` as a cache folder names it ("v1.20"); `directory` holds the
  // bin folder put first on PATH.
  RealKubectl(const std::string& version, const KubeApiServer& server, std::filesystem::path directory);
  const std::string& version() const { return version_; }
  // PATH (our bin first) and KUBECONFIG.
  std::map<std::string, std::string> environment() const;
  // The binary itself, for running kubectl directly in a test.
  const std::filesystem::path& binary() const { return binary_; }

 private:
  std::string version_;
  std::filesystem::path binary_;
  std::filesystem::path directory_;
  std::filesystem::path kubeconfig_;
};

}  // namespace quorvane::testing
