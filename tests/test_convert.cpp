// The GNU-to-SysV conversion: where the tables go, what moves, and that a
// loader with only DT_HASH finds every symbol afterwards.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "hash.h"
#include "lookup.h"
#include "convert.h"
#include "output.h"
#include "report.h"
#include "run_tool.h"

namespace tovrin::test {
namespace {

template <typename E>
struct Result {
  Bytes before, after;
  ConvertPlan plan;
  Fault fault;
  std::string out, err;
};

// Plans, lays the result out as the driver does (the gap opened, zeros) and
// applies.
// Where the plan put the new data, as the cases name it (in the order of the
// placement's alternatives).
enum class Where { InPlace, Padding, Segment, NewSegment, Tail };
int where(const ConvertPlan &p) { return int(p.placement.index()); }

uint64_t data_phdr(const ConvertPlan &p) {
  if (const GrownSegment *g = grown_segment(p.placement)) return g->phdr;
  return std::get<NewSegment>(p.placement).phdr;
}

template <typename E>
Result<E> convert(Bytes lib) {
  Result<E> r;
  r.before = lib;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Sink &sink = current_sink();
  sink.progress("** Find GNU style hash, convert to SysV.\n");
  View<E> in;
  r.fault = make_view<E>(image_of(lib), in);
  if (!r.fault) r.fault = plan_conversion<E>(in, false, r.plan);
  if (!r.fault) {
    EXPECT_EQ(lib, r.before) << "planning changed the image";
    const Layout &l = r.plan.layout;
    Bytes input = lib;
    lib.resize(l.new_size, 0);
    open_gap(image_of(lib), l);
    View<E> result = in.moved_to(image_of(lib), l);
    // The view of the result points into the result only.
    EXPECT_EQ(result.img.data, lib.data());
    apply_conversion<E>(result, sink, r.plan);
  }
  (void)sink.print_held();
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  r.after = lib;
  return r;
}

std::vector<std::string> names(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(i % 5 == 4 ? "caf\xc3\xa9_" + std::to_string(i) : "fn_" + std::to_string(i));
  return v;
}

template <typename E>
class Convert : public ::testing::Test {};
using Classes = ::testing::Types<Elf64, Elf32>;
TYPED_TEST_SUITE(Convert, Classes);

// The placement follows the free file bytes and address space; whichever it
// is, every symbol is found through DT_HASH alone, and the layout invariants
// hold.
TYPED_TEST(Convert, PlacementAndLayout) {
  using E = TypeParam;
  using P = Where;
  struct Case {
    const char *what;
    size_t nsyms;
    uint64_t data_bias, bss;
    bool null_phdr;
    Where placement;
    bool grow_by_gap;
  } cases[] = {
      // The builder pads the file to .dynamic's page, as ld.bfd does.
      {"small: the file padding", 4, 0x1000, 0, false, P::Padding, false},
      {"no symbols", 0, 0x1000, 0, false, P::Padding, false},
      {"more than the padding, next segment far", 330, 0x100000, 0, false, P::Segment, true},
      {"too big for the free pages", 1000, 0x1000, 0, false, P::Tail, false},
      {"tail over bss", 1000, 0x1000, 0x1234, false, P::Tail, false},
      {"a free program header", 1000, 0x1000, 0x1234, true, P::NewSegment, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.symbols = names(c.nsyms);
    o.data_bias = c.data_bias;
    o.bss = c.bss;
    o.null_phdr = c.null_phdr;
    Bytes lib = make_library<E>(o);
    // An entry point behind the breakpoint: an address, never shifted.
    ehdr<E>(image_of(lib))->e_entry = 0x7000;
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    const ConvertPlan &p = r.plan;
    bool behind_memory = c.placement == P::Tail || c.placement == P::NewSegment;
    EXPECT_EQ(where(p), int(c.placement));
    EXPECT_EQ(r.out.find("** No room behind '.dynstr'") != std::string::npos, behind_memory);
    EXPECT_EQ(r.out.find("** Find GNU style hash, convert to SysV.\n"), 0u);
    EXPECT_EQ(r.after.size(), p.layout.new_size);
    EXPECT_EQ(p.move.gap % 4096, 0u);
    uint64_t need = p.data.hash_off.v + p.tables.new_table()->size() - p.data.data_off.v;
    if (c.placement == P::Padding || c.placement == P::NewSegment) {
      EXPECT_EQ(p.move.gap, 0u);
    }
    if (c.placement == P::Padding) {
      EXPECT_EQ(r.after.size(), r.before.size());
    }
    if (c.placement == P::Segment) {
      EXPECT_EQ(p.move.gap, (need + 4095) / 4096 * 4096);
    }
    if (c.placement == P::NewSegment) {
      EXPECT_LT(p.layout.new_size - r.before.size(), need + 16);
    }

    Bytes &a = r.after, &b = r.before;
    EXPECT_EQ(uint64_t(ehdr<E>(image_of(a))->e_entry), 0x7000u);
    EXPECT_EQ(uint64_t(ehdr<E>(image_of(a))->e_shoff), ehdr<E>(image_of(b))->e_shoff + p.move.gap);
    // Segments: addresses and alignments stay; offsets behind the gap move.
    uint64_t grown = behind_memory ? (c.null_phdr ? 3 : 1) : 0;
    EXPECT_EQ(data_phdr(p), grown);
    for (uint64_t i = 0; i < 3; i++) {
      Phdr<E> *pa = phdr<E>(a, i), *pb = phdr<E>(b, i);
      EXPECT_EQ(uint64_t(pa->p_vaddr), uint64_t(pb->p_vaddr)) << i;
      EXPECT_EQ(uint64_t(pa->p_align), uint64_t(pb->p_align)) << i;
      uint64_t off = pb->p_offset >= p.move.breakpoint.v ? pb->p_offset + p.move.gap : pb->p_offset;
      EXPECT_EQ(uint64_t(pa->p_offset), off) << i;
      if (i != grown) {
        EXPECT_EQ(uint64_t(pa->p_filesz), uint64_t(pb->p_filesz)) << i;
        EXPECT_EQ(uint64_t(pa->p_memsz), uint64_t(pb->p_memsz)) << i;
      }
    }
    Phdr<E> *g = phdr<E>(a, grown), *g0 = phdr<E>(b, grown);
    EXPECT_EQ(g->p_type, PT_LOAD);
    EXPECT_EQ(uint64_t(g->p_filesz), uint64_t(g->p_memsz));
    EXPECT_EQ(uint64_t(g->p_offset) % 4096, uint64_t(g->p_vaddr) % 4096);
    if (c.placement == P::NewSegment) {
      EXPECT_EQ(uint64_t(g->p_offset), p.data.data_off.v);
      EXPECT_EQ(uint64_t(g->p_offset) + g->p_filesz, p.data.end.v);
    } else {
      EXPECT_EQ(p.move.breakpoint.v, uint64_t(g0->p_offset) + g0->p_filesz);
      uint64_t end = c.grow_by_gap ? uint64_t(g0->p_offset) + g0->p_filesz + p.move.gap
                                   : p.data.end.v;
      EXPECT_EQ(uint64_t(g->p_offset) + g->p_filesz, end);
    }
    // Behind the old end of memory the tables start on a page of their own:
    // a loader may use the rest of the page that holds _end.
    Phdr<E> *data = phdr<E>(b, 1);
    uint64_t end = uint64_t(data->p_vaddr) + data->p_memsz;
    if (behind_memory) {
      EXPECT_GE(p.data.addr_of(p.data.data_off).v, (end + 4095) / 4096 * 4096);
    } else {
      // The grown segment stays clear of the other PT_LOAD's page.
      EXPECT_LE(uint64_t(g->p_vaddr) + g->p_memsz, data->p_vaddr & ~0xfffull);
    }

    // .dynstr stays: its bytes, its address, DT_STRTAB and DT_STRSZ.  The
    // table lies where its segment maps it.
    Shdr<E> *str = section<E>(a, ".dynstr"), *str0 = section<E>(b, ".dynstr");
    Shdr<E> *h = section<E>(a, ".hash");
    ASSERT_TRUE(str && h);
    EXPECT_EQ(uint64_t(str->sh_size), uint64_t(str0->sh_size));
    EXPECT_EQ(uint64_t(str->sh_addr), uint64_t(str0->sh_addr));
    EXPECT_EQ(0, memcmp(&a[str->sh_offset], &b[str0->sh_offset], str0->sh_size));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_STRTAB)->d_val), uint64_t(dyn<E>(b, DT_STRTAB)->d_val));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_STRSZ)->d_val), uint64_t(dyn<E>(b, DT_STRSZ)->d_val));
    EXPECT_EQ(uint64_t(h->sh_offset), p.data.hash_off.v);
    EXPECT_EQ(loaded_offset<E>(image_of(a), h->sh_addr, h->sh_size).value_or(~0ull), uint64_t(h->sh_offset));
    EXPECT_EQ(h->sh_type, SHT_HASH);
    EXPECT_EQ(uint64_t(h->sh_offset) % sizeof(typename E::Uint), 0u);
    EXPECT_EQ(uint64_t(h->sh_entsize), 4u);
    EXPECT_EQ(uint64_t(h->sh_size), 4u * (2 + 2 * (c.nsyms + 1) + 1 + c.nsyms + 1));
    EXPECT_EQ(h->sh_link, shndx<E>(image_of(a), section<E>(a, ".dynsym")));
    EXPECT_EQ(loaded_offset<E>(image_of(a), h->sh_addr, h->sh_size).value_or(~0ull), uint64_t(h->sh_offset));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_HASH)->d_val), uint64_t(h->sh_addr));
    EXPECT_EQ(dyn<E>(a, DT_GNU_HASH), nullptr);
    // Written out behind the last segment, the bss is file zeros, and .bss
    // keeps the offset its address gives; with a segment of its own, the
    // tables leave the bss alone.
    if (c.bss && c.placement == P::Tail) {
      Shdr<E> *bss = section<E>(a, ".bss");
      EXPECT_EQ(uint64_t(bss->sh_offset), g->p_offset + (bss->sh_addr - g->p_vaddr));
      for (uint64_t k = 0; k < c.bss; k++) ASSERT_EQ(a[p.move.breakpoint.v + k], 0) << k;
      EXPECT_NE(r.out.find(std::to_string(c.bss) + " of them its bss"), std::string::npos)
          << r.out;
    }
    // Every section the conversion does not edit has its bytes at its offset.
    for (uint64_t i = 1; i < shnum<E>(image_of(b)); i++) {
      Shdr<E> *sa = shdr_at<E>(image_of(a), i), *sb = shdr_at<E>(image_of(b), i);
      if (sb->sh_type == SHT_NOBITS || sb->sh_type == SHT_STRTAB ||
          sb->sh_type == SHT_DYNAMIC || sb->sh_type == SHT_GNU_HASH)
        continue;
      EXPECT_EQ(0, memcmp(&a[sa->sh_offset], &b[sb->sh_offset], sb->sh_size)) << i;
    }
    for (size_t k = 0; k < o.symbols.size(); k++)
      EXPECT_EQ(loader_lookup<E>(image_of(a), o.symbols[k].c_str()), k + 1) << o.symbols[k];
    EXPECT_EQ(loader_lookup<E>(image_of(a), "missing"), 0u);
  }
}

