// A symbol lookup as a loader does it: from the dynamic array alone,
// through the addresses the PT_LOAD segments map, never the section headers.
#pragma once

#include <cstring>
#include <optional>

#include "core/access.h"
#include "core/tovrin.h"

namespace tovrin::test {

// MipsXhash: MIPS's GNU-style table, DT_MIPS_XHASH.
enum class HashKind { SysV, Gnu, MipsXhash };

// How the loader treats symbol versions for an unversioned reference:
//  - Honour, as glibc does: a hidden version (bit 15 of the symbol's
//    DT_VERSYM entry, foo@V1 beside foo@@V2) is passed over;
//  - Ignore, as Android's loader before 6.0 does: the first symbol of the
//    name on the chain.
enum class Versions { Honour, Ignore };

// The file offset at which the PT_LOADs map the `len` bytes at `addr`, or
// nothing when no segment's file data holds them all.
template <typename E>
std::optional<uint64_t> loaded_offset(Image img, uint64_t addr, uint64_t len) {
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (ph && ph->p_type == PT_LOAD && addr >= ph->p_vaddr &&
        addr - ph->p_vaddr <= ph->p_filesz && len <= ph->p_filesz - (addr - ph->p_vaddr))
      return uint64_t(ph->p_offset) + (addr - ph->p_vaddr);
  }
  return std::nullopt;
}

inline uint32_t gnu_hash(const char *name) {
  uint32_t h = 5381;
  for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++) h = h * 33 + *p;
  return h;
}

// Looks `name` up through the table of `kind` that the dynamic array names.
// Returns the symbol index, or 0 (the null symbol, which no lookup finds)
// when the table does not find it or cannot be read.
template <typename E>
uint32_t loader_lookup(Image img, const char *name, HashKind kind = HashKind::SysV,
                       Versions versions = Versions::Honour) {
  auto entry = [&](int64_t tag) -> std::optional<uint64_t> {
    Dyn<E> *d = dynamic_entry<E>(img, tag);
    if (!d) return std::nullopt;
    return uint64_t(d->d_val);
  };
  auto table = entry(kind == HashKind::SysV ? DT_HASH
                     : kind == HashKind::Gnu ? DT_GNU_HASH : DT_MIPS_XHASH);
  auto symtab = entry(DT_SYMTAB), strtab = entry(DT_STRTAB), strsz = entry(DT_STRSZ);
  auto versym = entry(DT_VERSYM);
  if (!table || !symtab || !strtab || !strsz) return 0;
  auto str = loaded_offset<E>(img, *strtab, *strsz);
  if (!str) return 0;

  // Whether symbol `k` is `name` in a version the loader takes.
  auto matches = [&](uint64_t k) {
    auto s = loaded_offset<E>(img, *symtab + k * sizeof(Sym<E>), sizeof(Sym<E>));
    Sym<E> *sym = s ? at<Sym<E>>(img, *s) : nullptr;
    const char *n = sym ? cstr_in(img, *str, *strsz, sym->st_name) : nullptr;
    if (!n || strcmp(n, name)) return false;
    if (versions == Versions::Ignore || !versym) return true;
    auto v = loaded_offset<E>(img, *versym + 2 * k, 2);
    return !v || !(uint16_t(*at<U16<E>>(img, *v)) & 0x8000);
  };
  auto words = [&](uint64_t addr, uint64_t n) -> const U32<E> * {
    auto off = loaded_offset<E>(img, addr, 4 * n);
    return off ? at<U32<E>>(img, *off, n) : nullptr;
  };

  if (kind == HashKind::SysV) {
    // The SysV table's words are 64 bits on s390x.
    auto sysv = [&](uint64_t addr, uint64_t n) -> const HashWord<E> * {
      auto off = loaded_offset<E>(img, addr, sizeof(HashWord<E>) * n);
      return off ? at<HashWord<E>>(img, *off, n) : nullptr;
    };
    const HashWord<E> *h = sysv(*table, 2);
    if (!h || h[0] == 0 || h[0] > UINT32_MAX || h[1] > UINT32_MAX) return 0;
    uint32_t nbucket = uint32_t(h[0]), nchain = uint32_t(h[1]);
    h = sysv(*table, 2 + uint64_t(nbucket) + nchain);
    if (!h) return 0;
    uint32_t steps = 0;
    for (uint64_t k = h[2 + elf_hash(name) % nbucket]; k && k < nchain && steps++ < nchain;
         k = h[2 + uint64_t(nbucket) + k])
      if (matches(k)) return uint32_t(k);
    return 0;
  }

  // GNU: nbuckets, symoffset, bloom_size, bloom_shift, the bloom words (one
  // address wide), the buckets, then one chain word per symbol from
  // symoffset on; bit 0 of a chain word ends its chain.
  const U32<E> *h = words(*table, 4);
  if (!h || h[0] == 0 || h[2] == 0) return 0;
  uint32_t nbuckets = h[0], symoffset = h[1], bloom_size = h[2];
  uint64_t buckets_at = *table + 16 + uint64_t(bloom_size) * sizeof(typename E::Uint);
  const U32<E> *buckets = words(buckets_at, nbuckets);
  if (!buckets) return 0;
  uint32_t hash = gnu_hash(name);
  // The bloom filter: two bits of the name's hash in one word.
  constexpr uint32_t bits = 8 * sizeof(typename E::Uint);
  auto bloom_at = loaded_offset<E>(img, *table + 16 + (hash / bits % bloom_size) * (bits / 8), bits / 8);
  if (!bloom_at) return 0;
  uint64_t mask = typename E::Uint(*at<ULong<E>>(img, *bloom_at));
  if (!((mask >> (hash % bits)) & (mask >> ((hash >> h[3]) % bits)) & 1)) return 0;
  uint64_t chain_at = buckets_at + 4 * uint64_t(nbuckets);
  // xhash: the chain runs over hash positions, not symbols; behind it, one
  // word per position from symoffset up to DT_MIPS_SYMTABNO gives the
  // .dynsym index of the symbol at that position.
  std::optional<uint64_t> xlat_at;
  if (kind == HashKind::MipsXhash) {
    auto symtabno = entry(DT_MIPS_SYMTABNO);
    if (!symtabno || *symtabno < symoffset) return 0;
    xlat_at = chain_at + 4 * (*symtabno - symoffset);
  }
  for (uint64_t k = buckets[hash % nbuckets]; k && k >= symoffset; k++) {
    const U32<E> *word = words(chain_at + 4 * (k - symoffset), 1);
    const U32<E> *sym = xlat_at ? words(*xlat_at + 4 * (k - symoffset), 1) : nullptr;
    if (!word || (xlat_at && !sym)) return 0;
    uint64_t i = sym ? uint32_t(*sym) : k;
    if ((uint32_t(*word) | 1) == (hash | 1) && i && matches(i)) return uint32_t(i);
    if (uint32_t(*word) & 1) return 0;
  }
  return 0;
}

}  // namespace tovrin::test
