// The run sequence: a deployment run from configuration to artifact.
#pragma once

#include <string>

namespace quorvane {

struct Options {
  std::string configFile;
  std::string redisAddr;
  std::string namespaceName;
  std::string artifact;
  bool clearState = false;
  // Show what the run would change, changing nothing: no namespace created,
  // no manifest applied (compared with the cluster instead), nothing written
  // to the state store, no artifact.
  bool dryRun = false;
};

// Runs a deployment; returns normally on success, stops the process with a
// fatal log line on failure.
void runDeployment(const Options& options);

// Forgets every deployed commit of options.namespaceName in the Redis server
// at options.redisAddr (with options.dryRun, only logs "Would remove: KEY" for
// each). Both must be given; any failure stops the process with a fatal log
// line.
void runClearState(const Options& options);

}  // namespace quorvane