// Every move is a multiple of the largest alignment; a page larger than the
// free address space sends the tables behind the last segment, on a page of
// their own.
TYPED_TEST(Convert, GapFollowsAlignment) {
  using E = TypeParam;
  using P = Where;
  struct Case {
    uint64_t align0, align1;
    Where placement;
    uint64_t gap;
  } cases[] = {
      {0, 0, P::Padding, 0},
      {1, 1, P::Padding, 0},
      {4096, 4096, P::Padding, 0},
      {0x10000, 0x10000, P::Tail, 0x10000},
      {4096, 0x10000, P::Tail, 0x10000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.align0 << "/" << c.align1);
    Bytes lib = make_library<E>({});
    phdr<E>(lib, 0)->p_align = typename E::Uint(c.align0);
    phdr<E>(lib, 1)->p_align = typename E::Uint(c.align1);
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    EXPECT_EQ(where(r.plan), int(c.placement));
    EXPECT_EQ(r.plan.move.gap, c.gap);
    if (c.placement == P::Tail) {
      EXPECT_EQ(r.plan.data.addr_of(r.plan.data.data_off).v % 0x10000, 0u);
    }
    EXPECT_EQ(uint64_t(phdr<E>(r.after, 0)->p_align), c.align0);  // never lowered
    for (auto &s : {"alpha", "beta", "gamma"}) EXPECT_NE(loader_lookup<E>(image_of(r.after), s), 0u) << s;
  }
}

