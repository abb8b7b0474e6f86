// --keep-gnu-hash: a GNU-only library gets a SysV table and keeps its GNU
// one, both found through the dynamic array; without a spare dynamic entry
// the array moves, except in a dynamic loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "elf_builder.h"
#include "lookup.h"
#include "io/output.h"
#include "core/run.h"
#include "run_tool.h"
#include "core/verify.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

// The tool's own sequence on an in-memory output.  `result` stays empty
// when the run writes nothing.
template <typename E>
Fault run_on(const Bytes &in, Bytes &result, bool keep, std::string *said = nullptr) {
  Options opts;
  opts.keep_gnu = keep;
  Bytes copy = in;
  result.clear();
  struct Kept : MemoryOutput {
    Bytes &kept;
    Kept(Image i, Bytes &k) : MemoryOutput(i), kept(k) {}
    Fault commit() override {
      kept.assign(bytes().begin(), bytes().end());
      return MemoryOutput::commit();
    }
  };
  testing::internal::CaptureStdout();
  Fault f = run<E>(opts, image_of(copy), [&](std::unique_ptr<Output> &out) {
    out = std::make_unique<Kept>(image_of(copy), result);
    return Fault{};
  });
  std::string out = testing::internal::GetCapturedStdout();
  if (said) *said = out;
  EXPECT_EQ(copy, in) << "the run changed its input";
  return f;
}

// Entries up to and including the first DT_NULL, and all of them.
template <typename E>
void dynamic_counts(Bytes &b, uint64_t &used, uint64_t &all) {
  Phdr<E> *ph = phdr_of_type<E>(image_of(b), PT_DYNAMIC);
  all = uint64_t(ph->p_filesz) / sizeof(Dyn<E>);
  Dyn<E> *d = at<Dyn<E>>(image_of(b), ph->p_offset, all);
  for (used = 0; used < all && typename E::Sint(d[used].d_tag) != DT_NULL;) used++;
}

template <typename E>
uint32_t segment_flags_at(Bytes &b, uint64_t addr) {
  for (uint64_t i = 0; i < phnum<E>(image_of(b)); i++) {
    Phdr<E> *ph = phdr_at<E>(image_of(b), i);
    if (ph->p_type == PT_LOAD && addr >= ph->p_vaddr &&
        addr - ph->p_vaddr < ph->p_filesz)
      return ph->p_flags;
  }
  return 0;
}

std::vector<std::string> many_names() {
  std::vector<std::string> v;
  for (int i = 0; i < 40; i++) v.push_back("fn_" + std::to_string(i));
  return v;
}

template <typename E>
class KeepGnu : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(KeepGnu, Classes);

