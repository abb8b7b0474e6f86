// The lines a run says besides its refusal: held until the result is
// verified, printed in order, or forgotten with the work they describe.
#include <gtest/gtest.h>

#include <cstdio>

#include "report.h"

namespace tovrin::test {
namespace {

// Operations that tests call directly hold their lines as in a run; a test
// that does not print them leaves none to the next one.
struct DropHeldLines : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { drop_held(); }
};
const bool kDropHeldLines = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new DropHeldLines);
  return true;
}();

struct Said {
  std::string out, err;
};

Said print(bool drop_first = false) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  if (drop_first) drop_held();
  EXPECT_FALSE(print_held());
  Said s{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return s;
}

TEST(Report, HeldUntilPrintedThenForgotten) {
  progress("** one %d\n", 1);
  hold_warning("tovrin: lib.so: a warning");
  progress("** two\n");
  Said s = print();
  EXPECT_EQ(s.out, "** one 1\n** two\n");
  EXPECT_EQ(s.err, "tovrin: lib.so: a warning\n");
  s = print();  // printed once only
  EXPECT_EQ(s.out + s.err, "");
}

TEST(Report, DroppedLinesAndQuietRunsSayNothing) {
  progress("** the work that did not happen\n");
  hold_warning("tovrin: lib.so: about it");
  Said s = print(true);
  EXPECT_EQ(s.out + s.err, "");
  quiet = true;
  progress("** quiet\n");
  hold_warning("tovrin: lib.so: warnings are not progress");
  s = print();
  quiet = false;
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "tovrin: lib.so: warnings are not progress\n");
}

}  // namespace
}  // namespace tovrin::test
