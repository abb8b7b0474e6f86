// A small in-memory ELF builder for unit tests.
//
// `ElfBuilder` lays sections out in order behind the ELF header and the
// program headers, appends the section-name table and the section headers,
// and lets segments cover runs of sections.  `make_library` builds on it a
// minimal shared object with .dynsym, .dynstr, SysV and/or GNU hash tables,
// an optional version table (and DT_VERSYM) and a .dynamic in a second
// PT_LOAD.  With `xhash` it is a MIPS library whose GNU-style table is
// .MIPS.xhash.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/access.h"
#include "core/elf.h"

namespace tovrin::test {

// The targets of the typed suites.  The tool's 32-bit builds run their
// tests under an emulator, many times slower, and are there for the
// host's word size: they take the two classes.  Their runs of the
// integration cases cover the big-endian libraries, whose results must be
// the native build's byte for byte.  The native build takes every target.
#if UINTPTR_MAX == 0xffffffffu
#define TOVRIN_TEST_TARGETS Elf64, Elf32
#else
#define TOVRIN_TEST_TARGETS Elf64, Elf32, Elf64BE, Elf32BE, Elf64S390
#endif

// An image that every edit of target E accepts at the header.
template <typename E>
bool is_valid_elf(Image img) {
  return !check_elf_header(img) && img.data[EI_CLASS] == E::klass;
}


using Bytes = std::vector<uint8_t>;

template <typename T>
void put(Bytes &b, uint64_t off, T v) {
  if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T));
  for (unsigned i = 0; i < sizeof(T); i++) b[off + i] = uint8_t(uint64_t(v) >> (8 * i));
}

template <typename T>
T get(const Bytes &b, uint64_t off) {
  T v = 0;
  for (unsigned i = 0; i < sizeof(T); i++) v |= T(uint64_t(b[off + i]) << (8 * i));
  return v;
}

// The same, in target E's byte order.
template <typename E, typename T>
void put_as(Bytes &b, uint64_t off, T v) {
  if (b.size() < off + sizeof(T)) b.resize(off + sizeof(T));
  Int<T, E::little_endian> field;
  field = v;
  memcpy(b.data() + off, field.b, sizeof(T));
}

template <typename E, typename T>
T get_as(const Bytes &b, uint64_t off) {
  Int<T, E::little_endian> field;
  memcpy(field.b, b.data() + off, sizeof(T));
  return field;
}

inline Image image_of(Bytes &b) { return {b.data(), b.size()}; }

// The first section named `name`, or null.
template <typename E>
Shdr<E> *section(Bytes &b, const char *name) {
  Image img = image_of(b);
  for (uint64_t i = 0; i < shnum<E>(img); i++) {
    Shdr<E> *sh = shdr_at<E>(img, i);
    const char *n = section_name<E>(img, sh);
    if (n && strcmp(n, name) == 0) return sh;
  }
  return nullptr;
}

// The first dynamic entry tagged `tag`, and program header `i`, or null.
template <typename E>
Dyn<E> *dyn(Bytes &b, int64_t tag) {
  return dynamic_entry<E>(image_of(b), tag);
}

template <typename E>
Phdr<E> *phdr(Bytes &b, uint64_t i) {
  return phdr_at<E>(image_of(b), i);
}

template <typename E>
struct ElfBuilder {
  struct Section {
    std::string name;
    uint32_t type = SHT_PROGBITS;
    Bytes data;
    uint64_t align = 8;
    uint64_t entsize = 0;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t flags = SHF_ALLOC;
    uint64_t size = ~0ull;  // defaults to data.size() (SHT_NOBITS: set it)
    uint64_t offset = 0;    // filled by build()
    uint64_t addr = 0;      // filled by build(): offset + the segment's bias
  };
  struct Segment {
    uint32_t type;
    size_t first, last;  // section indexes covered, inclusive
    uint64_t align = 0x1000;
    uint64_t extra_mem = 0;  // p_memsz beyond p_filesz (bss)
    uint32_t flags = 4;      // PF_R
  };

  // x86-64; s390x for the target whose SysV words are 64 bits wide.
  uint16_t machine = sizeof(typename E::HashUint) == 8 ? EM_S390 : 62;
  uint16_t type = ET_DYN;
  std::vector<Section> sections{Section{"", SHT_NULL, {}, 0, 0, 0, 0, 0}};
  std::vector<Segment> segments;
  // Sections whose index is in `page_break` start on a new 0x1000 page, and
  // their addresses from there on are biased by 0x1000 (as a linker places
  // the writable segment).
  std::vector<size_t> page_break;
  uint64_t page_bias = 0x1000;  // address bias added at each page break

