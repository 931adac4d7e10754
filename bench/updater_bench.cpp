// The update image is hashed from disk in chunks: throughput, and the
// process's peak memory stays flat however large the image is.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/install/verify.h"

namespace {

namespace fs = std::filesystem;

// The figure is the highest resident size the process has reached so far and never falls, so only
// a difference between two readings says something about the work between them.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path make_image(std::size_t mib) {
  std::string tmpl = (fs::temp_directory_path() / "pemberlux-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::path file = fs::path(tmpl) / "image.tar.gz";
  std::ofstream out(file, std::ios::binary);
  // One block of 1 MiB is written over and over, so even the 256 MiB image takes little memory to
  // make.
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (std::size_t i = 0; i < mib; ++i) out << block;
  return file;
}

void BM_Sha256File(benchmark::State& state) {
  const auto mib = static_cast<std::size_t>(state.range(0));
  fs::path file = make_image(mib);
  // Read after the image is made, so that the memory used for writing it is already in the
  // baseline.
  long before = peak_rss_kib();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pemberlux::install::detail::sha256_file(file));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * (1 << 20)));
  state.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  // make_image gives each image a directory of its own, so the whole parent can go.
  fs::remove_all(file.parent_path());
}
BENCHMARK(BM_Sha256File)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond);

}  // namespace