// A segment with bss cannot take the table at its file end.
TYPED_TEST(Convert, InSegmentConditions) {
  using E = TypeParam;
  struct Case {
    const char *what;
    void (*change)(Bytes &);
    Where placement;
  } cases[] = {
      {"bss in .dynstr's segment", [](Bytes &b) { phdr<E>(b, 0)->p_memsz += 16; }, Where::Tail},
      {".dynstr ends the segment's file data", [](Bytes &b) {
         Shdr<E> *s = section<E>(b, ".dynstr");
         phdr<E>(b, 0)->p_filesz = typename E::Uint(s->sh_offset + s->sh_size);
         phdr<E>(b, 0)->p_memsz = phdr<E>(b, 0)->p_filesz;
       }, Where::Segment},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lib = make_library<E>({});
    c.change(lib);
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    EXPECT_EQ(where(r.plan), int(c.placement));
    for (auto &s : {"alpha", "beta", "gamma"}) EXPECT_NE(loader_lookup<E>(image_of(r.after), s), 0u) << s;
  }
}

// Section symbols follow their sections; a zero-size section that ends the
// grown segment stays at its end.
TYPED_TEST(Convert, SectionSymbolsAndEmptyTail) {
  using E = TypeParam;
  for (size_t n : {3, 1000}) {
    SCOPED_TRACE(n);
    LibraryOptions o;
    o.symbols = names(n);
    o.symtab = true;
    o.empty_tail = true;
    Result<E> r = convert<E>(make_library<E>(o));
    ASSERT_FALSE(r.fault) << r.fault.text;
    Bytes &a = r.after;
    Shdr<E> *st = section<E>(a, ".symtab");
    ASSERT_TRUE(st);
    Image img = image_of(a);
    for (uint64_t i = 1; i < st->sh_info; i++) {
      Sym<E> *s = at<Sym<E>>(img, st->sh_offset + i * sizeof(Sym<E>));
      EXPECT_EQ(uint64_t(s->st_value), uint64_t(shdr_at<E>(img, s->st_shndx)->sh_addr))
          << name_or_unknown<E>(img, shdr_at<E>(img, s->st_shndx));
    }
    Shdr<E> *e = section<E>(a, ".empty"), *e0 = section<E>(r.before, ".empty");
    EXPECT_EQ(uint64_t(e->sh_offset), uint64_t(e0->sh_offset));
    EXPECT_EQ(uint64_t(e->sh_addr), uint64_t(e0->sh_addr));
  }
}

