// Whole runs with applyOrder "kinds" through the real kubectl (CTest runs
// this suite as e2e.ordering.v1.20 and e2e.ordering.v1.35) against the test
// world's API server: definitions established before their resources,
// stages within a wave, waves gated on readiness across repositories, the
// dry run's plan, pruning in reverse; and, without the key, every request
// and log line as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "world/real_cluster.h"
#include "world/source_repo.h"
#include "world/temp_dir.h"
#include "world/world.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kDefinitionRef = "CustomResourceDefinition.v1.apiextensions.k8s.io/widgets.example.com";
const std::string kDefinitionPath = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com";

const std::string kDefinition =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
    "  name: widgets.example.com\nspec:\n  group: example.com\n  scope: Namespaced\n"
    "  names:\n    plural: widgets\n    singular: widget\n    kind: Widget\n"
    "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
    "      openAPIV3Schema:\n        type: object\n        x-kubernetes-preserve-unknown-fields: true\n";
const std::string kWidget = "apiVersion: example.com/v1\nkind: Widget\nmetadata:\n  name: blue\nspec:\n  size: 3\n";

// A Deployment that runs as the ServiceAccount "web" with the ConfigMap
// "settings" in its environment.
const std::string kWeb =
    "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\nspec:\n  replicas: 2\n"
    "  selector:\n    matchLabels:\n      app: web\n  template:\n    metadata:\n      labels:\n"
    "        app: web\n    spec:\n      serviceAccountName: web\n      containers:\n      - name: web\n"
    "        image: registry.example.com/web:1\n        envFrom:\n        - configMapRef:\n"
    "            name: settings\n";

// An object's metadata with `annotations` ("KEY: VALUE" lines) added.
std::string annotated(std::string manifest, const std::vector<std::string>& annotations) {
  std::string lines = "  annotations:\n";
  for (const std::string& annotation : annotations) lines += "    " + annotation + "\n";
  const std::size_t name = manifest.find("  name: ");
  const std::size_t after = manifest.find('\n', name) + 1;
  return manifest.insert(after, lines);
}

std::string crdStatus(const std::string& established) {
  return R"({"conditions":[{"type":"NamesAccepted","status":"True","reason":"NoConflicts","message":"no conflicts found"},)"
         R"({"type":"Established","status":")" +
         established + R"(","reason":"Installing","message":"the initial names have been accepted"}]})";
}

// The messages from the first that begins with `first` up to, and without,
// the first after it that begins with `end`.
std::vector<std::string> between(const Outcome& outcome, const std::string& first, const std::string& end) {
  std::vector<std::string> messages = from(outcome, first);
  auto stop = std::find_if(messages.begin() + (messages.empty() ? 0 : 1), messages.end(),
                           [&](const std::string& message) { return message.starts_with(end); });
  return {messages.begin(), stop};
}

class OrderingTest : public RealKubectlTest {
 protected:
  OrderingTest() { writeConfig(); }

  // wd/config.yaml with applyOrder "kinds" and `more`.
  void writeConfig(const std::string& more = "") const { RealKubectlTest::writeConfig("applyOrder: kinds\n" + more); }

  // Empties the manifest folder and the cluster, for another case.
  void startOver() const {
    fs::remove_all(temp_.path() / "wd" / "k8s");
    fs::create_directories(temp_.path() / "wd" / "k8s");
    server_.reset();
  }

  // The positions of the requests that begin with `prefix`, in order.
  std::vector<std::size_t> positions(const std::vector<std::string>& requests, const std::string& prefix) const {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (requests[i].starts_with(prefix)) found.push_back(i);
    }
    return found;
  }

  // A repository of this test, served over HTTP, holding `files`.
  std::pair<std::string, std::string> repository(const std::string& name,
                                                  const std::map<std::string, std::string>& files) {
    const std::string full = "ordering-" + name + "-" + kubectl_.version() + "-" + std::to_string(++repositories_);
    repos_.push_back(std::make_unique<SourceRepo>(world().repos().string(), full));
    return {world().http().url(full + ".git"), repos_.back()->commit(files)};
  }

  std::vector<std::unique_ptr<SourceRepo>> repos_;
  static inline int repositories_ = 0;
};

