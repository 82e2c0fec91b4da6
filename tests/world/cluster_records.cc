/*
 * Reads and writes cluster objects as JSON for the tests. The lookups fetch the server's whole
 * object list, pick one entry by kind, namespace and name, and copy its fields into a plain
 * struct, whose defaults remain when the object or a copied field is absent. The seeding functions
 * go the other way: they assemble a JSON document by hand, quote the caller's strings with
 * jsonText and pass the result to the server's seed call. Nothing is kept between calls, so each
 * lookup fetches the list afresh.
 */
#include "world/cluster_records.h"

#include <simdjson.h>

#include <chrono>
#include <ctime>

#include "support/json.h"

namespace quorvane::testing {
namespace {

std::string text(simdjson::dom::element element, const char* name) {
  std::string_view value;
  return element[name].get(value) == simdjson::SUCCESS ? std::string(value) : "";
}

// Members whose value is not a string are skipped, so {"a":"1","b":2} gives only a. A missing or
// non-object member gives an empty map, the same as an empty object.
std::map<std::string, std::string> texts(simdjson::dom::element element, const char* name) {
  std::map<std::string, std::string> values;
  simdjson::dom::object object;
  if (element[name].get(object) != simdjson::SUCCESS) return values;
  for (auto field : object) {
    std::string_view value;
    if (field.value.get(value) == simdjson::SUCCESS) values.emplace(std::string(field.key), std::string(value));
  }
  return values;
}

// Finds the stored object and hands it to `read`.
template <class Read>
void withObject(const KubeApiServer& server, const std::string& kind, const std::string& namespaceName,
                const std::string& name, Read read) {
  // The parser owns the parsed document and the elements only point into it, so it has to live
  // until `read` returns; `read` must copy what it wants to keep.
  simdjson::dom::parser parser;
  std::string json = server.objectsJson();
  simdjson::dom::array objects;
  if (parser.parse(json).get(objects) != simdjson::SUCCESS) return;
  for (simdjson::dom::element object : objects) {
    simdjson::dom::element metadata = object["metadata"];
    if (text(object, "kind") == kind && text(metadata, "namespace") == namespaceName &&
        text(metadata, "name") == name) {
      // Stops at the first match. Without a match `read` is not called, and the caller's struct
      // keeps exists == false.
      read(object, metadata);
      return;
    }
  }
}

std::string jsonObject(const std::map<std::string, std::string>& values) {
  std::string out = "{";
  // The size exceeds 1 once a member follows the opening brace, so a comma precedes the second and
  // later members: a=1 and b=2 give {"a":"1","b":"2"}, and an empty map gives {}.
  for (const auto& [key, value] : values) out += (out.size() > 1 ? "," : "") + jsonText(key) + ":" + jsonText(value);
  return out + "}";
}

}  // namespace

std::string jsonText(const std::string& value) {
  std::string out;
  appendJsonString(out, value);
  return out;
}

StoredConfigMap storedConfigMap(const KubeApiServer& server, const std::string& namespaceName,
                                const std::string& name) {
  StoredConfigMap found;
  withObject(server, "ConfigMap", namespaceName, name, [&](auto object, auto metadata) {
    found.exists = true;
    found.resourceVersion = text(metadata, "resourceVersion");
    found.labels = texts(metadata, "labels");
    found.annotations = texts(metadata, "annotations");
    found.data = texts(object, "data");
  });
  return found;
}

StoredLease storedLease(const KubeApiServer& server, const std::string& namespaceName, const std::string& name) {
  StoredLease found;
  withObject(server, "Lease", namespaceName, name, [&](auto object, auto metadata) {
    found.exists = true;
    found.resourceVersion = text(metadata, "resourceVersion");
    found.annotations = texts(metadata, "annotations");
    simdjson::dom::element spec = object["spec"];
    found.holderIdentity = text(spec, "holderIdentity");
    // Shared by both reads below, so the success checks also keep a missing leaseTransitions from
    // picking up the duration.
    int64_t number = 0;
    if (spec["leaseDurationSeconds"].get(number) == simdjson::SUCCESS) found.leaseDurationSeconds = number;
    if (spec["leaseTransitions"].get(number) == simdjson::SUCCESS) found.leaseTransitions = number;
    found.acquireTime = text(spec, "acquireTime");
    found.renewTime = text(spec, "renewTime");
  });
  return found;
}

void seedConfigMap(const KubeApiServer& server, const std::string& namespaceName, const std::string& name,
                   const std::map<std::string, std::string>& data,
                   const std::map<std::string, std::string>& annotations) {
  server.seed({R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":)" + jsonText(name) +
               R"(,"namespace":)" + jsonText(namespaceName) +
               R"(,"labels":{"app.kubernetes.io/managed-by":"quorvane"},"annotations":)" + jsonObject(annotations) +
               R"(},"data":)" + jsonObject(data) + "}"});
}

void seedLease(const KubeApiServer& server, const std::string& namespaceName, const std::string& name,
               const std::string& holder, long long seconds, const std::string& renewTime) {
  // renewTime is also used as acquireTime, so the lease looks as if it was never renewed after it
  // was taken.
  server.seed({R"({"apiVersion":"coordination.k8s.io/v1","kind":"Lease","metadata":{"name":)" + jsonText(name) +
               R"(,"namespace":)" + jsonText(namespaceName) +
               R"(,"annotations":{"quorvane/host":"elsewhere","quorvane/pid":"4242"}},"spec":{"holderIdentity":)" +
               jsonText(holder) + R"(,"leaseDurationSeconds":)" + std::to_string(seconds) +
               R"(,"acquireTime":)" + jsonText(renewTime) + R"(,"renewTime":)" + jsonText(renewTime) + "}}"});
}

// Only whole seconds are kept and the fraction is written as six zeros, so two calls within one
// second can return equal text. A negative offset gives a past moment: microTime(-60) is a minute
// ago.
std::string microTime(double offsetSeconds) {
  auto moment = std::chrono::system_clock::now() +
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(offsetSeconds));
  std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char out[64];
  std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
  return out;
}

std::string stateRecordValue(const std::string& uri, const std::string& commit) {
  return "{\"uri\": " + jsonText(uri) + ", \"commit\": " + jsonText(commit) + "}";
}

}  // namespace quorvane::testing
