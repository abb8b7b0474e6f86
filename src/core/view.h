// The checked view of an image: spans over the records that every edit
// reads and writes, built once the checks have passed.  The edits index
// these spans and need no null test at each use; the listing, which must
// cope with damage, keeps the null-returning lookups of access.h.
#pragma once

#include <optional>
#include <span>

#include "core/check.h"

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
  std::span<char> section_names;  // e_shstrndx's bytes; empty: none usable
  uint64_t dynsym_idx = 0, dynstr_idx = 0;
  // Filled by view_dynamic once its checks pass.
  bool dynamic_checked = false;
  std::span<Sym<E>> dynsym;
  std::span<char> dynstr;        // every symbol's name ends inside it
  std::span<Dyn<E>> dynamic;     // PT_DYNAMIC's whole file data
  uint64_t dyn_used = 0;         // the entries before its first DT_NULL

  // A library stripped of its section headers (as sstrip leaves it) is
  // described by its dynamic array alone, as a loader reads it; then no
  // section index means anything.
  bool sectionless() const { return shdrs.size() == 0; }
  // Where a pointer into the image lies in the file.
  uint64_t file_offset(const void *p) const {
    return uint64_t(reinterpret_cast<const uint8_t *>(p) - img.data);
  }
  // The name bytes are writable in the result's view (the rename writes
  // them); the input's view is never written.
  char *sym_name(const Sym<E> &s) const { return dynstr.data() + uint32_t(s.st_name); }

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
  // The file offset of the `len` bytes at address `a`: through the first
  // PT_LOAD whose file data holds them all, as a loader maps them.
  // `room`, when asked for, gets the bytes from there to the end of that
  // file data.
  std::optional<uint64_t> offset_at(uint64_t a, uint64_t len, uint64_t *room = nullptr) const {
    for (uint64_t i = 0; i < phdrs.size(); i++) {
      const Phdr<E> &ph = phdrs[i];
      uint64_t va = ph.p_vaddr, filesz = ph.p_filesz;
      if (ph.p_type != PT_LOAD || a < va || a - va > filesz || len > filesz - (a - va))
        continue;
      uint64_t off = uint64_t(ph.p_offset) + (a - va), left = filesz - (a - va);
      if (off < uint64_t(ph.p_offset) || !at<uint8_t>(img, off, left)) return std::nullopt;
      if (room) *room = left;
      return off;
    }
    return std::nullopt;
  }
  // The SysV table: its section's offset, or without section headers the
  // offset DT_HASH's address maps to.  Null: no table.
  std::optional<uint64_t> sysv_table() const {
    if (!sectionless()) {
      const Shdr<E> *sh = section_of_type(SHT_HASH);
      return sh ? std::optional<uint64_t>(uint64_t(sh->sh_offset)) : std::nullopt;
    }
    const Dyn<E> *d = entry(DT_HASH);
    return d ? offset_at(uint64_t(d->d_val), 2 * sizeof(HashWord<E>)) : std::nullopt;
  }
  // Whether the library has a SysV table: a section of its type, or
  // without section headers a DT_HASH entry.
  bool has_sysv_table() const {
    return sectionless() ? dynamic_entry<E>(img, DT_HASH) != nullptr
                         : section_of_type(SHT_HASH) != nullptr;
  }
  // The first section of `type`, or null.
  Shdr<E> *section_of_type(uint32_t type) const {
    for (uint64_t i = 0; i < shdrs.size(); i++)
      if (shdrs[i].sh_type == type) return &shdrs[i];
    return nullptr;
  }
  // A section's name, or null when it does not end inside the section-name
  // table (or there is none).
  char *section_name(const Shdr<E> &sh) const {
    uint64_t off = sh.sh_name;
    if (off >= section_names.size() ||
        !memchr(section_names.data() + off, 0, section_names.size() - off))
      return nullptr;
    return section_names.data() + off;
  }
  std::string name_or_unknown(const Shdr<E> &sh) const {
    const char *name = section_name(sh);
    return name ? escape_name(name) : "?";
  }
  // The header's counts, in extended numbering (section 0 holds them) where
  // the file used it already or the field cannot hold the count; the
  // planner has refused a count that fits neither, and a program header
  // count that the file did not keep in section 0 already (loaders read
  // e_phnum alone).
  void set_phnum(uint64_t n) {
    if (n < PN_XNUM && eh->e_phnum != PN_XNUM) {
      eh->e_phnum = uint16_t(n);
      return;
    }
    eh->e_phnum = PN_XNUM;
    shdrs[0].sh_info = uint32_t(n);
  }
  void set_shnum(uint64_t n) {
    if (n < SHN_LORESERVE && eh->e_shnum) {
      eh->e_shnum = uint16_t(n);
      return;
    }
    eh->e_shnum = 0;
    shdrs[0].sh_size = typename E::Uint(n);
  }
  uint64_t shstrndx() const { return tovrin::shstrndx<E>(img); }

  void count_used_entries() {
    dyn_used = 0;
    while (dyn_used < dynamic.size() &&
           typename E::Sint(dynamic[dyn_used].d_tag) != DT_NULL)
      dyn_used++;
  }

  // This view of the input, for the result that holds the input laid out
  // as `l`: every table it names is where the layout put its bytes.  The
  // checks behind this view hold there too, so nothing is checked again.
  View moved_to(Image result, const Layout &l) const {
    View r = *this;
    r.img = result;
    auto move = [&](auto *p) {
      uint64_t off = uint64_t(reinterpret_cast<const uint8_t *>(p) - img.data);
      return reinterpret_cast<decltype(p)>(result.data + l.moved(off));
    };
    r.eh = reinterpret_cast<Ehdr<E> *>(result.data);
    if (phdrs.base) r.phdrs.base = move(phdrs.base);
    if (shdrs.base) r.shdrs.base = move(shdrs.base);
    if (!dynsym.empty()) r.dynsym = {move(dynsym.data()), dynsym.size()};
    if (!dynstr.empty()) r.dynstr = {move(dynstr.data()), dynstr.size()};
    if (!dynamic.empty()) r.dynamic = {move(dynamic.data()), dynamic.size()};
    if (!section_names.empty())
      r.section_names = {move(section_names.data()), section_names.size()};
    return r;
  }
};

