// Libraries without section headers, as sstrip-like tools leave them: the
// dynamic array and the program headers are all there is, and all the tool
// may go by.  No section header may appear in the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "elf_builder.h"
#include "lookup.h"
#include "run_tool.h"

namespace tovrin::test {
namespace {

template <typename E>
class Sectionless : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Sectionless, Classes);

// The section headers gone, and the file cut behind the last byte that a
// segment holds, as such tools leave it.
template <typename E>
Bytes without_sections(Bytes b) {
  Ehdr<E> *eh = ehdr<E>(image_of(b));
  uint64_t end = uint64_t(eh->e_phoff) + phnum<E>(image_of(b)) * uint64_t(eh->e_phentsize);
  for (uint64_t i = 0; i < phnum<E>(image_of(b)); i++) {
    const Phdr<E> *ph = phdr<E>(b, i);
    if (ph->p_type != PT_NULL) end = std::max<uint64_t>(end, ph->p_offset + ph->p_filesz);
  }
  eh->e_shoff = 0;
  eh->e_shnum = 0;
  eh->e_shstrndx = 0;
  b.resize(end);
  return b;
}

std::vector<std::string> fn_names(size_t n) {
  std::vector<std::string> v;
  for (size_t i = 0; i < n; i++) v.push_back("fn_" + std::to_string(i));
  return v;
}

Bytes read_bytes(const std::string &path) {
  std::string s = read_file(path);
  return Bytes(s.begin(), s.end());
}

// The file offset of symbol i's version entry, through DT_VERSYM.
template <typename E>
uint64_t versym_at(Bytes &b, uint64_t i) {
  return loaded_offset<E>(image_of(b), dyn<E>(b, DT_VERSYM)->d_val + 2 * i, 2).value();
}
template <typename E>
uint16_t version_of(Bytes &b, uint64_t i) {
  return get_as<E, uint16_t>(b, versym_at<E>(b, i));
}

struct Kind {
  const char *name;
  LibraryOptions o;
  HashKind gnu;  // the GNU-style table it has, when it has one
};

// The libraries: GNU-only (its symbol count from where the chains end),
// both tables (from nchain), MIPS xhash (from DT_MIPS_SYMTABNO), versions
// (DT_VERSYM), one too large for anything but a new segment, and one whose
// dynamic array has no spare entry.
template <typename E>
std::vector<Kind> kinds() {
  std::vector<Kind> k;
  LibraryOptions o;
  o.symbols = fn_names(8);
  k.push_back({"gnu", o, HashKind::Gnu});
  o.sysv = true;
  k.push_back({"both", o, HashKind::Gnu});
  o.sysv = false;
  o.versym = true;
  k.push_back({"versym", o, HashKind::Gnu});
  o.versym = false;
  o.tight_dynamic = true;
  k.push_back({"tight", o, HashKind::Gnu});
  o.tight_dynamic = false;
  o.symbols = fn_names(600);
  k.push_back({"large", o, HashKind::Gnu});
  if (sizeof(HashWord<E>) == 4) {  // s390x has no MIPS table
    o.symbols = fn_names(8);
    o.xhash = true;
    k.push_back({"xhash", o, HashKind::MipsXhash});
  }
  return k;
}

// Every mode, one tool run each over every kind of library: each result
// has no section header, and through DT_HASH alone a loader finds every
// symbol (the renamed one by its new name only).  The default run drops
// the GNU-style entry, --keep-gnu-hash keeps it finding every symbol, and
// -r on a GNU-only library gives the default run's bytes.
TYPED_TEST(Sectionless, EveryModeFromTheDynamicArray) {
  using E = TypeParam;
  std::vector<Kind> ks = kinds<E>();
  struct Mode {
    const char *name;
    std::vector<std::string> args;
  };
  const Mode modes[] = {
      {"convert", {}}, {"keep", {"--keep-gnu-hash"}}, {"rebuild", {"-r"}},
      {"rename", {"-f", "fn_3", "-t", "gx_3"}}};
  auto path = [](const Mode &m, const Kind &k) {
    return scratch_dir() + "/nosh-" + m.name + "-" + k.name + ".so";
  };
  std::vector<std::string> results;
  for (const Mode &m : modes) {
    std::vector<std::string> args = m.args;
    for (const Kind &k : ks) {
      Bytes b = without_sections<E>(make_library<E>(k.o));
      // A version of its own for the renamed symbol, which the rename
      // makes global: DT_VERSYM is where it finds it.
      if (k.o.versym) put_as<E, uint16_t>(b, versym_at<E>(b, 4), 2);
      write_file(path(m, k), b);
      args.push_back(path(m, k));
      results.push_back(path(m, k));
    }
    SCOPED_TRACE(m.name);
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("in the padding"), std::string::npos) << r.out;
    for (const Kind &k : ks) {
      SCOPED_TRACE(k.name);
      Bytes a = read_bytes(path(m, k));
      Image img = image_of(a);
      EXPECT_EQ(uint64_t(ehdr<E>(img)->e_shoff), 0u);
      EXPECT_EQ(uint64_t(ehdr<E>(img)->e_shnum), 0u);
      bool renaming = m.name == std::string("rename");
      for (size_t i = 0; i < k.o.symbols.size(); i++) {
        std::string name = renaming && i == 3 ? "gx_3" : k.o.symbols[i];
        EXPECT_EQ(loader_lookup<E>(img, name.c_str()), i + 1) << name;
      }
      if (renaming) {
        EXPECT_EQ(loader_lookup<E>(img, "fn_3"), 0u);
        if (k.o.versym) {
          EXPECT_EQ((version_of<E>(a, 4)), 1);
        }
      }
      bool kept = m.name == std::string("keep") || k.o.sysv;
      int64_t tag = k.gnu == HashKind::Gnu ? DT_GNU_HASH : DT_MIPS_XHASH;
      EXPECT_EQ(dyn<E>(a, tag) != nullptr, kept && !renaming);
      if (kept && !renaming) {
        for (size_t i = 0; i < k.o.symbols.size(); i++)
          EXPECT_EQ(loader_lookup<E>(img, k.o.symbols[i].c_str(), k.gnu), i + 1);
      }
      if (m.name == std::string("rebuild") && !k.o.sysv) {
        EXPECT_EQ(a, read_bytes(path(modes[0], k)));
      }
    }
  }
  results.insert(results.begin(), "--check");
  RunResult c = run_tool(results);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
}

