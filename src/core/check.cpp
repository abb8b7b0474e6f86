// The soundness checks that operations run before they change anything.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/check.h"

namespace tovrin {

Fault check_elf_ident(Image img) {
  if (img.size < 4 || memcmp(img.data, ELF_MAGIC, 4)) return fault("not an ELF file");
  // The class and byte-order bytes follow the magic; a file may end before.
  if (img.size <= EI_DATA)
    return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  uint8_t klass = img.data[EI_CLASS];
  if (klass != ELFCLASS32 && klass != ELFCLASS64)
    return fault("unknown ELF class %u", unsigned(klass));
  if (img.data[EI_DATA] != ELFDATA2LSB && img.data[EI_DATA] != ELFDATA2MSB)
    return fault("unknown ELF byte order (EI_DATA %u)", unsigned(img.data[EI_DATA]));
  uint64_t need = klass == ELFCLASS64 ? sizeof(Ehdr<Elf64>) : sizeof(Ehdr<Elf32>);
  if (img.size < need)
    return fault("truncated ELF header (%" PRIu64 " of %" PRIu64 " bytes)",
                 img.size, need);
  return {};
}

Fault check_elf_header(Image img) {
  if (Fault f = check_elf_ident(img)) return f;
  return with_target(img, [&](auto target) -> Fault {
    using E = decltype(target);
    const Ehdr<E> *eh = ehdr<E>(img);
    if (!eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
    if (eh->e_type != ET_DYN)
      return fault("not a shared object (e_type %u)", unsigned(eh->e_type));
    // Alpha's SysV table has 8-byte words too, but no loader here to prove
    // a table of them on; a little-endian s390 file is no s390 file.
    if (eh->e_machine == EM_ALPHA || (eh->e_machine == EM_S390 && E::little_endian))
      return fault("machine %u uses 8-byte hash table entries, not supported",
                   unsigned(eh->e_machine));
    return {};
  });
}

template <typename E>
bool has_gnu_hash(Image img) {
  if (shnum<E>(img) == 0) return gnu_hash_entry<E>(img) != nullptr;
  return gnu_hash_section<E>(img) != nullptr;
}

// One header table: entries at least `record` bytes, all inside the image.
// `field` names the entry-size field, `what` the table and its record.
static Fault check_header_table(Image img, const char *field, const char *what,
                                uint64_t off, uint64_t num, uint64_t entsize,
                                size_t record) {
  if (!num) return {};
  if (entsize < record)
    return fault("%s %u is smaller than a %s", field, unsigned(entsize), what);
  uint64_t len = num > img.size / entsize ? ~0ull : num * entsize;
  if (!at<uint8_t>(img, off, len))
    return fault("%s table at 0x%" PRIx64 " (%" PRIu64 " bytes) lies outside the file",
                 what, off, len);
  return {};
}

template <typename E>
Fault check_tables(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  // Extended numbering reads section 0 for a count: that one first.
  if (eh->e_shoff && (!eh->e_shnum || eh->e_phnum == PN_XNUM || eh->e_shstrndx == SHN_XINDEX))
    if (Fault f = check_header_table(img, "e_shentsize", "section header", eh->e_shoff, 1,
                                     eh->e_shentsize, sizeof(Shdr<E>)))
      return f;
  if (Fault f = check_header_table(img, "e_shentsize", "section header", eh->e_shoff,
                                   shnum<E>(img), eh->e_shentsize, sizeof(Shdr<E>)))
    return f;
  return check_header_table(img, "e_phentsize", "program header", eh->e_phoff,
                            phnum<E>(img), eh->e_phentsize, sizeof(Phdr<E>));
}

namespace {

// A table that both the dynamic array (by `tag`) and a section header name.
template <typename E>
struct NamedTable {
  int64_t tag;
  const char *name;
  Shdr<E> *sh;
};

template <typename E>
std::array<NamedTable<E>, 5> named_tables(Image in) {
  Shdr<E> *dynsym = section_of_type<E>(in, SHT_DYNSYM);
  return {{
      {DT_HASH, "DT_HASH", section_of_type<E>(in, SHT_HASH)},
      {DT_GNU_HASH, "DT_GNU_HASH", section_of_type<E>(in, SHT_GNU_HASH)},
      {DT_SYMTAB, "DT_SYMTAB", dynsym},
      {DT_STRTAB, "DT_STRTAB", dynsym ? shdr_at<E>(in, dynsym->sh_link) : nullptr},
      {DT_MIPS_XHASH, "DT_MIPS_XHASH",
       gnu_style_hash<E>(in, SHT_MIPS_XHASH, DT_NULL)
           ? section_of_type<E>(in, SHT_MIPS_XHASH) : nullptr},
  }};
}

// The dynamic array names the same tables as the section headers.  A
// prelinked library whose DT_HASH moved without its section is one case:
// a refilled table there is one that no loader reads.
template <typename E>
Fault check_tags_name_sections(Image in, const std::array<NamedTable<E>, 5> &named) {
  for (auto &n : named) {
    Dyn<E> *d = dynamic_entry<E>(in, n.tag);
    if (d && n.sh && uint64_t(d->d_val) != uint64_t(n.sh->sh_addr))
      return fault("%s 0x%" PRIx64 " is not the address of section [%" PRIu64
                   "] '%s' (0x%" PRIx64 "); is the library prelinked?",
                   n.name, uint64_t(d->d_val), shndx<E>(in, n.sh),
                   name_or_unknown<E>(in, n.sh).c_str(), uint64_t(n.sh->sh_addr));
  }
  return {};
}

// Loaders take nchain for the number of symbols (gABI); the tool hashes
// the symbols of .dynsym.  If they differ, one of them misses symbols.
template <typename E>
Fault check_nchain(Image in, const Shdr<E> *hash, const Shdr<E> *dynsym) {
  if (!hash || !dynsym) return {};
  const HashWord<E> *w = at<HashWord<E>>(in, hash->sh_offset, 2);
  uint64_t nsyms = symbol_count<E>(dynsym);
  if (w && w[1] != nsyms)
    return fault("section [%" PRIu64 "] '%s': nchain %" PRIu64 " is not the %"
                 PRIu64 " symbols of .dynsym", shndx<E>(in, hash),
                 name_or_unknown<E>(in, hash).c_str(), uint64_t(w[1]), nsyms);
  return {};
}

// Each section the edits read or write lies at its address.
template <typename E>
Fault check_sections_at_addresses(Image in, const std::array<NamedTable<E>, 5> &named) {
  const Shdr<E> *dynsym = named[2].sh;
  Shdr<E> *versym = section_of_type<E>(in, SHT_GNU_versym);
  for (Shdr<E> *sh : {named[0].sh, named[1].sh, named[2].sh, named[3].sh,
                      named[4].sh, versym}) {
    if (!sh || (!sh->sh_size && sh != dynsym)) continue;
    if (address_of<E>(in, sh->sh_offset) != uint64_t(sh->sh_addr))
      return fault("section [%" PRIu64 "] '%s': sh_addr 0x%" PRIx64 " is not "
                   "where a segment maps its offset 0x%" PRIx64, shndx<E>(in, sh),
                   name_or_unknown<E>(in, sh).c_str(), uint64_t(sh->sh_addr),
                   uint64_t(sh->sh_offset));
  }
  return {};
}

}  // namespace

// The tool finds what it edits through the section headers and PT_DYNAMIC's
// offset; a loader finds the same things through addresses.  Where the two
// disagree, an edit would change what no loader reads, and miss what it
// does: such a file is refused before anything is written.
template <typename E>
Fault check_views_agree(Image in) {
  if (Phdr<E> *dyn = phdr_of_type<E>(in, PT_DYNAMIC))
    if (address_of<E>(in, dyn->p_offset) != uint64_t(dyn->p_vaddr))
      return fault("PT_DYNAMIC: offset 0x%" PRIx64 " is not where its segment "
                   "maps address 0x%" PRIx64, uint64_t(dyn->p_offset),
                   uint64_t(dyn->p_vaddr));
  std::array<NamedTable<E>, 5> named = named_tables<E>(in);
  if (Fault f = check_tags_name_sections<E>(in, named)) return f;
  if (Fault f = check_nchain<E>(in, named[0].sh, named[2].sh)) return f;
  return check_sections_at_addresses<E>(in, named);
}

Fault check_disjoint(const std::vector<Region> &r, uint64_t size) {
  for (const Region &a : r)
    if (a.len && (a.off > size || a.len > size - a.off))
      return fault("%s (0x%" PRIx64 "+0x%" PRIx64 ") runs past the end of the file (0x%" PRIx64
                   " bytes)", a.what, a.off, a.len, size);
  for (size_t i = 0; i < r.size(); i++)
    for (size_t j = i + 1; j < r.size(); j++) {
      // Every region lies inside the image now, so the sums cannot wrap.
      const Region &a = r[i], &b = r[j];
      if (a.len && b.len && a.off < b.off + b.len && b.off < a.off + a.len)
        return fault("%s (0x%" PRIx64 "+0x%" PRIx64 ") overlaps %s (0x%" PRIx64
                     "+0x%" PRIx64 ")", a.what, a.off, a.len, b.what, b.off,
                     b.len);
    }
  return {};
}

#define INSTANTIATE(E)                                                      \
  template bool has_gnu_hash<E>(Image);                                     \
  template Fault check_tables<E>(Image);                                    \
  template Fault check_views_agree<E>(Image);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
