// The System V symbol hash table.
//
// Layout (gABI): nbucket, nchain, bucket[nbucket], chain[nchain], 32-bit
// words.  A loader looks a name up at bucket[hash % nbucket] and follows
// chain[] until index 0, so symbol 0 is never reachable.
#include <cstdio>

#include "hash.h"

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
void tovrin_rebuild_hashtable_sysv(Image img, U32 *hash_base) {
  Shdr<E> *dynsym = elf_get_section_bytype<E>(img, SHT_DYNSYM);
  Shdr<E> *dynstr = elf_get_shdr<E>(img, dynsym->sh_link);
  uint32_t nbucket = hash_base[0], nchain = hash_base[1];
  U32 *bucket = hash_base + 2;
  U32 *chain = bucket + nbucket;
  for (uint32_t i = 0; i < nbucket; i++) bucket[i] = 0;
  for (uint32_t i = 0; i < nchain; i++) chain[i] = 0;

  uint64_t n = symbol_count<E>(dynsym);
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, n);
  const char *strtab = reinterpret_cast<const char *>(img.data) +
                       uint64_t(dynstr->sh_offset);
  // Symbol 0 is the null symbol; index 0 ends chains, so it is left out.
  for (uint64_t k = 1; k < n; k++) {
    uint32_t b = elf_hash(strtab + uint32_t(syms[k].st_name)) % nbucket;
    chain[k] = uint32_t(bucket[b]);
    bucket[b] = uint32_t(k);
  }
}

template <typename E>
Fault rehash(Image img) {
  progress("** Rebuild sysv style hash table.\n");
  if (Fault f = check_tables<E>(img)) return f;
  Shdr<E> *hash = elf_get_section_bytype<E>(img, SHT_HASH);
  if (!hash) return fault("no SysV hash table (SHT_HASH section) to rebuild");
  Shdr<E> *dynsym, *dynstr;
  if (Fault f = check_dynsym<E>(img, dynsym, dynstr)) return f;
  if (Fault f = check_sysv_table<E>(img, hash, symbol_count<E>(dynsym)))
    return f;
  tovrin_rebuild_hashtable_sysv<E>(img, at<U32>(img, hash->sh_offset));
  return {};
}

template void tovrin_rebuild_hashtable_sysv<Elf64>(Image, U32 *);
template void tovrin_rebuild_hashtable_sysv<Elf32>(Image, U32 *);
template Fault rehash<Elf64>(Image);
template Fault rehash<Elf32>(Image);

}  // namespace tovrin
