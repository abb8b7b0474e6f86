// The checked view of an image: spans over the records that every edit
// reads and writes, built once the checks have passed.  The edits index
// these spans and need no null test at each use; the listing, which must
// cope with damage, keeps the null-returning lookups of access.h.
#pragma once

#include <span>

#include "check.h"

namespace tovrin {

// `count` records T, `stride` bytes apart (a header table's entry size may
// exceed its record; the rest of each entry is stepped over).
template <typename T>
struct Table {
  uint8_t *base = nullptr;
  uint64_t count = 0, stride = sizeof(T);

  uint64_t size() const { return count; }
  T &operator[](uint64_t i) const { return *reinterpret_cast<T *>(base + i * stride); }
  uint64_t index_of(const T &r) const {
    return uint64_t(reinterpret_cast<const uint8_t *>(&r) - base) / stride;
  }
};

// The offset and address of a section or segment (tovrin.h: Offset, Addr).
template <typename E> Offset offset_of(const Shdr<E> &s) { return Offset(s.sh_offset); }
template <typename E> Addr address_of(const Shdr<E> &s) { return Addr(s.sh_addr); }
template <typename E> Offset offset_of(const Phdr<E> &p) { return Offset(p.p_offset); }
template <typename E> Addr address_of(const Phdr<E> &p) { return Addr(p.p_vaddr); }

template <typename E>
struct View {
  Image img;
  Ehdr<E> *eh = nullptr;
  Table<Phdr<E>> phdrs;
  Table<Shdr<E>> shdrs;
  uint64_t dynsym_idx = 0, dynstr_idx = 0;
  std::span<Sym<E>> dynsym;
  std::span<const char> dynstr;  // every symbol's name ends inside it
  std::span<Dyn<E>> dynamic;     // PT_DYNAMIC's whole file data
  uint64_t dyn_used = 0;         // the entries before its first DT_NULL

  Shdr<E> &dynsym_shdr() const { return shdrs[dynsym_idx]; }
  Shdr<E> &dynstr_shdr() const { return shdrs[dynstr_idx]; }
  const char *sym_name(const Sym<E> &s) const { return dynstr.data() + uint32_t(s.st_name); }

  // The first PT_DYNAMIC: the segment that holds `dynamic` (make_view).
  Phdr<E> &dynamic_phdr() const {
    uint64_t i = 0;
    while (i + 1 < phdrs.size() && phdrs[i].p_type != PT_DYNAMIC) i++;
    return phdrs[i];
  }
  // The first entry of `tag` before DT_NULL, or null.
  Dyn<E> *entry(int64_t tag) const {
    for (uint64_t i = 0; i < dyn_used; i++)
      if (typename E::Sint(dynamic[i].d_tag) == tag) return &dynamic[i];
    return nullptr;
  }
  // The first section of `type`, or null.
  Shdr<E> *section_of_type(uint32_t type) const {
    for (uint64_t i = 0; i < shdrs.size(); i++)
      if (shdrs[i].sh_type == type) return &shdrs[i];
    return nullptr;
  }
  // A section's name, or null when it does not end inside the section-name
  // table (or there is none).
  const char *section_name(const Shdr<E> &sh) const {
    uint64_t k = eh->e_shstrndx;
    if (k >= shdrs.size()) return nullptr;
    return cstr_in(img, shdrs[k].sh_offset, shdrs[k].sh_size, sh.sh_name);
  }
  std::string name_or_unknown(const Shdr<E> &sh) const {
    const char *name = section_name(sh);
    return name ? escape_name(name) : "?";
  }
};

// Both header tables inside the image; the rest of `v` stays empty.  For an
// image whose header tables have been checked before.
template <typename E>
Fault view_tables(Image img, View<E> &v);

// Runs the checks every edit needs (check_tables, check_dynsym,
// check_dynamic) and, when they pass, fills `v`.
template <typename E>
Fault make_view(Image img, View<E> &v);

}  // namespace tovrin
