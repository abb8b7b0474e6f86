// The check of an edited image before it is installed, done as a loader
// would do it.  A loader reads the program headers, maps each PT_LOAD's file
// data at its address, and from then on sees only addresses: the dynamic
// array through PT_DYNAMIC, and the tables through the dynamic array.  So
// every address here becomes a file offset only through the PT_LOAD whose
// file data holds it, and section headers are never read.
#include "core/verify.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/check.h"
#include "core/escape.h"

namespace tovrin {
namespace {

constexpr int64_t DT_SYMENT = 11;
constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
constexpr uint64_t kMaxPage = 0x10000;
constexpr size_t kMissingShown = 5;

struct Load {
  uint64_t index, offset, vaddr, filesz, memsz, align;
};

// An image as a loader sees it: its PT_LOADs in header order, each with
// its file data inside the image.
struct LoadedImage {
  Image img{nullptr, 0};
  std::vector<Load> loads;

  // The file offset of [a, a+len), and the bytes from `a` to the end of
  // the file data of the PT_LOAD that holds all of it.
  bool offset_of(uint64_t a, uint64_t len, uint64_t &off,
                 uint64_t *room = nullptr) const {
    for (const Load &l : loads) {
      if (a < l.vaddr || a - l.vaddr > l.filesz) continue;
      uint64_t left = l.filesz - (a - l.vaddr);
      if (len > left) continue;
      off = l.offset + (a - l.vaddr);
      if (room) *room = left;
      return true;
    }
    return false;
  }