// Both tables: .gnu.hash is retired by name but keeps its bytes and section,
// DT_GNU_HASH keeps pointing at it, and the SysV table is rebuilt in place.
TYPED_TEST(Convert, BothTables) {
  using E = TypeParam;
  // DT_HASH is an address: linked at a base of its own (not prelinked),
  // the library's DT_HASH still matches where its segment maps the table.
  for (auto [prelinked, base] : {std::pair{false, 0u}, std::pair{false, 0x10000000u},
                                 std::pair{true, 0u}}) {
    SCOPED_TRACE(testing::Message() << prelinked << " " << base);
    LibraryOptions o;
    o.sysv = true;
    Bytes lib = make_library<E>(o);
    rebase<E>(lib, base);
    if (prelinked) dyn<E>(lib, DT_HASH)->d_val += 0x10000;
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    Bytes &a = r.after, &b = r.before;
    Shdr<E> *old = section<E>(a, ".old.hash"), *gnu0 = section<E>(b, ".gnu.hash");
    ASSERT_TRUE(old);
    EXPECT_EQ(section<E>(a, ".gnu.hash"), nullptr);
    EXPECT_EQ(old->sh_type, SHT_PROGBITS);
    EXPECT_EQ(uint64_t(old->sh_offset), uint64_t(gnu0->sh_offset));
    EXPECT_EQ(uint64_t(old->sh_size), uint64_t(gnu0->sh_size));
    EXPECT_EQ(0, memcmp(&a[old->sh_offset], &b[gnu0->sh_offset], gnu0->sh_size));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_GNU_HASH)->d_val), uint64_t(dyn<E>(b, DT_GNU_HASH)->d_val));
    Shdr<E> *h = section<E>(a, ".hash"), *h0 = section<E>(b, ".hash");
    EXPECT_EQ(h->sh_type, SHT_HASH);
    EXPECT_EQ(uint64_t(h->sh_offset), uint64_t(h0->sh_offset));
    EXPECT_EQ(get<uint32_t>(a, h->sh_offset), get<uint32_t>(b, h0->sh_offset));
    EXPECT_EQ(r.err.find("Library is likely pre-linked") != std::string::npos, prelinked);
    for (size_t k = 0; k < o.symbols.size() && !prelinked; k++)
      EXPECT_EQ(loader_lookup<E>(image_of(a), o.symbols[k].c_str()), k + 1) << o.symbols[k];
  }
}