// Both header tables inside the image; the rest of `v` stays empty.  For an
// image whose header tables have been checked before.
template <typename E>
Fault view_tables(Image img, View<E> &v);

// The checks every edit needs besides (.dynsym and its string table: whole
// records inside the image, every symbol's name ending inside the table;
// the first PT_DYNAMIC inside the image, with a DT_NULL) and, when they
// pass, the rest of `v`.  Done once: a view already filled is left as it
// is.  The two "cannot find" cases give the tool's fixed messages.
template <typename E>
Fault view_dynamic(View<E> &v);

// The SysV table at file offset `off`, which messages call `what`:
// nbucket >= 1, the whole table inside the image, room in the chain for
// every dynamic symbol, and no byte shared with the ELF header, the section
// header table, the symbols, their names or a GNU-style table, which the
// refill reads while it writes the table or must leave as they are.
template <typename E>
Fault check_sysv_table(const View<E> &v, uint64_t off, const std::string &what);
// The same for the table of section `hash`.
template <typename E>
Fault check_sysv_table(const View<E> &v, const Shdr<E> &hash);
// The same for the table sysv_table() finds, which must be there; `why`
// ends the message that says it is not.
template <typename E>
Fault check_sysv_table(const View<E> &v, const char *why);

// Both: what tests and tools that edit one image at once use.
template <typename E>
Fault make_view(Image img, View<E> &v) {
  if (Fault f = view_tables<E>(img, v)) return f;
  return view_dynamic<E>(v);
}

}  // namespace tovrin
