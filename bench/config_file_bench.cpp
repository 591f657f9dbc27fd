// Reading the adapter filter at start-up from settings files of growing
// size: one file of short lines and one without a single line feed. Both
// must grow linearly with the file (the reported complexity).
#include <benchmark/benchmark.h>

#include <string>

#include "function/configFile/configFile.h"
#include "function/setting/globalSetting.h"
#include "os/emulated_platform.h"

namespace config_file_bench {
namespace {

using qx::ConfigFile;

std::string shortLines(size_t size) {
  std::string text = "[Filter-]\nType=1\nVendor=1234\n\n[Notes-]";
  for (unsigned n = 0; text.size() < size; ++n) text += "\nNote" + std::to_string(n) + "=       128";
  return text;
}

std::string noLineFeed(size_t size) { return "[Filter-]" + std::string(size, 'x'); }

void readFilter(benchmark::State& state, std::string (*make)(size_t)) {
  qx::os::EmulatedPlatform p;
  qx::os::ScopedPlatform use(p);
  p.writeFile(ConfigFile::kFileName, make(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto setting = qx::GlobalSettingClass();
    benchmark::DoNotOptimize(setting->list);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void FilterFromShortLines(benchmark::State& state) { readFilter(state, shortLines); }
void FilterFromFileWithoutLineFeed(benchmark::State& state) { readFilter(state, noLineFeed); }

BENCHMARK(FilterFromShortLines)->RangeMultiplier(4)->Range(1 << 16, 1 << 22)->Complexity();
BENCHMARK(FilterFromFileWithoutLineFeed)->RangeMultiplier(4)->Range(1 << 16, 1 << 22)->Complexity();

}  // namespace
}  // namespace config_file_bench
