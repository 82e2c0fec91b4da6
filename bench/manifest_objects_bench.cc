// Time per MB of reading a rendered file's objects, from 1 KB to 10 MB: the
// event reader (parseManifestDocuments) against the document loader it
// replaced (loader_manifest_objects.h), for four shapes of file:
//   plain     Deployments, Services and ConfigMaps, one a document;
//   anchors   one ConfigMap whose every value is anchored and aliased once;
//   nested-flow   documents nested 1000 deep (the deepest accepted) in
//                 flow sequences: libyaml's scanner walks its list of
//                 possible keys, one per open flow collection, at every
//                 token, so these cost about 1000 times a plain file for
//                 either reader;
//   nested-block  documents nested 1000 deep in block sequences;
//   too-deep      one document nested as deep as its size allows, which the
//                 event reader refuses after 1000 levels.
// The loader is quadratic in anchors and in depth: it is measured up to the
// size where one read takes seconds. After the runs, a table gives both
// figures and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "kube/manifest_objects.h"
#include "loader_manifest_objects.h"

namespace {

constexpr std::size_t kKB = 1000;
constexpr std::size_t kSizes[] = {kKB, 10 * kKB, 100 * kKB, 1000 * kKB, 10000 * kKB};

// Appends `unit(i)` for i = 0, 1, ... until `text` holds `size` bytes.
std::string fill(std::string text, std::size_t size, std::string_view tail,
                 const std::function<std::string(std::size_t)>& unit) {
  for (std::size_t i = 0; text.size() + tail.size() < size; ++i) text += unit(i);
  return text + std::string(tail);
}

std::string plainFile(std::size_t size) {
  return fill("", size, "", [](std::size_t i) {
    std::string n = std::to_string(i);
    return "---\napiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web-" + n +
           "\n  labels: {app: web}\nspec:\n  replicas: 3\n  template:\n    spec:\n"
           "      containers:\n      - name: web\n        image: \"registry/web:1.2.3\"\n"
           "        ports: [{containerPort: 8080}]\n---\napiVersion: v1\nkind: Service\n"
           "metadata: {name: web-" + n + ", namespace: shop}\nspec:\n  ports:\n  - port: 80\n"
           "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: settings-" + n +
           "\ndata:\n  LOG_LEVEL: info\n";
  });
}

std::string anchorsFile(std::size_t size) {
  return fill("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: many}\ndata:\n", size, "",
              [](std::size_t i) {
                std::string n = std::to_string(i);
                return "  k" + n + ": &a" + n + " value\n  r" + n + ": *a" + n + "\n";
              });
}

// Documents of `document`, at least one.
std::string repeated(const std::string& document, std::size_t size) {
  return fill("", std::max(size, document.size()), "", [&](std::size_t) { return document; });
}

std::string nestedFlowFile(std::size_t size) {
  return repeated("---\n" + std::string(quorvane::kManifestMaxDepth, '[') +
                      std::string(quorvane::kManifestMaxDepth, ']') + "\n",
                  size);
}

std::string nestedBlockFile(std::size_t size) {
  std::string document = "---\n";
  for (int level = 0; level < quorvane::kManifestMaxDepth; ++level) document += "- ";
  return repeated(document + "x\n", size);
}

std::string tooDeepFile(std::size_t size) {
  std::size_t depth = size / 2;
  return std::string(depth, '[') + std::string(depth, ']');
}

struct Shape {
  const char* name;
  std::string (*make)(std::size_t);
  std::size_t loaderUpTo;  // the largest size the loader is measured at
};

const Shape kShapes[] = {
    {"plain", plainFile, 10000 * kKB},
    {"anchors", anchorsFile, 1000 * kKB},
    {"nested-flow", nestedFlowFile, 10000 * kKB},
    {"nested-block", nestedBlockFile, 10000 * kKB},
    {"too-deep", tooDeepFile, 100 * kKB},
};

void setPerMB(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // Inverted rate: milliseconds per megabyte.
  state.counters["ms_per_MB"] = benchmark::Counter(
      static_cast<double>(bytes) / 1e9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void readEvents(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto documents = quorvane::parseManifestDocuments(text, "bench.yaml");
    benchmark::DoNotOptimize(documents);
  }
  setPerMB(state, text.size());
}

void readLoaded(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto objects = quorvane::loader::parseManifestObjects(text);
    benchmark::DoNotOptimize(objects);
  }
  setPerMB(state, text.size());
}

// Keeps each run's figure for the table printed at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto counter = run.counters.find("ms_per_MB");
      if (counter != run.counters.end()) msPerMB[run.benchmark_name()] = counter->second.value;
    }
  }
  std::map<std::string, double> msPerMB;
};

std::string runName(const Shape& shape, std::size_t size, const char* reader) {
  return std::string("read/") + shape.name + "/" + std::to_string(size / kKB) + "KB/" + reader;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> files;
  for (const Shape& shape : kShapes) {
    for (std::size_t size : kSizes) {
      const std::string& text = files[runName(shape, size, "")] = shape.make(size);
      benchmark::RegisterBenchmark(runName(shape, size, "events").c_str(), readEvents, text)
          ->Unit(benchmark::kMillisecond);
      if (size <= shape.loaderUpTo) {
        benchmark::RegisterBenchmark(runName(shape, size, "loader").c_str(), readLoaded, text)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-12s %10s %16s %16s %10s\n", "shape", "size", "loader ms/MB", "events ms/MB",
              "ratio");
  for (const Shape& shape : kShapes) {
    for (std::size_t size : kSizes) {
      auto events = reporter.msPerMB.find(runName(shape, size, "events"));
      if (events == reporter.msPerMB.end()) continue;
      auto loaded = reporter.msPerMB.find(runName(shape, size, "loader"));
      std::string size_text = std::to_string(size / kKB) + " KB";
      if (loaded == reporter.msPerMB.end()) {
        std::printf("%-12s %10s %16s %16.3f %10s\n", shape.name, size_text.c_str(), "-",
                    events->second, "-");
      } else {
        std::printf("%-12s %10s %16.3f %16.3f %9.1fx\n", shape.name, size_text.c_str(),
                    loaded->second, events->second, loaded->second / events->second);
      }
    }
  }
  return 0;
}
