// The check before an edited library is installed: every defined symbol is
// found through every hash table a loader reads, the tables lie in mapped
// file data, the PT_LOADs are mappable, and nothing outside the edit moved.
// Faults are planted in builder-made libraries whose tables are written
// here; real libraries come from gcc.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "elf_builder.h"
#include "core/escape.h"
#include "run_tool.h"
#include "lookup.h"
#include "core/verify.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

using HashFn = uint32_t (*)(const char *);

// The SysV hash as lld 14 computed it, over signed char: names with bytes
// of 0x80 and above land in other buckets than loaders look in.
uint32_t elf_hash_signed_char(const char *name) {
  uint32_t h = 0;
  for (const char *p = name; *p; p++) {
    h = (h << 4) + uint32_t(int32_t(static_cast<signed char>(*p)));
    uint32_t g = h & 0xf0000000;
    h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

// "dup" twice stands for foo@V1 and foo@@V2: one name, two symbols, both
// of which a loader must reach.
const std::vector<std::string> kNames{
    "alpha", "beta", "dup", "gamma", "caf\xc3\xa9", "dup",
    "\xe5\x90\x8d\xe5\x89\x8d", "a_rather_longer_symbol_name", "omega"};

struct Shape {
  bool sysv = true, gnu = true;
  std::vector<std::string> names = kNames;
  HashFn sysv_hash = elf_hash;
  uint32_t nbuckets = 3;  // GNU
  uint32_t symoffset = 1;
};

// The file offset of address `a`, through the PT_LOADs.
template <typename E>
uint64_t offset_of(Bytes &b, uint64_t a) {
  for (uint64_t i = 0; i < phnum<E>(image_of(b)); i++) {
    Phdr<E> *ph = phdr<E>(b, i);
    if (ph->p_type == PT_LOAD && a >= ph->p_vaddr && a - ph->p_vaddr < ph->p_filesz)
      return uint64_t(ph->p_offset) + (a - ph->p_vaddr);
  }
  ADD_FAILURE() << "address 0x" << std::hex << a << " is not mapped";
  return 0;
}

// .text, where the GNU table of a fixture is written, and a spare byte there.
template <typename E>
Shdr<E> *text(Bytes &b) {
  return section_of_type<E>(image_of(b), SHT_PROGBITS);
}
template <typename E>
uint64_t spare_addr(Bytes &b) {
  return uint64_t(text<E>(b)->sh_addr) + 1000;
}

// The table words of a fixture, by address: the SysV table's are of the
// target's width, the GNU table's (but its bloom) 32 bits.
template <typename E>
uint32_t word(Bytes &b, int64_t tag, uint64_t i) {
  uint64_t at = offset_of<E>(b, dyn<E>(b, tag)->d_val);
  if (tag == DT_HASH) return uint32_t(get_as<E, typename E::HashUint>(b, at + sizeof(HashWord<E>) * i));
  return get_as<E, uint32_t>(b, at + 4 * i);
}
template <typename E>
void set_word(Bytes &b, int64_t tag, uint64_t i, uint32_t v) {
  uint64_t at = offset_of<E>(b, dyn<E>(b, tag)->d_val);
  if (tag == DT_HASH) return put_as<E, typename E::HashUint>(b, at + sizeof(HashWord<E>) * i, v);
  put_as<E, uint32_t>(b, at + 4 * i, v);
}

// Word positions in the fixture's tables: the SysV bucket of `name`, the
// SysV chain word of index `y`, and the GNU chain word of symbol `i`.
template <typename E>
uint64_t sysv_bucket(Bytes &b, const char *name) {
  return 2 + elf_hash(name) % word<E>(b, DT_HASH, 0);
}
template <typename E>
uint64_t sysv_chain(Bytes &b, uint32_t y) {
  return 2 + word<E>(b, DT_HASH, 0) + y;
}
template <typename E>
uint64_t gnu_chain(Bytes &b, uint64_t i) {
  uint64_t bloom_words = word<E>(b, DT_GNU_HASH, 2) * sizeof(typename E::Uint) / 4;
  return 4 + bloom_words + word<E>(b, DT_GNU_HASH, 0) + i - word<E>(b, DT_GNU_HASH, 1);
}

// A library from make_library whose tables are filled as a linker would:
// the SysV table in place with `sysv_hash`, and a GNU table of `nbuckets`
// written over .text, where DT_GNU_HASH is pointed.
template <typename E>
Bytes library(const Shape &s) {
  std::vector<std::string> names = s.names;
  uint32_t nb = s.nbuckets;
  // GNU tables need the hashed symbols sorted by bucket.
  if (s.gnu && names.size() >= s.symoffset)
    std::stable_sort(names.begin() + (s.symoffset - 1), names.end(),
                     [nb](const std::string &x, const std::string &y) {
                       return gnu_hash(x.c_str()) % nb < gnu_hash(y.c_str()) % nb;
                     });
  LibraryOptions o;
  o.symbols = names;
  o.sysv = s.sysv;
  o.gnu = s.gnu;
  o.text_size = 1100;
  Bytes b = make_library<E>(o);
  uint64_t n = names.size() + 1;
  auto name = [&](uint64_t i) { return names[i - 1].c_str(); };

  if (s.sysv) {
    uint32_t nbucket = word<E>(b, DT_HASH, 0);
    for (uint64_t i = 0; i < nbucket + n; i++) set_word<E>(b, DT_HASH, 2 + i, 0);
    for (uint64_t i = n; i-- > 1;) {
      uint64_t bucket = 2 + s.sysv_hash(name(i)) % nbucket;
      set_word<E>(b, DT_HASH, 2 + nbucket + i, word<E>(b, DT_HASH, bucket));
      set_word<E>(b, DT_HASH, bucket, uint32_t(i));
    }
  }
  if (s.gnu) {
    using W = typename E::Uint;
    const uint32_t bits = 8 * sizeof(W), nbloom = 2, shift = bits == 64 ? 6 : 5;
    uint64_t g = text<E>(b)->sh_offset;
    uint64_t bloom = g + 16, buckets = bloom + nbloom * sizeof(W), chain = buckets + 4 * nb;
    put_as<E, uint32_t>(b, g, nb);
    put_as<E, uint32_t>(b, g + 4, s.symoffset);
    put_as<E, uint32_t>(b, g + 8, nbloom);
    put_as<E, uint32_t>(b, g + 12, shift);
    for (uint64_t k = 0; k < nbloom * sizeof(W) + 4 * nb; k++) b[bloom + k] = 0;
    for (uint64_t i = s.symoffset; i < n; i++) {
      uint32_t h = gnu_hash(name(i)), bk = h % nb;
      uint64_t w = bloom + sizeof(W) * ((h / bits) % nbloom);
      put_as<E, W>(b, w, get_as<E, W>(b, w) | W(1) << (h % bits) | W(1) << ((h >> shift) % bits));
      if (!get_as<E, uint32_t>(b, buckets + 4 * bk)) put_as<E, uint32_t>(b, buckets + 4 * bk, uint32_t(i));
      bool last = i + 1 == n || gnu_hash(name(i + 1)) % nb != bk;
      put_as<E, uint32_t>(b, chain + 4 * (i - s.symoffset), (h & ~1u) | last);
    }
    dyn<E>(b, DT_GNU_HASH)->d_val = typename E::Uint(text<E>(b)->sh_addr);
  }
  return b;
}

template <typename E>
class Verify : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Verify, Classes);

// Every table finds every defined symbol, both of one name among them, and
// each reports what it found.
TYPED_TEST(Verify, FindsEverySymbol) {
  using E = TypeParam;
  struct Case {
    const char *what;
    Shape shape;
    std::vector<const char *> kinds;
  } cases[] = {
      {"SysV only", {true, false}, {"SysV"}},
      {"GNU only", {false, true}, {"GNU"}},
      {"both", {true, true}, {"SysV", "GNU"}},
      {"GNU, one bucket", {false, true, kNames, elf_hash, 1}, {"GNU"}},
      {"GNU, more buckets than symbols", {true, true, kNames, elf_hash, 13}, {"SysV", "GNU"}},
      {"no symbols", {true, true, {}}, {"SysV", "GNU"}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = library<E>(c.shape), before = b;
    std::vector<TableReport> tables;
    Fault f = loader_lookups<E>(image_of(b), tables);
    ASSERT_FALSE(f) << f.text;
    ASSERT_EQ(tables.size(), c.kinds.size());
    for (size_t k = 0; k < tables.size(); k++) {
      EXPECT_EQ(tables[k].kind, c.kinds[k]);
      EXPECT_EQ(tables[k].defined, c.shape.names.size());
      EXPECT_EQ(tables[k].found, tables[k].defined);
      EXPECT_TRUE(tables[k].missing.empty()) << tables[k].missing[0].name;
    }
    if (c.shape.gnu) {
      EXPECT_EQ(tables.back().nbucket, c.shape.nbuckets);
    }
    f = verify_result<E>(image_of(before), image_of(b), {});
    EXPECT_FALSE(f) << f.text;
    f = verify_result<E>({nullptr, 0}, image_of(b), {});
    EXPECT_FALSE(f) << f.text;
  }
}

// Each planted fault is caught by the check that names it; the rows that
// expect "" show what must still pass.
TYPED_TEST(Verify, CatchesPlantedFaults) {
  using E = TypeParam;
  using Plant = void (*)(Bytes &);
  struct Case {
    const char *what;
    Shape shape;
    Plant plant;
    const char *expect;
    bool in_before = false;  // planted in the original as well
    bool excused = false;    // the spare .text byte is in `changed`
    bool in_place = false;   // no original to compare with
  } cases[] = {
      {"zeroed SysV bucket", {},
       [](Bytes &b) { set_word<E>(b, DT_HASH, sysv_bucket<E>(b, "alpha"), 0); },
       "is not found through DT_HASH"},
      {"SysV chain cut short", {},
       [](Bytes &b) {
         uint32_t y = word<E>(b, DT_HASH, sysv_bucket<E>(b, "dup"));
         set_word<E>(b, DT_HASH, sysv_chain<E>(b, y), 0);
       },
       "is not found through DT_HASH"},
      {"SysV chain loops", {},
       [](Bytes &b) {
         uint32_t y = word<E>(b, DT_HASH, sysv_bucket<E>(b, "dup"));
         set_word<E>(b, DT_HASH, sysv_chain<E>(b, y), y);
       },
       "chain of bucket"},
      {"SysV chain leaves the table", {},
       [](Bytes &b) {
         uint32_t y = word<E>(b, DT_HASH, sysv_bucket<E>(b, "dup"));
         set_word<E>(b, DT_HASH, sysv_chain<E>(b, y), 1000);
       },
       "reaches symbol index 1000, past nchain 10"},
      {"SysV chains meet", {},
       [](Bytes &b) {
         uint32_t y = word<E>(b, DT_HASH, sysv_bucket<E>(b, "alpha"));
         uint32_t other = word<E>(b, DT_HASH, sysv_bucket<E>(b, "omega"));
         set_word<E>(b, DT_HASH, sysv_chain<E>(b, y), other);
       },
       "meet at symbol index"},
      {"SysV nbucket 0", {}, [](Bytes &b) { set_word<E>(b, DT_HASH, 0, 0); }, "has nbucket 0"},
      {"SysV table hashed over signed char", {true, false, kNames, elf_hash_signed_char},
       [](Bytes &) {}, "symbol 'caf\xc3\xa9' (index 5) is not found through DT_HASH"},
      {"GNU bloom words zeroed", {},
       [](Bytes &b) {
         uint64_t words = word<E>(b, DT_GNU_HASH, 2) * sizeof(typename E::Uint) / 4;
         for (uint64_t k = 0; k < words; k++) set_word<E>(b, DT_GNU_HASH, 4 + k, 0);
       },
       "is not found through DT_GNU_HASH"},
      {"GNU chain hash changed", {true, true, kNames, elf_hash, 1},
       [](Bytes &b) { set_word<E>(b, DT_GNU_HASH, gnu_chain<E>(b, 1), 0x40); },
       "(index 1) is not found through DT_GNU_HASH"},
      {"GNU end bit too early", {true, true, kNames, elf_hash, 1},
       [](Bytes &b) {
         uint64_t c = gnu_chain<E>(b, 1);
         set_word<E>(b, DT_GNU_HASH, c, word<E>(b, DT_GNU_HASH, c) | 1);
       },
       "(index 2) is not found through DT_GNU_HASH"},
      {"GNU bucket below symoffset", {},
       [](Bytes &b) { set_word<E>(b, DT_GNU_HASH, 1, 50); }, "below symoffset 50"},
      {"GNU bloom size not a power of two", {},
       [](Bytes &b) { set_word<E>(b, DT_GNU_HASH, 2, 3); }, "bloom size 3"},
      {"defined symbol below symoffset", {false, true, kNames, elf_hash, 3, 2},
       [](Bytes &) {}, "(index 1) is not found through DT_GNU_HASH"},
      {"undefined symbol below symoffset", {false, true, kNames, elf_hash, 3, 2},
       [](Bytes &b) {
         uint64_t s = offset_of<E>(b, dyn<E>(b, DT_SYMTAB)->d_val) + sizeof(Sym<E>);
         reinterpret_cast<Sym<E> *>(&b[s])->st_shndx = 0;
       },
       "", true},
      {"DT_HASH outside every PT_LOAD", {},
       [](Bytes &b) { dyn<E>(b, DT_HASH)->d_val = 0x40000000; },
       // nbucket and nchain: two words, of 8 bytes each on s390x.
       sizeof(HashWord<E>) == 8 ? "DT_HASH table 0x40000000+0x10 is not inside a PT_LOAD's file data"
                                : "DT_HASH table 0x40000000+0x8 is not inside a PT_LOAD's file data"},
      {"DT_HASH table runs past its PT_LOAD", {},
       [](Bytes &b) {
         Phdr<E> *ph = phdr<E>(b, 0);
         uint64_t end = uint64_t(ph->p_vaddr) + ph->p_filesz - 8;
         put_as<E, uint32_t>(b, uint64_t(ph->p_offset) + ph->p_filesz - 8, 1);
         dyn<E>(b, DT_HASH)->d_val = typename E::Uint(end);
       },
       "DT_HASH table"},
      {"DT_GNU_HASH outside every PT_LOAD", {},
       [](Bytes &b) { dyn<E>(b, DT_GNU_HASH)->d_val = 0x40000000; }, "DT_GNU_HASH table 0x40000000"},
      {"DT_SYMTAB outside every PT_LOAD", {},
       [](Bytes &b) { dyn<E>(b, DT_SYMTAB)->d_val = 0x40000000; }, "DT_SYMTAB table 0x40000000"},
      {"DT_STRSZ past the PT_LOAD", {},
       [](Bytes &b) { dyn<E>(b, DT_STRSZ)->d_val = 0x100000; }, "DT_STRTAB table"},
      {"no hash table named", {},
       [](Bytes &b) {
         dyn<E>(b, DT_HASH)->d_tag = 21;  // DT_DEBUG
         dyn<E>(b, DT_GNU_HASH)->d_tag = 21;
       },
       "names no hash table"},
      {"two DT_HASH entries", {true, false},
       [](Bytes &b) {
         Dyn<E> *d = dyn<E>(b, DT_HASH);
         d[5].d_tag = DT_HASH;
         d[5].d_val = d[0].d_val + 4;
       },
       "two DT_HASH entries"},
      {"PT_LOADs swapped", {},
       [](Bytes &b) { std::swap(*phdr<E>(b, 0), *phdr<E>(b, 1)); },
       "PT_LOADs are not sorted"},
      {"p_offset incongruent", {}, [](Bytes &b) { phdr<E>(b, 1)->p_offset += 8; }, "is not congruent"},
      {"PT_LOADs come to share a 64 KiB page", {},
       [](Bytes &b) { phdr<E>(b, 0)->p_align = 0x10000; }, "share the page at 0x0 (page size 0x10000)"},
      {"PT_LOADs that shared a page still do", {},
       [](Bytes &b) { phdr<E>(b, 0)->p_align = 0x10000; }, "", true},
      {"loaded byte changed", {}, [](Bytes &b) { b[offset_of<E>(b, spare_addr<E>(b))] ^= 1; },
       "changed outside the edited ranges"},
      {"loaded byte changed inside `changed`", {},
       [](Bytes &b) { b[offset_of<E>(b, spare_addr<E>(b))] ^= 1; }, "", false, true},
      {"loaded byte changed, no original", {},
       [](Bytes &b) { b[offset_of<E>(b, spare_addr<E>(b))] ^= 1; }, "", false, false, true},
      {"program header table outside every PT_LOAD", {},
       [](Bytes &b) {
         Ehdr<E> *eh = ehdr<E>(image_of(b));
         uint64_t from = eh->e_phoff, len = eh->e_phnum * sizeof(Phdr<E>), to = b.size();
         b.insert(b.end(), b.begin() + from, b.begin() + from + len);
         ehdr<E>(image_of(b))->e_phoff = typename E::Uint(to);
       },
       "no PT_LOAD maps the program header table"},
      {"PT_PHDR follows a PT_LOAD", {},
       [](Bytes &b) {
         Phdr<E> *ph = phdr<E>(b, 2);
         uint64_t phoff = ehdr<E>(image_of(b))->e_phoff;
         ph->p_type = PT_PHDR;
         ph->p_offset = ph->p_vaddr = typename E::Uint(phoff);
         ph->p_filesz = ph->p_memsz = typename E::Uint(3 * sizeof(Phdr<E>));
       },
       "PT_PHDR (program header [2]) follows a PT_LOAD"},
      {"PT_PHDR elsewhere than the table", {},
       [](Bytes &b) {
         Phdr<E> load0 = *phdr<E>(b, 0), load1 = *phdr<E>(b, 1), *ph = phdr<E>(b, 0);
         *phdr<E>(b, 1) = load0;
         *phdr<E>(b, 2) = load1;
         ph->p_type = PT_PHDR;
         ph->p_offset = ph->p_vaddr = typename E::Uint(ehdr<E>(image_of(b))->e_phoff + 8);
         ph->p_filesz = ph->p_memsz = typename E::Uint(3 * sizeof(Phdr<E>));
       },
       "is not where a PT_LOAD maps the program header table"},
      {"loaded bytes cut off", {}, [](Bytes &b) { phdr<E>(b, 0)->p_filesz += typename E::Uint(-4); },
       "is not in the result's PT_LOAD file data"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = library<E>(c.shape), after = before;
    c.plant(after);
    if (c.in_before) c.plant(before);
    // An edit of the program headers names them as changed (the first
    // PT_LOAD maps them at their offset).
    Ehdr<E> *eh = ehdr<E>(image_of(after));
    uint64_t phoff = eh->e_phoff;
    std::vector<AddrRange> changed{{phoff, phoff + eh->e_phnum * sizeof(Phdr<E>)}};
    if (c.excused) changed.push_back({spare_addr<E>(after), spare_addr<E>(after) + 1});
    Image orig = c.in_place ? Image{nullptr, 0} : image_of(before);
    Fault f = verify_result<E>(orig, image_of(after), changed);
    if (!*c.expect) {
      EXPECT_FALSE(f) << f.text;
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_NE(std::string(f.text).find(c.expect), std::string::npos) << f.text;
    EXPECT_EQ(std::string(f.text).rfind("verify: ", 0), 0u) << f.text;
  }
}

// With the unchanged bytes copied by the kernel, each loaded range must lie
// where the layout copied it, the pages the edit wrote are compared in full
// and the rest by sample: the first and last page of each range and every
// 64th.
TYPED_TEST(Verify, KernelCopiesAreSampled) {
  using E = TypeParam;
  LibraryOptions o;
  o.text_size = 300 * 4096;
  Bytes before = make_library<E>(o);
  // The first PT_LOAD is compared from the end of the program headers (the
  // edit's) to the end of .text: page 0 is its first page.
  uint64_t end = phdr<E>(before, 0)->p_filesz, mid = 128 * 4096;
  struct Case {
    const char *what;
    uint64_t zero_lo, zero_hi;  // bytes left zero
    bool written;               // the edit wrote them
    bool wrong_layout;
    const char *expect;
  } cases[] = {
      {"as copied", 0, 0, false, false, ""},
      {"a layout that put the bytes elsewhere", 0, 0, false, true, "where it was copied"},
      {"the range's first page left zero at its end", 4096 - 64, 4096, false, false,
       "changed outside"},
      {"its last bytes left zero (a copy too short)", end - 64, end, false, false,
       "changed outside"},
      {"a sampled page between left zero", mid, mid + 4096, false, false, "changed outside"},
      {"a page between the samples: the kernel's copy is trusted", mid + 4096, mid + 8192,
       false, false, ""},
      {"that page, written by the edit", mid + 4096, mid + 8192, true, false,
       "changed outside"},
      // Beyond every PT_LOAD: the section headers at the end of the file.
      {"unloaded bytes lost in a page the edit wrote", before.size() - 64, before.size(), true,
       false, "are not the input's that were copied there"},
      {"the same bytes, which the edit may change", before.size() - 64, before.size(), true,
       false, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes after = before;
    memset(&after[c.zero_lo], 0, c.zero_hi - c.zero_lo);
    Copied copied;
    copied.layout = Layout::same(before.size());
    if (c.wrong_layout) copied.layout = {before.size(), 0x1000, 0x1000, before.size() + 0x1000};
    copied.page = 4096;
    copied.written.assign(after.size() / 4096 + 1, false);
    if (c.written) copied.written[c.zero_lo / 4096] = true;
    if (!*c.expect && c.written) copied.edited.push_back({c.zero_lo, c.zero_hi});
    Ehdr<E> *eh = ehdr<E>(image_of(after));
    std::vector<AddrRange> changed{{eh->e_phoff, eh->e_phoff + eh->e_phnum * sizeof(Phdr<E>)}};
    Fault f = verify_result<E>(image_of(before), image_of(after), changed, &copied);
    if (!*c.expect) {
      EXPECT_FALSE(f) << f.text;
    } else {
      EXPECT_NE(f.text.find(c.expect), std::string::npos) << f.text;
    }
  }
}

// The signed-char row above fails for the right reason: the fixture's
// UTF-8 names do fall into other buckets that way.
TYPED_TEST(Verify, SignedCharHashingMovesUtf8Names) {
  using E = TypeParam;
  Bytes b = library<E>({true, false});
  uint32_t nbucket = word<E>(b, DT_HASH, 0);
  EXPECT_NE(elf_hash("caf\xc3\xa9") % nbucket, elf_hash_signed_char("caf\xc3\xa9") % nbucket);
  EXPECT_EQ(elf_hash("alpha"), elf_hash_signed_char("alpha"));
  // The report names what a loader would miss, and counts the rest.
  Bytes bad = library<E>({true, false, kNames, elf_hash_signed_char});
  std::vector<TableReport> tables;
  ASSERT_FALSE(loader_lookups<E>(image_of(bad), tables));
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].defined, kNames.size());
  ASSERT_FALSE(tables[0].missing.empty());
  EXPECT_EQ(tables[0].found + tables[0].missing.size(), kNames.size());
  for (auto &m : tables[0].missing)
    EXPECT_TRUE(std::any_of(m.name.begin(), m.name.end(), [](char ch) { return uint8_t(ch) >= 0x80; }))
        << m.name;
}

// MIPS xhash: a hash position becomes a .dynsym index through the array
// behind the chain, which DT_MIPS_SYMTABNO sizes.  The fixture's positions
// run in the reverse order of .dynsym, so a reader that skips the array
// misses symbols.  On another machine the same numbers name no table.
TYPED_TEST(Verify, MipsXhash) {
  using E = TypeParam;
  // Word k of the translation array.
  auto xlat = [](Bytes &b, uint64_t k) {
    uint64_t bloom_words = word<E>(b, DT_MIPS_XHASH, 2) * sizeof(typename E::Uint) / 4;
    uint64_t n = dyn<E>(b, DT_MIPS_SYMTABNO)->d_val - word<E>(b, DT_MIPS_XHASH, 1);
    return 4 + bloom_words + word<E>(b, DT_MIPS_XHASH, 0) + n + k;
  };
  struct Case {
    const char *what;
    void (*damage)(Bytes &, decltype(xlat) &);
    const char *fault;  // "": passes
  } cases[] = {
      {"as linked", [](Bytes &, decltype(xlat) &) {}, ""},
      {"translations swapped",
       [](Bytes &b, decltype(xlat) &x) {
         uint32_t w0 = word<E>(b, DT_MIPS_XHASH, x(b, 0));
         set_word<E>(b, DT_MIPS_XHASH, x(b, 0), word<E>(b, DT_MIPS_XHASH, x(b, 1)));
         set_word<E>(b, DT_MIPS_XHASH, x(b, 1), w0);
       },
       "is not found through DT_MIPS_XHASH"},
      {"translation past DT_MIPS_SYMTABNO",
       [](Bytes &b, decltype(xlat) &x) { set_word<E>(b, DT_MIPS_XHASH, x(b, 2), 4); },
       "gives hash index 3 the symbol index 4, not below DT_MIPS_SYMTABNO 4"},
      {"no DT_MIPS_SYMTABNO",
       [](Bytes &b, decltype(xlat) &) { dyn<E>(b, DT_MIPS_SYMTABNO)->d_tag = 21; },
       "without the DT_MIPS_SYMTABNO"},
      {"symoffset above DT_MIPS_SYMTABNO",
       [](Bytes &b, decltype(xlat) &) { set_word<E>(b, DT_MIPS_XHASH, 1, 5); },
       "symoffset 5 is above DT_MIPS_SYMTABNO 4"},
      {"DT_MIPS_SYMTABNO past the table",
       [](Bytes &b, decltype(xlat) &) { dyn<E>(b, DT_MIPS_SYMTABNO)->d_val = 100000; },
       "DT_MIPS_XHASH table"},
      {"not MIPS",
       [](Bytes &b, decltype(xlat) &) { ehdr<E>(image_of(b))->e_machine = 62; },
       "names no hash table"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.xhash = true;
    Bytes b = make_library<E>(o), before = b;
    c.damage(b, xlat);
    Fault f = verify_result<E>(image_of(before), image_of(b), {{0, ~0ull}});
    if (!*c.fault) {
      ASSERT_FALSE(f) << f.text;
      std::vector<TableReport> tables;
      ASSERT_FALSE(loader_lookups<E>(image_of(b), tables));
      ASSERT_EQ(tables.size(), 1u);
      EXPECT_EQ(tables[0].kind, "MIPS GNU-style");
      EXPECT_EQ(tables[0].found, 3u);
      EXPECT_EQ(tables[0].defined, 3u);
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_NE(f.text.find(c.fault), std::string::npos) << f.text;
  }
}

// A damaged image gives a fault or a pass, never a crash, and every fault
// is one printable line.  Every byte of the library is set to a few values
// in turn, and the image is cut at every length.
TYPED_TEST(Verify, DamageGivesOneLineFaults) {
  using E = TypeParam;
  const Bytes base = library<E>({});
  auto one_line = [](const Fault &f) {
    for (const char *p = f.text.c_str(); *p; p++)
      if (uint8_t(*p) < 0x20 || *p == 0x7f) return false;
    return true;
  };
  auto run = [&](Bytes &b) {
    std::vector<TableReport> tables;
    Fault f = loader_lookups<E>(image_of(b), tables);
    EXPECT_TRUE(one_line(f)) << f.text;
    for (auto &t : tables)
      for (auto &m : t.missing) EXPECT_TRUE(m.name.find('\n') == std::string::npos);
    Bytes orig = base;
    f = verify_result<E>(image_of(orig), image_of(b), {});
    EXPECT_TRUE(one_line(f)) << f.text;
  };
  for (uint64_t off = 0; off < base.size(); off++)
    for (uint8_t v : {0x00, 0x01, 0x0a, 0x80, 0xff}) {
      Bytes b = base;
      b[off] = v;
      run(b);
    }
  for (uint64_t n = 0; n < base.size(); n += 3) {
    Bytes b(base.begin(), base.begin() + n);
    run(b);
  }
}

TEST(VerifyEscape, ControlBytesAndInvalidUtf8) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"printf", "printf"},
      {"caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe5\x90\x8d \xf0\x9f\x98\x80"},
      {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},             // U+00A0 is text
      {"a\nb\tc", "a\\x0ab\\x09c"},
      {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},             // C1 CSI
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x80x", "\\x80x"},                           // lone continuation
      {"\xc3", "\\xc3"},                             // cut short
      {"\xe5\x90", "\\xe5\\x90"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
  };
  for (auto &c : cases) EXPECT_EQ(escape_name(c.in), c.out) << c.out;
}

// Real libraries from gcc and ld, with both versions of one name (foo@V1,
// foo@@V2), a UTF-8 name, weak and undefined symbols, for each hash style
// and class.
TEST(VerifyRealLibrary, GccLibrariesPass) {
  std::string dir = scratch_dir();
  std::ofstream(dir + "/verify.c")
      << "int foo_v1(void) { return 1; }\n"
         "int foo_v2(void) { return 2; }\n"
         "__asm__(\".symver foo_v1,foo@V1\");\n"
         "__asm__(\".symver foo_v2,foo@@V2\");\n"
         "int caf\xc3\xa9(void) { return 3; }\n"
         "__attribute__((weak)) int weak_fn(void) { return 4; }\n"
         "int data_obj[4] = {1};\n"
         "extern int puts(const char *);\n"
         "int say(void) { return puts(\"hi\"); }\n";
  std::ofstream(dir + "/verify.map")
      << "V1 { global: foo; };\n"
         "V2 { global: foo; caf*; weak_fn; data_obj; say; local: *; } V1;\n";
  int built = 0;
  for (const char *m : {"64", "32"})
    for (const char *style : {"sysv", "gnu", "both"}) {
      SCOPED_TRACE(std::string(m) + " " + style);
      std::string so = dir + "/verify" + m + style + ".so";
      std::string cmd = std::string("gcc -m") + m + " -shared -fPIC -O1 -o " + so + " " + dir +
                        "/verify.c -Wl,--version-script=" + dir + "/verify.map -Wl,--hash-style=" +
                        style + " >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) continue;
      built++;
      std::string s = read_file(so);
      Bytes b(s.begin(), s.end()), orig = b;
      std::vector<TableReport> tables;
      bool is64 = is_64bit_elf(image_of(b));
      Fault f = is64 ? loader_lookups<Elf64>(image_of(b), tables)
                     : loader_lookups<Elf32>(image_of(b), tables);
      ASSERT_FALSE(f) << f.text;
      ASSERT_EQ(tables.size(), std::string(style) == "both" ? 2u : 1u);
      for (auto &t : tables) {
        EXPECT_GE(t.defined, 6u) << t.kind;  // foo twice, café, weak_fn, data_obj, say
        EXPECT_EQ(t.found, t.defined) << t.kind;
      }
      f = is64 ? verify_result<Elf64>(image_of(orig), image_of(b), {})
               : verify_result<Elf32>(image_of(orig), image_of(b), {});
      EXPECT_FALSE(f) << f.text;
    }
  if (!built) GTEST_SKIP() << "gcc cannot build shared libraries here";
}

}  // namespace
}  // namespace tovrin::test
