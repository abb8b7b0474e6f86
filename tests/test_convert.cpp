// The GNU-to-SysV conversion: where the tables go, what moves, and that a
// loader with only DT_HASH finds every symbol afterwards.
#include <gtest/gtest.h>

#include <string>

#include "elf_builder.h"
#include "core/hash.h"
#include "lookup.h"
#include "core/convert.h"
#include "io/output.h"
#include "core/report.h"
#include "run_tool.h"
#include "one_image.h"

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

// The tool, run on `before` in a file named `name`, succeeds and leaves
// `after` there: the bytes the conversion above gave.
void expect_tool_gives(const char *name, const Bytes &before, const Bytes &after) {
  std::string path = scratch_dir() + "/" + name;
  write_file(path, before);
  RunResult t = run_tool({path});
  EXPECT_EQ(t.status, 0) << t.err;
  std::string f = read_file(path);
  EXPECT_EQ(Bytes(f.begin(), f.end()), after);
}

std::vector<std::string> names(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; i++)
    v.push_back(i % 5 == 4 ? "caf\xc3\xa9_" + std::to_string(i) : "fn_" + std::to_string(i));
  return v;
}

template <typename E>
class Convert : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Convert, Classes);

// The program header of `type` at address `vaddr`, or null.
template <typename E>
Phdr<E> *segment_at(Bytes &b, uint32_t type, uint64_t vaddr) {
  for (uint64_t i = 0; i < phnum<E>(image_of(b)); i++)
    if (phdr<E>(b, i)->p_type == type && phdr<E>(b, i)->p_vaddr == vaddr) return phdr<E>(b, i);
  return nullptr;
}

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
      // A page of gap costs less than the table and the moved headers.
      {"more than the padding, next segment far", 330, 0x100000, 0, false, P::Segment, true},
      {"too big for the free pages", 1000, 0x1000, 0, false, P::NewSegment, false},
      {"a bss stays unwritten", 1000, 0x1000, 0x1234, false, P::NewSegment, false},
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
    // (With no DT_NEEDED, it would make a new segment's library a dynamic
    // loader.)
    bool apart = c.placement == P::NewSegment;
    uint64_t entry = apart ? 0 : 0x7000;
    ehdr<E>(image_of(lib))->e_entry = typename E::Uint(entry);
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    const ConvertPlan &p = r.plan;
    EXPECT_EQ(where(p), int(c.placement));
    EXPECT_EQ(r.out.find("** No room behind '.dynstr'") != std::string::npos, apart);
    EXPECT_EQ(r.out.find("** Find GNU style hash, convert to SysV.\n"), 0u);
    EXPECT_EQ(r.after.size(), p.layout.new_size);
    uint64_t need = p.data.hash_off.v + p.tables.new_table()->size() - p.data.data_off.v;
    if (c.placement == P::Padding) {
      EXPECT_EQ(p.move.gap, 0u);
      EXPECT_EQ(r.after.size(), r.before.size());
    }
    if (c.placement == P::Segment) {
      EXPECT_EQ(p.move.gap, (need + 4095) / 4096 * 4096);
    }
    if (apart) {
      // The new segment costs the file its bytes and an alignment, no more.
      EXPECT_LT(p.layout.new_size - r.before.size(), need + sizeof(typename E::Uint));
    }

    Bytes &a = r.after, &b = r.before;
    EXPECT_EQ(uint64_t(ehdr<E>(image_of(a))->e_entry), entry);
    EXPECT_EQ(uint64_t(ehdr<E>(image_of(a))->e_shoff), ehdr<E>(image_of(b))->e_shoff + p.move.gap);
    // Segments: addresses and alignments stay; offsets behind the gap move,
    // except where the address of a bss gives the offset.
    for (uint64_t i = 0; i < 3; i++) {
      Phdr<E> *pb = phdr<E>(b, i), *pa = segment_at<E>(a, pb->p_type, pb->p_vaddr);
      ASSERT_TRUE(pa) << i;
      EXPECT_EQ(uint64_t(pa->p_align), uint64_t(pb->p_align)) << i;
      uint64_t off = pb->p_offset >= p.move.breakpoint.v ? pb->p_offset + p.move.gap : pb->p_offset;
      EXPECT_EQ(uint64_t(pa->p_offset), off) << i;
      if (i != 0 || apart) {
        EXPECT_EQ(uint64_t(pa->p_filesz), uint64_t(pb->p_filesz)) << i;
        EXPECT_EQ(uint64_t(pa->p_memsz), uint64_t(pb->p_memsz)) << i;
      }
    }
    Phdr<E> *g = apart ? segment_at<E>(a, PT_LOAD, p.data.seg_vaddr.v) : phdr<E>(a, 0);
    Phdr<E> *g0 = phdr<E>(b, 0);
    ASSERT_TRUE(g);
    EXPECT_EQ(uint64_t(g->p_filesz), uint64_t(g->p_memsz));
    EXPECT_EQ(uint64_t(g->p_offset) % 4096, uint64_t(g->p_vaddr) % 4096);
    EXPECT_EQ(g->p_flags & PF_W, 0u);
    if (apart) {
      // Right behind the loaded file data, which a bss does not extend.
      Phdr<E> *data = phdr<E>(b, 1);
      EXPECT_EQ(p.move.breakpoint.v, uint64_t(data->p_offset) + data->p_filesz);
      EXPECT_EQ(uint64_t(g->p_offset), p.data.data_off.v);
      EXPECT_EQ(uint64_t(g->p_offset) + g->p_filesz, p.data.hash_off.v + need - (p.data.hash_off - p.data.data_off));
      EXPECT_EQ(phdr<E>(a, phnum<E>(image_of(a)) - 1)->p_type, PT_DYNAMIC);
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
    if (apart) {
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
    EXPECT_EQ(h->sh_type, SHT_HASH);
    EXPECT_EQ(uint64_t(h->sh_offset) % sizeof(typename E::Uint), 0u);
    EXPECT_EQ(uint64_t(h->sh_entsize), sizeof(HashWord<E>));
    EXPECT_EQ(uint64_t(h->sh_size), sizeof(HashWord<E>) * (2 + 2 * (c.nsyms + 1) + 1 + c.nsyms + 1));
    EXPECT_EQ(h->sh_link, shndx<E>(image_of(a), section<E>(a, ".dynsym")));
    EXPECT_EQ(loaded_offset<E>(image_of(a), h->sh_addr, h->sh_size).value_or(~0ull), uint64_t(h->sh_offset));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_HASH)->d_val), uint64_t(h->sh_addr));
    EXPECT_EQ(dyn<E>(a, DT_GNU_HASH), nullptr);
    // .bss keeps the offset its address gives, and no zeros are written
    // for it.
    if (c.bss) {
      Shdr<E> *bss = section<E>(a, ".bss"), *bss0 = section<E>(b, ".bss");
      EXPECT_EQ(uint64_t(bss->sh_offset), uint64_t(bss0->sh_offset));
      EXPECT_EQ(r.out.find("of them its bss"), std::string::npos) << r.out;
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

// The new segment's program headers: with no PT_NULL to take, the table
// moves to the segment's start, one entry longer (and one more for a
// PT_PHDR where there was none).  PT_PHDR precedes every PT_LOAD and names
// the table where a PT_LOAD maps it; PT_LOADs stay sorted; every old entry
// is kept, in its order.  A dynamic loader, which reads its headers at its
// load address plus e_phoff, keeps its table: it may take a PT_NULL only,
// and without one its table goes behind its last segment, which is
// writable here, and the result line says so; the table is found there and
// the tool's own check before install takes the result.
TYPED_TEST(Convert, NewSegmentProgramHeaders) {
  using E = TypeParam;
  struct Case {
    const char *what;
    bool null_phdr, has_phdr, loader;
  } cases[] = {
      {"a PT_NULL is taken", true, false, false},
      {"the table moves, a PT_PHDR is added", false, false, false},
      {"the table moves, PT_PHDR follows it", false, true, false},
      {"a loader takes a PT_NULL", true, false, true},
      {"a loader's table cannot move", false, false, true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.symbols = names(1000);
    o.null_phdr = c.null_phdr || c.has_phdr;
    Bytes lib = make_library<E>(o);
    phdr<E>(lib, 1)->p_flags = PF_R | PF_W;
    uint64_t es = ehdr<E>(image_of(lib))->e_phentsize;
    if (c.has_phdr) {
      // The fourth header becomes a PT_PHDR, and moves to the front.
      Phdr<E> ph = *phdr<E>(lib, 3);
      ph.p_type = PT_PHDR;
      ph.p_offset = ph.p_vaddr = ph.p_paddr = typename E::Uint(sizeof(Ehdr<E>));
      ph.p_filesz = ph.p_memsz = typename E::Uint(4 * es);
      for (int i = 3; i > 0; i--) *phdr<E>(lib, i) = *phdr<E>(lib, i - 1);
      *phdr<E>(lib, 0) = ph;
    }
    // An entry point, no PT_INTERP and no DT_NEEDED: it starts by itself.
    if (c.loader) ehdr<E>(image_of(lib))->e_entry = 0x100;
    Result<E> r = convert<E>(lib);
    if (c.loader && !c.null_phdr) {
      ASSERT_FALSE(r.fault) << r.fault.text;
      ASSERT_EQ(where(r.plan), int(Where::Tail));
      EXPECT_NE(r.out.find("** No new segment can be made (a program or dynamic loader has "
                           "its program headers read at its load address plus e_phoff: the "
                           "table cannot move): tables placed behind the last segment, in "
                           "writable memory.\n"),
                std::string::npos) << r.out;
      EXPECT_EQ(phnum<E>(image_of(r.after)), phnum<E>(image_of(r.before)));
      EXPECT_EQ(uint64_t(ehdr<E>(image_of(r.after))->e_phoff),
                uint64_t(ehdr<E>(image_of(r.before))->e_phoff));
      for (size_t k = 0; k < o.symbols.size(); k++)
        EXPECT_EQ(loader_lookup<E>(image_of(r.after), o.symbols[k].c_str()), k + 1);
      std::string path = scratch_dir() + "/loader-tail.so";
      write_file(path, r.before);
      RunResult t = run_tool({path});
      EXPECT_EQ(t.status, 0) << t.err;
      EXPECT_NE(t.out.find("** Done: SysV hash table added behind the last segment, in "
                           "writable memory;"),
                std::string::npos) << t.out;
      std::string f = read_file(path);
      EXPECT_EQ(Bytes(f.begin(), f.end()), r.after);
      continue;
    }
    ASSERT_FALSE(r.fault) << r.fault.text;
    ASSERT_EQ(where(r.plan), int(Where::NewSegment));
    const NewSegment &n = std::get<NewSegment>(r.plan.placement);
    Bytes &a = r.after, &b = r.before;
    Image img = image_of(a);
    uint64_t old_n = phnum<E>(image_of(b)), new_n = phnum<E>(img);
    bool moves = !c.null_phdr;
    EXPECT_EQ(n.moves_phdrs, moves);
    EXPECT_EQ(new_n, old_n + (moves ? 1 + !c.has_phdr : 0));
    EXPECT_EQ(r.out.find("program header table moves") != std::string::npos, moves) << r.out;

    // The old entries, in order, around the new ones.
    std::vector<uint32_t> types;
    for (uint64_t i = 0; i < new_n; i++) types.push_back(phdr<E>(a, i)->p_type);
    std::vector<uint32_t> want = {PT_LOAD, PT_LOAD, PT_LOAD, PT_DYNAMIC};
    if (moves) want.insert(want.begin(), PT_PHDR);
    EXPECT_EQ(types, want);
    uint64_t last = 0;
    for (uint64_t i = 0; i < new_n; i++) {
      Phdr<E> *ph = phdr<E>(a, i);
      if (ph->p_type != PT_LOAD) continue;
      EXPECT_GE(uint64_t(ph->p_vaddr), last) << i;
      last = ph->p_vaddr;
    }
    // The table lies where PT_PHDR says and a PT_LOAD maps it.
    uint64_t phoff = ehdr<E>(img)->e_phoff;
    if (moves) {
      Phdr<E> *ph = phdr<E>(a, 0);
      EXPECT_EQ(phoff, r.plan.data.seg_offset.v);
      EXPECT_EQ(uint64_t(ph->p_offset), phoff);
      EXPECT_EQ(uint64_t(ph->p_filesz), new_n * es);
      EXPECT_EQ(loaded_offset<E>(img, ph->p_vaddr, ph->p_filesz).value_or(~0ull), phoff);
      EXPECT_EQ(ph->p_flags, PF_R);
    } else {
      EXPECT_EQ(phoff, uint64_t(ehdr<E>(image_of(b))->e_phoff));
    }
    // Right behind the loaded file data, where strip keeps it.
    EXPECT_EQ(r.plan.data.seg_offset.v, r.plan.move.breakpoint.v);
    for (size_t k = 0; k < o.symbols.size(); k++)
      EXPECT_EQ(loader_lookup<E>(img, o.symbols[k].c_str()), k + 1) << o.symbols[k];

    // The tool's own check takes the result too.
    expect_tool_gives("newseg.so", b, a);
  }
}

// Tail is left only for a file where no new segment can be made (here: a
// program header table that e_phnum could not count one entry longer); the
// ** line says why, and says when the grown segment is writable.
TYPED_TEST(Convert, TailOnlyWithoutNewSegment) {
  using E = TypeParam;
  for (bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    LibraryOptions o;
    o.symbols = names(1000);
    o.phdr_fill = 0xfffe - 3;
    Bytes lib = make_library<E>(o);
    phdr<E>(lib, 1)->p_flags = writable ? PF_R | PF_W : PF_R;
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    EXPECT_EQ(where(r.plan), int(Where::Tail));
    EXPECT_NE(r.out.find("** No new segment can be made (65536 program headers are more "
                         "than e_phnum holds): tables placed behind the last segment"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("in writable memory") != std::string::npos, writable) << r.out;
    for (size_t k = 0; k < o.symbols.size(); k++)
      EXPECT_EQ(loader_lookup<E>(image_of(r.after), o.symbols[k].c_str()), k + 1);
  }
}

// A gap is a multiple of the largest alignment; where it would cost more
// than a new segment (64 KiB pages), the new segment is taken, on a page of
// its own for the largest page.
TYPED_TEST(Convert, GapFollowsAlignment) {
  using E = TypeParam;
  using P = Where;
  struct Case {
    uint64_t align0, align1;
    Where placement;
  } cases[] = {
      {0, 0, P::Padding},
      {1, 1, P::Padding},
      {4096, 4096, P::Padding},
      {0x10000, 0x10000, P::NewSegment},
      {4096, 0x10000, P::NewSegment},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.align0 << "/" << c.align1);
    Bytes lib = make_library<E>({});
    phdr<E>(lib, 0)->p_align = typename E::Uint(c.align0);
    phdr<E>(lib, 1)->p_align = typename E::Uint(c.align1);
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    EXPECT_EQ(where(r.plan), int(c.placement));
    if (c.placement == P::NewSegment) {
      EXPECT_LT(r.plan.move.gap, 4096u);
      EXPECT_EQ(r.plan.data.seg_vaddr.v % 0x10000, r.plan.data.seg_offset.v % 0x10000);
      EXPECT_GE(r.plan.data.seg_vaddr.v, 0x10000u + 0x1000u);
    } else {
      EXPECT_EQ(r.plan.move.gap, 0u);
    }
    EXPECT_EQ(uint64_t(phdr<E>(r.after, c.placement == P::NewSegment)->p_align), c.align0);
    for (auto &s : {"alpha", "beta", "gamma"}) EXPECT_NE(loader_lookup<E>(image_of(r.after), s), 0u) << s;
  }
}

// A segment with bss cannot take the table at its file end, nor can a
// writable one.
TYPED_TEST(Convert, InSegmentConditions) {
  using E = TypeParam;
  struct Case {
    const char *what;
    void (*change)(Bytes &);
    Where placement;
  } cases[] = {
      {"bss in .dynstr's segment", [](Bytes &b) { phdr<E>(b, 0)->p_memsz += 16; }, Where::NewSegment},
      {".dynstr's segment writable", [](Bytes &b) { phdr<E>(b, 0)->p_flags = PF_R | PF_W; }, Where::NewSegment},
      // A page of gap would cost more than the table and the moved headers.
      {".dynstr ends the segment's file data", [](Bytes &b) {
         Shdr<E> *s = section<E>(b, ".dynstr");
         phdr<E>(b, 0)->p_filesz = typename E::Uint(s->sh_offset + s->sh_size);
         phdr<E>(b, 0)->p_memsz = phdr<E>(b, 0)->p_filesz;
       }, Where::NewSegment},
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

// Appends a dynamic entry in the place of the first DT_NULL (the library
// is made with spare ones).
template <typename E>
void add_dyn(Bytes &b, int64_t tag, uint64_t val) {
  Shdr<E> *d = section<E>(b, ".dynamic");
  for (uint64_t off = d->sh_offset;; off += sizeof(Dyn<E>)) {
    Dyn<E> *e = at<Dyn<E>>(image_of(b), off);
    if (typename E::Sint(e->d_tag) != DT_NULL) continue;
    e->d_tag = typename E::Sint(tag);
    e->d_val = typename E::Uint(val);
    return;
  }
}

// What the dynamic array names is occupied: a range that reaches into the
// padding behind the first segment (a loader reads it whole) keeps the
// table out of the padding, and out of the range; ranges that hold whole
// sections, or one another (DT_JMPREL at the end of DT_REL), are as
// linkers make them; a range over part of a section, or over part of
// another, is refused, and so is one that wraps.
TYPED_TEST(Convert, NamedRangesAreOccupied) {
  using E = TypeParam;
  struct Range {
    int64_t tag, size_tag;
    int64_t from;  // bytes from .text's start (negative: from .dynstr's end)
    uint64_t size;
  };
  struct Case {
    const char *what;
    std::vector<Range> ranges;
    Where placement;  // InPlace: refused
    const char *says;
  } cases[] = {
      {"DT_REL into the padding", {{DT_REL, DT_RELSZ, 0, 64 + 256}}, Where::NewSegment, ""},
      {"DT_INIT_ARRAY in .text", {{DT_INIT_ARRAY, DT_INIT_ARRAYSZ, 8, 16}}, Where::Padding, ""},
      {"DT_JMPREL at the end of DT_REL",
       {{DT_REL, DT_RELSZ, 0, 64}, {DT_JMPREL, DT_PLTRELSZ, 32, 32}}, Where::Padding, ""},
      {"DT_REL over part of .dynstr", {{DT_REL, DT_RELSZ, -4, 8}}, Where::InPlace,
       "DT_REL's range 0x"},
      {"DT_REL and DT_JMPREL in part",
       {{DT_REL, DT_RELSZ, 0, 32}, {DT_JMPREL, DT_PLTRELSZ, 16, 32}}, Where::InPlace,
       "overlap in part"},
      {"DT_FINI_ARRAY wraps", {{DT_FINI_ARRAY, DT_FINI_ARRAYSZ, 0, ~0ull - 0x10}}, Where::InPlace,
       "runs past the address space"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.spare_dyn = 4;
    Bytes lib = make_library<E>(o);
    uint64_t text = section<E>(lib, ".text")->sh_addr;
    Shdr<E> *str = section<E>(lib, ".dynstr");
    uint64_t str_end = uint64_t(str->sh_addr) + uint64_t(str->sh_size);
    for (const Range &g : c.ranges) {
      uint64_t addr = g.from < 0 ? str_end + g.from : text + g.from;
      add_dyn<E>(lib, g.tag, addr);
      add_dyn<E>(lib, g.size_tag, typename E::Uint(g.size));
    }
    Result<E> r = convert<E>(lib);
    if (c.placement == Where::InPlace) {
      EXPECT_NE(r.fault.text.find(c.says), std::string::npos) << r.fault.text;
      continue;
    }
    ASSERT_FALSE(r.fault) << r.fault.text;
    EXPECT_EQ(where(r.plan), int(c.placement));
    uint64_t hash = r.plan.data.addr_of(r.plan.data.hash_off).v;
    uint64_t hash_end = hash + r.plan.tables.new_table()->size();
    for (const Range &g : c.ranges) {
      uint64_t addr = g.from < 0 ? str_end + g.from : text + g.from;
      EXPECT_TRUE(hash_end <= addr || addr + g.size <= hash) << std::hex << hash;
    }
    for (auto &s : {"alpha", "beta", "gamma"}) EXPECT_NE(loader_lookup<E>(image_of(r.after), s), 0u) << s;
  }
}

// A new read-only segment starts above every r_offset + st_size of the
// dynamic relocations, where eu-elflint sees no text relocation; a reach
// beyond kMaxLift (64 MiB) is not followed, as it would cost a loader that
// much address space.
TYPED_TEST(Convert, NewSegmentAboveTheRelocations) {
  using E = TypeParam;
  using U = typename E::Uint;
  for (uint64_t reach : {0x5000ull, 0x20000ull, 0x8000000ull}) {
    SCOPED_TRACE(reach);
    LibraryOptions o;
    o.symbols = names(1000);
    o.spare_dyn = 2;
    Bytes lib = make_library<E>(o);
    // One relocation, in .text's bytes, at .dynamic against symbol 1.
    Shdr<E> *text = section<E>(lib, ".text");
    uint64_t at_off = text->sh_offset, dyn_addr = section<E>(lib, ".dynamic")->sh_addr;
    put_as<E, U>(lib, at_off, U(dyn_addr));
    put_as<E, U>(lib, at_off + sizeof(U), U(E::is64 ? 1ull << 32 : 1 << 8));
    add_dyn<E>(lib, DT_REL, text->sh_addr);
    add_dyn<E>(lib, DT_RELSZ, 2 * sizeof(U));
    Sym<E> *s1 = at<Sym<E>>(image_of(lib), section<E>(lib, ".dynsym")->sh_offset + sizeof(Sym<E>));
    s1->st_size = U(reach);
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    ASSERT_EQ(where(r.plan), int(Where::NewSegment));
    uint64_t base = std::get<NewSegment>(r.plan.placement).vaddr.v;
    uint64_t top = 0;
    for (uint64_t i = 0; i < phnum<E>(image_of(r.before)); i++) {
      Phdr<E> *ph = phdr<E>(r.before, i);
      if (ph->p_type == PT_LOAD) top = std::max<uint64_t>(top, ph->p_vaddr + ph->p_memsz);
    }
    if (reach < 0x4000000)
      EXPECT_GT(base, dyn_addr + reach) << std::hex << base;
    else
      EXPECT_LT(base, top + 0x20000) << std::hex << base;
    expect_tool_gives("reloc-reach.so", r.before, r.after);
  }
}

// A PT_LOAD without file data (lld gives bss alone one, at the offset where
// the file data before it ends) keeps p_offset congruent to p_vaddr
// modulo p_align, however far the file data behind it moves; the tool's
// check before install takes the result.
TYPED_TEST(Convert, BssOnlySegmentStaysCongruent) {
  using E = TypeParam;
  using U = typename E::Uint;
  for (size_t n : {3, 1000}) {
    SCOPED_TRACE(n);
    LibraryOptions o;
    o.symbols = names(n);
    o.null_phdr = true;
    Bytes lib = make_library<E>(o);
    Phdr<E> *data = phdr<E>(lib, 1), *bss = phdr<E>(lib, 3);
    uint64_t off = uint64_t(data->p_offset) + uint64_t(data->p_filesz);
    *bss = *data;
    bss->p_offset = U(off);
    bss->p_vaddr = bss->p_paddr = U(align_up(data->p_vaddr + data->p_memsz, 0x1000) + off % 0x1000);
    bss->p_filesz = 0;
    bss->p_memsz = 0x3000;
    bss->p_align = 0x1000;
    Result<E> r = convert<E>(lib);
    ASSERT_FALSE(r.fault) << r.fault.text;
    for (uint64_t i = 0; i < phnum<E>(image_of(r.after)); i++) {
      Phdr<E> *ph = phdr<E>(r.after, i);
      if (ph->p_type == PT_LOAD) {
        EXPECT_EQ(uint64_t(ph->p_offset) % ph->p_align, uint64_t(ph->p_vaddr) % ph->p_align) << i;
      }
    }
    expect_tool_gives("bss-only.so", r.before, r.after);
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

// Both tables: .gnu.hash keeps its name, type and bytes, DT_GNU_HASH keeps
// pointing at it, and the SysV table is rebuilt in place.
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
    Shdr<E> *old = section<E>(a, ".gnu.hash"), *gnu0 = section<E>(b, ".gnu.hash");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->sh_type, SHT_GNU_HASH);
    EXPECT_EQ(uint64_t(old->sh_offset), uint64_t(gnu0->sh_offset));
    EXPECT_EQ(uint64_t(old->sh_size), uint64_t(gnu0->sh_size));
    EXPECT_EQ(0, memcmp(&a[old->sh_offset], &b[gnu0->sh_offset], gnu0->sh_size));
    EXPECT_EQ(uint64_t(dyn<E>(a, DT_GNU_HASH)->d_val), uint64_t(dyn<E>(b, DT_GNU_HASH)->d_val));
    Shdr<E> *h = section<E>(a, ".hash"), *h0 = section<E>(b, ".hash");
    EXPECT_EQ(h->sh_type, SHT_HASH);
    EXPECT_EQ(uint64_t(h->sh_offset), uint64_t(h0->sh_offset));
    EXPECT_EQ((get_as<E, typename E::HashUint>(a, h->sh_offset)),
              (get_as<E, typename E::HashUint>(b, h0->sh_offset)));
    EXPECT_EQ(r.err.find("Library is likely pre-linked") != std::string::npos, prelinked);
    for (size_t k = 0; k < o.symbols.size() && !prelinked; k++)
      EXPECT_EQ(loader_lookup<E>(image_of(a), o.symbols[k].c_str()), k + 1) << o.symbols[k];
  }
}

// Extended numbering (gABI): e_shnum 0 with the section count in section
// 0's sh_size, e_shstrndx SHN_XINDEX with the names' index in its sh_link,
// e_phnum PN_XNUM with the program header count in its sh_info.  A library
// rewritten into each form gives, in every edit, the result of the plain
// library rewritten into the same form: the counts that grow (a new
// segment, a kept table's header) grow in section 0.
enum class Form { Shnum, Shstrndx, Phnum };

template <typename E>
void to_extended(Bytes &b, Form form) {
  Ehdr<E> *eh = ehdr<E>(image_of(b));
  Shdr<E> *s0 = shdr_at<E>(image_of(b), 0);
  ASSERT_TRUE(eh && s0);
  if (form == Form::Shnum) s0->sh_size = eh->e_shnum, eh->e_shnum = 0;
  if (form == Form::Shstrndx) s0->sh_link = eh->e_shstrndx, eh->e_shstrndx = SHN_XINDEX;
  if (form == Form::Phnum) s0->sh_info = eh->e_phnum, eh->e_phnum = PN_XNUM;
}

TYPED_TEST(Convert, ExtendedNumbering) {
  using E = TypeParam;
  LibraryOptions o;
  o.symbols = names(600);  // no room behind .dynstr: the headers move
  const Form forms[] = {Form::Shnum, Form::Shstrndx, Form::Phnum};
  for (const char *mode : {"", "--keep-gnu-hash", "-r"}) {
    SCOPED_TRACE(mode);
    // One run over the plain library and its three rewrites.
    Bytes plain = make_library<E>(o);
    std::vector<std::string> args;
    if (*mode) args.push_back(mode);
    for (int k = 0; k < 4; k++) {
      Bytes b = plain;
      if (k) to_extended<E>(b, forms[k - 1]);
      args.push_back(scratch_dir() + "/ext" + std::to_string(k) + ".so");
      write_file(args.back(), b);
    }
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The program header count grows here, and with --keep-gnu-hash the
    // section count too.
    if (!*mode) {
      EXPECT_NE(r.out.find("the program header table moves"), std::string::npos) << r.out;
    }
    std::string pr = read_file(args[args.size() - 4]);
    for (int k = 1; k < 4; k++) {
      SCOPED_TRACE(k);
      std::string xr = read_file(args[args.size() - 4 + k]);
      Bytes want(pr.begin(), pr.end()), got(xr.begin(), xr.end());
      to_extended<E>(want, forms[k - 1]);
      EXPECT_EQ(got, want);
      EXPECT_EQ(loader_lookup<E>(image_of(got), o.symbols[599].c_str()), 600u);
    }
    args.erase(args.begin(), args.end() - 3);
    args.insert(args.begin(), "--check");
    EXPECT_EQ(run_tool(args).status, 0);
  }
}

// MIPS: .MIPS.xhash is converted as .gnu.hash is, alone or beside a SysV
// table.  .dynsym stays where it is, entry for entry: the GOT fixes its
// order (DT_MIPS_GOTSYM), and the new table follows it.
TYPED_TEST(Convert, MipsXhash) {
  using E = TypeParam;
  if (sizeof(HashWord<E>) == 8)
    GTEST_SKIP() << "s390x, not MIPS";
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
    // Without a SysV table before, DT_MIPS_XHASH gave way to DT_HASH.
    EXPECT_EQ(section_of_type<E>(image_of(a), SHT_MIPS_XHASH) != nullptr, both);
    EXPECT_EQ(has_gnu_hash<E>(image_of(a)), both);
    for (size_t k = 0; k < o.symbols.size(); k++)
      EXPECT_EQ(loader_lookup<E>(image_of(a), o.symbols[k].c_str()), k + 1) << o.symbols[k];
    if (both) {
      // Still in use: DT_MIPS_XHASH finds every symbol through it.
      Shdr<E> *old = section<E>(a, ".MIPS.xhash"), *x0 = section<E>(b, ".MIPS.xhash");
      ASSERT_TRUE(old);
      EXPECT_EQ(uint32_t(old->sh_type), SHT_MIPS_XHASH);
      EXPECT_EQ(0, memcmp(&a[old->sh_offset], &b[x0->sh_offset], x0->sh_size));
      EXPECT_EQ(uint64_t(dyn<E>(a, DT_MIPS_XHASH)->d_val), uint64_t(x0->sh_addr));
    } else {
      EXPECT_EQ(dyn<E>(a, DT_MIPS_XHASH), nullptr);
      EXPECT_EQ(section<E>(a, ".MIPS.xhash"), nullptr);
    }

    // Through the tool, whose check reads the xhash table as MIPS loaders do.
    expect_tool_gives("xhash.so", b, a);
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
      {"a loaded section in the bss of the last segment", [](Bytes &b) {
         phdr<E>(b, 0)->p_memsz += 16;  // no room behind .dynstr: a new segment
         Phdr<E> *data = phdr<E>(b, 1);
         data->p_memsz = typename E::Uint(data->p_memsz + 0x100);
         Shdr<E> *names = shdr_at<E>(image_of(b), ehdr<E>(image_of(b))->e_shstrndx);
         names->sh_flags = SHF_ALLOC;
         names->sh_addr = typename E::Uint(data->p_vaddr + data->p_filesz + 8);
       }, "has file data but lies in the bss of segment [1]"},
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
  put_as<E, typename E::HashUint>(lib, section<E>(lib, ".hash")->sh_offset, 0);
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
                   "** Done: SysV hash table added in the padding behind '.dynstr'; the "
                   "file does not grow.\n");
  std::string s = read_file(path);
  Bytes after(s.begin(), s.end());
  EXPECT_EQ(after.size(), lib.size());  // the tables fit in the file padding
  EXPECT_EQ(loader_lookup<Elf64>(image_of(after), "beta"), 2u);
}

}  // namespace
}  // namespace tovrin::test