// A first deployment of a definition and its custom resource, in one file
// and in two files that sort the wrong way: the definition goes first and is
// read back until established (here on its third read), then the resource is
// applied. In the files order, the wrongly sorted pair fails as kubectl
// fails without the definition.
TEST_F(OrderingTest, ADefinitionIsEstablishedBeforeItsResourcesAreApplied) {
  const std::vector<std::map<std::string, std::string>> layouts = {
      {{"widgets.yaml", kDefinition + "---\n" + kWidget}},
      {{"a-widget.yaml", kWidget}, {"b-definition.yaml", kDefinition}},
  };
  for (const auto& files : layouts) {
    startOver();
    for (const auto& [name, text] : files) writeManifest(name, text);
    const std::string definitionLine = "./k8s/" + files.rbegin()->first + " (wave 0, definitions)";
    const std::string widgetLine = "./k8s/" + files.begin()->first + " (wave 0, other)";
    server_.scriptStatus("CustomResourceDefinition", "", "widgets.example.com",
                         {crdStatus("False"), crdStatus("False"), crdStatus("True")});

    Outcome outcome = run();
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    EXPECT_THAT(from(outcome, "Apply order:"),
                ElementsAre("Apply order: wave 0: 1 definition, 1 other", definitionLine,
                            "customresourcedefinition.apiextensions.k8s.io/widgets.example.com created",
                            "Established: " + kDefinitionRef, widgetLine, "widget.example.com/blue created"));
    std::vector<std::string> requests = resourceRequests();
    std::vector<std::size_t> created = positions(requests, "POST /apis/apiextensions.k8s.io/v1/customresourcedefinitions");
    std::vector<std::size_t> reads = positions(requests, "GET " + kDefinitionPath);
    std::vector<std::size_t> widget = positions(requests, "POST /apis/example.com/v1/namespaces/dev/widgets");
    ASSERT_EQ(created.size(), 1u);
    ASSERT_EQ(widget.size(), 1u);
    // kubectl's own read before it creates the definition, then three reads.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_LT(reads[0], created[0]);
    EXPECT_LT(created[0], reads[1]);
    EXPECT_LT(reads[3], widget[0]);
    EXPECT_TRUE(stored("dev/Widget/blue"));
  }

  startOver();
  RealKubectlTest::writeConfig();
  writeManifest("a-widget.yaml", kWidget);
  writeManifest("b-definition.yaml", kDefinition);
  Outcome files = run();
  EXPECT_EQ(files.exitStatus, 1);
  EXPECT_EQ(files.logMessages().back(), "Failed to apply kubernetes config: exit status 1");
  EXPECT_FALSE(stored("dev/Widget/blue"));
}

// A definition that never becomes established stops the run at crdTimeout,
// saying why, and nothing after it is applied.
TEST_F(OrderingTest, ADefinitionNeverEstablishedStopsTheRun) {
  writeConfig("crdTimeout: 3s\n");
  writeManifest("widgets.yaml", kDefinition + "---\n" + kWidget);
  server_.scriptStatus("CustomResourceDefinition", "", "widgets.example.com", {crdStatus("False")});
  Outcome outcome = run();
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.logMessages().back(),
            kDefinitionRef + " not established after 3s: Established Installing: the initial names have been accepted");
  EXPECT_THAT(outcome.logMessages(), Not(Contains(StartsWith("./k8s/widgets.yaml (wave 0, other)"))));
  EXPECT_FALSE(stored("dev/Widget/blue"));
}

