// Image access: the one place that turns file offsets into pointers, and the
// lookups built on it.  Every lookup returns null rather than a pointer that
// would reach outside the image, and every walk is capped by its table.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/elf.h"
#include "core/tovrin.h"

namespace tovrin {

// `count` records of T at file offset `off`, or null when any byte of them
// lies outside the image.  Integers are compared, never pointers, so no
// hostile offset can wrap.
template <typename T>
T *at(Image img, uint64_t off, uint64_t count = 1) {
  if (off > img.size || count > (img.size - off) / sizeof(T)) return nullptr;
  return reinterpret_cast<T *>(img.data + off);
}

// The NUL-terminated string at `off` inside the byte range [start, start+len),
// or null when it does not end inside that range or the range leaves the image.
inline const char *cstr_in(Image img, uint64_t start, uint64_t len,
                           uint64_t off) {
  uint8_t *s = at<uint8_t>(img, start, len);
  if (!s || off >= len) return nullptr;
  if (!memchr(s + off, 0, len - off)) return nullptr;
  return reinterpret_cast<const char *>(s + off);
}

template <typename E>
Ehdr<E> *ehdr(Image img) {
  return at<Ehdr<E>>(img, 0);
}

// Calls f(E{}) for the target of an image that check_elf_ident accepted:
// its class and byte order, and for 64-bit s390 its wide SysV words.
template <typename F>
decltype(auto) with_target(Image img, F &&f) {
  bool is64 = img.data[EI_CLASS] == ELFCLASS64;
  if (img.data[EI_DATA] == ELFDATA2LSB) return is64 ? f(Elf64{}) : f(Elf32{});
  if (!is64) return f(Elf32BE{});
  const Ehdr<Elf64BE> *eh = ehdr<Elf64BE>(img);
  return eh && eh->e_machine == EM_S390 ? f(Elf64S390{}) : f(Elf64BE{});
}

// Entry `i` of a header table at `off`, `entsize` bytes apart, or null when
// it is not inside the image.
template <typename T>
T *entry_at(Image img, uint64_t off, uint64_t i, uint64_t entsize) {
  if (entsize < sizeof(T) || off > img.size || i > (img.size - off) / entsize) return nullptr;
  return at<T>(img, off + i * entsize);
}

// Section header 0, which holds what extended numbering moves out of the
// ELF header; null without section headers.
template <typename E>
Shdr<E> *section_zero(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh || !eh->e_shoff) return nullptr;
  return entry_at<Shdr<E>>(img, eh->e_shoff, 0, eh->e_shentsize);
}

// The counts and the section-name table's index, as the gABI reads them:
// e_shnum 0 with section headers puts the count in section 0's sh_size,
// e_phnum PN_XNUM in its sh_info, e_shstrndx SHN_XINDEX the index in its
// sh_link.
template <typename E>
uint64_t shnum(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return 0;
  if (eh->e_shnum || !eh->e_shoff) return eh->e_shnum;
  Shdr<E> *s0 = section_zero<E>(img);
  return s0 ? uint64_t(s0->sh_size) : 0;
}

template <typename E>
uint64_t phnum(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return 0;
  if (eh->e_phnum != PN_XNUM) return eh->e_phnum;
  Shdr<E> *s0 = section_zero<E>(img);
  return s0 ? uint64_t(s0->sh_info) : 0;
}

// How many entries of a header table at `off`, `entsize` bytes apart, lie
// inside the image: a walk over a claimed count stops there, since a count
// in section 0 may claim up to 2^64 entries.
template <typename T>
uint64_t entries_inside(Image img, uint64_t off, uint64_t entsize) {
  if (entsize < sizeof(T) || off > img.size || img.size - off < sizeof(T)) return 0;
  return (img.size - off - sizeof(T)) / entsize + 1;
}

template <typename E>
uint64_t shnum_inside(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return 0;
  return std::min(shnum<E>(img), entries_inside<Shdr<E>>(img, eh->e_shoff, eh->e_shentsize));
}

