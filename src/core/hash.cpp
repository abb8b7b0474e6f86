// The System V symbol hash table.
//
// Layout (gABI): nbucket, nchain, bucket[nbucket], chain[nchain], 32-bit
// words.  A loader looks a name up at bucket[hash % nbucket] and follows
// chain[] until index 0, so symbol 0 is never reachable.
#include <algorithm>
#include <cstdio>

#include "core/hash.h"
#include "core/report.h"

namespace tovrin {

// Bytes are unsigned and the state is 32 bits wide: a carry past bit 31 is
// lost, exactly as in every loader.  Hashing bytes as signed char (as lld 14
// did) gives other buckets for names with bytes of 0x80 and above.
uint32_t elf_hash(const char *name) {
  uint32_t h = 0;
  for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
    h = (h << 4) + *p;
    uint32_t g = h & 0xf0000000;
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// Every chain lists its symbols from the highest index down, as ld.bfd,
// lld and mold write it: each symbol in ascending index order goes to the
// head of its chain.  A loader that ignores symbol versions (Android's
// before 6.0) takes the first symbol of a name it meets, and linkers put a
// name's default version (foo@@V2) behind its hidden ones (foo@V1), so this
// order gives such a loader the default, as it gets from the linker.
template <typename E>
void rebuild_sysv_table(const View<E> &v, std::span<HashWord<E>> table) {
  if (table.size() < 2 || table[0] == 0) return;
  uint32_t nbucket = table[0], nchain = table[1];
  std::span<HashWord<E>> bucket = table.subspan(2, nbucket);
  std::span<HashWord<E>> chain = table.subspan(2 + uint64_t(nbucket), nchain);
  for (HashWord<E> &w : bucket) w = 0;
  for (HashWord<E> &w : chain) w = 0;
  // Symbol 0 is the null symbol; index 0 ends chains, so it is left out.
  // nchain covers every symbol; the bound only keeps a damaged table's
  // refill inside it.  Local symbols (the section symbols some linkers put
  // in .dynsym) are never looked up by name: linkers leave them out of the
  // table, and eu-elflint wants the SysV table to hash no symbol that a
  // GNU table beside it skips.
  uint64_t n = std::min<uint64_t>(v.dynsym.size(), nchain);
  for (uint64_t k = 1; k < n; k++) {
    if (v.dynsym[k].bind() == STB_LOCAL) continue;
    uint32_t b = elf_hash(v.sym_name(v.dynsym[k])) % nbucket;
    chain[k] = uint32_t(bucket[b]);
    bucket[b] = uint32_t(k);
  }
}

template <typename E>
Fault rehash(View<E> &v, Sink &sink) {
  sink.progress("** Rebuild sysv style hash table.\n");
  if (!v.sectionless() && !v.section_of_type(SHT_HASH))
    return fault("no SysV hash table (SHT_HASH section) to rebuild");
  if (Fault f = view_dynamic<E>(v)) return f;
  if (Fault f = check_sysv_table<E>(v, "to rebuild")) return f;
  rebuild_sysv_table<E>(v, sysv_words<E>(v.img, *v.sysv_table()));
  return {};
}

#define INSTANTIATE(E) \
  template void rebuild_sysv_table<E>(const View<E> &, std::span<HashWord<E>>); \
  template Fault rehash<E>(View<E> &, Sink &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
