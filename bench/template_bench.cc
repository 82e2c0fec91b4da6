// Speed and memory of the template engine on generated manifest-like
// templates: the main one of about 200 KB with a few thousand actions, and a
// series of about 20 KB, 200 KB and 2 MB whose nesting of range, if, define
// and with grows with their size. A render is the whole of what the tool does
// with a manifest: parse, escape, execute.
//
// Besides the usual Google Benchmark flags:
//   --dump_templates=DIR  writes the generated templates to DIR/NAME.tmpl and
//                         their variables to DIR/NAME.tmpl.vars (NAME=VALUE
//                         lines with the escapes \\ \n \r \t \0 \xHH), lists
//                         them in DIR/index, and exits, so that
//                         bench/template-vs-go can render the very same
//                         inputs with Go;
//   --templates=INDEX     also renders the templates an index lists, one
//                         "NAME<TAB>FUNCS<TAB>FILE" a line (FUNCS "manifest"
//                         or "none"; variables in FILE.vars), as
//                         BM_RenderFile/NAME.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "template/arena.h"
#include "template/template.h"

// Every heap allocation of the process is counted, so that a benchmark can
// report what one render allocates in all and the most it holds at once.
// GCC cannot see that these replacements pair malloc with free and warns
// where it inlines them into library code.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<size_t> allocatedBytes{0};
std::atomic<size_t> allocationCount{0};
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};
}  // namespace

void* operator new(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  allocatedBytes.fetch_add(size, std::memory_order_relaxed);
  allocationCount.fetch_add(1, std::memory_order_relaxed);
  size_t live = liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  size_t peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p) liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using quorvane::tmpl::FunctionTable;
using quorvane::tmpl::manifestFunctions;
using quorvane::tmpl::Template;
using quorvane::tmpl::Variables;

