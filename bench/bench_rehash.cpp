// Rebuilding a SysV table of 1,000,000 symbols, against only hashing the
// same names.  With head insertion the rebuild costs one hash per symbol,
// whatever nbucket is.
#include <benchmark/benchmark.h>

#include "elf_builder.h"
#include <map>

#include "core/hash.h"

namespace tovrin::test {
namespace {

constexpr size_t kSymbols = 1000000;

std::vector<std::string> names() {
  std::vector<std::string> n;
  for (size_t i = 0; i < kSymbols; i++) n.push_back("symbol_name_" + std::to_string(i));
  return n;
}

Bytes &library(uint32_t nbucket) {
  static std::map<uint32_t, Bytes> libs;
  auto it = libs.find(nbucket);
  if (it != libs.end()) return it->second;
  LibraryOptions o;
  o.symbols = names();
  o.sysv = true;
  o.gnu = false;
  o.nbucket = nbucket;
  return libs[nbucket] = make_library<Elf64>(o);
}

void BM_HashOnly(benchmark::State &state) {
  auto n = names();
  for (auto _ : state) {
    uint32_t acc = 0;
    for (auto &s : n) acc += elf_hash(s.c_str());
    benchmark::DoNotOptimize(acc);
  }
}

void BM_Rebuild(benchmark::State &state) {
  Bytes &lib = library(uint32_t(state.range(0)));
  Image img = image_of(lib);
  View<Elf64> v;
  if (Fault f = make_view<Elf64>(img, v)) return state.SkipWithError(f.text.c_str());
  std::span<U32<Elf64>> table = sysv_words<Elf64>(img, v.section_of_type(SHT_HASH)->sh_offset);
  for (auto _ : state) rebuild_sysv_table<Elf64>(v, table);
}

BENCHMARK(BM_HashOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rebuild)->Arg(1)->Arg(2 * kSymbols + 3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrin::test