// The configuration of a Deployment, in a file that sorts after it, is
// applied before it; a document's Argo CD sync wave orders it, and the
// tool's own annotation wins over it.
TEST_F(OrderingTest, ConfigurationBeforeTheApplicationThatNeedsIt) {
  writeManifest("app.yaml", annotated(configMapManifest("schema"), {"argocd.argoproj.io/sync-wave: \"-1\""}) +
                                "---\n" + kWeb);
  writeManifest("settings.yaml",
                annotated(configMapManifest("settings"),
                          {"quorvane.io/wave: \"0\"", "argocd.argoproj.io/sync-wave: \"-1\""}) +
                    "---\napiVersion: v1\nkind: ServiceAccount\nmetadata:\n  name: web\n");
  Outcome outcome = run();
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
  EXPECT_THAT(from(outcome, "Apply order:"),
              ElementsAre("Apply order: wave -1: 1 config; wave 0: 2 config, 1 other",
                          "./k8s/app.yaml (wave -1, config)", "configmap/schema created",
                          "./k8s/settings.yaml (wave 0, config)",
                          "configmap/settings created\nserviceaccount/web created", "./k8s/app.yaml (wave 0, other)",
                          "deployment.apps/web created"));
  std::vector<std::string> writes;
  for (const std::string& request : resourceRequests()) {
    if (request.starts_with("POST /api/v1/namespaces/dev") || request.starts_with("POST /apis/apps")) {
      writes.push_back(request.substr(0, request.find('?')));
    }
  }
  EXPECT_THAT(writes, ElementsAre("POST /api/v1/namespaces/dev/configmaps", "POST /api/v1/namespaces/dev/configmaps",
                                  "POST /api/v1/namespaces/dev/serviceaccounts",
                                  "POST /apis/apps/v1/namespaces/dev/deployments"));
}

// With -wait, a repository in wave 0 is waited for before one in wave 1 is
// applied. When its rollout fails, the later wave is held back and named;
// the first repository's commit is recorded, the second's not. Once the
// first is ready, the next run applies the second (the first, pinned, logs
// its files and applies nothing).
TEST_F(OrderingTest, AFailedWaveHoldsBackTheNextRepository) {
  auto [database, databaseCommit] = repository("db", {{"k8s/db.yaml", deploymentManifest("db")}});
  auto [application, applicationCommit] = repository("app", {{"k8s/web.yaml", deploymentManifest("web")}});
  writeConfig("waitTimeout: 30s\nrepositories:\n- name: db\n  uri: " + database + "\n- name: app\n  uri: " +
              application + "\n  wave: 1\n");
  server_.scriptStatus(
      "Deployment", "dev", "db",
      {R"({"replicas":2,"updatedReplicas":2,"availableReplicas":0,"conditions":[{"type":"Progressing",)"
       R"("status":"False","reason":"ProgressDeadlineExceeded","message":"ReplicaSet \"db-1\" has timed out progressing."}]})"});

  Outcome failed = runWithRedis({"-wait"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_THAT(from(failed, "Not ready:"),
              ElementsAre("Not ready: Deployment.v1.apps/db (from " + database + " " + databaseCommit +
                              " db.yaml): ProgressDeadlineExceeded: ReplicaSet \"db-1\" has timed out progressing.",
                          "Not applied: wave 1 (1 object)", "Rollout failed: Deployment.v1.apps/db"))
      << failed.errors;
  EXPECT_EQ(world().redisValue("quorvane/dev/" + database), databaseCommit);
  EXPECT_EQ(world().redisValue("quorvane/dev/" + application), "(nil)");
  EXPECT_FALSE(stored("dev/Deployment/web"));

  server_.scriptStatus("Deployment", "dev", "db", {deploymentStatus(2, 2)});
  server_.scriptStatus("Deployment", "dev", "web", {deploymentStatus(2, 2)});
  Outcome next = runWithRedis({"-wait"});
  ASSERT_EQ(next.exitStatus, 0) << next.errors;
  EXPECT_THAT(next.logMessages(), Contains(database + " " + databaseCommit + " db.yaml"));
  EXPECT_THAT(between(next, "Apply order:", "All "),
              ElementsAre("Apply order: wave 1: 1 other", application + " " + applicationCommit + " web.yaml (wave 1, other)",
                          "deployment.apps/web created", "Waiting for 1 object to become ready (timeout 30s)",
                          "Ready: Deployment.v1.apps/web"));
  EXPECT_EQ(world().redisValue("quorvane/dev/" + application), applicationCommit);
}

// What cannot be ordered stops the run before anything is applied: a wave
// that is not an integer, naming the file and the object, and a file that is
// not YAML.
TEST_F(OrderingTest, AnInvalidWaveOrYamlAppliesNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {annotated(configMapManifest("b"), {"quorvane.io/wave: \"1.5\""}),
       "Invalid wave \"1.5\" of ConfigMap/b in ./k8s/b.yaml: quorvane.io/wave must be an integer from "
       "-2147483648 to 2147483647"},
      {"apiVersion: v1\nkind: ConfigMap\nmetadata: {name: b\n",
       "Cannot order ./k8s/b.yaml: not valid YAML: yaml: line 4: did not find expected ',' or '}'"},
  };
  for (const auto& [text, error] : cases) {
    startOver();
    createNamespace();
    writeManifest("a.yaml", configMapManifest("a"));
    writeManifest("b.yaml", text);
    server_.resetRequests();
    Outcome outcome = run();
    EXPECT_EQ(outcome.exitStatus, 1);
    EXPECT_EQ(outcome.logMessages().back(), error) << outcome.errors;
    EXPECT_THAT(outcome.logMessages(), Not(Contains(StartsWith("Apply order:"))));
    EXPECT_THAT(resourceRequests(), ElementsAre("GET /api/v1/namespaces/dev"));
  }
}