// One Deployment per service, with about fifteen actions: plain variables,
// pipelines into the manifest functions, printf, if and with.
std::string serviceBlock(const std::string& n) {
  return "---\n# service " + n +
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

// Sidecar entries of service `n` from nesting level `level` down to
// `depth`. The outermost level loops over the variables and picks one; the
// levels inside cycle through if/else, a call of a template defined for
// the purpose (its definition goes to `defines`), with, and a loop over an
// optional list that is not set.
std::string sidecars(const std::string& n, int level, int depth, std::string& defines) {
  const std::string pad(10 + 2 * level, ' ');
  if (level == depth) {
    return pad + "- name: leaf-" + n + "\n" + pad + "  image: \"{{ $.IMAGE | TrimSuffix \"+build.1842\" }}\"\n" +
           pad + "  region: {{ $.REGION }}\n";
  }
  const std::string inner = sidecars(n, level + 1, depth, defines);
  const std::string tag = n + "-" + std::to_string(level);
  if (level == 0) {
    return "{{- range $name, $value := $ }}{{ if eq $name \"REGION\" }}\n" + pad + "- name: region-" + tag + "\n" +
           pad + "  value: \"{{ $value }}\"\n" + inner + "{{- end }}{{ end }}\n";
  }
  switch ((level - 1) % 4) {
    case 0:
      return "{{- if ne $.NAMESPACE \"production\" }}\n" + pad + "- name: debug-" + tag + "\n" + pad +
             "  level: \"{{ $.ENVIRONMENT | ToLower }}\"\n" + inner + "{{- else }}\n" + pad + "- name: prod-" +
             tag + "\n{{- end }}\n";
    case 1:
      defines += "{{- define \"sidecar-" + tag + "\" }}\n" + pad + "- name: defined-" + tag + "\n" + pad +
                 "  release: \"{{ .RELEASE }}\"\n" + inner + "{{- end }}\n";
      return "{{- template \"sidecar-" + tag + "\" $ }}\n";
    case 2:
      return "{{- with $.TEAM }}\n" + pad + "- name: team-" + tag + "\n" + pad + "  team: {{ . | ToLower }}\n" +
             inner + "{{- end }}\n";
    default:
      return "{{- range $.EXTRA_SIDECARS }}\n" + pad + "- name: extra-" + tag + "\n" + pad + "  image: {{ . }}\n" +
             inner + "{{- else }}\n" + pad + "- name: none-" + tag + "\n{{- end }}\n";
  }
}

// Services until the text reaches `size` bytes; with `depth` > 0 each one
// also has sidecars nested that deep.
std::string generateTemplate(size_t size, int depth) {
  std::string text;
  for (int i = 0; text.size() < size; ++i) {
    const std::string n = std::to_string(i);
    text += serviceBlock(n);
    if (depth > 0) {
      std::string defines;
      text += "          sidecars:\n" + sidecars(n, 0, depth, defines) + defines;
    }
  }
  return text;
}

// A pipeline's environment: the variables the templates use and the usual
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

struct Input {
  std::string name;
  std::string text;
  const FunctionTable* functions;
  Variables variables;
  int depth = 0;  // nesting of the sized series
};

const FunctionTable kNoFunctions;

// The main template (the shape the engine was first measured on) and the
// sized series: ten times the size, one level deeper.
const std::vector<Input>& generatedInputs() {
  static const std::vector<Input> inputs = [] {
    std::vector<Input> v;
    v.push_back({"main", generateTemplate(200 * 1024, 0), &manifestFunctions(), generateVariables()});
    const struct {
      const char* name;
      size_t size;
      int depth;
    } sizes[] = {{"20k", 20 * 1024, 3}, {"200k", 200 * 1024, 4}, {"2m", 2048 * 1024, 5}};
    for (const auto& s : sizes)
      v.push_back({s.name, generateTemplate(s.size, s.depth), &manifestFunctions(), generateVariables(), s.depth});
    return v;
  }();
  return inputs;
}

const Input& mainInput() { return generatedInputs()[0]; }

// Output into a string that keeps its room from one render to the next, as
// a reused buffer does.
class ReusedBuffer : public std::streambuf {
 public:
  void reset() { text_.clear(); }
  size_t size() const { return text_.size(); }
  size_t capacity() const { return text_.capacity() + 1; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_.append(s, size_t(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) text_ += traits_type::to_char_type(c);
    return c;
  }

 private:
  std::string text_;
};

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Parse(benchmark::State& state) {
  const Input& in = mainInput();
  for (auto _ : state) {
    auto tmpl = Template::parse("config", in.text, *in.functions);
    if (!tmpl) {
      state.SkipWithError(tmpl.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(tmpl);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Executes a parsed template again and again. The first execution (which
// also works out the escaping) happens before timing starts. Besides the
// heap allocated per execution, the counters report how much the peak
// resident size grew over all timed executions: a flat memory profile keeps
// that near zero however many run.
void BM_Execute(benchmark::State& state) {
  const Input& in = mainInput();
  auto tmpl = Template::parse("config", in.text, *in.functions);
  if (!tmpl) {
    state.SkipWithError(tmpl.error().message.c_str());
    return;
  }
  ReusedBuffer buffer;
  std::ostream out(&buffer);
  if (auto done = tmpl->execute(out, in.variables); !done) {
    state.SkipWithError(done.error().message.c_str());
    return;
  }
  const size_t outputSize = buffer.size();
  const long rssBefore = maxRssKb();
  const size_t bytesBefore = allocatedBytes.load();
  const size_t countBefore = allocationCount.load();
  for (auto _ : state) {
    buffer.reset();
    auto done = tmpl->execute(out, in.variables);
    benchmark::DoNotOptimize(done);
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * outputSize));
  state.counters["output_bytes"] = static_cast<double>(outputSize);
  state.counters["alloc_bytes_per_render"] = static_cast<double>(allocatedBytes.load() - bytesBefore) / runs;
  state.counters["allocs_per_render"] = static_cast<double>(allocationCount.load() - countBefore) / runs;
  state.counters["rss_growth_kb"] = static_cast<double>(maxRssKb() - rssBefore);
}
BENCHMARK(BM_Execute)->Unit(benchmark::kMillisecond);

// Parses, escapes and executes `in` again and again into a reused buffer.
// Counters: what one render allocates in all, the most heap it holds at
// once, and what the engine keeps between renders (arena blocks and
// buffers, for the next render). The heap kept counts toward every render's
// peak: both are measured from before the first render, with no arena
// blocks kept from the benchmarks before.
void renderLoop(benchmark::State& state, const Input& in) {
  ReusedBuffer buffer;
  std::ostream out(&buffer);
  size_t peakGrowth = 0;
  quorvane::tmpl::releaseArenaCache();
  const size_t liveBefore = liveBytes.load();
  const size_t bytesBefore = allocatedBytes.load();
  const size_t countBefore = allocationCount.load();
  for (auto _ : state) {
    buffer.reset();
    const size_t output = buffer.capacity();  // the caller's, not the engine's
    peakBytes.store(liveBytes.load());
    {
      auto tmpl = Template::parse("config", in.text, *in.functions);
      if (!tmpl) {
        state.SkipWithError(tmpl.error().message.c_str());
        return;
      }
      auto done = tmpl->execute(out, in.variables);
      if (!done) {
        state.SkipWithError(done.error().message.c_str());
        return;
      }
    }
    peakGrowth = std::max(peakGrowth, peakBytes.load() - output - liveBefore);
  }
  const double runs = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
  state.counters["template_bytes"] = static_cast<double>(in.text.size());
  state.counters["output_bytes"] = static_cast<double>(buffer.size());
  state.counters["depth"] = in.depth;
  state.counters["alloc_bytes_per_render"] = static_cast<double>(allocatedBytes.load() - bytesBefore) / runs;
  state.counters["allocs_per_render"] = static_cast<double>(allocationCount.load() - countBefore) / runs;
  state.counters["peak_heap_bytes"] = static_cast<double>(peakGrowth);
  state.counters["kept_bytes"] = static_cast<double>(liveBytes.load() - buffer.capacity() - liveBefore);
}

void BM_Render(benchmark::State& state) { renderLoop(state, mainInput()); }
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);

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

std::string unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '0': out += '\0'; break;
      case 'x':
        out += static_cast<char>(std::strtol(std::string(value.substr(i + 1, 2)).c_str(), nullptr, 16));
        i += 2;
        break;
      default: out += value[i]; break;
    }
  }
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool dumpTemplates(const std::string& dir) {
  std::ofstream index(dir + "/index");
  for (const Input& in : generatedInputs()) {
    const std::string path = dir + "/" + in.name + ".tmpl";
    std::ofstream text(path, std::ios::binary);
    text << in.text;
    std::ofstream vars(path + ".vars", std::ios::binary);
    for (const auto& [name, value] : in.variables) vars << name << '=' << escape(value) << '\n';
    index << in.name << "\tmanifest\t" << path << '\n';
    if (!text.good() || !vars.good()) return false;
  }
  return index.good();
}

// Reads an index of templates (see the top of this file).
bool loadTemplates(const std::string& indexPath, std::vector<Input>& out) {
  std::ifstream index(indexPath);
  if (!index) return false;
  std::string line;
  while (std::getline(index, line)) {
    std::istringstream fields(line);
    std::string name, funcs, path;
    if (!std::getline(fields, name, '\t') || !std::getline(fields, funcs, '\t') || !std::getline(fields, path))
      return false;
    Input in{name, readFile(path), funcs == "none" ? &kNoFunctions : &manifestFunctions(), {}};
    std::ifstream vars(path + ".vars");
    for (std::string v; std::getline(vars, v);) {
      size_t eq = v.find('=');
      if (eq != std::string::npos) in.variables[v.substr(0, eq)] = unescape(std::string_view(v).substr(eq + 1));
    }
    out.push_back(std::move(in));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kDump = "--dump_templates=";
  constexpr std::string_view kTemplates = "--templates=";
  static std::vector<Input> files;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kDump)) {
      if (!dumpTemplates(std::string(arg.substr(kDump.size())))) {
        std::fprintf(stderr, "template_bench: cannot write into %s\n", argv[i] + kDump.size());
        return 1;
      }
      return 0;
    }
    if (arg.starts_with(kTemplates)) {
      if (!loadTemplates(std::string(arg.substr(kTemplates.size())), files)) {
        std::fprintf(stderr, "template_bench: cannot read the index %s\n", argv[i] + kTemplates.size());
        return 1;
      }
      continue;
    }
    rest.push_back(argv[i]);
  }
  for (size_t k = 1; k < generatedInputs().size(); ++k) {
    const Input& in = generatedInputs()[k];
    benchmark::RegisterBenchmark(("BM_RenderSized/" + in.name).c_str(),
                                 [&in](benchmark::State& state) { renderLoop(state, in); })
        ->Unit(benchmark::kMillisecond);
  }
  for (const Input& in : files) {
    benchmark::RegisterBenchmark(("BM_RenderFile/" + in.name).c_str(),
                                 [&in](benchmark::State& state) { renderLoop(state, in); })
        ->Unit(benchmark::kMicrosecond);
  }
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