// The listing shows what there is: the header and every segment, and no
// section row.
TYPED_TEST(Sectionless, ListsTheSegments) {
  using E = TypeParam;
  LibraryOptions o;
  Bytes b = without_sections<E>(make_library<E>(o));
  std::string p = scratch_dir() + "/nosh-list.so";
  write_file(p, b);
  RunResult r = run_tool({"-l", p});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t sections = r.out.find("** Listing sections"), segments = r.out.find("** Listing segments");
  ASSERT_NE(sections, std::string::npos);
  ASSERT_NE(segments, std::string::npos);
  std::string between = r.out.substr(sections, segments - sections);
  EXPECT_EQ(between.find("\n # "), std::string::npos) << between;
  size_t rows = 0;
  for (size_t at = segments; (at = r.out.find("\n # ", at + 1)) != std::string::npos;) rows++;
  EXPECT_EQ(rows, phnum<E>(image_of(b)));
  EXPECT_EQ(read_bytes(p), b);
}

// What the dynamic array names must be where a loader would read it, and
// sound as a loader reads it; else every mode refuses, with one line, and
// leaves the file as it was.
TYPED_TEST(Sectionless, RefusalsChangeNothing) {
  using E = TypeParam;
  using U = typename E::Uint;
  // The first spare DT_NULL (another follows it) takes a new entry.
  auto add_entry = [](Bytes &b, int64_t tag, uint64_t val) {
    Dyn<E> *d = dyn<E>(b, DT_SONAME);
    while (typename E::Sint(d->d_tag) != DT_NULL) d++;
    d->d_tag = typename E::Sint(tag);
    d->d_val = U(val);
  };
  struct Case {
    const char *name;
    bool sysv;
    std::function<void(Bytes &)> damage;
    const char *says;
  };
  const Case cases[] = {
      {"wide DT_SYMENT", false,
       [&](Bytes &b) { add_entry(b, 11, sizeof(Sym<E>) + 8); },
       "DT_SYMENT"},
      {"DT_STRTAB outside every PT_LOAD", false,
       [](Bytes &b) { dyn<E>(b, DT_STRTAB)->d_val = U(0x7fff0000); },
       "DT_STRTAB table 0x7fff0000"},
      {"no DT_SYMTAB", false,
       [](Bytes &b) { dyn<E>(b, DT_SYMTAB)->d_tag = typename E::Sint(21); },
       "no DT_SYMTAB"},
      {"GNU table of no buckets", false,
       [](Bytes &b) {
         put_as<E, uint32_t>(b, loaded_offset<E>(image_of(b), dyn<E>(b, DT_GNU_HASH)->d_val, 4).value(), 0);
       },
       "nbuckets 0"},
      {"SysV table of no buckets", true,
       [](Bytes &b) {
         uint64_t off = loaded_offset<E>(image_of(b), dyn<E>(b, DT_HASH)->d_val, 4).value();
         put_as<E, typename E::HashUint>(b, off, 0);
       },
       "nbucket 0"},
  };
  for (const char *mode : {"", "--keep-gnu-hash", "-r", "-f"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.name);
      LibraryOptions o;
      o.sysv = c.sysv;
      Bytes b = without_sections<E>(make_library<E>(o));
      c.damage(b);
      std::string p = scratch_dir() + "/nosh-bad.so";
      write_file(p, b);
      std::vector<std::string> args;
      if (*mode) args.push_back(mode);
      if (mode == std::string("-f")) args.insert(args.end(), {"beta", "-t", "betb"});
      args.push_back(p);
      RunResult r = run_tool(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(read_bytes(p), b);
    }
  }
}

// A program header count kept in section 0 (e_phnum PN_XNUM) by a file
// that counts no sections: the count cannot grow there, so the table stays
// where it is, or the run is refused with the file as it was.
TYPED_TEST(Sectionless, ProgramHeaderCountInAnUncountedSectionZero) {
  using E = TypeParam;
  LibraryOptions o;
  o.symbols = fn_names(600);
  Bytes b = make_library<E>(o);
  Ehdr<E> *eh = ehdr<E>(image_of(b));
  Shdr<E> *s0 = shdr_at<E>(image_of(b), 0);
  s0->sh_info = eh->e_phnum;
  eh->e_phnum = PN_XNUM;
  eh->e_shnum = 0;  // section 0's sh_size, 0, is the section count
  ASSERT_EQ(shnum<E>(image_of(b)), 0u);
  std::string p = scratch_dir() + "/nosh-xnum.so";
  write_file(p, b);
  RunResult r = run_tool({p});
  Bytes a = read_bytes(p);
  if (r.status == 1) {
    EXPECT_EQ(a, b);
  } else {
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("program header table moves"), std::string::npos) << r.out;
    EXPECT_EQ(loader_lookup<E>(image_of(a), "fn_599"), 600u);
  }
}

}  // namespace
}  // namespace tovrin::test
