// The library's entry, tovrin::edit(), against the tool itself: the same
// status, result bytes and lines for every mode on the same file, and the
// options that the command line would refuse refused with status 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "elf_builder.h"
#include "run_tool.h"
#include "tovrin/tovrin.h"

namespace tovrin::test {
namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

Bytes gnu_only() { return make_library<Elf64>(LibraryOptions{}); }
Bytes both() {
  LibraryOptions o;
  o.sysv = true;
  return make_library<Elf64>(o);
}
Bytes sysv_only() {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  return make_library<Elf32>(o);
}
Bytes not_elf() { return Bytes{'n', 'o', 't', ' ', 'E', 'L', 'F', '\n'}; }

// Each case runs the tool on "lib.so" (with -o where it edits) and edit()
// on the same bytes named alike.

EditOptions options(EditMode mode = EditMode::Convert, bool keep_gnu = false, bool quiet = false,
                    const char *from = "", const char *to = "") {
  EditOptions o;
  o.mode = mode;
  o.keep_gnu = keep_gnu;
  o.quiet = quiet;
  o.from = from;
  o.to = to;
  return o;
}

TEST(Api, SameAsTheTool) {
  struct Case {
    const char *what;
    Bytes (*lib)();
    EditOptions opts;
    std::vector<std::string> args;
  } cases[] = {
      {"convert", gnu_only, options(), {}},
      {"convert, keeping the GNU table", gnu_only, options(EditMode::Convert, true),
       {"--keep-gnu-hash"}},
      {"quiet", gnu_only, options(EditMode::Convert, false, true), {"-q"}},
      {"nothing to do", sysv_only, options(), {}},
      {"both tables", both, options(), {}},
      {"rehash", both, options(EditMode::Rehash), {"-r"}},
      {"rename", gnu_only, options(EditMode::Rename, false, false, "alpha", "omega"),
       {"-f", "alpha", "-t", "omega"}},
      {"rename of no function", sysv_only, options(EditMode::Rename, false, false, "zz", "yy"),
       {"-f", "zz", "-t", "yy"}},
      {"list", gnu_only, options(EditMode::List), {"-l"}},
      {"check, a miss", gnu_only, options(EditMode::Check), {"--check"}},
      {"check, passed", sysv_only, options(EditMode::Check), {"--check"}},
      {"not ELF", not_elf, options(), {}},
  };
  std::string dir = scratch_dir(), file = dir + "/lib.so", out = dir + "/out.so";
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lib = c.lib();
    write_file(file, lib);
    std::remove(out.c_str());
    bool edits = c.opts.mode != EditMode::List && c.opts.mode != EditMode::Check;
    std::vector<std::string> args = c.args;
    if (edits) args.insert(args.end(), {"-o", out});
    args.push_back(file);
    RunResult tool = run_tool(args);
    c.opts.name = file;
    EditResult r = edit(lib, c.opts);
    EXPECT_EQ(r.status, tool.status);
    // The tool's lines, but for its refusal, which edit() gives as `error`.
    std::vector<std::string> said = lines_of(tool.out), err = lines_of(tool.err);
    if (tool.status == 1 && !r.error.empty()) {
      ASSERT_FALSE(err.empty());
      EXPECT_EQ(err.back(), "tovrin: " + file + ": " + r.error);
      err.pop_back();
    }
    said.insert(said.end(), err.begin(), err.end());
    // Warnings and progress are in two streams there, in one list here.
    std::sort(said.begin(), said.end());
    std::vector<std::string> lines = r.lines;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, said);
    if (edits && tool.status == 0) {
      std::string written = read_file(out);
      EXPECT_EQ(r.bytes, Bytes(written.begin(), written.end()));
    } else {
      EXPECT_TRUE(r.bytes.empty());
    }
    EXPECT_EQ(lib, c.lib()) << "edit() wrote its input";
  }
}

// What the command line refuses before it opens anything, edit() refuses
// with status 2 and no bytes.
TEST(Api, OptionsThatCannotGoTogether) {
  struct Case {
    EditOptions opts;
    const char *error;
  } cases[] = {
      {options(EditMode::Rehash, true), "keep_gnu is only for a conversion"},
      {options(EditMode::Rename, false, false, "alpha"), "a rename needs the old and the new name"},
      {options(EditMode::Rename, false, false, "alpha", "beta"),
       "The old and new function name must be same length! ('alpha' is 5 bytes, 'beta' is 4)"},
  };
  Bytes lib = gnu_only();
  for (const Case &c : cases) {
    EditResult r = edit(lib, c.opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.bytes.empty() && r.lines.empty());
  }
}

}  // namespace
}  // namespace tovrin::test
