#include "core/named.h"

#include <cinttypes>

namespace tovrin {

namespace {

template <typename E>
struct Rel {
  ULong<E> r_offset;
  ULong<E> r_info;
};
template <typename E>
struct Rela {
  ULong<E> r_offset;
  ULong<E> r_info;
  SLong<E> r_addend;
};

// The symbol index of r_info.  MIPS64 little-endian stores it as the low
// word (its r_info is a 32-bit symbol and four one-byte fields, in that
// order); every other 64-bit target as the high one.
template <typename E>
uint64_t symbol_of(const View<E> &v, uint64_t info) {
  if (!E::is64) return info >> 8;
  if (E::little_endian && v.eh->e_machine == EM_MIPS) return info & 0xffffffff;
  return info >> 32;
}

// The entry `tag`'s value, or 0 without one.
template <typename E>
uint64_t value_of(const View<E> &v, int64_t tag) {
  const Dyn<E> *d = v.entry(tag);
  return d ? uint64_t(d->d_val) : 0;
}

// The size of the section of `type` at `addr`.  A version table
// (DT_VERDEF, DT_VERNEED) has no size entry; without section headers it
// counts as empty here.
template <typename E>
uint64_t section_size_at(const View<E> &v, uint32_t type, uint64_t addr) {
  for (uint64_t i = 0; i < v.shdrs.size(); i++) {
    const Shdr<E> &sh = v.shdrs[i];
    if (sh.sh_type == type && uint64_t(sh.sh_addr) == addr) return sh.sh_size;
  }
  return 0;
}

// One holds the other whole, or they share no byte.
bool nested(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) {
  return (a <= b && b_end <= a_end) || (b <= a && a_end <= b_end) || a_end <= b ||
         b_end <= a;
}

// The highest end that eu-elflint sees among the relocations of one table
// (0: none, or a table that no PT_LOAD's file data holds, which the checks
// of the result judge).  A symbol without a size counts one byte.
template <typename E, typename R>
uint64_t table_end(const View<E> &v, uint64_t addr, uint64_t size) {
  uint64_t n = size / sizeof(R), top = 0;
  std::optional<uint64_t> off = n ? v.offset_at(addr, n * sizeof(R)) : std::nullopt;
  const R *r = off ? at<R>(v.img, *off, n) : nullptr;
  for (uint64_t i = 0; r && i < n; i++) {
    uint64_t sym = symbol_of(v, r[i].r_info), where = r[i].r_offset;
    uint64_t reach = sym < v.dynsym.size() ? uint64_t(v.dynsym[sym].st_size) : 0;
    uint64_t end = where + (reach ? reach : 1);
    if (end > top && end > where) top = end;
  }
  return top;
}

}  // namespace

template <typename E>
Fault named_ranges(const View<E> &v, std::vector<Named> &out) {
  uint64_t nsyms = v.dynsym.size();
  auto sized = [&](const char *what, int64_t tag, uint64_t size) {
    if (const Dyn<E> *d = v.entry(tag); d && size) out.push_back({what, d->d_val, size});
  };
  auto by_tag = [&](const char *what, int64_t tag, int64_t size_tag) {
    sized(what, tag, value_of(v, size_tag));
  };
  by_tag("DT_REL", DT_REL, DT_RELSZ);
  by_tag("DT_RELA", DT_RELA, DT_RELASZ);
  by_tag("DT_JMPREL", DT_JMPREL, DT_PLTRELSZ);
  by_tag("DT_RELR", DT_RELR, DT_RELRSZ);
  by_tag("DT_INIT_ARRAY", DT_INIT_ARRAY, DT_INIT_ARRAYSZ);
  by_tag("DT_FINI_ARRAY", DT_FINI_ARRAY, DT_FINI_ARRAYSZ);
  by_tag("DT_PREINIT_ARRAY", DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ);
  by_tag("DT_STRTAB", DT_STRTAB, DT_STRSZ);
  sized("DT_SYMTAB", DT_SYMTAB, nsyms * sizeof(Sym<E>));
  sized("DT_VERSYM", DT_VERSYM, nsyms * 2);
  sized("DT_VERDEF", DT_VERDEF, section_size_at(v, SHT_GNU_verdef, value_of(v, DT_VERDEF)));
  sized("DT_VERNEED", DT_VERNEED, section_size_at(v, SHT_GNU_verneed, value_of(v, DT_VERNEED)));

  const uint64_t umax = typename E::Uint(~0ull);
  for (size_t i = 0; i < out.size(); i++) {
    const Named &a = out[i];
    if (a.size > umax || a.end() > umax || a.end() < a.addr)
      return fault("%s: the range 0x%" PRIx64 "+0x%" PRIx64 " runs past the address space",
                   a.what, a.addr, a.size);
    for (size_t k = 0; k < i; k++)
      if (!nested(a.addr, a.end(), out[k].addr, out[k].end()))
        return fault("%s's range 0x%" PRIx64 "+0x%" PRIx64 " and %s's 0x%" PRIx64 "+0x%" PRIx64
                     " overlap in part",
                     a.what, a.addr, a.size, out[k].what, out[k].addr, out[k].size);
    for (uint64_t s = 0; s < v.shdrs.size(); s++) {
      const Shdr<E> &sh = v.shdrs[s];
      uint64_t lo = sh.sh_addr, hi = lo + uint64_t(sh.sh_size);
      if (!(uint64_t(sh.sh_flags) & SHF_ALLOC) || sh.sh_type == SHT_NOBITS || hi <= lo)
        continue;
      if (!nested(a.addr, a.end(), lo, hi))
        return fault("%s's range 0x%" PRIx64 "+0x%" PRIx64 " overlaps section [%" PRIu64
                     "] '%s' (0x%" PRIx64 "+0x%" PRIx64 ") in part",
                     a.what, a.addr, a.size, s, v.name_or_unknown(sh).c_str(), lo,
                     uint64_t(sh.sh_size));
    }
  }
  return {};
}

template <typename E>
uint64_t relocated_end(const View<E> &v) {
  uint64_t top = std::max(table_end<E, Rel<E>>(v, value_of(v, DT_REL), value_of(v, DT_RELSZ)),
                          table_end<E, Rela<E>>(v, value_of(v, DT_RELA), value_of(v, DT_RELASZ)));
  uint64_t plt = value_of(v, DT_JMPREL), pltsz = value_of(v, DT_PLTRELSZ);
  uint64_t jmp = value_of(v, DT_PLTREL) == uint64_t(DT_RELA) ? table_end<E, Rela<E>>(v, plt, pltsz)
                                                             : table_end<E, Rel<E>>(v, plt, pltsz);
  return std::max(top, jmp);
}

#define INSTANTIATE(E) \
  template Fault named_ranges<E>(const View<E> &, std::vector<Named> &); \
  template uint64_t relocated_end<E>(const View<E> &);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
