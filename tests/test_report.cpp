// The one voice: every line names the file it is about, lines about an edit
// are held until the result is verified, printed in order, or forgotten
// with the work they describe.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/report.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

// Operations that tests call directly hold their lines as in a run; a test
// that does not print them leaves none to the next one.
struct DropHeldLines : testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo &) override { current_sink().drop_held(); }
};
const bool kDropHeldLines = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new DropHeldLines);
  return true;
}();

struct Said {
  std::string out, err;
};

// What `say` prints through `sink`, as it reaches the two streams.
template <typename F>
Said capture(F say) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  say();
  fflush(stdout);
  Said s{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
  return s;
}

TEST(Report, HeldUntilPrintedThenForgotten) {
  ConsoleSink sink;
  sink.set_file("lib.so");
  sink.progress("** one %d\n", 1);
  sink.warning("a warning");
  sink.progress("** two\n");
  Said s = capture([&] { EXPECT_FALSE(sink.print_held()); });
  EXPECT_EQ(s.out, "** one 1\n** two\n");
  EXPECT_EQ(s.err, "tovrin: lib.so: a warning\n");
  s = capture([&] { EXPECT_FALSE(sink.print_held()); });  // printed once only
  EXPECT_EQ(s.out + s.err, "");
}

TEST(Report, DroppedLinesAndQuietRunsSayNothing) {
  ConsoleSink sink;
  sink.set_file("lib.so");
  sink.progress("** the work that did not happen\n");
  sink.warning("about it");
  sink.drop_held();
  Said s = capture([&] { EXPECT_FALSE(sink.print_held()); });
  EXPECT_EQ(s.out + s.err, "");
  sink.quiet = true;
  sink.progress("** quiet\n");
  sink.warning("warnings are not progress");
  s = capture([&] { EXPECT_FALSE(sink.print_held()); });
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "tovrin: lib.so: warnings are not progress\n");
}

// Errors and warnings name the file, escaped; the fixed messages keep their
// words behind the prefix; without a file, the line names the tool alone.
TEST(Report, OnePrefixForEveryLine) {
  struct Case {
    const char *file;
    Fault fault;
    const char *line;
  } cases[] = {
      {"lib.so", fault("not an ELF file"), "tovrin: lib.so: not an ELF file\n"},
      {"a\nb.so", fault("x"), "tovrin: a\\x0ab.so: x\n"},
      {"lib.so", fixed_message("cannot find _DYNSYM section.\n"),
       "tovrin: lib.so: cannot find _DYNSYM section.\n"},
      {"lib.so",
       fixed_message("tovrin: non-standard ELF layout detected. Cannot get any .hash section.\n"),
       "tovrin: lib.so: non-standard ELF layout detected. Cannot get any .hash section.\n"},
      {nullptr, fixed_message("Please supply one or more ELF files\n"),
       "tovrin: Please supply one or more ELF files\n"},
  };
  for (const Case &c : cases) {
    ConsoleSink sink;
    sink.set_file(c.file);
    sink.progress("** dropped by the caller before an error\n");
    sink.drop_held();
    Said s = capture([&] { sink.error(c.fault); });
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, c.line);
  }
}

}  // namespace
}  // namespace tovrin::test