// MIPS: .MIPS.xhash is converted as .gnu.hash is, alone or beside a SysV
// table.  .dynsym stays where it is, entry for entry: the GOT fixes its
// order (DT_MIPS_GOTSYM), and the new table follows it.
TYPED_TEST(Convert, MipsXhash) {
  using E = TypeParam;
  for (bool both : {false, true}) {
    SCOPED_TRACE(both ? "both tables" : "xhash only");
    LibraryOptions o;
    o.xhash = true;
    o.sysv = both;
    o.symbols = names(40);
    Bytes lib = make_library<E>(o);
    section<E>(lib, ".MIPS.xhash")->sh_addralign = 1;  // as ld.bfd writes it
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    Bytes &a = r.after, &b = r.before;

    Shdr<E> *ds = section<E>(a, ".dynsym"), *ds0 = section<E>(b, ".dynsym");
    EXPECT_EQ(uint64_t(ds->sh_offset), uint64_t(ds0->sh_offset));
    EXPECT_EQ(uint64_t(ds->sh_addr), uint64_t(ds0->sh_addr));
    ASSERT_EQ(uint64_t(ds->sh_size), uint64_t(ds0->sh_size));
    EXPECT_EQ(0, memcmp(&a[ds->sh_offset], &b[ds0->sh_offset], ds0->sh_size));
    for (int64_t tag : {DT_SYMTAB, DT_MIPS_SYMTABNO, DT_MIPS_GOTSYM})
      EXPECT_EQ(uint64_t(dyn<E>(a, tag)->d_val), uint64_t(dyn<E>(b, tag)->d_val)) << tag;

    Shdr<E> *h = section<E>(a, ".hash");
    ASSERT_TRUE(h);
    EXPECT_EQ(uint32_t(h->sh_type), SHT_HASH);
    EXPECT_GE(uint64_t(h->sh_addralign), 4u);
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_HASH)->d_val), uint64_t(h->sh_addr));
    EXPECT_FALSE(section_of_type<E>(image_of(a), SHT_MIPS_XHASH));
    EXPECT_FALSE(has_gnu_hash<E>(image_of(a)));  // a second run does nothing
    for (size_t k = 0; k < o.symbols.size(); k++)
      EXPECT_EQ(loader_lookup<E>(image_of(a), o.symbols[k].c_str()), k + 1) << o.symbols[k];
    if (both) {
      // Retired by name and type; DT_MIPS_XHASH still finds every symbol.
      Shdr<E> *old = section<E>(a, ".old.x.hash"), *x0 = section<E>(b, ".MIPS.xhash");
      ASSERT_TRUE(old);
      EXPECT_EQ(uint32_t(old->sh_type), SHT_PROGBITS);
      EXPECT_EQ(0, memcmp(&a[old->sh_offset], &b[x0->sh_offset], x0->sh_size));
      EXPECT_EQ(uint64_t(dyn<E>(a, DT_MIPS_XHASH)->d_val), uint64_t(x0->sh_addr));
    } else {
      EXPECT_EQ(dyn<E>(a, DT_MIPS_XHASH), nullptr);
      EXPECT_EQ(section<E>(a, ".MIPS.xhash"), nullptr);
    }

    // Through the tool, whose check reads the xhash table as MIPS loaders do.
    std::string path = scratch_dir() + "/xhash.so";
    write_file(path, b);
    RunResult t = run_tool({path});
    EXPECT_EQ(t.status, 0) << t.err;
    std::string f = read_file(path);
    EXPECT_EQ(Bytes(f.begin(), f.end()), a);
  }
}