// -dry-run -plan: the order, each part planned as a file is with its wave
// and stage, and the custom resource of a definition the run would create
// named as a creation instead of compared; the plan document says where each
// part goes. Nothing but reads and dry runs reaches the server.
TEST_F(OrderingTest, ADryRunPlansThePartsInOrder) {
  createNamespace();
  writeManifest("crd.yaml", kDefinition);
  writeManifest("widgets.yaml", kWidget + "---\n" + configMapManifest("widget-settings"));
  writeManifest("web.yaml", annotated(deploymentManifest("web"), {"quorvane.io/wave: \"1\""}));
  Outcome plan = run({"-dry-run", "-plan", "plan.json"});
  ASSERT_EQ(plan.exitStatus, 0) << plan.errors;
  std::vector<std::string> lines;
  for (const std::string& message : from(plan, "Apply order:")) {
    if (!message.starts_with("diff ")) lines.push_back(message);
  }
  EXPECT_THAT(lines, ElementsAre("Apply order: wave 0: 1 definition, 1 config, 1 other; wave 1: 1 other",
                                 "./k8s/crd.yaml (wave 0, definitions)", "./k8s/widgets.yaml (wave 0, config)",
                                 "./k8s/widgets.yaml (wave 0, other)",
                                 "Would create Widget.v1.example.com/blue: its definition is created by this run",
                                 "./k8s/web.yaml (wave 1, other)",
                                 "Plan: 4 of 4 manifests would change; 0 of 0 repositories would move"));
  const std::string document = readText(temp_.path() / "wd" / "plan.json");
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/crd.yaml\", \"wave\": 0, \"stage\": \"definitions\""));
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/widgets.yaml\", \"wave\": 0, \"stage\": \"other\", "
                                  "\"changed\": true, \"diff\": \"\""));
  EXPECT_THAT(document, HasSubstr("\"file\": \"./k8s/web.yaml\", \"wave\": 1, \"stage\": \"other\""));
  for (const auto& request : server_.requests()) {
    if (request.method != "GET") {
      EXPECT_THAT(request.query, HasSubstr("dryRun=All")) << request.line();
    }
    EXPECT_THAT(request.path, Not(HasSubstr("/namespaces/dev/widgets"))) << request.line();
  }
  EXPECT_FALSE(stored("CustomResourceDefinition/widgets.example.com"));
}