template <typename E>
uint64_t phnum_inside(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return 0;
  return std::min(phnum<E>(img), entries_inside<Phdr<E>>(img, eh->e_phoff, eh->e_phentsize));
}

template <typename E>
uint64_t shstrndx(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return 0;
  if (eh->e_shstrndx != SHN_XINDEX) return eh->e_shstrndx;
  Shdr<E> *s0 = section_zero<E>(img);
  return s0 ? uint64_t(s0->sh_link) : 0;
}

// Records are found with the header's own entry sizes; bytes past the record
// in a larger entry are stepped over.
template <typename E>
Shdr<E> *shdr_at(Image img, uint64_t i) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh || i >= shnum<E>(img)) return nullptr;
  return entry_at<Shdr<E>>(img, eh->e_shoff, i, eh->e_shentsize);
}

template <typename E>
Phdr<E> *phdr_at(Image img, uint64_t i) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh || i >= phnum<E>(img)) return nullptr;
  return entry_at<Phdr<E>>(img, eh->e_phoff, i, eh->e_phentsize);
}

template <typename E>
uint64_t shndx(Image img, const Shdr<E> *sh) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh || !eh->e_shentsize) return 0;
  return (reinterpret_cast<const uint8_t *>(sh) - img.data - eh->e_shoff) /
         eh->e_shentsize;
}

// The first section of `type`, lowest index first.  A section header that
// lies outside the image ends the scan.
template <typename E>
Shdr<E> *section_of_type(Image img, uint32_t type) {
  for (uint64_t i = 0; i < shnum_inside<E>(img); i++) {
    Shdr<E> *sh = shdr_at<E>(img, i);
    if (!sh) return nullptr;
    if (sh->sh_type == type) return sh;
  }
  return nullptr;
}

// A section's name in the section-name string table, or null when the name
// does not end inside that table.
template <typename E>
const char *section_name(Image img, const Shdr<E> *sh) {
  Shdr<E> *strtab = shdr_at<E>(img, shstrndx<E>(img));
  if (!strtab) return nullptr;
  return cstr_in(img, strtab->sh_offset, strtab->sh_size, sh->sh_name);
}

template <typename E>
Phdr<E> *phdr_of_type(Image img, uint32_t type) {
  for (uint64_t i = 0; i < phnum_inside<E>(img); i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (ph && ph->p_type == type) return ph;
  }
  return nullptr;
}

// The address at which a loader maps the file byte at `off`: through the
// first PT_LOAD whose file data holds it, or ~0 when none does.
template <typename E>
uint64_t address_of(Image img, uint64_t off) {
  for (uint64_t i = 0; i < phnum_inside<E>(img); i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (ph && ph->p_type == PT_LOAD && off >= ph->p_offset &&
        off - ph->p_offset < ph->p_filesz)
      return uint64_t(ph->p_vaddr) + (off - ph->p_offset);
  }
  return ~0ull;
}

