// One ConfigMap of the deployment state kept in the cluster, as a run reads
// and changes it: its data and annotations, read whole through kubectl and
// written back whole (kube/kubectl_object.h) with the resourceVersion they
// were read at. When another writer came between the read and the write
// (409 Conflict, or the ConfigMap created or deleted meanwhile), the
// ConfigMap is read again and only this write's own change is made over
// what it then holds, so that no write drops a key it did not mean to
// change. Labels and annotations of others are written back as they were;
// the label app.kubernetes.io/managed-by: quorvane is added.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "store/cluster_names.h"
#include "support/error.h"

namespace quorvane {

struct RecordContent {
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> annotations;
};

// What an edit did to the content it was given.
enum class Edit {
  none,     // nothing to change: nothing is written
  changed,  // write it
  refused,  // its condition does not hold: nothing is written
};

// How often a write is tried before the run gives up on it.
inline constexpr int kRecordWriteTries = 5;
// The most a ConfigMap of the state may take as written: the API server
// refuses objects past 1 MiB, and the rest is left for its own fields.
inline constexpr std::size_t kRecordSizeLimit = 900 * 1024;

class ConfigMapRecords {
 public:
  // The ConfigMap `name` of `place`; `what` ("state", "inventory") names
  // it in the size error.
  ConfigMapRecords(const ClusterPlace& place, std::string name, std::string what);

  // Reads the ConfigMap; one that is not there is empty. Errors: "Failed to
  // read the state of TARGET: ERROR" (ERROR: KubectlAnswer::error), with a
  // second line, roleNeeded's, when the API server said Forbidden; the same
  // with "the ConfigMap NAME cannot be read: WHY" as ERROR for an answer
  // that is not its JSON.
  [[nodiscard]] Result<void> read();
  bool loaded() const { return loaded_; }
  const RecordContent& content() const { return content_; }
  const std::string& name() const { return name_; }

  // Applies `edit` to what the ConfigMap holds and writes the outcome, at
  // most kRecordWriteTries times, `edit` applied again after each conflict
  // to what the ConfigMap then holds (read again). Returns false when
  // `edit` refused, true otherwise. Reads the ConfigMap first when it was
  // not read yet. Errors: read's, before the first try; "The WHAT of TARGET
  // is too large for one ConfigMap (N bytes)" (N: the ConfigMap's JSON as it
  // would be written, past kRecordSizeLimit; nothing is written); "Failed to
  // record the state of TARGET: ERROR" (with roleNeeded's line for
  // Forbidden), also when the read after a conflict fails; "Failed to record
  // the state of TARGET: it kept changing (5 conflicts)".
  [[nodiscard]] Result<bool> update(const std::function<Edit(RecordContent&)>& edit);

 private:
  // The ConfigMap with `content`, as JSON; with the resourceVersion read
  // when there is one.
  std::string encode(const RecordContent& content) const;
  // read(), its errors beginning with `failed`.
  Result<void> readAs(const std::string& failed);
  // Takes the ConfigMap's JSON as kubectl printed it.
  Result<void> keep(std::string& json);

  ClusterPlace place_;
  std::string name_;
  std::string what_;
  bool loaded_ = false;
  std::string resourceVersion_;  // empty: the ConfigMap is not there
  std::map<std::string, std::string> labels_;
  RecordContent content_;
};

}  // namespace quorvane