  // `count` records of T at address `a`, or null.
  template <typename T>
  T *table(uint64_t a, uint64_t count) const {
    uint64_t off;
    if (count > ~0ull / sizeof(T) || !offset_of(a, count * sizeof(T), off))
      return nullptr;
    return at<T>(img, off, count);
  }
};

template <typename E>
Fault read_loaded_image(Image img, LoadedImage &loaded, const char *whose) {
  loaded.img = img;
  loaded.loads.clear();
  Ehdr<E> *eh = ehdr<E>(img);
  if (!eh || eh->e_ident[EI_CLASS] != E::klass)
    return fault("verify: %sELF header is not an ELF%s header", whose,
                 E::name);
  for (uint64_t i = 0; i < phnum_inside<E>(img); i++) {
    Phdr<E> *ph = phdr_at<E>(img, i);
    if (!ph)
      return fault("verify: %sprogram header [%" PRIu64 "] is outside the "
                   "file", whose, i);
    if (ph->p_type != PT_LOAD) continue;
    Load l{i, ph->p_offset, ph->p_vaddr, ph->p_filesz, ph->p_memsz,
           ph->p_align};
    // mmap would map bytes past the end of the file; touching them faults.
    if (l.offset > img.size || l.filesz > img.size - l.offset)
      return fault("verify: %ssegment [%" PRIu64 "]: file data 0x%" PRIx64
                   "+0x%" PRIx64 " runs past the end of the file (0x%" PRIx64
                   ")", whose, i, l.offset, l.filesz, img.size);
    loaded.loads.push_back(l);
  }
  return {};
}

Fault outside(const char *what, uint64_t a, uint64_t len) {
  return fault("verify: %s table 0x%" PRIx64 "+0x%" PRIx64
               " is not inside a PT_LOAD's file data", what, a, len);
}

// The dynamic entries the lookups use.
// Processor-specific tags count only on their machine (0: every machine).
enum Tag { kHash, kGnuHash, kXhash, kSymtab, kStrtab, kStrsz, kSyment, kSymtabno, kTags };
constexpr struct {
  int64_t tag;
  const char *name;
  uint16_t machine;
} kTagNames[kTags] = {
    {DT_HASH, "DT_HASH", 0},     {DT_GNU_HASH, "DT_GNU_HASH", 0},
    {DT_MIPS_XHASH, "DT_MIPS_XHASH", EM_MIPS},
    {DT_SYMTAB, "DT_SYMTAB", 0}, {DT_STRTAB, "DT_STRTAB", 0},
    {DT_STRSZ, "DT_STRSZ", 0},   {DT_SYMENT, "DT_SYMENT", 0},
    {DT_MIPS_SYMTABNO, "DT_MIPS_SYMTABNO", EM_MIPS},
};

struct Dynamic {
  bool has[kTags] = {};
  uint64_t val[kTags] = {};
};

// The dynamic array at PT_DYNAMIC's address.  glibc keeps the last entry of
// a tag and tovrin edits the first, so two that disagree are refused.
template <typename E>
Fault read_dynamic(const LoadedImage &loaded, Dynamic &d) {
  Phdr<E> *pd = phdr_of_type<E>(loaded.img, PT_DYNAMIC);
  if (!pd) return fault("verify: no PT_DYNAMIC segment");
  uint64_t n = uint64_t(pd->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *dyn = loaded.table<Dyn<E>>(pd->p_vaddr, n);
  if (!dyn) return outside("dynamic array", pd->p_vaddr, pd->p_filesz);
  const Ehdr<E> *eh = ehdr<E>(loaded.img);
  uint16_t machine = eh ? uint16_t(eh->e_machine) : 0;
  for (uint64_t i = 0; i < n; i++) {
    int64_t tag = typename E::Sint(dyn[i].d_tag);
    if (tag == DT_NULL) return {};
    for (int k = 0; k < kTags; k++) {
      if (tag != kTagNames[k].tag) continue;
      if (kTagNames[k].machine && kTagNames[k].machine != machine) continue;
      uint64_t val = dyn[i].d_val;
      if (d.has[k] && d.val[k] != val)
        return fault("verify: the dynamic array has two %s entries (0x%" PRIx64
                     " and 0x%" PRIx64 ")", kTagNames[k].name, d.val[k], val);
      d.has[k] = true;
      d.val[k] = val;
    }
  }
  return fault("verify: the dynamic array has no DT_NULL inside PT_DYNAMIC's "
               "file data");
}

// The dynamic symbols and their names, as DT_SYMTAB, DT_SYMENT, DT_STRTAB
// and DT_STRSZ give them; `count` comes from a hash table.
template <typename E>
struct Symbols {
  const uint8_t *base = nullptr;
  uint64_t count = 0, entsize = sizeof(Sym<E>);
  const char *str = nullptr;
  uint64_t strsz = 0;

  const Sym<E> *sym(uint64_t i) const {
    return reinterpret_cast<const Sym<E> *>(base + i * entsize);
  }
  // What a loader may bind a reference to.
  bool defined(uint64_t i) const {
    uint8_t bind = sym(i)->st_info >> 4;
    return sym(i)->st_shndx != 0 &&
           (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE);
  }
  const char *name(uint64_t i) const {
    uint64_t off = uint32_t(sym(i)->st_name);
    if (off >= strsz || !memchr(str + off, 0, strsz - off)) return nullptr;
    return str + off;
  }
};

template <typename E>
Fault read_symbols(const LoadedImage &loaded, const Dynamic &d, uint64_t count,
                   Symbols<E> &s) {
  for (Tag t : {kSymtab, kStrtab, kStrsz})
    if (!d.has[t])
      return fault("verify: the dynamic array names a hash table but no %s",
                   kTagNames[t].name);
  s.count = count;
  if (d.has[kSyment]) s.entsize = d.val[kSyment];
  if (s.entsize < sizeof(Sym<E>))
    return fault("verify: DT_SYMENT %" PRIu64 " is below the symbol size %zu",
                 s.entsize, sizeof(Sym<E>));
  uint64_t a = d.val[kSymtab];
  if (count && s.entsize > ~0ull / count)
    return outside("DT_SYMTAB", a, ~0ull);
  s.base = loaded.table<uint8_t>(a, count * s.entsize);
  if (!s.base) return outside("DT_SYMTAB", a, count * s.entsize);
  s.strsz = d.val[kStrsz];
  s.str = loaded.table<char>(d.val[kStrtab], s.strsz);
  if (!s.str) return outside("DT_STRTAB", d.val[kStrtab], s.strsz);
  for (uint64_t i = 1; i < count; i++)
    if (s.defined(i) && !s.name(i))
      return fault("verify: symbol index %" PRIu64 ": st_name 0x%" PRIx32
                   " is not a string inside DT_STRSZ (0x%" PRIx64 ")",
                   i, uint32_t(s.sym(i)->st_name), s.strsz);
  return {};
}

void tally(TableReport &r, uint64_t i, const char *name, bool found) {
  r.defined++;
  if (found)
    r.found++;
  else if (r.missing.size() < kMissingShown)
    r.missing.push_back({i, escape_name(name)});
}

// SysV: nbucket, nchain, bucket[nbucket], chain[nchain], words of the
// target's width.
template <typename E>
struct SysvTable {
  uint64_t nbucket = 0, nchain = 0;
  const HashWord<E> *bucket = nullptr, *chain = nullptr;
};

template <typename E>
Fault read_sysv(const LoadedImage &loaded, uint64_t a, SysvTable<E> &t) {
  const HashWord<E> *w = loaded.table<HashWord<E>>(a, 2);
  if (!w) return outside("DT_HASH", a, 2 * sizeof(HashWord<E>));
  t.nbucket = w[0];
  t.nchain = w[1];
  // Loaders take the hash modulo nbucket; musl's would divide by zero.
  if (!t.nbucket)
    return fault("verify: DT_HASH table at 0x%" PRIx64 " has nbucket 0", a);
  if (t.nbucket > UINT32_MAX || t.nchain > UINT32_MAX)
    return fault("verify: DT_HASH table at 0x%" PRIx64 " counts more than 2^32 entries", a);
  uint64_t words = 2 + t.nbucket + t.nchain;
  if (!(w = loaded.table<HashWord<E>>(a, words)))
    return outside("DT_HASH", a, sizeof(HashWord<E>) * words);
  t.bucket = w + 2;
  t.chain = t.bucket + t.nbucket;
  return {};
}

// A loader walks from bucket[hash % nbucket] along chain[] to index 0,
// comparing names (and versions) on the way; a symbol is found when its own
// index is on that walk.  In a sound table every index is on at most one
// bucket's walk, so each walk is done once and marks whose it is: nbucket +
// nchain steps in all.  A walk that leaves the table, loops or runs into
// another bucket's walk is refused: loaders have no step limit.
template <typename E>
Fault sysv_lookups(const SysvTable<E> &t, const Symbols<E> &s, TableReport &r) {
  std::vector<uint64_t> walk(t.nchain, 0);  // bucket + 1, or 0
  for (uint64_t b = 0; b < t.nbucket; b++) {
    for (uint64_t y = t.bucket[b]; y; y = t.chain[y]) {
      if (y >= t.nchain)
        return fault("verify: DT_HASH chain of bucket %" PRIu64 " reaches "
                     "symbol index %" PRIu64 ", past nchain %" PRIu64,
                     b, y, t.nchain);
      if (walk[y] == b + 1)
        return fault("verify: DT_HASH chain of bucket %" PRIu64 " loops at "
                     "symbol index %" PRIu64, b, y);
      if (walk[y])
        return fault("verify: DT_HASH chains of buckets %" PRIu64 " and %"
                     PRIu64 " meet at symbol index %" PRIu64,
                     walk[y] - 1, b, y);
      walk[y] = b + 1;
    }
  }
  for (uint64_t i = 1; i < s.count; i++) {
    // read_symbols has proven every defined symbol's name.
    const char *name = s.defined(i) ? s.name(i) : nullptr;
    if (!name) continue;
    uint64_t b = elf_hash(name) % t.nbucket;
    tally(r, i, name, i < t.nchain && walk[i] == b + 1);
  }
  return {};
}

// GNU: nbuckets, symoffset, bloom_size, bloom_shift, bloom[bloom_size] of
// the class's word size, buckets[nbuckets], then one 32-bit chain word per
// symbol from symoffset on.  A chain word is the symbol's hash with bit 0
// set on the last symbol of a run; each bucket names the first symbol of
// its run, and symbols are sorted by bucket.
// MIPS xhash: the same, except that the chain's positions are hash indexes,
// not symbol indexes: behind the chain, xlat[j - symoffset] is the .dynsym
// index of the symbol at position j.  Chain and xlat have a word for every
// position from symoffset up to DT_MIPS_SYMTABNO (glibc's
// ELF_MACHINE_XHASH_SETUP).
template <typename E>
struct GnuTable {
  uint32_t nbuckets = 0, symoffset = 0, bloom_size = 0, shift = 0;
  const ULong<E> *bloom = nullptr;
  const U32<E> *buckets = nullptr;
  const U32<E> *chain = nullptr;  // chain[j - symoffset]
  const U32<E> *xlat = nullptr;   // xhash only: xlat[j - symoffset]
  uint64_t nsyms = 0;          // symoffset + the chain's length
  uint64_t size = 0;           // bytes of the table
};

uint32_t gnu_hash(const char *name) {
  uint32_t h = 5381;
  for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    h = h * 33 + *p;
  return h;
}

// The four header words, and the limits a loader relies on without checking.
template <typename E>
Fault read_gnu_header(const LoadedImage &loaded, uint64_t a, GnuTable<E> &t,
                      const char *what) {
  constexpr uint32_t bits = 8 * sizeof(typename E::Uint);
  const U32<E> *w = loaded.table<U32<E>>(a, 4);
  if (!w) return outside(what, a, 16);
  t.nbuckets = w[0];
  t.symoffset = w[1];
  t.bloom_size = w[2];
  t.shift = w[3];
  if (!t.nbuckets)
    return fault("verify: %s table at 0x%" PRIx64 " has nbuckets 0", what, a);
  // Loaders index the filter with a mask of bloom_size - 1.
  if (t.bloom_size & (t.bloom_size - 1) || !t.bloom_size)
    return fault("verify: %s bloom size %" PRIu32 " is not a power of two",
                 what, t.bloom_size);
  if (t.shift >= bits)
    return fault("verify: %s bloom shift %" PRIu32 " is not below %" PRIu32,
                 what, t.shift, bits);
  return {};
}

// Where a GNU-style table lies in the file: the header, bloom filter and
// buckets take `fixed` bytes from `off`, and `words` 32-bit words of the
// same PT_LOAD's file data follow them.
struct GnuLayout {
  uint64_t off = 0, fixed = 0, words = 0;
};

template <typename E>
Fault locate_bloom_and_buckets(const LoadedImage &loaded, uint64_t a,
                               GnuTable<E> &t, const char *what,
                               GnuLayout &l) {
  l.fixed = 16 + uint64_t(t.bloom_size) * sizeof(ULong<E>) +
            4 * uint64_t(t.nbuckets);
  uint64_t room;
  if (!loaded.offset_of(a, l.fixed, l.off, &room))
    return outside(what, a, l.fixed);
  t.bloom = at<ULong<E>>(loaded.img, l.off + 16, t.bloom_size);
  uint64_t buckets_off = l.off + l.fixed - 4 * uint64_t(t.nbuckets);
  t.buckets = at<U32<E>>(loaded.img, buckets_off, t.nbuckets);
  l.words = (room - l.fixed) / 4;
  return {};
}

// An xhash table's chain and xlat have a word each for every hash index
// from symoffset up to DT_MIPS_SYMTABNO; xlat follows the chain.
template <typename E>
Fault read_xhash_translation(const LoadedImage &loaded, uint64_t a,
                             GnuTable<E> &t, const char *what,
                             uint64_t symtabno, GnuLayout &l) {
  if (symtabno < t.symoffset)
    return fault("verify: %s symoffset %" PRIu32 " is above DT_MIPS_SYMTABNO %"
                 PRIu64, what, t.symoffset, symtabno);
  uint64_t n = symtabno - t.symoffset;
  if (n > l.words / 2) return outside(what, a, l.fixed + 8 * n);
  l.words = n;
  t.xlat = at<U32<E>>(loaded.img, l.off + l.fixed + 4 * n, n);
  for (uint64_t j = 0; j < n && t.xlat; j++)
    if (t.xlat[j] >= symtabno)
      return fault("verify: %s gives hash index %" PRIu64 " the symbol index %"
                   PRIu32 ", not below DT_MIPS_SYMTABNO %" PRIu64, what,
                   t.symoffset + j, uint32_t(t.xlat[j]), symtabno);
  return {};
}

// The table ends with the run of the highest bucket, at the first chain
// word from that bucket's start on with bit 0 set.
template <typename E>
Fault find_chain_end(GnuTable<E> &t, const char *what, uint64_t words) {
  uint32_t top = 0;
  for (uint32_t b = 0; b < t.nbuckets; b++) {
    uint32_t y = t.buckets[b];
    if (y && y < t.symoffset)
      return fault("verify: %s bucket %" PRIu32 " starts at symbol "
                   "index %" PRIu32 ", below symoffset %" PRIu32,
                   what, b, y, t.symoffset);
    top = std::max(top, y);
  }
  t.nsyms = t.symoffset;
  if (!top) return {};
  uint64_t k = top - t.symoffset;
  while (k < words && !(t.chain[k] & 1)) k++;
  if (k >= words)
    return fault("verify: %s chain from symbol index %" PRIu32
                 " has no last entry inside the table", what, top);
  t.nsyms = t.symoffset + k + 1;
  return {};
}

// `what` names the table's tag; `symtabno` is DT_MIPS_SYMTABNO for an xhash
// table, null for a GNU one.
template <typename E>
Fault read_gnu(const LoadedImage &loaded, uint64_t a, GnuTable<E> &t,
               const char *what, const uint64_t *symtabno = nullptr) {
  if (Fault f = read_gnu_header(loaded, a, t, what)) return f;
  GnuLayout l;
  if (Fault f = locate_bloom_and_buckets(loaded, a, t, what, l)) return f;
  if (symtabno)
    if (Fault f = read_xhash_translation(loaded, a, t, what, *symtabno, l))
      return f;
  t.chain = at<U32<E>>(loaded.img, l.off + l.fixed, l.words);
  if (!t.bloom || !t.buckets || !t.chain || (symtabno && !t.xlat))
    return outside(what, a, l.fixed);
  if (Fault f = find_chain_end(t, what, l.words)) return f;
  // A GNU table's chain ends with its last run; an xhash table's chain and
  // xlat run to DT_MIPS_SYMTABNO whatever the buckets reach.
  t.size = l.fixed + 4 * (symtabno ? 2 * l.words : t.nsyms - t.symoffset);
  return {};
}

// A loader tests the bloom filter, then walks from buckets[hash % nbuckets]
// until a chain word with bit 0, comparing names where the chain word
// matches the hash.  Positions come in order, so the start of the run that
// holds each one is carried along: position j is on the walk from s when
// that start <= s <= j.  The symbol at j is j, or xlat's entry for it.
template <typename E>
void gnu_lookups(const GnuTable<E> &t, const Symbols<E> &s, TableReport &r) {
  constexpr uint32_t bits = 8 * sizeof(typename E::Uint);
  std::vector<bool> found(s.count, false);
  uint64_t run = t.symoffset;
  for (uint64_t j = t.symoffset; j < t.nsyms; j++) {
    uint32_t word = t.chain[j - t.symoffset];
    uint64_t i = t.xlat ? uint64_t(t.xlat[j - t.symoffset]) : j;
    // read_symbols has proven every defined symbol's name.
    if (const char *name = i < s.count && s.defined(i) ? s.name(i) : nullptr) {
      uint32_t h = gnu_hash(name);
      typename E::Uint mask = t.bloom[(h / bits) & (t.bloom_size - 1)];
      bool bloom = (mask >> (h % bits)) & (mask >> ((uint64_t(h) >> t.shift) % bits)) & 1;
      uint32_t from = t.buckets[h % t.nbuckets];
      if (bloom && from && run <= from && from <= j && (word | 1) == (h | 1))
        found[i] = true;
    }
    if (word & 1) run = j + 1;
  }
  for (uint64_t i = 1; i < s.count; i++)
    if (s.defined(i)) tally(r, i, s.name(i), found[i]);
}

// The page numbers [first, last] that a PT_LOAD's memory image covers.
struct PageNumbers {
  uint64_t first, last;
};

PageNumbers page_numbers(const Load &l, uint64_t page) {
  uint64_t end = l.memsz - 1 > ~0ull - l.vaddr ? ~0ull : l.vaddr + l.memsz - 1;
  return {l.vaddr / page, end / page};
}

bool share_page(const Load &a, const Load &b, uint64_t page) {
  if (!a.memsz || !b.memsz) return false;
  PageNumbers pa = page_numbers(a, page), pb = page_numbers(b, page);
  return pa.first <= pb.last && pb.first <= pa.last;
}

const Load *load_at(const LoadedImage &loaded, uint64_t vaddr) {
  for (const Load &l : loaded.loads)
    if (l.vaddr == vaddr) return &l;
  return nullptr;
}

// The largest page the library allows: its largest p_align, up to 64 KiB.
uint64_t page_size(const LoadedImage &loaded) {
  uint64_t page = kMinPage;
  for (const Load &l : loaded.loads)
    page = std::max(page, std::min(l.align, kMaxPage));
  return page;
}

// Loaders map the PT_LOADs in header order, each at an offset congruent to
// its address, and a page has one set of permissions: two segments on one
// page would give one of them the other's.
Fault check_loads(const LoadedImage &a, const LoadedImage *before) {
  for (size_t k = 0; k < a.loads.size(); k++) {
    const Load &l = a.loads[k];
    if (l.align > 1 && l.offset % l.align != l.vaddr % l.align)
      return fault("verify: segment [%" PRIu64 "]: p_offset 0x%" PRIx64
                   " is not congruent to p_vaddr 0x%" PRIx64
                   " modulo p_align 0x%" PRIx64, l.index, l.offset, l.vaddr,
                   l.align);
    if (k && l.vaddr < a.loads[k - 1].vaddr)
      return fault("verify: segment [%" PRIu64 "] (p_vaddr 0x%" PRIx64
                   ") follows segment [%" PRIu64 "] (p_vaddr 0x%" PRIx64
                   "): PT_LOADs are not sorted by address", l.index, l.vaddr,
                   a.loads[k - 1].index, a.loads[k - 1].vaddr);
  }
  uint64_t page = page_size(a), old_page = before ? page_size(*before) : 0;
  // Sorted, so the segments that can share a page with one follow it.
  for (size_t i = 0; i < a.loads.size(); i++) {
    const Load &x = a.loads[i];
    if (!x.memsz) continue;
    uint64_t last = page_numbers(x, page).last;
    for (size_t j = i + 1; j < a.loads.size(); j++) {
      const Load &y = a.loads[j];
      if (y.vaddr / page > last) break;
      if (!share_page(x, y, page)) continue;
      const Load *bx = before ? load_at(*before, x.vaddr) : nullptr;
      const Load *by = before ? load_at(*before, y.vaddr) : nullptr;
      if (bx && by && share_page(*bx, *by, old_page)) continue;
      return fault("verify: segments [%" PRIu64 "] and [%" PRIu64
                   "] share the page at 0x%" PRIx64 " (page size 0x%" PRIx64
                   ")", x.index, y.index, y.vaddr / page * page, page);
    }
  }
  return {};
}

// Where a loader finds the program headers in memory: through PT_PHDR,
// which the gABI puts ahead of every PT_LOAD, or where a PT_LOAD maps
// e_phoff.  Android's loader refuses a table that no PT_LOAD maps.  Empty
// when the image keeps these rules, else what breaks them.
template <typename E>
std::string program_header_problem(const LoadedImage &loaded) {
  // read_loaded_image has read the header and every program header.
  const Ehdr<E> *eh = ehdr<E>(loaded.img);
  if (!eh) return "no ELF header";
  uint64_t size = phnum<E>(loaded.img) * eh->e_phentsize;
  bool mapped = false;
  for (const Load &l : loaded.loads)
    mapped |= l.offset <= eh->e_phoff && eh->e_phoff - l.offset <= l.filesz &&
              size <= l.filesz - (eh->e_phoff - l.offset);
  if (!mapped) return "no PT_LOAD maps the program header table";
  for (uint64_t i = 0; i < phnum_inside<E>(loaded.img); i++) {
    const Phdr<E> *ph = phdr_at<E>(loaded.img, i);
    if (!ph || ph->p_type != PT_PHDR) continue;
    uint64_t off = 0;
    if (!loaded.loads.empty() && loaded.loads[0].index < i)
      return format("PT_PHDR (program header [%" PRIu64 "]) follows a PT_LOAD", i);
    if (ph->p_offset != eh->e_phoff || ph->p_filesz < size ||
        !loaded.offset_of(ph->p_vaddr, size, off) || off != eh->e_phoff)
      return format("PT_PHDR (0x%" PRIx64 " at 0x%" PRIx64 ") is not where a PT_LOAD "
                    "maps the program header table (e_phoff 0x%" PRIx64 ")",
                    uint64_t(ph->p_offset), uint64_t(ph->p_vaddr), uint64_t(eh->e_phoff));
  }
  return {};
}

// Of a copied range, the pages compared: every page the edit wrote, the
// first and the last, and every 64th between (one in 256 KiB).  A copy to
// the wrong place, of the wrong length or with a piece left out shows in
// those; the kernel copies the rest exactly, or the copy call fails.
constexpr uint64_t kSampleEvery = 64;

bool compared(const Copied &c, uint64_t first, uint64_t last, uint64_t page) {
  return page == first || page == last || page % kSampleEvery == 0 ||
         (page < c.written.size() && c.written[page]);
}

// The first of `n` bytes at `p` (the original's) that differs from those
// at `q` (the result's, at file offset `to`), or `n`: all of them, or with
// `copied` the pages it samples.
uint64_t first_difference(const uint8_t *p, const uint8_t *q, uint64_t n, uint64_t to,
                          const Copied *copied) {
  uint64_t page = copied ? copied->page : ~0ull, first = to / page, last = (to + n - 1) / page;
  for (uint64_t k = first; k <= last; k++) {
    if (copied && !compared(*copied, first, last, k)) continue;
    uint64_t lo = std::max(to, k * page) - to, hi = std::min(to + n, (k + 1) * page) - to;
    if (!memcmp(p + lo, q + lo, hi - lo)) continue;
    while (p[lo] == q[lo]) lo++;
    return lo;
  }
  return n;
}

// The original bytes at addresses [lo, hi) of its segment `l`, against
// what the result maps there.
Fault compare_range(const LoadedImage &b, const Load &l, const LoadedImage &a,
                    uint64_t lo, uint64_t hi, const Copied *copied) {
  while (lo < hi) {
    const Load *m = nullptr;
    for (const Load &x : a.loads)
      if (lo >= x.vaddr && lo - x.vaddr < x.filesz) {
        m = &x;
        break;
      }
    if (!m)
      return fault("verify: address 0x%" PRIx64 " of segment [%" PRIu64
                   "] is not in the result's PT_LOAD file data", lo, l.index);
    uint64_t n = std::min(hi - lo, m->filesz - (lo - m->vaddr));
    uint64_t from = l.offset + (lo - l.vaddr), to = m->offset + (lo - m->vaddr);
    // The layout moves what lies behind its breakpoint: one piece each side.
    if (copied && from < copied->layout.breakpoint)
      n = std::min(n, copied->layout.breakpoint - from);
    const uint8_t *p = at<uint8_t>(b.img, from, n);
    const uint8_t *q = at<uint8_t>(a.img, to, n);
    if (!p || !q) return fault("verify: address 0x%" PRIx64 " is outside "
                               "the file", lo);
    if (copied && copied->layout.moved(from) != to)
      return fault("verify: the original's file offset 0x%" PRIx64 " is at 0x%" PRIx64
                   " in the result, not at 0x%" PRIx64 " where it was copied",
                   from, to, copied->layout.moved(from));
    uint64_t bad = first_difference(p, q, n, to, copied);
    if (bad < n)
      return fault("verify: the byte at 0x%" PRIx64 " (segment [%" PRIu64
                   "]) changed outside the edited ranges", lo + bad, l.index);
    lo += n;
  }
  return {};
}

Fault compare_loaded(const LoadedImage &b, const LoadedImage &a,
                     std::vector<AddrRange> changed, const Copied *copied) {
  std::sort(changed.begin(), changed.end(),
            [](const AddrRange &x, const AddrRange &y) { return x.lo < y.lo; });
  for (const Load &l : b.loads) {
    uint64_t lo = l.vaddr;
    uint64_t hi = l.filesz > ~0ull - lo ? ~0ull : lo + l.filesz;
    for (const AddrRange &c : changed) {
      if (c.hi <= lo || c.lo >= hi) continue;
      if (c.lo > lo)
        if (Fault f = compare_range(b, l, a, lo, c.lo, copied)) return f;
      lo = std::min(c.hi, hi);
    }
    if (Fault f = compare_range(b, l, a, lo, hi, copied)) return f;
  }
  return {};
}

// Whether the result's bytes [lo, hi) hold the input's from `from` on,
// but for those the edit may change.
bool same_but_edited(Image before, Image after, uint64_t from, uint64_t lo, uint64_t hi,
                     const std::vector<AddrRange> &edited) {
  while (lo < hi) {
    // The piece up to the next edge of an edited range, and whether it is
    // inside one.
    uint64_t end = hi;
    bool inside = false;
    for (const AddrRange &e : edited) {
      if (e.lo <= lo && lo < e.hi) inside = true, end = std::min(end, e.hi);
      if (e.lo > lo) end = std::min(end, e.lo);
    }
    const uint8_t *p = at<uint8_t>(before, from, end - lo);
    const uint8_t *q = at<uint8_t>(after, lo, end - lo);
    if (!inside && (!p || !q || memcmp(p, q, end - lo))) return false;
    from += end - lo, lo = end;
  }
  return true;
}

// What the kernel copied, loaded or not (.symtab, the section headers):
// of each range the layout copies, every page the edit wrote and the
// sampled others must hold the input's bytes, but for the edit's own.
Fault check_copies(Image before, Image after, const Copied &c) {
  const Layout &l = c.layout;
  struct Range {
    uint64_t from, to, len;
  } ranges[] = {{0, 0, std::min(l.breakpoint, l.old_size)},
                {l.breakpoint, l.breakpoint + l.gap,
                 l.old_size > l.breakpoint ? l.old_size - l.breakpoint : 0}};
  for (const Range &r : ranges) {
    if (!r.len) continue;
    uint64_t first = r.to / c.page, last = (r.to + r.len - 1) / c.page;
    for (uint64_t k = first; k <= last; k++) {
      if (!compared(c, first, last, k)) continue;
      uint64_t lo = std::max(r.to, k * c.page), hi = std::min(r.to + r.len, (k + 1) * c.page);
      if (!same_but_edited(before, after, r.from + (lo - r.to), lo, hi, c.edited))
        return fault("verify: the result's bytes at file offset 0x%" PRIx64 " are not the "
                     "input's that were copied there", lo);
    }
  }
  return {};
}

// A name for a one-line message: a long one is cut before a character.
std::string shortened(const std::string &name) {
  if (name.size() <= 120) return name;
  size_t n = 117;
  while (n && (uint8_t(name[n]) & 0xc0) == 0x80) n--;
  return name.substr(0, n) + "...";
}

}  // namespace

namespace {

// What a loader reads before its first lookup: the PT_LOADs, the dynamic
// array, each hash table it names and the symbols.  `symbols` is false
// when the array names no hash table.
template <typename E>
struct Tables {
  LoadedImage loaded;
  Dynamic d;
  SysvTable<E> sysv;
  GnuTable<E> gnu, xhash;
  Symbols<E> syms;
  bool symbols = false;
};

template <typename E>
Fault read_tables(Image img, Tables<E> &t, bool loads_sound) {
  if (Fault f = read_loaded_image<E>(img, t.loaded, "")) return f;
  if (loads_sound)
    if (Fault f = check_loads(t.loaded, &t.loaded)) return f;
  if (Fault f = read_dynamic<E>(t.loaded, t.d)) return f;
  if (!t.d.has[kHash] && !t.d.has[kGnuHash] && !t.d.has[kXhash]) return {};
  if (t.d.has[kHash])
    if (Fault f = read_sysv<E>(t.loaded, t.d.val[kHash], t.sysv)) return f;
  if (t.d.has[kGnuHash])
    if (Fault f = read_gnu<E>(t.loaded, t.d.val[kGnuHash], t.gnu,
                              "DT_GNU_HASH"))
      return f;
  if (t.d.has[kXhash]) {
    if (!t.d.has[kSymtabno])
      return fault("verify: DT_MIPS_XHASH without the DT_MIPS_SYMTABNO that "
                   "a loader reads it with");
    if (Fault f = read_gnu<E>(t.loaded, t.d.val[kXhash], t.xhash,
                              "DT_MIPS_XHASH", &t.d.val[kSymtabno]))
      return f;
  }
  // nchain is the number of symbols (gABI); without a SysV table, loaders
  // and tools take it from where the GNU chain ends, or on MIPS from
  // DT_MIPS_SYMTABNO.
  uint64_t count = t.d.has[kHash]      ? t.sysv.nchain
                   : t.d.has[kGnuHash] ? t.gnu.nsyms
                                       : t.d.val[kSymtabno];
  if (Fault f = read_symbols<E>(t.loaded, t.d, count, t.syms)) return f;
  t.symbols = true;
  return {};
}

}  // namespace

template <typename E>
Fault loader_lookups(Image img, std::vector<TableReport> &tables) {
  tables.clear();
  Tables<E> t;
  if (Fault f = read_tables<E>(img, t, false)) return f;
  if (t.d.has[kHash]) {
    TableReport r;
    r.kind = "SysV";
    r.tag = "DT_HASH";
    r.nbucket = t.sysv.nbucket;
    if (Fault f = sysv_lookups<E>(t.sysv, t.syms, r)) return f;
    tables.push_back(r);
  }
  for (Tag k : {kGnuHash, kXhash}) {
    if (!t.d.has[k]) continue;
    const GnuTable<E> &g = k == kGnuHash ? t.gnu : t.xhash;
    TableReport r;
    r.kind = k == kGnuHash ? "GNU" : "MIPS GNU-style";
    r.tag = kTagNames[k].name;
    r.nbucket = g.nbuckets;
    gnu_lookups<E>(g, t.syms, r);
    tables.push_back(r);
  }
  return {};
}

template <typename E>
Fault dynamic_tables(Image img, DynamicTables &out) {
  Tables<E> t;
  if (Fault f = read_tables<E>(img, t, false)) {
    // The same reading as the check's, of an input: no "verify: " here.
    if (f.text.rfind("verify: ", 0) == 0) f.text.erase(0, 8);
    return f;
  }
  if (!t.symbols) return fault("the dynamic array names no hash table (DT_HASH or DT_GNU_HASH)");
  const Symbols<E> &s = t.syms;
  auto off = [&](uint64_t a) {
    uint64_t o = 0;
    t.loaded.offset_of(a, 0, o);
    return o;
  };
  out = {};
  out.symtab = off(t.d.val[kSymtab]);
  out.nsyms = s.count;
  out.syment = s.entsize;
  out.strtab = off(t.d.val[kStrtab]);
  out.strsz = s.strsz;
  out.has_sysv = t.d.has[kHash];
  if (out.has_sysv) {
    out.sysv = off(t.d.val[kHash]);
    out.sysv_size = sizeof(HashWord<E>) * (2 + t.sysv.nbucket + t.sysv.nchain);
  }
  for (Tag k : {kGnuHash, kXhash})
    if (t.d.has[k] && !out.has_gnu) {
      out.has_gnu = true;
      out.gnu = off(t.d.val[k]);
      out.gnu_size = (k == kGnuHash ? t.gnu : t.xhash).size;
    }
  return {};
}

template <typename E>
Fault check_input(Image img) {
  Tables<E> t;
  if (Fault f = read_tables<E>(img, t, true)) return f;
  // Two PT_LOADs over one address: the later mapping hides the earlier, and
  // no byte there has one meaning.
  for (size_t k = 1; k < t.loaded.loads.size(); k++) {
    const Load &a = t.loaded.loads[k - 1], &b = t.loaded.loads[k];
    if (a.memsz && b.vaddr - a.vaddr < a.memsz)
      return fault("verify: segments [%" PRIu64 "] and [%" PRIu64 "] map the "
                   "same address 0x%" PRIx64, a.index, b.index, b.vaddr);
  }
  // The tool found a table through the dynamic array at PT_DYNAMIC's
  // offset; a loader reads it at PT_DYNAMIC's address, and may find none.
  if (!t.symbols)
    return fault("verify: the dynamic array names no hash table (DT_HASH or "
                 "DT_GNU_HASH)");
  for (Tag k : {kGnuHash, kXhash}) {
    if (!t.d.has[k]) continue;
    TableReport r;
    gnu_lookups<E>(k == kGnuHash ? t.gnu : t.xhash, t.syms, r);
    if (!r.missing.empty())
      return fault("verify: symbol '%s' (index %" PRIu64 ") is not found "
                   "through %s", shortened(r.missing[0].name).c_str(),
                   r.missing[0].index, kTagNames[k].name);
  }
  return {};
}

template <typename E>
Fault verify_result(Image before, Image after,
                    const std::vector<AddrRange> &changed, const Copied *copied) {
  LoadedImage a, b;
  bool original = before.data != nullptr;
  if (Fault f = read_loaded_image<E>(after, a, "")) return f;
  if (original)
    if (Fault f = read_loaded_image<E>(before, b, "the original's ")) return f;
  if (Fault f = check_loads(a, original ? &b : nullptr)) return f;
  // Rules the original broke are its own; the edit must break none.
  std::string problem = program_header_problem<E>(a);
  if (!problem.empty() && original && program_header_problem<E>(b).empty())
    return fault("verify: %s", problem.c_str());

  std::vector<TableReport> tables;
  if (Fault f = loader_lookups<E>(after, tables)) return f;
  if (tables.empty())
    return fault("verify: the dynamic array names no hash table (DT_HASH or "
                 "DT_GNU_HASH)");
  for (const TableReport &t : tables)
    if (!t.missing.empty())
      return fault("verify: symbol '%s' (index %" PRIu64 ") is not found "
                   "through %s (%" PRIu64 " of %" PRIu64 " defined symbols "
                   "are not)", shortened(t.missing[0].name).c_str(),
                   t.missing[0].index, t.tag.c_str(),
                   t.defined - t.found, t.defined);

  if (original)
    if (Fault f = compare_loaded(b, a, changed, copied)) return f;
  if (original && copied)
    if (Fault f = check_copies(before, after, *copied)) return f;
  return {};
}

namespace {

// What the dynamic array says of a table: its address, its size (0: not
// known) and its record size (0: none to check).  `known` is false when the
// array does not name it, or names a hash table that cannot be read.
struct DeclaredTable {
  uint32_t type;
  const char *what;
  bool known;
  uint64_t addr, size, entsize;
};

template <typename E>
std::vector<DeclaredTable> declared_tables(const LoadedImage &loaded,
                                           const Dynamic &d) {
  SysvTable<E> sysv;
  GnuTable<E> gnu, xhash;
  bool has_sysv = d.has[kHash] && !read_sysv<E>(loaded, d.val[kHash], sysv);
  bool has_gnu = d.has[kGnuHash] &&
                 !read_gnu<E>(loaded, d.val[kGnuHash], gnu, "DT_GNU_HASH");
  bool has_xhash = d.has[kXhash] && d.has[kSymtabno] &&
                   !read_gnu<E>(loaded, d.val[kXhash], xhash, "DT_MIPS_XHASH",
                                &d.val[kSymtabno]);
  return {
      {SHT_HASH, "DT_HASH", has_sysv, d.val[kHash],
       sizeof(HashWord<E>) * (2 + sysv.nbucket + sysv.nchain), sizeof(HashWord<E>)},
      {SHT_GNU_HASH, "DT_GNU_HASH", has_gnu, d.val[kGnuHash], gnu.size, 0},
      {SHT_MIPS_XHASH, "DT_MIPS_XHASH", has_xhash, d.val[kXhash], xhash.size,
       0},
      {SHT_DYNSYM, "DT_SYMTAB", d.has[kSymtab], d.val[kSymtab], 0,
       d.has[kSyment] ? d.val[kSyment] : sizeof(Sym<E>)},
      {SHT_STRTAB, "DT_STRTAB", d.has[kStrtab], d.val[kStrtab],
       d.has[kStrsz] ? d.val[kStrsz] : 0, 0},
  };
}

// The first section of the table's type.  For the string table, the one
// .dynsym links to would do as well, but only the dynamic string table lies
// at DT_STRTAB.
template <typename E>
Shdr<E> *section_of(Image img, const DeclaredTable &t, uint64_t &index) {
  for (uint64_t k = 0; k < shnum_inside<E>(img); k++) {
    Shdr<E> *c = shdr_at<E>(img, k);
    if (c && c->sh_type == t.type &&
        (t.type != SHT_STRTAB || c->sh_addr == t.addr)) {
      index = k;
      return c;
    }
  }
  return nullptr;
}

template <typename E>
void compare_fields(Image img, const LoadedImage &loaded,
                    const DeclaredTable &t, uint64_t index, const Shdr<E> *sh,
                    std::vector<std::string> &problems) {
  auto say = [&](const char *field, uint64_t have, const char *what,
                 uint64_t want) {
    char line[320];
    snprintf(line, sizeof line, "section [%" PRIu64 "] '%s': %s 0x%" PRIx64
             " disagrees with %s (0x%" PRIx64 ")", index,
             name_or_unknown<E>(img, sh).c_str(), field, have,
             what, want);
    problems.push_back(line);
  };
  uint64_t off;
  if (sh->sh_addr != t.addr)
    say("sh_addr", sh->sh_addr, t.what, t.addr);
  else if (loaded.offset_of(t.addr, 0, off) && sh->sh_offset != off)
    say("sh_offset", sh->sh_offset, "the offset that PT_LOAD maps it from",
        off);
  if (t.size && sh->sh_size != t.size)
    say("sh_size", sh->sh_size, "the table's size", t.size);
  if (t.entsize && sh->sh_entsize != t.entsize)
    say("sh_entsize", sh->sh_entsize, "the record size", t.entsize);
  uint64_t al = sh->sh_addralign;
  if (al > 1 && t.addr % al)
    say("sh_addralign", al, "the table's address", t.addr);
}

}  // namespace

template <typename E>
void header_disagreements(Image img, std::vector<std::string> &problems) {
  problems.clear();
  LoadedImage loaded;
  Dynamic d;
  if (read_loaded_image<E>(img, loaded, "") || read_dynamic<E>(loaded, d))
    return;
  for (const DeclaredTable &t : declared_tables<E>(loaded, d)) {
    if (!t.known) continue;
    uint64_t i = 0;
    if (const Shdr<E> *sh = section_of<E>(img, t, i))
      compare_fields<E>(img, loaded, t, i, sh, problems);
  }
}

#define INSTANTIATE(E) \
  template void header_disagreements<E>(Image, std::vector<std::string> &); \
  template Fault check_input<E>(Image); \
  template Fault dynamic_tables<E>(Image, DynamicTables &); \
  template Fault loader_lookups<E>(Image, std::vector<TableReport> &); \
  template Fault verify_result<E>(Image, Image, const std::vector<AddrRange> &, const Copied *);
TOVRIN_EACH_TARGET(INSTANTIATE)

}  // namespace tovrin
