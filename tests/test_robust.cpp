// Findings of the fuzzers, kept as unit tests.  Images live in exactly sized
// heap buffers, so the AddressSanitizer build (TOVRIN_SANITIZE) reports any
// byte read past the end of the file.
#include <gtest/gtest.h>

#include <memory>

#include "elf_builder.h"
#include "core/hash.h"
#include "core/view.h"
#include "run_tool.h"

namespace tovrin::test {
namespace {

template <typename E>
class Robust : public ::testing::Test {};
using Classes = ::testing::Types<TOVRIN_TEST_TARGETS>;
TYPED_TEST_SUITE(Robust, Classes);

// A file that ends inside the ELF header, even right after the magic, is
// refused without a byte read past its end.
TYPED_TEST(Robust, FilesEndingInsideTheHeaderAreRefused) {
  using E = TypeParam;
  Bytes lib = make_library<E>(LibraryOptions());
  for (uint64_t n = 1; n < sizeof(Ehdr<E>); n++) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    memcpy(copy.get(), lib.data(), n);
    Image img{copy.get(), n};
    EXPECT_TRUE(check_elf_header(img)) << n << " bytes";
    EXPECT_FALSE(is_valid_elf<E>(img)) << n << " bytes";
  }
}

// A run that edits twice (conversion then rename, rename then rebuild) and
// whose second step refuses must leave the file as it was, not half done.
TYPED_TEST(Robust, ASecondStepThatRefusesUndoesTheFirst) {
  using E = TypeParam;
  struct Case {
    const char *what;
    LibraryOptions lib;
  } cases[2];
  // Both tables and no DT_HASH: the conversion rebuilds .hash, then the
  // rename finds no DT_HASH to take the stale DT_GNU_HASH entry's place.
  cases[0].what = "conversion, then a rename that refuses";
  cases[0].lib.sysv = true;
  cases[0].lib.dt_hash = false;
  // No hash table at all: the rename succeeds, its rebuild has no table.
  cases[1].what = "rename, then a rebuild that refuses";
  cases[1].lib.gnu = false;
  for (auto &c : cases) {
    Bytes lib = make_library<E>(c.lib);
    std::string path = scratch_dir() + "/second-step.so";
    write_file(path, lib);
    RunResult r = run_tool({"-f", "beta", "-t", "BETA", path});
    EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
    EXPECT_EQ(read_file(path), std::string(lib.begin(), lib.end())) << c.what;
  }
}

// A region an edit reads or writes whose size runs past the file (here the
// GNU table's section in a library with both tables) is refused before its
// end is summed: the sum would wrap and hide an overlap.
TYPED_TEST(Robust, RegionsPastTheFileAreRefused) {
  using E = TypeParam;
  using U = typename E::Uint;
  LibraryOptions o;
  o.sysv = true;
  Bytes lib = make_library<E>(o);
  Image img = image_of(lib);
  gnu_hash_section<E>(img)->sh_size = U(~0ull - 15);  // in ELF64 its end wraps to below it
  std::string path = scratch_dir() + "/past.so";
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-n", "-r"}, {"-r"}, {"-f", "beta", "-t", "BETA"}}) {
    write_file(path, lib);
    std::vector<std::string> argv = args;
    argv.push_back(path);
    RunResult r = run_tool(argv);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("GNU hash table (0x"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("runs past the end of the file"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path), std::string(lib.begin(), lib.end()));
  }
}

// Extended numbering lets section 0 claim up to 2^64 section headers (and
// 2^32 program headers).  Every walk over such a count stops where the
// file ends, in every mode, also when no section is the one looked for.
TYPED_TEST(Robust, ClaimedCountsStopAtTheFile) {
  using E = TypeParam;
  using U = typename E::Uint;
  const std::vector<std::vector<std::string>> modes = {
      {}, {"-n"}, {"--check"}, {"-l"}, {"-r"}, {"-f", "beta", "-t", "BETA"}, {"--keep-gnu-hash"}};
  struct Case {
    const char *what;
    bool sysv, phnum, untyped;
  } cases[] = {
      {"GNU only, sections claimed", false, false, false},
      {"both tables, sections claimed", true, false, false},
      {"both tables, sections claimed, none typed", true, false, true},
      {"both tables, program headers claimed too", true, true, false},
  };
#ifdef TOVRIN_EMULATOR
  const int limit_ms = 10000;  // an emulator starts slowly
#else
  const int limit_ms = 1000;
#endif
  for (const Case &c : cases) {
    LibraryOptions o;
    o.sysv = c.sysv;
    Bytes lib = make_library<E>(o);
    Image img = image_of(lib);
    if (c.sysv) {  // a table that works, as a linker's does
      View<E> v;
      ASSERT_FALSE(make_view<E>(img, v));
      rebuild_sysv_table<E>(v, sysv_words<E>(img, section_of_type<E>(img, SHT_HASH)->sh_offset));
    }
    Shdr<E> *s0 = section_zero<E>(img);
    ASSERT_TRUE(s0);
    for (uint64_t i = 1; c.untyped && i < shnum<E>(img); i++)
      shdr_at<E>(img, i)->sh_type = SHT_PROGBITS;
    ehdr<E>(img)->e_shnum = 0;
    s0->sh_size = U(~0ull);
    if (c.phnum) {
      ehdr<E>(img)->e_phnum = PN_XNUM;
      s0->sh_info = ~0u;
    }
    std::string path = scratch_dir() + "/claimed.so";
    for (const auto &args : modes) {
      std::string how = c.what + std::string(":");
      for (const std::string &a : args) how += " " + a;
      write_file(path, lib);
      std::vector<std::string> argv = args;
      argv.push_back(path);
      RunResult r = run_tool(argv, limit_ms);
      EXPECT_FALSE(r.timed_out) << how;
      EXPECT_LE(r.status, 1) << how << "\n" << r.err;
      if (r.status) {
        EXPECT_EQ(read_file(path), std::string(lib.begin(), lib.end())) << how;
      }
    }
  }
}

}  // namespace
}  // namespace tovrin::test
