// Rendering speed and memory of the template engine on a generated
// manifest-like template of about 200 KB with a few thousand actions.
//
// Besides the usual Google Benchmark flags, --dump_template=FILE writes the
// template to FILE and its variables to FILE.vars (NAME=VALUE lines with the
// escapes \\ \n \r \t \0 \xHH) and exits, so that bench/template-vs-go can
// render the very same input with Go.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <string_view>

#include "template/template.h"

// Every heap allocation of the process is counted, so that a benchmark can
// report what one render allocates. GCC cannot see that these replacements
// pair malloc with free and warns where it inlines them into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> allocatedBytes{0};
std::atomic<size_t> allocationCount{0};
}  // namespace

void* operator new(size_t size) {
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using quorvane::tmpl::manifestFunctions;
using quorvane::tmpl::Template;
using quorvane::tmpl::Variables;

// One Deployment per service, each with about fifteen actions: plain
// variables, pipelines into the manifest functions, printf, if and with.
std::string generateTemplate() {
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i) {
    const std::string n = std::to_string(i);
    text += "---\n# service " + n +
            "\n"
            "apiVersion: apps/v1\n"
            "kind: Deployment\n"
            "metadata:\n"
            "  name: svc-" + n + "\n"
            "  namespace: {{.NAMESPACE}}\n"
            "  labels:\n"
            "    app: svc-" + n + "\n"
            "    commit: \"{{.TAG}}\"\n"
            "    team: {{ .TEAM | ToLower }}\n"
            "  annotations:\n"
            "    image: \"{{ .IMAGE | TrimPrefix \"registry.example.com/\" }}\"\n"
            "spec:\n"
            "  replicas: {{ if eq .NAMESPACE \"production\" }}3{{ else }}1{{ end }}\n"
            "  template:\n"
            "    spec:\n"
            "      containers:\n"
            "        - name: svc-" + n + "\n"
            "          image: {{.IMAGE}}\n"
            "          args: [\"--env={{ .ENVIRONMENT | ToUpper }}\", \"--region={{.REGION}}\"]\n"
            "          env:\n"
            "            - name: DATABASE_URL\n"
            "              value: \"{{ .DATABASE_URL | Replace \"db\" \"db-" + n + "\" }}\"\n"
            "            - name: RELEASE\n"
            "              value: \"{{ printf \"%s-%d\" .RELEASE " + n + " }}\"\n"
            "            - name: DESCRIPTION\n"
            "              value: \"{{ Title .DESCRIPTION }}\"\n"
            "          resources:\n"
            "            limits: {cpu: \"{{ .CPU_LIMIT }}\", memory: \"{{ .MEMORY_LIMIT | "
            "TrimSuffix \"i\" }}\"}\n"
            "{{- with .OPTIONAL }}\n"
            "          note: {{ . }}\n"
            "{{- end }}\n";
  }
  return text;
}

// A pipeline's environment: the variables the template uses and the usual
// noise of a CI job.
Variables generateVariables() {
  Variables vars = {
      {"NAMESPACE", "staging"},
      {"TAG", "0123456789abcdef0123456789abcdef01234567"},
      {"TEAM", "Payments-Core"},
      {"IMAGE", "registry.example.com/payments/api:v2.3.1+build.1842"},
      {"ENVIRONMENT", "staging"},
      {"REGION", "eu-west-1"},
      {"DATABASE_URL", "postgres://app@db.internal:5432/payments?sslmode=require&pool=20"},
      {"RELEASE", "2024.06"},
      {"DESCRIPTION", "payment api for the checkout flow"},
      {"CPU_LIMIT", "500m"},
      {"MEMORY_LIMIT", "512Mi"},
      {"OPTIONAL", ""},
      {"HOME", "/home/runner"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"SHELL", "/bin/bash"},
      {"CI", "true"},
      {"CI_COMMIT_MESSAGE", "Fix \"retry\" logic & add <timeouts>"},
  };
  for (int i = 0; i < 30; ++i) {
    vars["CI_VARIABLE_" + std::to_string(i)] = "value-" + std::to_string(i * 7919);
  }
  return vars;
}

const std::string& benchTemplate() {
  static const std::string text = generateTemplate();
  return text;
}

const Variables& benchVariables() {
  static const Variables vars = generateVariables();
  return vars;
}

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto tmpl = Template::parse("config", benchTemplate(), manifestFunctions());
    if (!tmpl) {
      state.SkipWithError(tmpl.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(tmpl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchTemplate().size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Executes a parsed template again and again. The first execution (which
// also works out the escaping) happens before timing starts. The counters
// report the output size, the heap allocated per render, and how much the
// peak resident size grew over all timed renders: a flat memory profile
// keeps that near zero however many renders run.
void BM_Render(benchmark::State& state) {
  auto tmpl = Template::parse("config", benchTemplate(), manifestFunctions());
  if (!tmpl) {
    state.SkipWithError(tmpl.error().message.c_str());
    return;
  }
  std::ostringstream out;
  if (auto done = tmpl->execute(out, benchVariables()); !done) {
    state.SkipWithError(done.error().message.c_str());
    return;
  }
  const size_t outputSize = out.str().size();
  const long rssBefore = maxRssKb();
  const size_t bytesBefore = allocatedBytes.load();
  const size_t countBefore = allocationCount.load();
  for (auto _ : state) {
    out.str("");
    out.clear();
    auto done = tmpl->execute(out, benchVariables());
    benchmark::DoNotOptimize(done);
  }
  const double renders = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputSize));
  state.counters["output_bytes"] = static_cast<double>(outputSize);
  state.counters["alloc_bytes_per_render"] =
      static_cast<double>(allocatedBytes.load() - bytesBefore) / renders;
  state.counters["allocs_per_render"] =
      static_cast<double>(allocationCount.load() - countBefore) / renders;
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - rssBefore);
  state.counters["max_rss_kb"] = static_cast<double>(maxRssKb());
}
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

void BM_ParseAndRender(benchmark::State& state) {
  std::ostringstream out;
  for (auto _ : state) {
    auto tmpl = Template::parse("config", benchTemplate(), manifestFunctions());
    if (!tmpl) {
      state.SkipWithError(tmpl.error().message.c_str());
      return;
    }
    out.str("");
    out.clear();
    auto done = tmpl->execute(out, benchVariables());
    benchmark::DoNotOptimize(done);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * benchTemplate().size()));
}
BENCHMARK(BM_ParseAndRender)->Unit(benchmark::kMillisecond);

std::string escape(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool dumpTemplate(const std::string& path) {
  std::ofstream text(path, std::ios::binary);
  text << benchTemplate();
  std::ofstream vars(path + ".vars", std::ios::binary);
  for (const auto& [name, value] : benchVariables()) vars << name << '=' << escape(value) << '\n';
  return text.good() && vars.good();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kDump = "--dump_template=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kDump)) {
      if (!dumpTemplate(std::string(arg.substr(kDump.size())))) {
        std::fprintf(stderr, "template_bench: cannot write %s\n", argv[i] + kDump.size());
        return 1;
      }
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
