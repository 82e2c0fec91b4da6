#include "run.h"

#include "support/log.h"

namespace quorvane {

void runDeployment(const Options& options) {
  if (options.configFile.empty()) logFatal("Missing required field: config");
}

}  // namespace quorvane
