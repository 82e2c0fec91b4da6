// The fixture of the suites that run the built binary through the real
// kubectl (the version named by QUORVANE_KUBECTL_VERSION) against the test
// world's API server (kube_apiserver.h): a fresh cluster and Redis for each
// test, a working directory with its manifest folder k8s/ and its
// configuration, and what a test reads back of the cluster; with the
// manifests such suites apply.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "world/binary.h"
#include "world/kube_apiserver.h"
#include "world/temp_dir.h"

namespace quorvane::testing {

// A ConfigMap with data.value `value`.
std::string configMapManifest(const std::string& name, const std::string& value = "1");
// A Deployment of 2 replicas selecting app=NAME, one container of `image`.
std::string deploymentManifest(const std::string& name, const std::string& image = "registry.example.com/web:1");
// A Deployment's status: `updated` and `available` of 2 replicas.
std::string deploymentStatus(int updated, int available);
// A rule for the API server: requests of `method` to `pathGlob` fail with
// `status`.
KubeApiServer::Rule rule(const std::string& method, const std::string& pathGlob, int status);

// The log of `outcome` from the first message that begins with `first` on.
std::vector<std::string> from(const Outcome& outcome, const std::string& first);

class RealKubectlTest : public ::testing::Test {
 protected:
  // The server reset, Redis emptied, wd/k8s/ and the base directory made,
  // and wd/config.yaml written with the base directory alone.
  RealKubectlTest();

  std::string baseDir() const;
  // wd/config.yaml: "baseDir: ..." and `more`.
  void writeConfig(const std::string& more = "") const;
  void writeManifest(const std::string& name, const std::string& text) const;
  void removeManifest(const std::string& name) const;

  // A run in wd/ with "-config config.yaml" and `more`; runWithRedis adds
  // "-redis ADDRESS" (the world's Redis) first.
  Outcome run(std::vector<std::string> more = {}) const;
  Outcome runWithRedis(std::vector<std::string> more = {}) const;

  // The apply's read of the object at `path` passes; every read after it
  // finds nothing, as when the object is deleted behind the run's back.
  void goneAfterTheApply(const std::string& path) const;
  void deprecateCronJobV1beta1() const;
  // The namespace "dev" exists, as after a first deployment.
  void createNamespace() const;

  // The requests since the last reset as "METHOD PATH[?QUERY]", without
  // discovery and OpenAPI, which depend on kubectl's cache and version.
  std::vector<std::string> resourceRequests() const;
  // Whether the cluster holds `object`, "NAMESPACE/KIND/NAME" or, for a
  // cluster-scoped one, "KIND/NAME".
  bool stored(const std::string& object) const;

  TempDir temp_;
  KubeApiServer& server_;
  RealKubectl kubectl_;
};

}  // namespace quorvane::testing