  size_t add(Section s) {
    sections.push_back(std::move(s));
    return sections.size() - 1;
  }

  Bytes build() {
    Bytes b;
    uint64_t phoff = sizeof(Ehdr<E>);
    uint64_t off = phoff + segments.size() * sizeof(Phdr<E>);
    uint64_t bias = 0;
    sections[0].size = 0;
    for (size_t i = 1; i < sections.size(); i++) {
      Section &s = sections[i];
      for (size_t p : page_break)
        if (p == i) {
          off = (off + 0xfff) & ~0xfffull;
          bias += page_bias;
        }
      if (s.align > 1) off = (off + s.align - 1) / s.align * s.align;
      s.offset = off;
      s.addr = (s.flags & SHF_ALLOC) ? off + bias : 0;
      if (s.size == ~0ull) s.size = s.data.size();
      b.resize(off);
      b.insert(b.end(), s.data.begin(), s.data.end());
      if (s.type != SHT_NOBITS) off += s.data.size();
    }
    // Section-name table, then the section headers.
    Bytes names{0};
    std::vector<uint32_t> name_off;
    for (auto &s : sections) {
      if (s.name.empty()) {
        name_off.push_back(0);
        continue;
      }
      name_off.push_back(uint32_t(names.size()));
      names.insert(names.end(), s.name.begin(), s.name.end());
      names.push_back(0);
    }
    uint64_t shstr_name = names.size();
    const char *sn = ".shstrtab";
    names.insert(names.end(), sn, sn + strlen(sn) + 1);
    uint64_t shstr_off = b.size();
    b.insert(b.end(), names.begin(), names.end());
    uint64_t shoff = (b.size() + 7) & ~7ull;
    size_t shnum = sections.size() + 1;
    b.resize(shoff + shnum * sizeof(Shdr<E>));

    auto *eh = reinterpret_cast<Ehdr<E> *>(b.data());
    memcpy(eh->e_ident, "\x7f" "ELF", 4);
    eh->e_ident[EI_CLASS] = E::klass;
    eh->e_ident[EI_DATA] = E::little_endian ? ELFDATA2LSB : ELFDATA2MSB;
    eh->e_ident[6] = 1;
    eh->e_type = type;
    eh->e_machine = machine;
    eh->e_version = 1;
    eh->e_phoff = segments.empty() ? 0 : phoff;
    eh->e_shoff = shoff;
    eh->e_ehsize = sizeof(Ehdr<E>);
    eh->e_phentsize = sizeof(Phdr<E>);
    eh->e_phnum = uint16_t(segments.size());
    eh->e_shentsize = sizeof(Shdr<E>);
    eh->e_shnum = uint16_t(shnum);
    eh->e_shstrndx = uint16_t(shnum - 1);

    for (size_t i = 0; i < sections.size(); i++) {
      auto *sh = reinterpret_cast<Shdr<E> *>(b.data() + shoff + i * sizeof(Shdr<E>));
      const Section &s = sections[i];
      sh->sh_name = name_off[i];
      sh->sh_type = s.type;
      sh->sh_flags = s.flags;
      sh->sh_addr = s.addr;
      sh->sh_offset = s.offset;
      sh->sh_size = s.size == ~0ull ? s.data.size() : s.size;
      sh->sh_link = s.link;
      sh->sh_info = s.info;
      sh->sh_addralign = s.align;
      sh->sh_entsize = s.entsize;
    }
    auto *strsh = reinterpret_cast<Shdr<E> *>(b.data() + shoff + (shnum - 1) * sizeof(Shdr<E>));
    strsh->sh_name = uint32_t(shstr_name);
    strsh->sh_type = SHT_STRTAB;
    strsh->sh_offset = shstr_off;
    strsh->sh_size = names.size();
    strsh->sh_addralign = 1;

    for (size_t i = 0; i < segments.size(); i++) {
      auto *ph = reinterpret_cast<Phdr<E> *>(b.data() + phoff + i * sizeof(Phdr<E>));
      const Segment &g = segments[i];
      const Section &first = sections[g.first], &last = sections[g.last];
      uint64_t start_off = g.first == 0 ? 0 : first.offset;
      uint64_t start_addr = g.first == 0 ? 0 : first.addr;
      uint64_t end = last.offset + (last.type == SHT_NOBITS ? 0 : last.size);
      ph->p_type = g.type;
      ph->p_flags = g.flags;
      ph->p_offset = start_off;
      ph->p_vaddr = start_addr;
      ph->p_paddr = start_addr;
      ph->p_filesz = end - start_off;
      ph->p_memsz = end - start_off + g.extra_mem;
      ph->p_align = g.align;
    }
    return b;
  }
};