// Whether DT_HASH takes a spare DT_NULL or the array moves, both tables find
// every symbol, the result reads as --hash-style=both output, and a second
// run, with the option or without, writes nothing.  MIPS's .MIPS.xhash is
// kept as .gnu.hash is, and .dynsym, whose order MIPS ties to the GOT,
// keeps every entry where it was.
TYPED_TEST(KeepGnu, BothTablesResolve) {
  using E = TypeParam;
  struct Case {
    const char *what;
    bool tight, null_phdr, moves, xhash;
  } cases[] = {
      {"spare DT_NULL", false, false, false, false},
      {"no spare entry, new segments, the headers moved", true, false, true, false},
      {"no spare entry, one PT_NULL for two new PT_LOADs", true, true, true, false},
      {"MIPS xhash, spare DT_NULL", false, false, false, true},
      {"MIPS xhash, no spare entry", true, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const GnuStyleHash &style = kGnuStyleHashes[c.xhash];
    LibraryOptions o;
    o.symbols = many_names();
    o.symtab = o.dynamic_symbol = true;
    o.tight_dynamic = c.tight;
    o.null_phdr = c.null_phdr;
    o.xhash = c.xhash;
    Bytes in = make_library<E>(o), out;
    ASSERT_FALSE(run_on<E>(in, out, true));
    ASSERT_FALSE(out.empty());
    Image img = image_of(out);

    std::vector<TableReport> tables;
    ASSERT_FALSE(loader_lookups<E>(img, tables));
    ASSERT_EQ(tables.size(), 2u);
    for (const TableReport &t : tables) {
      EXPECT_EQ(t.defined, 40u) << t.kind;
      EXPECT_EQ(t.found, 40u) << t.kind;
    }
    for (size_t k = 0; k < o.symbols.size(); k++)
      for (HashKind kind : {HashKind::SysV, c.xhash ? HashKind::MipsXhash : HashKind::Gnu})
        EXPECT_EQ(loader_lookup<E>(img, o.symbols[k].c_str(), kind), k + 1)
            << o.symbols[k] << " through " << (kind == HashKind::SysV ? "DT_HASH" : style.tag_name);
    Shdr<E> *ds = section<E>(out, ".dynsym"), *ds0 = section<E>(in, ".dynsym");
    EXPECT_EQ(uint64_t(ds->sh_addr), uint64_t(ds0->sh_addr));
    ASSERT_EQ(uint64_t(ds->sh_size), uint64_t(ds0->sh_size));
    EXPECT_EQ(0, memcmp(&out[ds->sh_offset], &in[ds0->sh_offset], ds0->sh_size));
    if (c.xhash) {
      for (int64_t tag : {DT_MIPS_SYMTABNO, DT_MIPS_GOTSYM})
        EXPECT_EQ(uint64_t(dynamic_entry<E>(img, tag)->d_val),
                  uint64_t(dynamic_entry<E>(image_of(in), tag)->d_val)) << tag;
    }

    // The GNU table stays where it was, under its own name and type (but
    // .MIPS.xhash, whose name has no ".hash" to lend the new header); the
    // new table has the last header.
    Shdr<E> *old_gnu = section<E>(in, style.section_name);
    Shdr<E> *kept = section<E>(out, c.xhash ? style.retired_name : style.section_name);
    Shdr<E> *hash = section<E>(out, ".hash");
    ASSERT_TRUE(kept && hash);
    EXPECT_EQ(uint32_t(kept->sh_type), c.xhash ? SHT_PROGBITS : style.type);
    EXPECT_EQ(uint64_t(kept->sh_addr), uint64_t(old_gnu->sh_addr));
    EXPECT_EQ(0, memcmp(&out[kept->sh_offset], &in[old_gnu->sh_offset], old_gnu->sh_size));
    EXPECT_EQ(shndx<E>(img, hash), shnum<E>(img) - 1);
    EXPECT_EQ(uint32_t(hash->sh_type), SHT_HASH);
    EXPECT_EQ(uint32_t(hash->sh_link), uint32_t(old_gnu->sh_link));
    EXPECT_EQ(uint64_t(dynamic_entry<E>(img, DT_HASH)->d_val), uint64_t(hash->sh_addr));
    EXPECT_EQ(uint64_t(dynamic_entry<E>(img, style.tag)->d_val),
              uint64_t(old_gnu->sh_addr));

    // One entry more in use, and a DT_NULL still ends the array.
    uint64_t used_in, all_in, used_out, all_out;
    dynamic_counts<E>(in, used_in, all_in);
    dynamic_counts<E>(out, used_out, all_out);
    EXPECT_EQ(used_out, used_in + 1);
    EXPECT_LT(used_out, all_out);
    Phdr<E> *din = phdr_of_type<E>(image_of(in), PT_DYNAMIC);
    Phdr<E> *dout = phdr_of_type<E>(img, PT_DYNAMIC);
    EXPECT_EQ(uint64_t(dout->p_vaddr) != uint64_t(din->p_vaddr), c.moves);
    EXPECT_EQ(all_out, c.moves ? all_in + 1 : all_in);
    Shdr<E> *dyn = section<E>(out, ".dynamic");
    EXPECT_EQ(uint64_t(dyn->sh_addr), uint64_t(dout->p_vaddr));
    EXPECT_EQ(uint64_t(dyn->sh_offset), uint64_t(dout->p_offset));
    EXPECT_EQ(uint64_t(dyn->sh_size), uint64_t(dout->p_filesz));
    // Loaders that relocate the array's pointers in place write to it; the
    // table is never writable.
    if (c.moves) {
      EXPECT_TRUE(segment_flags_at<E>(out, dout->p_vaddr) & PF_W);
    }
    EXPECT_FALSE(segment_flags_at<E>(out, hash->sh_addr) & PF_W);
    Shdr<E> *st = section<E>(out, ".symtab");
    uint64_t nsym = uint64_t(st->sh_size) / sizeof(Sym<E>);
    Sym<E> *last = at<Sym<E>>(img, st->sh_offset + (nsym - 1) * sizeof(Sym<E>));
    EXPECT_EQ(uint64_t(last->st_value), uint64_t(dout->p_vaddr)) << "_DYNAMIC";

    Bytes again;
    EXPECT_FALSE(run_on<E>(out, again, false));
    EXPECT_TRUE(again.empty()) << "a default run on the result wrote";
    EXPECT_FALSE(run_on<E>(out, again, true));
    EXPECT_TRUE(again.empty()) << "a second --keep-gnu-hash run wrote";
  }
}

// A library that had both tables is converted as always: its SysV table is
// rebuilt where it is, and nothing is added.
TYPED_TEST(KeepGnu, BothTablesAlreadyRebuildsInPlace) {
  using E = TypeParam;
  LibraryOptions o;
  o.sysv = true;
  Bytes in = make_library<E>(o), kept, plain;
  ASSERT_FALSE(run_on<E>(in, kept, true));
  ASSERT_FALSE(run_on<E>(in, plain, false));
  EXPECT_EQ(kept, plain);
}

// Without a spare entry, a file that finds its own dynamic array by address
// is refused; a library that needs others is not such a file.
TYPED_TEST(KeepGnu, LoaderIsRefused) {
  using E = TypeParam;
  struct Case {
    const char *what;
    std::vector<std::string> symbols;
    uint64_t entry;
    bool needs_libc, refused;
  } cases[] = {
      {"rtld symbol", {"_dl_argv", "malloc"}, 0, false, true},
      {"entry point, no PT_INTERP", {"alpha", "beta"}, 0x100, false, true},
      {"rtld symbol, but DT_NEEDED", {"_dl_argv", "malloc"}, 0, true, false},
      {"plain library", {"alpha", "_dlx", "dl_argv"}, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.symbols = c.symbols;
    o.tight_dynamic = true;
    Bytes in = make_library<E>(o), out;
    Image img = image_of(in);
    ehdr<E>(img)->e_entry = typename E::Uint(c.entry);
    if (c.needs_libc) dynamic_entry<E>(img, DT_SONAME)->d_tag = DT_NEEDED;
    Fault f = run_on<E>(in, out, true);
    EXPECT_EQ(bool(f), c.refused) << f.text;
    if (c.refused) {
      EXPECT_NE(f.text.find("dynamic loader"), std::string::npos) << f.text;
      EXPECT_TRUE(out.empty());
    }
  }
}

// The kept table's section must have a name that ends in ".hash", which
// the new header's name shares, or on MIPS be .MIPS.xhash with a retired
// name that changes no other section's.
TEST(KeepGnuName, OtherNameIsRefused) {
  struct Case {
    const char *what;
    bool xhash;
    const char *name;     // written over the table's name; null: kept
    int64_t other_at;     // another section's name, from the table's (-1: none)
    const char *reason;
  } cases[] = {
      {"neither linker name", false, ".gnu.hsh", -1, "ends in '.hash', or on MIPS '.MIPS.xhash'"},
      {"xhash table named otherwise", true, ".gnu.xhash", -1, "ends in '.hash', or on MIPS '.MIPS.xhash'"},
      {"xhash name with xhash in its tail", true, nullptr, 6, "new name '.old.x.hash' would change"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.xhash = c.xhash;
    Bytes in = make_library<Elf64>(o), out;
    Image img = image_of(in);
    Shdr<Elf64> *g = gnu_hash_section<Elf64>(img);
    char *name = const_cast<char *>(section_name<Elf64>(img, g));
    if (c.name) memcpy(name, c.name, strlen(c.name) + 1);
    if (c.other_at >= 0)
      section_of_type<Elf64>(img, SHT_PROGBITS)->sh_name = uint32_t(g->sh_name + c.other_at);
    Fault f = run_on<Elf64>(in, out, true);
    EXPECT_NE(f.text.find(c.reason), std::string::npos) << f.text;
    EXPECT_TRUE(out.empty());
  }
}

// Through the tool: the refusal is one line, status 1, the file unchanged;
// a conversion is left alone by a later default run; the option cannot
// join a mode that only reads or a rename.
TEST(KeepGnuTool, RefusalConversionAndOptions) {
  std::string path = scratch_dir() + "/keep.so";
  LibraryOptions o;
  o.symbols = {"_dl_argv", "malloc"};
  o.tight_dynamic = true;
  Bytes loader = make_library<Elf64>(o);
  write_file(path, loader);
  RunResult r = run_tool({"--keep-gnu-hash", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(path), std::string(loader.begin(), loader.end()));

  write_file(path, make_library<Elf64>({}));
  r = run_tool({"--keep-gnu-hash", path});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string converted = read_file(path);
  r = run_tool({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(path), converted);

  for (auto args : std::vector<std::vector<std::string>>{
           {"--keep-gnu-hash", "-l", path},
           {"--keep-gnu-hash", "--check", path},
           {"--keep-gnu-hash", "-f", "alpha", "-t", "omega", path}}) {
    r = run_tool(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("--keep-gnu-hash cannot be used"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(path), converted);
}

// An array that moves leaves PT_GNU_RELRO, where lld puts it: the run says
// so, and only then.
TYPED_TEST(KeepGnu, MovedArrayLeavingRelroIsSaid) {
  using E = TypeParam;
  const std::string line = "** The moved dynamic array is outside PT_GNU_RELRO: it stays "
                           "writable while the library is loaded.\n";
  for (bool relro : {true, false}) {
    SCOPED_TRACE(relro ? "in PT_GNU_RELRO" : "no PT_GNU_RELRO");
    LibraryOptions o;
    o.tight_dynamic = true;
    o.null_phdr = true;
    Bytes in = make_library<E>(o), out;
    Phdr<E> *dyn = phdr_of_type<E>(image_of(in), PT_DYNAMIC);
    Phdr<E> *free = phdr_of_type<E>(image_of(in), PT_NULL);
    ASSERT_TRUE(dyn && free);
    if (relro) {
      *free = *dyn;
      free->p_type = PT_GNU_RELRO;
      free->p_flags = PF_R;
    }
    std::string said;
    ASSERT_FALSE(run_on<E>(in, out, true, &said));
    EXPECT_NE(said.find("** No spare dynamic entry"), std::string::npos) << said;
    EXPECT_EQ(said.find(line) != std::string::npos, relro) << said;
  }
}

}  // namespace
}  // namespace tovrin::test
