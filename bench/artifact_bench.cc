// Encoding cost of the artifact as the number of repositories grows.
#include <benchmark/benchmark.h>

#include "artifact.h"

namespace {

// Builds one record of state.range(0) repositories before the timed loop, so that only
// encodeArtifact is measured and the items per second are repositories encoded.
void BM_EncodeArtifact(benchmark::State& state) {
  quorvane::ArtifactRecord record;
  record.kubeFolder = "k8s";
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string n = std::to_string(i);
    // The third field is padded to 40 characters: 38 times "a" before "12".
    record.repositories.push_back({"service-" + n, "git@git.example.com:team/service-" + n + ".git",
                                   std::string(40 - n.size(), 'a') + n});
  }
  for (auto _ : state) {
    auto document = quorvane::encodeArtifact(record);
    benchmark::DoNotOptimize(document);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeArtifact)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
