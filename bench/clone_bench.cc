// Time of one checkout: fetching the whole repository at QUORVANE_BENCH_URL
// and extracting QUORVANE_BENCH_FOLDER (default "k8s") at QUORVANE_BENCH_REF
// (default refs/remotes/origin/master) into a work directory below
// QUORVANE_BENCH_BASE (default /tmp/quorvane-clone-bench/). Needs SSH_AUTH_SOCK
// and, for SSH, a known_hosts entry, like the tool itself. Reports the files
// extracted and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "git/working_copy.h"

namespace {

std::string variable(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

void BM_CloneFiles(benchmark::State& state) {
  std::string url = variable("QUORVANE_BENCH_URL", "");
  if (url.empty()) {
    std::fprintf(stderr, "QUORVANE_BENCH_URL is not set\n");
    std::exit(2);
  }
  quorvane::CheckoutPlace place{variable("QUORVANE_BENCH_BASE", "/tmp/quorvane-clone-bench/"),
                                variable("QUORVANE_BENCH_FOLDER", "k8s")};
  std::string ref = variable("QUORVANE_BENCH_REF", "refs/remotes/origin/master");
  const quorvane::Remote remote(url);
  std::size_t files = 0;
  for (auto _ : state) {
    files = 0;
    auto hash = quorvane::cloneFiles(place, remote, ref,
                                     [&files](const std::string&, const std::string&) {
                                       ++files;
                                       return quorvane::Result<void>{};
                                     });
    if (!hash) {
      // A failed checkout must fail the comparison script, not time an error.
      std::fprintf(stderr, "cloneFiles: %s\n", hash.error().message.c_str());
      std::exit(1);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["files"] = static_cast<double>(files);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CloneFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
