// Rendering throughput on a manifest-like template of about 200 KB with a
// few thousand actions and pipelines, parsed once and rendered repeatedly.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "template/template.h"

namespace {

using quorvane::tmpl::Template;
using quorvane::tmpl::Variables;

std::string manifestTemplate() {
  const std::string block = R"(---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: {{.APP}}-worker
  namespace: {{.NAMESPACE}}
  labels:
    app: {{.APP | ToLower}}
    version: "{{.TAG | TrimPrefix "v"}}"
    team: {{.TEAM | Title}}
spec:
  replicas: {{if .REPLICAS}}{{.REPLICAS}}{{else}}1{{end}}
  template:
    metadata:
      annotations:
        checksum: {{.CHECKSUM}}
    spec:
      containers:
      - name: {{.APP}}
        image: {{.REGISTRY}}/{{.APP}}:{{.TAG}}
        args: ["--log-level={{.LOG_LEVEL | ToUpper}}", "--region={{.REGION}}"]
        env:
        - name: DATABASE_URL
          value: "{{.DB_URL | Replace "localhost" "db.internal"}}"
        - name: FEATURE_FLAGS
          value: "{{.FLAGS}}"
        - name: MISSING
          value: "{{.NOT_SET}}"
        resources:
          limits: {cpu: "{{.CPU}}", memory: "{{.MEMORY}}"}
)";
  std::string text;
  while (text.size() < 200 * 1024) text += block;
  return text;
}

Variables manifestVariables() {
  return {{"APP", "billing-api"},      {"NAMESPACE", "production"},
          {"TAG", "v2.14.3+build.77"}, {"TEAM", "payments core"},
          {"REPLICAS", "3"},           {"CHECKSUM", "9f86d081884c7d659a2feaa0c55ad015"},
          {"REGISTRY", "registry.example.com/platform"},
          {"LOG_LEVEL", "info"},       {"REGION", "eu-west-1"},
          {"DB_URL", "postgres://app:secret@localhost:5432/billing?sslmode=require"},
          {"FLAGS", "a=1,b=2,c=\"x\""}, {"CPU", "500m"},
          {"MEMORY", "512Mi"}};
}

void BM_RenderManifest(benchmark::State& state) {
  const std::string text = manifestTemplate();
  auto t = Template::parse("config", text, quorvane::tmpl::manifestFunctions());
  if (!t) {
    state.SkipWithError(t.error().message.c_str());
    return;
  }
  const Variables vars = manifestVariables();
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    auto r = t->execute(out, vars);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    bytes += out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_RenderManifest)->Unit(benchmark::kMicrosecond);

void BM_ParseManifest(benchmark::State& state) {
  const std::string text = manifestTemplate();
  for (auto _ : state) {
    auto t = Template::parse("config", text, quorvane::tmpl::manifestFunctions());
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseManifest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