struct LibraryOptions {
  std::vector<std::string> symbols{"alpha", "beta", "gamma"};  // after the null symbol
  bool sysv = false;
  bool gnu = true;
  bool versym = false;
  bool dt_hash = true;       // DT_HASH entry when `sysv`
  bool dt_gnu_hash = true;   // DT_GNU_HASH entry when `gnu`
  uint8_t sym_type = STT_FUNC;
  uint32_t nbucket = 0;      // SysV table size; 0 gives 2n+1 over all symbols
  uint64_t text_size = 64;
  uint64_t bss = 0;          // p_memsz - p_filesz of the writable segment
  uint64_t data_bias = 0x1000;  // address - offset of the writable segment
  bool empty_tail = false;   // a zero-size section ends the first segment
  bool symtab = false;       // .symtab with a STT_SECTION symbol per section
  bool null_phdr = false;    // a fourth, unused (PT_NULL) program header
  size_t phdr_fill = 0;      // empty PT_LOOS headers behind the others
  // One DT_NULL ends .dynamic and its segment is writable, as lld links it.
  bool tight_dynamic = false;
  bool dynamic_symbol = false;  // .symtab (with `symtab`) also has _DYNAMIC
  // EM_MIPS, and the GNU table (when `gnu`) is .MIPS.xhash under
  // DT_MIPS_XHASH, its hash positions in the reverse order of .dynsym;
  // DT_MIPS_SYMTABNO and DT_MIPS_GOTSYM follow DT_SONAME.
  bool xhash = false;
  size_t spare_dyn = 0;      // more DT_NULL entries before the last one
};

