// Findings of the fuzzers, kept as unit tests.  Images live in exactly sized
// heap buffers, so the AddressSanitizer build (TOVRIN_SANITIZE) reports any
// byte read past the end of the file.
#include <gtest/gtest.h>

#include <memory>

#include "elf_builder.h"

namespace tovrin::test {
namespace {

template <typename E>
class Robust : public ::testing::Test {};
using Classes = ::testing::Types<Elf64, Elf32>;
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

}  // namespace
}  // namespace tovrin::test
