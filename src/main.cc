// Entry point: parses the options and runs the import of a Redis state, the
// clear-state mode or a deployment run. Exit status: 0 after a normal end, 1 after a fatal log line
// (the one place where a run's error is written), 2 after an option error or a
// request for help.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "git/fetch_worker.h"
#include "import_state.h"
#include "run.h"
#include "support/cancel.h"
#include "support/flags.h"
#include "support/log.h"
#include "version.h"

namespace {

void writeToStandardError(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A child that closes its end of a pipe early must not kill us.
  ::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit must fail with EFBIG and be reported,
  // not end the run without a word halfway through a deployment.
  ::signal(SIGXFSZ, SIG_IGN);
  // A helper process of a run: chosen by the environment, so that the options
  // stay the user's alone. A worker keeps the default actions of SIGINT and
  // SIGTERM: whatever stops the run may end it at once.
  if (quorvane::isFetchWorker()) return quorvane::runFetchWorker();

  // SIGINT and SIGTERM (a cancelled CI job) stop the run cleanly rather than
  // wherever it happens to be.
  if (auto installed = quorvane::installStopHandler(); !installed) {
    writeToStandardError(installed.error().message + "\n");
    return 1;
  }

  quorvane::Options options;
  quorvane::FlagSet flags;
  flags.text("config", "Config file", &options.configFile);
  flags.text("redis", "Redis state DB. Ex: localhost:6379", &options.redisAddr);
  flags.text("state", "Keep the deployment state in the cluster: kubernetes, or kubernetes:NAMESPACE",
             &options.state);
  flags.text("import-state", "Copy a namespace's state from this Redis into the cluster (with -state)",
             &options.importState);
  flags.text("namespace", "Namespace", &options.namespaceName);
  flags.text("artifact", "Create YAML with what was deployed", &options.artifact);
  flags.toggle("clear-state", "Clear the state for this namespace", &options.clearState);
  flags.toggle("dry-run", "Show what a deployment would change, changing nothing", &options.dryRun);
  flags.text("plan", "With -dry-run, also write the plan as JSON to FILE", &options.planFile);
  flags.toggle("prune",
               "Delete objects that earlier runs applied and the manifests no longer contain",
               &options.prune);
  bool showVersion = false;
  flags.toggle("version", "Print the version and exit", &showVersion);
  flags.toggle("wait", "Wait until the applied objects are ready; fail the run if they are not",
               &options.wait);

  std::string program = argc > 0 ? argv[0] : "quorvane";
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = flags.parse(arguments);
  if (parsed.outcome == quorvane::FlagSet::Outcome::error) {
    writeToStandardError(parsed.error + "\n" + flags.usage(program));
    return 2;
  }
  if (parsed.outcome == quorvane::FlagSet::Outcome::help) {
    writeToStandardError(flags.usage(program));
    return 2;
  }
  if (showVersion) {
    std::string text = quorvane::versionText();
    bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written ? 0 : 1;
  }

  quorvane::Result<void> ended = !options.importState.empty() ? quorvane::runImportState(options)
                                 : options.clearState         ? quorvane::runClearState(options)
                                                              : quorvane::runDeployment(options);
  if (!ended) {
    // The run has released its locks by now: the next one can start at once.
    quorvane::logLine(ended.error().message);
    return 1;
  }
  return 0;
}
