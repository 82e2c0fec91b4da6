/*
 * Splits a list of objects to prune into rounds of kubectl delete calls, builds each call's
 * arguments, and ties what kubectl printed back to the objects. Objects are known by position: the
 * plan holds indexes into the classes given, and a DeleteOutcome is indexed like the objects
 * passed to readDeleteOutput.
 */
#include "kube/prune_calls.h"

#include <optional>

#include "kube/kubectl_messages.h"

namespace quorvane {
namespace {

// The object of the call, not yet deleted, that an output line names.
std::optional<std::size_t> deletedObject(std::string_view line, const std::vector<KubeObject>& objects,
                                         const std::vector<bool>& deleted) {
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // An object already tied to a line is passed over, so a repeated line falls to the next object
    // that prints alike, or to none.
    if (deleted[i]) continue;
    const std::string named = printedKind(objects[i]) + " \"" + objects[i].name + "\" deleted";
    if (line == named || (line.starts_with(named + " from ") && line.ends_with(" namespace"))) return i;
  }
  return std::nullopt;
}

// The one object not deleted that an error message names.
std::optional<std::size_t> objectOfError(std::string_view text, const std::vector<KubeObject>& objects,
                                         const std::vector<bool>& deleted) {
  std::optional<NamedResource> named = resourceIn(text);
  if (!named) return std::nullopt;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!deleted[i] && objects[i].name == named->name &&
        kubeApiGroup(objects[i].apiVersion) == named->group &&
        pluralOfKind(named->resource, objects[i].kind)) {
      candidates.push_back(i);
    }
  }
  // With two possible objects the error is tied to neither, rather than blamed on the wrong one.
  if (candidates.size() != 1) return std::nullopt;
  return candidates.front();
}

}  // namespace

std::vector<PruneRound> planPruneCalls(const std::vector<PruneClass>& classes) {
  std::vector<PruneRound> rounds;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    // Only neighbours share a round: classes A, A, B, A give the rounds {0, 1}, {2} and {3}.
    if (i == 0 || !(classes[i] == classes[i - 1])) rounds.emplace_back();
    std::vector<PruneCall>& calls = rounds.back().calls;
    // A new round has no call yet, and a call holds at most kPruneCallObjects; the object is added
    // at once, so no call stays empty.
    if (calls.empty() || calls.back().objects.size() == kPruneCallObjects) calls.emplace_back();
    calls.back().objects.push_back(i);
  }
  return rounds;
}

std::vector<std::string> pruneCallArguments(std::string_view namespaceName,
                                            const std::vector<KubeObject>& objects) {
  std::vector<std::string> arguments = {"-n", std::string(namespaceName), "delete"};
  for (const KubeObject& object : objects) arguments.push_back(kubeRef(object));
  arguments.insert(arguments.end(), {"--ignore-not-found=true", "--wait=false"});
  return arguments;
}

DeleteOutcome readDeleteOutput(const std::vector<KubeObject>& objects, std::string_view output,
                               std::string_view errors, bool succeeded) {
  DeleteOutcome outcome;
  outcome.deleted.assign(objects.size(), false);
  outcome.errors.resize(objects.size());
  for (std::string_view line : kubectlLines(output)) {
    if (std::optional<std::size_t> object = deletedObject(line, objects, outcome.deleted)) {
      outcome.deleted[*object] = true;
    } else {
      outcome.untied.emplace_back(line);
    }
  }
  // Output is read before errors, since objectOfError leaves out the objects marked deleted above.
  for (KubectlMessage& message : splitKubectlMessages(errors)) {
    std::optional<std::size_t> object;
    if (!message.note) object = objectOfError(message.text, objects, outcome.deleted);
    if (object) {
      outcome.errors[*object].push_back(std::move(message.text));
    } else {
      outcome.untied.push_back(std::move(message.text));
    }
  }
  // After a success every object can be forgotten, even one without a "deleted" line, as
  // --ignore-not-found=true makes a missing object no error. After a failure only those reported
  // deleted can.
  outcome.forget = succeeded ? std::vector<bool>(objects.size(), true) : outcome.deleted;
  return outcome;
}

}  // namespace quorvane