// -prune deletes an ordered run's objects in the reverse of applying: the
// highest wave first, then within a wave the stages backwards, whatever the
// order the sources were recorded in (here the repository, done after wave
// 0, before the local folder, done after wave 1).
TEST_F(OrderingTest, PruningGoesBackwards) {
  auto [api, apiCommit] = repository("api", {{"k8s/api.yaml",
                                              "apiVersion: v1\nkind: Service\nmetadata:\n  name: api\nspec:\n"
                                              "  selector:\n    app: api\n  ports:\n  - port: 80\n"}});
  (void)apiCommit;
  writeConfig("pruneMax: 100%\nrepositories:\n- name: api\n  uri: " + api + "\n");
  writeManifest("settings.yaml", configMapManifest("settings"));
  writeManifest("web.yaml", annotated(deploymentManifest("web"), {"quorvane.io/wave: \"1\""}));
  Outcome first = runWithRedis({"-prune"});
  ASSERT_EQ(first.exitStatus, 0) << first.errors;
  EXPECT_THAT(world().redisValue("quorvane-objects/dev/local"), HasSubstr("\tDeployment\t\tweb\t1\n"));
  EXPECT_THAT(world().redisValue("quorvane-objects/dev/local"), HasSubstr("\tConfigMap\t\tsettings\n"));

  writeConfig("pruneMax: 100%\n");
  removeManifest("settings.yaml");
  removeManifest("web.yaml");
  server_.resetRequests();
  Outcome second = runWithRedis({"-prune"});
  ASSERT_EQ(second.exitStatus, 0) << second.errors;
  EXPECT_THAT(from(second, "Pruned:"),
              ElementsAre("Pruned: Deployment.v1.apps/web (applied from local)",
                          "Pruned: Service/api (applied from " + api + ")",
                          "Pruned: ConfigMap/settings (applied from local)"));
  std::vector<std::string> deletes;
  for (const std::string& request : resourceRequests()) {
    if (request.starts_with("DELETE ")) deletes.push_back(request.substr(0, request.find('?')));
  }
  EXPECT_THAT(deletes, ElementsAre("DELETE /apis/apps/v1/namespaces/dev/deployments/web",
                                   "DELETE /api/v1/namespaces/dev/services/api",
                                   "DELETE /api/v1/namespaces/dev/configmaps/settings"));
}

// Without the key (or with "files"), nothing of ordering happens: the same
// requests and the same log lines, in the order of the files.
TEST_F(OrderingTest, FilesIsTheOrderWithoutTheKey) {
  std::vector<std::vector<std::string>> logs;
  std::vector<std::vector<std::string>> requests;
  for (const std::string& config : {std::string(), std::string("applyOrder: files\n")}) {
    startOver();
    RealKubectlTest::writeConfig(config);
    writeManifest("a.yaml", kWeb);
    writeManifest("b.yaml", configMapManifest("settings") + "---\napiVersion: v1\nkind: ServiceAccount\n"
                                                            "metadata:\n  name: web\n");
    Outcome outcome = run();
    ASSERT_EQ(outcome.exitStatus, 0) << outcome.errors;
    logs.push_back(outcome.logMessages());
    requests.push_back(resourceRequests());
  }
  EXPECT_THAT(logs[0], ElementsAre("Namespace: dev", "namespace/dev created", "./k8s/a.yaml",
                                   "deployment.apps/web created", "./k8s/b.yaml",
                                   "configmap/settings created\nserviceaccount/web created"));
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(requests[1], requests[0]);
}

}  // namespace
}  // namespace quorvane::testing
