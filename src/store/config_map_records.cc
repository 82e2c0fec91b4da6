#include "store/config_map_records.h"

#include <chrono>

#include "kube/kubectl_object.h"
#include "kube/status.h"
#include "support/json.h"

namespace quorvane {
namespace {

// A state call that hears nothing for this long fails, rather than holding
// the run (and its lock) forever.
constexpr std::chrono::seconds kCallLimit{60};

ProcessLimits callLimits() {
  ProcessLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kCallLimit;
  return limits;
}

// "PREFIX: ERROR", and the Role the run needs when it was refused for want
// of one.
Error kubectlFailure(const std::string& prefix, const KubectlAnswer& answer,
                     const std::string& namespaceName) {
  std::string message = prefix + ": " + answer.error;
  if (answer.reason == "Forbidden") message += "\n" + roleNeeded(namespaceName);
  return Error{std::move(message)};
}

// An answer that tells another writer came between: the ConfigMap changed,
// was created, or was deleted since it was read.
bool anotherWriter(const KubectlAnswer& answer) {
  return answer.reason == "Conflict" || answer.reason == "AlreadyExists" || answer.reason == "NotFound";
}

// `object`, written into `out`, gets the member `name`: an object of texts.
void appendMap(std::string& out, JsonObject& object, std::string_view name,
               const std::map<std::string, std::string>& values) {
  object.key(name);
  JsonObject members(out);
  for (const auto& [key, value] : values) members.text(key, value);
}

}  // namespace

ConfigMapRecords::ConfigMapRecords(const ClusterPlace& place, std::string name, std::string what)
    : place_(place), name_(std::move(name)), what_(std::move(what)) {}

Result<void> ConfigMapRecords::read() { return readAs("Failed to read the state of " + place_.target); }

Result<void> ConfigMapRecords::readAs(const std::string& failed) {
  KubectlAnswer answer = kubectlGetObject(place_.namespaceName, "configmap", name_, callLimits());
  if (!answer.succeeded) {
    if (answer.reason != "NotFound") return std::unexpected(kubectlFailure(failed, answer, place_.namespaceName));
    loaded_ = true;
    resourceVersion_.clear();
    labels_.clear();
    content_ = {};
    return {};
  }
  if (Result<void> kept = keep(answer.output); !kept) return fail(failed + ": " + kept.error().message);
  return {};
}

Result<void> ConfigMapRecords::keep(std::string& json) {
  auto object = parseConfigMap(json);
  if (!object) return fail("the ConfigMap " + name_ + " cannot be read: " + object.error().message);
  loaded_ = true;
  resourceVersion_ = std::move(object->resourceVersion);
  labels_ = std::map<std::string, std::string>(object->labels.begin(), object->labels.end());
  content_.annotations =
      std::map<std::string, std::string>(object->annotations.begin(), object->annotations.end());
  content_.data = std::move(object->data);
  return {};
}

std::string ConfigMapRecords::encode(const RecordContent& content) const {
  std::map<std::string, std::string> labels = labels_;
  labels.insert_or_assign(std::string(kManagedByLabel), std::string(kManagedByValue));
  std::string json;
  {
    JsonObject object(json);
    object.text("apiVersion", "v1").text("kind", "ConfigMap").key("metadata");
    {
      JsonObject metadata(json);
      metadata.text("name", name_).text("namespace", place_.namespaceName);
      if (!resourceVersion_.empty()) metadata.text("resourceVersion", resourceVersion_);
      appendMap(json, metadata, "labels", labels);
      if (!content.annotations.empty()) appendMap(json, metadata, "annotations", content.annotations);
    }
    appendMap(json, object, "data", content.data);
  }
  return json;
}

Result<bool> ConfigMapRecords::update(const std::function<Edit(RecordContent&)>& edit) {
  if (!loaded_) {
    if (Result<void> done = read(); !done) return std::unexpected(done.error());
  }
  const std::string failed = "Failed to record the state of " + place_.target;
  for (int attempt = 1;; ++attempt) {
    RecordContent wanted = content_;
    const Edit edited = edit(wanted);
    if (edited == Edit::none) return true;
    if (edited == Edit::refused) return false;
    const std::string body = encode(wanted);
    if (body.size() > kRecordSizeLimit) {
      return fail("The " + what_ + " of " + place_.target + " is too large for one ConfigMap (" +
                  std::to_string(body.size()) + " bytes)");
    }
    KubectlAnswer answer = kubectlWriteObject(place_.namespaceName, resourceVersion_.empty() ? "create" : "replace",
                                              body, callLimits());
    if (answer.succeeded) {
      if (keep(answer.output)) return true;
      // Written, but its answer did not read: what it holds now is read
      // afresh when it is next needed.
      loaded_ = false;
      return true;
    }
    if (!anotherWriter(answer)) return std::unexpected(kubectlFailure(failed, answer, place_.namespaceName));
    if (attempt == kRecordWriteTries) {
      return fail(failed + ": it kept changing (" + std::to_string(kRecordWriteTries) + " conflicts)");
    }
    // A failure in between is the write's.
    if (Result<void> reread = readAs(failed); !reread) return std::unexpected(reread.error());
  }
}

}  // namespace quorvane