// Names of the sections that make_library lays down, in section order.
// Section indexes: 1 .gnu.hash/.hash ..., look them up by type in tests.
template <typename E>
Bytes make_library(const LibraryOptions &o) {
  ElfBuilder<E> eb;
  Bytes dynstr{0};
  std::vector<uint32_t> name_off{0};
  for (auto &s : o.symbols) {
    name_off.push_back(uint32_t(dynstr.size()));
    dynstr.insert(dynstr.end(), s.begin(), s.end());
    dynstr.push_back(0);
  }
  uint32_t soname = uint32_t(dynstr.size());
  const char *so = "libtest.so";
  dynstr.insert(dynstr.end(), so, so + strlen(so) + 1);
  size_t nsyms = o.symbols.size() + 1;

  Bytes syms(nsyms * sizeof(Sym<E>));
  for (size_t i = 1; i < nsyms; i++) {
    auto *s = reinterpret_cast<Sym<E> *>(syms.data() + i * sizeof(Sym<E>));
    s->st_name = name_off[i];
    s->st_info = uint8_t(0x10 | o.sym_type);  // STB_GLOBAL
    s->st_shndx = 1;
    s->st_value = 0x100 + 16 * i;
    s->st_size = 16;
  }

  size_t gnu_idx = 0, sysv_idx = 0;
  if (o.xhash) eb.machine = EM_MIPS;
  if (o.gnu) {
    // nbuckets 1, symoffset 1, one bloom word of all ones, shift 6.
    Bytes g;
    uint64_t w = sizeof(typename E::Uint);
    put_as<E, uint32_t>(g, 0, 1);
    put_as<E, uint32_t>(g, 4, 1);
    put_as<E, uint32_t>(g, 8, 1);
    put_as<E, uint32_t>(g, 12, 6);
    put_as<E, typename E::Uint>(g, 16, typename E::Uint(~0ull));
    // One bucket holds every symbol; each chain word is the name's hash,
    // bit 0 set on the last, so a loader's walk finds every name.  xhash:
    // hash position j holds symbol nsyms - j, which xlat says behind the
    // chain.
    put_as<E, uint32_t>(g, 16 + w, nsyms > 1 ? 1 : 0);
    for (size_t j = 1; j < nsyms; j++) {
      size_t i = o.xhash ? nsyms - j : j;
      uint32_t h = 5381;
      for (unsigned char ch : o.symbols[i - 1]) h = h * 33 + ch;
      put_as<E, uint32_t>(g, 16 + w + 4 * j, (h & ~1u) | (j + 1 == nsyms ? 1 : 0));
      if (o.xhash) put_as<E, uint32_t>(g, 16 + w + 4 * (nsyms - 1 + j), uint32_t(i));
    }
    if (o.xhash)
      gnu_idx = eb.add({".MIPS.xhash", SHT_MIPS_XHASH, g, sizeof(typename E::Uint), 0, 0});
    else
      gnu_idx = eb.add({".gnu.hash", SHT_GNU_HASH, g, sizeof(typename E::Uint), 0, 0});
  }
  if (o.sysv) {
    uint32_t nbucket = o.nbucket ? o.nbucket : uint32_t(2 * nsyms + 1);
    using W = typename E::HashUint;
    const uint64_t w = sizeof(W);
    Bytes h(w * (2 + nbucket + nsyms), 0xee);  // stale words; -r refills them
    put_as<E, W>(h, 0, nbucket);
    put_as<E, W>(h, w, W(nsyms));
    sysv_idx = eb.add({".hash", SHT_HASH, h, w, w, 0});
  }
  size_t dynsym_idx = eb.add({".dynsym", SHT_DYNSYM, syms, 8, sizeof(Sym<E>), 0, 1});
  size_t dynstr_idx = eb.add({".dynstr", SHT_STRTAB, dynstr, 1, 0, 0});
  eb.sections[dynsym_idx].link = uint32_t(dynstr_idx);
  if (gnu_idx) eb.sections[gnu_idx].link = uint32_t(dynsym_idx);
  if (sysv_idx) eb.sections[sysv_idx].link = uint32_t(dynsym_idx);
  size_t versym_idx = 0;
  if (o.versym) {
    Bytes v(2 * nsyms, 0);
    for (size_t i = 1; i < nsyms; i++) put_as<E, uint16_t>(v, 2 * i, 1);
    versym_idx = eb.add({".gnu.version", SHT_GNU_versym, v, 2, 2, uint32_t(dynsym_idx)});
  }
  size_t text_idx = eb.add({".text", SHT_PROGBITS, Bytes(o.text_size, 0xc3), 16, 0, 0});
  size_t first_end = text_idx;
  if (o.empty_tail) first_end = eb.add({".empty", SHT_PROGBITS, {}, 1, 0, 0});

  // .dynamic in its own page, with d_ptr values patched after layout.
  size_t ndyn = (o.xhash ? 9 : 6) + o.versym + o.spare_dyn;
  if (o.tight_dynamic)
    ndyn = 4 + (o.sysv && o.dt_hash) + (o.gnu && o.dt_gnu_hash) + (o.xhash ? 2 : 0) + o.versym;
  Bytes dyn((ndyn + 1) * sizeof(Dyn<E>), 0);
  size_t dyn_idx = eb.add({".dynamic", SHT_DYNAMIC, dyn, 8, sizeof(Dyn<E>), uint32_t(dynstr_idx)});
  eb.sections[dyn_idx].flags = SHF_ALLOC | 1;
  eb.page_break.push_back(dyn_idx);
  size_t last = dyn_idx;
  if (o.bss) {
    ElfBuilder<E> &b = eb;
    typename ElfBuilder<E>::Section bss{".bss", SHT_NOBITS, {}, 8, 0, 0};
    bss.size = o.bss;
    bss.flags = SHF_ALLOC | 1;
    last = b.add(bss);
  }
  eb.segments.push_back({PT_LOAD, 0, first_end});
  eb.segments.push_back({PT_LOAD, dyn_idx, dyn_idx, 0x1000, o.bss});
  eb.segments.push_back({PT_DYNAMIC, dyn_idx, dyn_idx, 8});
  if (o.tight_dynamic) eb.segments[1].flags = eb.segments[2].flags = PF_R | PF_W;
  if (o.null_phdr) eb.segments.push_back({PT_NULL, dyn_idx, dyn_idx, 0});
  for (size_t k = 0; k < o.phdr_fill; k++) eb.segments.push_back({0x60000000, 0, 0, 1});
  (void)last;
  eb.page_bias = o.data_bias;
  size_t symtab_idx = 0;
  if (o.symtab) {
    // Symbol 0, then one section symbol per section before .symtab.
    size_t n = eb.sections.size(), nsym = n + o.dynamic_symbol;
    typename ElfBuilder<E>::Section st{".symtab", SHT_SYMTAB, Bytes(nsym * sizeof(Sym<E>), 0),
                                       8, sizeof(Sym<E>), 0, uint32_t(nsym)};
    st.flags = 0;
    symtab_idx = eb.add(st);
    Bytes strs{0};
    if (o.dynamic_symbol) strs.insert(strs.end(), {'_', 'D', 'Y', 'N', 'A', 'M', 'I', 'C', 0});
    typename ElfBuilder<E>::Section str{".strtab", SHT_STRTAB, strs, 1, 0, 0};
    str.flags = 0;
    eb.sections[symtab_idx].link = uint32_t(eb.add(str));
  }
  Bytes b = eb.build();
  if (symtab_idx) {
    uint64_t off = eb.sections[symtab_idx].offset;
    size_t n = eb.sections[symtab_idx].info - o.dynamic_symbol;
    for (size_t i = 1; i < n; i++) {
      auto *s = reinterpret_cast<Sym<E> *>(b.data() + off + i * sizeof(Sym<E>));
      s->st_info = STT_SECTION;  // STB_LOCAL
      s->st_shndx = uint16_t(i);
      s->st_value = eb.sections[i].addr;
    }
    if (o.dynamic_symbol) {
      auto *s = reinterpret_cast<Sym<E> *>(b.data() + off + n * sizeof(Sym<E>));
      s->st_name = 1;
      s->st_info = STT_OBJECT;  // STB_LOCAL
      s->st_shndx = uint16_t(dyn_idx);
      s->st_value = eb.sections[dyn_idx].addr;
    }
  }

  if (o.null_phdr) {
    uint64_t ph = sizeof(Ehdr<E>) + 3 * sizeof(Phdr<E>);
    memset(b.data() + ph, 0, sizeof(Phdr<E>));
  }

  // Fill .dynamic now that addresses are known.
  uint64_t d = eb.sections[dyn_idx].offset;
  size_t k = 0;
  auto entry = [&](int64_t tag, uint64_t val) {
    put_as<E, typename E::Sint>(b, d + k * sizeof(Dyn<E>), typename E::Sint(tag));
    put_as<E, typename E::Uint>(b, d + k * sizeof(Dyn<E>) + sizeof(typename E::Uint), typename E::Uint(val));
    k++;
  };
  if (sysv_idx && o.dt_hash) entry(DT_HASH, eb.sections[sysv_idx].addr);
  if (gnu_idx && o.dt_gnu_hash)
    entry(o.xhash ? DT_MIPS_XHASH : DT_GNU_HASH, eb.sections[gnu_idx].addr);
  entry(DT_STRTAB, eb.sections[dynstr_idx].addr);
  entry(DT_SYMTAB, eb.sections[dynsym_idx].addr);
  entry(DT_STRSZ, eb.sections[dynstr_idx].size);
  entry(DT_SONAME, soname);
  if (versym_idx) entry(DT_VERSYM, eb.sections[versym_idx].addr);
  if (o.xhash) {
    entry(DT_MIPS_SYMTABNO, nsyms);
    entry(DT_MIPS_GOTSYM, 1);
  }
  // the rest stays DT_NULL
  return b;
}