// The dynamic array is the first PT_DYNAMIC segment's file data.  The walk
// ends at DT_NULL or at the end of that data, whichever comes first.
template <typename E>
Dyn<E> *dynamic_entry(Image img, int64_t tag) {
  Phdr<E> *ph = phdr_of_type<E>(img, PT_DYNAMIC);
  if (!ph) return nullptr;
  uint64_t n = uint64_t(ph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = at<Dyn<E>>(img, ph->p_offset, n);
  if (!dyn) return nullptr;
  for (uint64_t i = 0; i < n; i++) {
    int64_t t = typename E::Sint(dyn[i].d_tag);
    if (t == DT_NULL) return nullptr;
    if (t == tag) return &dyn[i];
  }
  return nullptr;
}

// The GNU-style hash tables.  On MIPS, ld.bfd writes for --hash-style=gnu
// a variant of its own, .MIPS.xhash: the GNU layout with, behind the chain,
// one word per hashed symbol giving its .dynsym index, since the GOT fixes
// the order of .dynsym there (DT_MIPS_GOTSYM) and the GNU table cannot sort
// it by bucket.  glibc on MIPS reads only DT_MIPS_XHASH.  Either is a table
// that the conversion replaces and that a rename leaves stale.
struct GnuStyleHash {
  uint32_t type;
  int64_t tag;
  const char *tag_name;
  const char *section_name;  // as linkers name it
  // What the tool renames it once unused: as long as the linkers' name at
  // most, and ending in ".hash", which a new SysV header can take as its name.
  const char *retired_name;
  uint16_t machine;          // 0: every machine
};
inline constexpr GnuStyleHash kGnuStyleHashes[] = {
    {SHT_GNU_HASH, DT_GNU_HASH, "DT_GNU_HASH", ".gnu.hash", ".old.hash", 0},
    {SHT_MIPS_XHASH, DT_MIPS_XHASH, "DT_MIPS_XHASH", ".MIPS.xhash", ".old.x.hash",
     EM_MIPS},
};

// Whether the numbers of `g` name that table in this image: processor-
// specific numbers mean it only on their machine.  (Asked of the entry
// itself, never by comparing addresses: a table of the header is one
// object in C++, but MinGW's linker may leave one copy of it per object
// file.)
template <typename E>
bool on_machine(Image img, const GnuStyleHash &g) {
  Ehdr<E> *eh = ehdr<E>(img);
  return !g.machine || (eh && eh->e_machine == g.machine);
}

// The GNU-style table of section type `type` or dynamic tag `tag` in this
// image, or null.
template <typename E>
const GnuStyleHash *gnu_style_hash(Image img, uint32_t type, int64_t tag) {
  for (const GnuStyleHash &g : kGnuStyleHashes)
    if ((g.type == type || g.tag == tag) && on_machine<E>(img, g)) return &g;
  return nullptr;
}

// The first section, lowest index first, of a GNU-style table.
template <typename E>
Shdr<E> *gnu_hash_section(Image img) {
  for (uint64_t i = 0; i < shnum_inside<E>(img); i++) {
    Shdr<E> *sh = shdr_at<E>(img, i);
    if (!sh) return nullptr;
    if (gnu_style_hash<E>(img, sh->sh_type, DT_NULL)) return sh;
  }
  return nullptr;
}

// The dynamic entry of a GNU-style table, DT_GNU_HASH before DT_MIPS_XHASH.
template <typename E>
Dyn<E> *gnu_hash_entry(Image img) {
  for (const GnuStyleHash &g : kGnuStyleHashes)
    if (on_machine<E>(img, g))
      if (Dyn<E> *d = dynamic_entry<E>(img, g.tag)) return d;
  return nullptr;
}

// The name that the section of a GNU-style table takes once the table is
// out of use, to be written over its own name; null to keep the name: when
// it is not the linkers' name, or when another section's name is stored as
// a tail of it that the new bytes would change.
template <typename E>
const char *retired_name(Image img, const Shdr<E> *sh) {
  const GnuStyleHash *g = gnu_style_hash<E>(img, sh->sh_type, DT_NULL);
  const char *name = section_name<E>(img, sh);
  if (!g || !name || strcmp(name, g->section_name)) return nullptr;
  uint64_t len = strlen(name), new_len = strlen(g->retired_name);
  for (uint64_t i = 0; i < shnum_inside<E>(img); i++) {
    Shdr<E> *o = shdr_at<E>(img, i);
    uint64_t p = o ? uint64_t(o->sh_name) - uint64_t(sh->sh_name) : 0;
    if (!o || o->sh_name <= sh->sh_name || p > len) continue;
    if (strcmp(name + p, p <= new_len ? g->retired_name + p : "")) return nullptr;
  }
  return g->retired_name;
}

}  // namespace tovrin
