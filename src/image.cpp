// The validity tests and the soundness checks shared by every operation.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "view.h"

namespace tovrin {

// Formats in two passes: the first vsnprintf only measures, the second writes into a string of
// exactly that size. An empty result or a formatting error (n of 0 or less) gives an empty string.
std::string vformat(const char *fmt, va_list ap) {
  va_list again;
  // The measuring pass uses up `ap`, so the writing pass needs a copy taken before it.
  va_copy(again, ap);
  std::string text;
  int n = vsnprintf(nullptr, 0, fmt, ap);
  if (n > 0) {
    // vsnprintf also writes a terminating NUL, hence the extra byte; the second resize drops it
    // again, so text.size() is the length of the message.
    text.resize(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, again);
    text.resize(size_t(n));
  }
  va_end(again);
  return text;
}

Fault fault(const char *fmt, ...) {
  Fault f;
  va_list ap;
  va_start(ap, fmt);
  f.text = vformat(fmt, ap);
  va_end(ap);
  return f;
}

// Turns a ready-made message line into a Fault by cutting one leading "tovrin: " (8 characters)
// and one final newline; either may be absent. The text goes through "%.*s" and not as the format
// itself, so a percent sign in it stays literal.
Fault fixed_message(const char *text) {
  std::string_view t(text);
  if (t.starts_with("tovrin: ")) t.remove_prefix(8);
  if (t.ends_with('\n')) t.remove_suffix(1);
  return fault("%.*s", int(t.size()), t.data());
}

// Looks at the class byte alone, not at the magic. An image too short to hold that byte counts as
// not 64-bit.
bool is_64bit_elf(Image img) {
  return img.size > EI_CLASS && img.data[EI_CLASS] == ELFCLASS64;
}

// Works from the front of the file: magic, class and byte order, then the full header size, which
// depends on the class. Each step reads only bytes that an earlier size test has covered.
Fault check_elf_ident(Image img) {
  if (img.size < 4 || memcmp(img.data, ELF_MAGIC, 4)) return fault("not an ELF file");
  // The class and byte-order bytes follow the magic; a file may end before.
  if (img.size <= EI_DATA)
    return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  uint8_t klass = img.data[EI_CLASS];
  if (klass != ELFCLASS32 && klass != ELFCLASS64)
    return fault("unknown ELF class %u", unsigned(klass));
  if (img.data[EI_DATA] != ELFDATA2LSB)
    return fault("not a little-endian ELF file (EI_DATA %u)",
                 unsigned(img.data[EI_DATA]));
  // The ELF header takes 64 bytes in the 64-bit class and 52 in the 32-bit one, so a file of 60
  // bytes passes as ELFCLASS32 and is refused as ELFCLASS64.
  uint64_t need = klass == ELFCLASS64 ? sizeof(Ehdr<Elf64>) : sizeof(Ehdr<Elf32>);
  if (img.size < need)
    return fault("truncated ELF header (%" PRIu64 " of %" PRIu64 " bytes)",
                 img.size, need);
  return {};
}

Fault check_elf_header(Image img) {
  if (Fault f = check_elf_ident(img)) return f;
  // e_type and e_machine sit at the same offsets in both classes.
  const Ehdr<Elf32> *eh = ehdr<Elf32>(img);
  if (!eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  // Position-independent executables are ET_DYN as well, so they pass this test too.
  if (eh->e_type != ET_DYN)
    return fault("not a shared object (e_type %u)", unsigned(eh->e_type));
  // These machines use 8-byte SysV hash words, which the tool does not write.
  if (eh->e_machine == EM_S390 || eh->e_machine == EM_ALPHA)
    return fault("machine %u uses 8-byte hash table entries, not supported",
                 unsigned(eh->e_machine));
  return {};
}

template <typename E>
bool has_gnu_hash(Image img) {
  return elf_get_gnu_hash_section<E>(img) != nullptr;
}

// Proves that both header tables lie inside the image, which code that walks sections or segments
// relies on. It says nothing of what the entries point to. A table with no entries is skipped,
// whatever its offset and entry size say.
template <typename E>
Fault check_tables(Image img) {
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  if (eh->e_shnum) {
    // A larger entry size is accepted, because the length below is counted in steps of
    // e_shentsize; a smaller one would make neighbouring headers overlap when read as Shdr.
    if (eh->e_shentsize < sizeof(Shdr<E>))
      return fault("e_shentsize %u is smaller than a section header",
                   unsigned(eh->e_shentsize));
    // Both factors are 16-bit fields, so the 64-bit product cannot wrap. With 30 headers of 64
    // bytes, 1920 bytes must lie inside the file from e_shoff on.
    uint64_t len = uint64_t(eh->e_shnum) * eh->e_shentsize;
    if (!at<uint8_t>(img, eh->e_shoff, len))
      return fault("section header table at 0x%" PRIx64 " (%" PRIu64
                   " bytes) lies outside the file",
                   uint64_t(eh->e_shoff), len);
  }
  if (eh->e_phnum) {
    if (eh->e_phentsize < sizeof(Phdr<E>))
      return fault("e_phentsize %u is smaller than a program header",
                   unsigned(eh->e_phentsize));
    uint64_t len = uint64_t(eh->e_phnum) * eh->e_phentsize;
    if (!at<uint8_t>(img, eh->e_phoff, len))
      return fault("program header table at 0x%" PRIx64 " (%" PRIu64
                   " bytes) lies outside the file",
                   uint64_t(eh->e_phoff), len);
  }
  return {};
}

template <typename E>
static Fault check_section_in_file(Image img, const Shdr<E> *sh) {
  if (!at<uint8_t>(img, sh->sh_offset, sh->sh_size))
    return fault("section [%" PRIu64 "] '%s': offset 0x%" PRIx64
                 " size 0x%" PRIx64 " lies outside the file",
                 shndx<E>(img, sh), name_or_unknown<E>(img, sh).c_str(),
                 uint64_t(sh->sh_offset), uint64_t(sh->sh_size));
  return {};
}

// Finds .dynsym by its type and .dynstr through its sh_link, then proves that both can be read as
// arrays. The two out-parameters may be set even when a fault is returned, so use them only after
// success.
template <typename E>
Fault check_dynsym(Image img, Shdr<E> *&dynsym, Shdr<E> *&dynstr) {
  if (Fault f = check_tables<E>(img)) return f;
  dynsym = elf_get_section_bytype<E>(img, SHT_DYNSYM);
  if (!dynsym) return fixed_message("cannot find _DYNSYM section.\n");
  dynstr = elf_get_shdr<E>(img, dynsym->sh_link);
  if (!dynstr || dynstr->sh_type != SHT_STRTAB)
    return fixed_message(
        "cannot find section with name '.dynstr' and type 'STRTAB'.\n");

  uint64_t idx = shndx<E>(img, dynsym);
  uint64_t entsize = dynsym->sh_entsize, size = dynsym->sh_size;
  // Symbols are indexed as an array of Sym<E>, so the stride must be exactly its size: 24 bytes
  // for 64-bit, 16 for 32-bit. This also rules out 0 before the remainder below divides by
  // entsize.
  if (entsize != sizeof(Sym<E>))
    return fault("section [%" PRIu64 "] '.dynsym': sh_entsize %" PRIu64
                 " is not the symbol size %zu",
                 idx, entsize, sizeof(Sym<E>));
  if (size % entsize)
    return fault("section [%" PRIu64 "] '.dynsym': sh_size %" PRIu64
                 " is not a multiple of sh_entsize %" PRIu64,
                 idx, size, entsize);
  if (Fault f = check_section_in_file<E>(img, dynsym)) return f;
  if (Fault f = check_section_in_file<E>(img, dynstr)) return f;

  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, symbol_count<E>(dynsym));
  // Later code such as elf_hash reads a name up to its NUL without a bound, so every name, that of
  // symbol 0 included, must end inside .dynstr.
  for (uint64_t i = 0; i < symbol_count<E>(dynsym); i++)
    if (!cstr_in(img, dynstr->sh_offset, dynstr->sh_size, syms[i].st_name))
      return fault("symbol %" PRIu64 ": name offset 0x%x does not end inside "
                   "section [%u] '.dynstr'",
                   i, unsigned(syms[i].st_name), unsigned(dynsym->sh_link));
  return {};
}

// Succeeds only if the array lies in the file and a DT_NULL is found within p_filesz, so a walk
// that stops at DT_NULL stays inside the segment's bytes.
template <typename E>
Fault check_dynamic(Image img) {
  if (Fault f = check_tables<E>(img)) return f;
  Phdr<E> *ph = first_phdr_of_type<E>(img, PT_DYNAMIC);
  if (!ph) return fault("no PT_DYNAMIC segment");
  // Rounds down, so a partial entry at the end is ignored: 504 bytes at 16 bytes each give 31
  // entries. With no whole entry the function ends in a fault.
  uint64_t n = uint64_t(ph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = at<Dyn<E>>(img, ph->p_offset, n);
  if (!dyn)
    return fault("PT_DYNAMIC at 0x%" PRIx64 " (0x%" PRIx64
                 " bytes) lies outside the file",
                 uint64_t(ph->p_offset), uint64_t(ph->p_filesz));
  for (uint64_t i = 0; i < n; i++)
    if (typename E::Sint(dyn[i].d_tag) == DT_NULL) return {};
  return fault("dynamic array at 0x%" PRIx64 " has no DT_NULL inside its "
               "%" PRIu64 " bytes", uint64_t(ph->p_offset),
               uint64_t(ph->p_filesz));
}

// Proves that a refill of this table stays inside it and touches nothing else the tool depends on.
// Call it only after check_dynsym has succeeded: .dynsym and its string table are looked up again
// below and used without a null test.
template <typename E>
Fault check_sysv_table(Image img, const Shdr<E> *hash, uint64_t nsyms) {
  uint64_t idx = shndx<E>(img, hash);
  const U32<E> *words = at<U32<E>>(img, hash->sh_offset, 2);
  if (!words)
    return fault("section [%" PRIu64 "] '%s': offset 0x%" PRIx64
                 " lies outside the file",
                 idx, name_or_unknown<E>(img, hash).c_str(), uint64_t(hash->sh_offset));
  // Held in 64 bits so that 2 + nbucket + nchain cannot wrap, as two large 32-bit counts could.
  uint64_t nbucket = words[0], nchain = words[1];
  // The refill takes each hash modulo nbucket, so 0 would divide by zero.
  if (nbucket == 0)
    return fault("section [%" PRIu64 "] '%s': nbucket is 0", idx,
                 name_or_unknown<E>(img, hash).c_str());
  // The extent comes from the table's own counts, not from sh_size: 3 buckets and 10 chain entries
  // need 15 words, or 60 bytes.
  if (!at<U32<E>>(img, hash->sh_offset, 2 + nbucket + nchain))
    return fault("section [%" PRIu64 "] '%s': table of %" PRIu64
                 " buckets and %" PRIu64 " chain entries runs past the file",
                 idx, name_or_unknown<E>(img, hash).c_str(), nbucket, nchain);
  // The refill writes chain[k] for each symbol index k. With nchain 10 and 11 symbols, chain[10]
  // would be one word past the table.
  if (nsyms > nchain)
    return fault("section [%" PRIu64 "] '%s': nchain %" PRIu64
                 " is less than the %" PRIu64 " dynamic symbols",
                 idx, name_or_unknown<E>(img, hash).c_str(), nchain, nsyms);
  Ehdr<E> *eh = ehdr<E>(img);
  Shdr<E> *dynsym = elf_get_section_bytype<E>(img, SHT_DYNSYM);
  Shdr<E> *dynstr = elf_get_shdr<E>(img, dynsym->sh_link);
  // A GNU table may stay beside the refilled one; it must keep its bytes.
  Shdr<E> *gnu = elf_get_gnu_hash_section<E>(img);
  // The refill clears and rewrites all buckets and chains while it reads .dynsym and .dynstr, so
  // an overlap would destroy its own input or a header. A missing GNU table is passed with length
  // 0, which check_disjoint ignores.
  return check_disjoint({
      {"GNU hash table", gnu ? uint64_t(gnu->sh_offset) : 0,
       gnu ? uint64_t(gnu->sh_size) : 0},
      {"SysV hash table", hash->sh_offset, sysv_table_size<E>(img, hash)},
      {"ELF header", 0, sizeof(Ehdr<E>)},
      {"section header table", eh->e_shoff,
       uint64_t(eh->e_shnum) * eh->e_shentsize},
      {".dynsym", dynsym->sh_offset, dynsym->sh_size},
      {".dynstr", dynstr->sh_offset, dynstr->sh_size},
  });
}

// The tool finds what it edits through the section headers and PT_DYNAMIC's
// offset; a loader finds the same things through addresses.  Where the two
// disagree, an edit would change what no loader reads, and miss what it
// does: such a file is refused before anything is written.
template <typename E>
Fault check_views_agree(Image in) {
  if (Phdr<E> *dyn = first_phdr_of_type<E>(in, PT_DYNAMIC))
    if (address_of<E>(in, dyn->p_offset) != uint64_t(dyn->p_vaddr))
      return fault("PT_DYNAMIC: offset 0x%" PRIx64 " is not where its segment "
                   "maps address 0x%" PRIx64, uint64_t(dyn->p_offset),
                   uint64_t(dyn->p_vaddr));
  // The dynamic array names the same tables as the section headers.  A
  // prelinked library whose DT_HASH moved without its section is one case:
  // a refilled table there is one that no loader reads.
  Shdr<E> *dynsym = elf_get_section_bytype<E>(in, SHT_DYNSYM);
  // Pairs each dynamic tag with the section that should hold the same table. The checks further
  // down pick entries by position (named[0] is the SysV table), so keep the order and add new rows
  // with care.
  struct {
    int64_t tag;
    const char *name;
    Shdr<E> *sh;
  } named[] = {
      {DT_HASH, "DT_HASH", elf_get_section_bytype<E>(in, SHT_HASH)},
      {DT_GNU_HASH, "DT_GNU_HASH", elf_get_section_bytype<E>(in, SHT_GNU_HASH)},
      {DT_SYMTAB, "DT_SYMTAB", dynsym},
      {DT_STRTAB, "DT_STRTAB", dynsym ? elf_get_shdr<E>(in, dynsym->sh_link) : nullptr},
      {DT_MIPS_XHASH, "DT_MIPS_XHASH",
       gnu_style_hash<E>(in, SHT_MIPS_XHASH, DT_NULL)
           ? elf_get_section_bytype<E>(in, SHT_MIPS_XHASH) : nullptr},
  };
  for (auto &n : named) {
    Dyn<E> *d = elf_get_dynamic_entry<E>(in, n.tag);
    // Compared only when both sides exist: a tag without a section, or a section without a tag,
    // passes here.
    if (d && n.sh && uint64_t(d->d_val) != uint64_t(n.sh->sh_addr))
      return fault("%s 0x%" PRIx64 " is not the address of section [%" PRIu64
                   "] '%s' (0x%" PRIx64 "); is the library prelinked?",
                   n.name, uint64_t(d->d_val), shndx<E>(in, n.sh),
                   name_or_unknown<E>(in, n.sh).c_str(), uint64_t(n.sh->sh_addr));
  }
  // Loaders take nchain for the number of symbols (gABI); the tool hashes
  // the symbols of .dynsym.  If they differ, one of them misses symbols.
  if (Shdr<E> *hash = named[0].sh; hash && dynsym) {
    // If the two count words lie outside the file, the comparison is skipped; check_sysv_table is
    // the one that reports that.
    const U32<E> *w = at<U32<E>>(in, hash->sh_offset, 2);
    uint64_t nsyms = symbol_count<E>(dynsym);
    if (w && w[1] != nsyms)
      return fault("section [%" PRIu64 "] '%s': nchain %" PRIu32 " is not the %"
                   PRIu64 " symbols of .dynsym", shndx<E>(in, hash),
                   name_or_unknown<E>(in, hash).c_str(), uint32_t(w[1]), nsyms);
  }
  // And each section the edits read or write lies at its address.
  Shdr<E> *versym = elf_get_section_bytype<E>(in, SHT_GNU_versym);
  for (Shdr<E> *sh : {named[0].sh, named[1].sh, named[2].sh, named[3].sh,
                      named[4].sh, versym}) {
    // An empty section has no bytes that could be found at a wrong address, but .dynsym is held to
    // its address even when empty.
    if (!sh || (!sh->sh_size && sh != dynsym)) continue;
    if (address_of<E>(in, sh->sh_offset) != uint64_t(sh->sh_addr))
      return fault("section [%" PRIu64 "] '%s': sh_addr 0x%" PRIx64 " is not "
                   "where a segment maps its offset 0x%" PRIx64, shndx<E>(in, sh),
                   name_or_unknown<E>(in, sh).c_str(), uint64_t(sh->sh_addr),
                   uint64_t(sh->sh_offset));
  }
  return {};
}

// Starts a view from scratch: the reset also drops any spans and the dynamic_checked mark of an
// earlier image. Run it before view_dynamic, which takes the image and the section table from the
// view.
template <typename E>
Fault view_tables(Image img, View<E> &v) {
  v = View<E>{};
  v.img = img;
  if (Fault f = check_tables<E>(img)) return f;
  v.eh = ehdr<E>(img);
  if (!v.eh) return fault("truncated ELF header (%" PRIu64 " bytes)", img.size);
  // check_tables has proven both tables inside the image when they have
  // entries; an empty table is given no base.
  if (uint64_t n = v.eh->e_phnum)
    v.phdrs = {img.data + uint64_t(v.eh->e_phoff), n, v.eh->e_phentsize};
  // The entry size from the file goes along as the stride, since it may be larger than the struct.
  if (uint64_t n = v.eh->e_shnum)
    v.shdrs = {img.data + uint64_t(v.eh->e_shoff), n, v.eh->e_shentsize};
  return {};
}

// Adds the symbol, string and dynamic tables to a view that view_tables has filled. The checks run
// once per view: dynamic_checked is set last, so a failed call leaves it unset and the next call
// checks again.
template <typename E>
Fault view_dynamic(View<E> &v) {
  if (v.dynamic_checked) return {};
  Image img = v.img;
  Shdr<E> *dynsym, *dynstr;
  if (Fault f = check_dynsym<E>(img, dynsym, dynstr)) return f;
  if (Fault f = check_dynamic<E>(img)) return f;
  v.dynsym_idx = v.shdrs.index_of(*dynsym);
  // check_dynsym has found a string table under this very index, so it can be stored as it is.
  v.dynstr_idx = dynsym->sh_link;
  uint64_t n = symbol_count<E>(dynsym);
  Sym<E> *syms = at<Sym<E>>(img, dynsym->sh_offset, n);
  char *strs = at<char>(img, dynstr->sh_offset, dynstr->sh_size);
  Phdr<E> *ph = first_phdr_of_type<E>(img, PT_DYNAMIC);
  uint64_t ndyn = ph ? uint64_t(ph->p_filesz) / sizeof(Dyn<E>) : 0;
  Dyn<E> *dyn = ph ? at<Dyn<E>>(img, ph->p_offset, ndyn) : nullptr;
  // The checks above have proven each of these; a null here is a bug.
  if ((n && !syms) || (dynstr->sh_size && !strs) || !dyn)
    return fault("the checked tables are not where the checks found them");
  // The spans point into the image and copy nothing, so a write through them changes the image
  // itself, and they must not outlive it.
  v.dynsym = {syms, size_t(n)};
  v.dynstr = {strs, size_t(dynstr->sh_size)};
  v.dynamic = {dyn, size_t(ndyn)};
  v.count_used_entries();
  v.dynamic_checked = true;
  return {};
}

// Compares each pair once and reports the first overlap in list order, so the order of the regions
// decides which pair the message names.
Fault check_disjoint(const std::vector<Region> &r) {
  for (size_t i = 0; i < r.size(); i++)
    for (size_t j = i + 1; j < r.size(); j++) {
      // Offsets are inside the image here, so the sums cannot wrap.
      const Region &a = r[i], &b = r[j];
      // Regions are half-open: 0x100+0x40 and one that starts at 0x140 only touch and pass, while
      // a start at 0x13f is an overlap. The length tests are needed because an empty region at
      // 0x10 would otherwise count as overlapping a header at 0+0x40.
      if (a.len && b.len && a.off < b.off + b.len && b.off < a.off + a.len)
        return fault("%s (0x%" PRIx64 "+0x%" PRIx64 ") overlaps %s (0x%" PRIx64
                     "+0x%" PRIx64 ")", a.what, a.off, a.len, b.what, b.off,
                     b.len);
    }
  return {};
}

// The template bodies are in a .cpp file, so other files can link only to what is instantiated
// here. A new template declared for outside use needs a line in this list; check_section_in_file
// is static and needs none.
#define INSTANTIATE(E)                                                      \
  template bool has_gnu_hash<E>(Image);                                     \
  template Fault check_tables<E>(Image);                                    \
  template Fault check_dynsym<E>(Image, Shdr<E> *&, Shdr<E> *&);            \
  template Fault check_dynamic<E>(Image);                                   \
  template Fault check_sysv_table<E>(Image, const Shdr<E> *, uint64_t);   \
  template Fault check_views_agree<E>(Image);                               \
  template Fault view_tables<E>(Image, View<E> &);                          \
  template Fault view_dynamic<E>(View<E> &);
INSTANTIATE(Elf64)
INSTANTIATE(Elf32)

}  // namespace tovrin