// Every refusal names its reason and leaves the image as it was.
TYPED_TEST(Convert, RefusalsChangeNothing) {
  using E = TypeParam;
  auto set_tag = [](Bytes &b, int64_t from, int64_t to) {
    dyn<E>(b, from)->d_tag = typename E::Sint(to);
  };
  struct Case {
    const char *what;
    void (*damage)(Bytes &);
    const char *reason;
  } cases[] = {
      {"no .dynsym", [](Bytes &b) { section<E>(b, ".dynsym")->sh_type = SHT_PROGBITS; },
       "cannot find _DYNSYM section."},
      {"link not a string table", [](Bytes &b) { section<E>(b, ".dynsym")->sh_link = 1; },
       "cannot find section with name '.dynstr' and type 'STRTAB'."},
      {".dynstr in no PT_LOAD", [](Bytes &b) { phdr<E>(b, 0)->p_type = PT_NULL; },
       "'.dynstr' section found in no _LOAD segment. ignore."},
      {".dynstr runs past its segment's file data", [](Bytes &b) {
         Shdr<E> *s = section<E>(b, ".dynstr");
         phdr<E>(b, 0)->p_filesz = typename E::Uint(s->sh_offset + s->sh_size - 1);
         phdr<E>(b, 0)->p_memsz = phdr<E>(b, 0)->p_filesz;
       }, "runs past the file data of segment [0]: a loader cannot read every name"},
      {"no PT_DYNAMIC", [](Bytes &b) { phdr<E>(b, 2)->p_type = PT_NULL; }, "no PT_DYNAMIC"},
      {"no DT_STRTAB", [](Bytes &) {}, "no DT_STRTAB entry"},
      {"no DT_STRSZ", [](Bytes &) {}, "no DT_STRSZ entry"},
      {"nowhere to register", [](Bytes &) {}, "Cannot register hashtable in _DYNAMIC segment."},
      {"alignment not a power of two", [](Bytes &b) { phdr<E>(b, 1)->p_align = 0x3000; },
       "p_align 0x3000 is not a power of two"},
      {"section across the breakpoint", [](Bytes &b) {
         Shdr<E> *t = section<E>(b, ".text");
         t->sh_size = typename E::Uint(t->sh_size + 0x10);
       }, "'.text' (offset"},
      {"bss of the first segment over .dynamic", [](Bytes &b) {
         phdr<E>(b, 0)->p_memsz = typename E::Uint(phdr<E>(b, 0)->p_memsz + 0x2000);
       }, "has file data but lies in the bss of segment [0]"},
      {"name too short for .hash", [](Bytes &b) {
         section<E>(b, ".gnu.hash")->sh_name += 6;  // "ash"
       }, "name is too short"},
      {"neither hash section", [](Bytes &b) {
         section<E>(b, ".gnu.hash")->sh_type = SHT_PROGBITS;
       }, "non-standard ELF layout detected. Cannot get any .hash section."},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lib = make_library<E>({});
    c.damage(lib);
    std::string w = c.what;
    if (w == "no DT_STRTAB") set_tag(lib, DT_STRTAB, 0x6000000d);
    if (w == "no DT_STRSZ") set_tag(lib, DT_STRSZ, 0x6000000d);
    if (w == "nowhere to register") set_tag(lib, DT_GNU_HASH, 0x6000000d);
    Result<E> r = convert<E>(lib);
    ASSERT_TRUE(r.fault);
    EXPECT_NE(std::string(r.fault.text).find(c.reason), std::string::npos) << r.fault.text;
    EXPECT_EQ(r.after, r.before);
    EXPECT_EQ(r.out, "** Find GNU style hash, convert to SysV.\n");
  }
}

// Both tables, and the SysV one is unsound: refused before anything moves.
TYPED_TEST(Convert, RefusesUnsoundSysvTable) {
  using E = TypeParam;
  LibraryOptions o;
  o.sysv = true;
  Bytes lib = make_library<E>(o);
  put<uint32_t>(lib, section<E>(lib, ".hash")->sh_offset, 0);
  Result<E> r = convert<E>(lib);
  ASSERT_TRUE(r.fault);
  EXPECT_NE(std::string(r.fault.text).find("nbucket is 0"), std::string::npos);
  EXPECT_EQ(r.after, r.before);
}

// Through the tool: a refusal exits 1 with the file as it was, not grown;
// a conversion is followed by -r on the converted file.
TEST(Convert, Tool) {
  std::string path = scratch_dir() + "/convert.so";
  Bytes lib = make_library<Elf64>({});
  phdr<Elf64>(lib, 1)->p_align = 0x3000;
  write_file(path, lib);
  RunResult r = run_tool({path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("p_align 0x3000"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path), std::string(lib.begin(), lib.end()));

  lib = make_library<Elf64>({});
  write_file(path, lib);
  r = run_tool({"-r", path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "** Find GNU style hash, convert to SysV.\n"
                   "** Rebuild sysv style hash table.\n"
                   "** Done: SysV hash table added in the padding behind '.dynstr', "
                   "SysV hash table rebuilt in place; the file does not grow.\n");
  std::string s = read_file(path);
  Bytes after(s.begin(), s.end());
  EXPECT_EQ(after.size(), lib.size());  // the tables fit in the file padding
  EXPECT_EQ(loader_lookup<Elf64>(image_of(after), "beta"), 2u);
}

}  // namespace
}  // namespace tovrin::test
