// Findings of the fuzzers, kept as unit tests.  Images live in exactly sized
// heap buffers, so the AddressSanitizer build (TOVRIN_SANITIZE) reports any
// byte read past the end of the file.
#include <gtest/gtest.h>

#include <memory>

#include "elf_builder.h"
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

}  // namespace
}  // namespace tovrin::test
