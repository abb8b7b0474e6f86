// The fuzzers' findings, replayed in every build through the fuzz harness:
// each input in every mode, run through the tool's own sequence.  The
// harness traps on a broken promise, which fails this test binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../fuzz/harness.h"

namespace {

TEST(FuzzRegressions, ReplayInEveryMode) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(TOVRIN_SOURCE_DIR) / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int inputs = 0;
  testing::internal::CaptureStdout();
  for (const auto &e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(f), {}};
    for (auto mode : {fuzz::Mode::List, fuzz::Mode::Default, fuzz::Mode::Rehash,
                      fuzz::Mode::Rename, fuzz::Mode::KeepGnu})
      fuzz::run(data.data(), data.size(), mode);
    inputs++;
  }
  testing::internal::GetCapturedStdout();
  EXPECT_GT(inputs, 0);
}

}  // namespace