// Moves every address of a make_library image up by `by`, as linking at
// another base (-Wl,-Ttext-segment) would: segments, allocated sections,
// the dynamic array's pointers and the symbols' values.
template <typename E>
void rebase(Bytes &b, uint64_t by) {
  using U = typename E::Uint;
  Image img = image_of(b);
  for (uint64_t i = 0; i < phnum<E>(img); i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (ph->p_type == PT_NULL) continue;
    ph->p_vaddr = U(ph->p_vaddr + by);
    ph->p_paddr = U(ph->p_paddr + by);
  }
  for (uint64_t i = 1; i < shnum<E>(img); i++) {
    Shdr<E> *sh = shdr_at<E>(img, i);
    if (uint64_t(sh->sh_flags) & SHF_ALLOC) sh->sh_addr = U(sh->sh_addr + by);
  }
  for (int64_t tag : {DT_HASH, DT_GNU_HASH, DT_MIPS_XHASH, DT_STRTAB, DT_SYMTAB})
    if (Dyn<E> *d = dynamic_entry<E>(img, tag)) d->d_val = U(d->d_val + by);
  Shdr<E> *ds = section_of_type<E>(img, SHT_DYNSYM);
  for (uint64_t i = 1; i < uint64_t(ds->sh_size) / sizeof(Sym<E>); i++) {
    Sym<E> *s = at<Sym<E>>(img, ds->sh_offset + i * sizeof(Sym<E>));
    s->st_value = U(s->st_value + by);
  }
}

}  // namespace tovrin::test
