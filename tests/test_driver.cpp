// The command-line driver, run as a real process: messages, streams, exit
// statuses, and the file left as it was whenever the run refuses.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "elf_builder.h"
#include "core/hash.h"
#include "run_tool.h"
#include "core/view.h"

namespace tovrin::test {
namespace {

const char *kUsage =
    "Usage: tovrin [OPTION]... FILE...\n"
    "Give each ELF shared object FILE (a library, a PIE program or a dynamic\n"
    "loader) that has only a GNU hash table a System V hash table (DT_HASH), for\n"
    "loaders that read only that one.  A SysV table that misses a symbol is\n"
    "repaired; one that finds every symbol is left as it is.\n"
    "\n"
    "Modes (at most one; without one, each FILE is converted):\n"
    "  -r, --rehash          convert FILE if it has only a GNU hash table, then\n"
    "                        rebuild its SysV hash table\n"
    "  -f, --from OLD -t, --to NEW\n"
    "                        rename the dynamic function OLD to NEW, a name of the\n"
    "                        same length, then rebuild the SysV hash table\n"
    "  -l, --list            list the ELF header, the sections and the segments\n"
    "      --check           look every symbol up through each hash table as a\n"
    "                        loader does; status 1 unless a SysV hash table finds\n"
    "                        every symbol, and every other table too\n"
    "\n"
    "Options:\n"
    "  -o, --output OUT      write the result to OUT; FILE stays as it is\n"
    "  -n, --dry-run         plan and check the edit in memory, say what it would\n"
    "                        do, and write nothing\n"
    "      --keep-gnu-hash   keep the GNU hash table beside the new SysV one\n"
    "  -q, --quiet           print only errors\n"
    "  -c                    accepted for compatibility, and ignored\n"
    "  -h, --help            print this help\n"
    "      --version         print the version\n"
    "\n"
    "-l, --check, -r and -f/-t cannot be used with one another; --keep-gnu-hash\n"
    "cannot be used with -l, --check, -r or -f/-t; -o cannot be used with -l,\n"
    "--check or more than one FILE.\n"
    "\n"
    "Status: 0 when every FILE is done (or needs nothing), 1 when any FILE was\n"
    "refused (it is left as it was) or --check finds a miss, 2 for a bad command\n"
    "line (no FILE, options that cannot be used together; nothing is opened).\n"
    "Without arguments, this help and status 0.\n";

const char *kNothingToDo = "** Nothing to do: the library already has a SysV hash table.\n";

// A bad command line: one line naming the problem, status 2.
#define USAGE_ERROR(what) "tovrin: " what ". Try 'tovrin --help'.\n"

Bytes sysv_library() {
  LibraryOptions o;
  o.sysv = true;
  o.gnu = false;
  return make_library<Elf64>(o);
}

Bytes gnu_library() { return make_library<Elf64>(LibraryOptions{}); }

Bytes with_type(uint16_t type) {
  Bytes b = sysv_library();
  put<uint16_t>(b, 16, type);
  return b;
}

// A library read in the other byte order: its header makes no sense.
Bytes byte_order_flipped() {
  Bytes b = sysv_library();
  b[EI_DATA] = 2;
  return b;
}

Bytes big_endian() { return make_library<Elf64BE>(LibraryOptions{}); }

struct DriverCase {
  const char *what;
  std::vector<std::string> args;  // "FILE" stands for the scratch file
  Bytes (*content)();             // null: the file does not exist
  int status;
  const char *out;                // exact stdout, or null for "don't care"
  const char *err;                // exact stderr ("FILE" is replaced), or null
                                  // for any one line
  bool unchanged = false;         // the file must stay as it was (always on failure)
};

const DriverCase kCases[] = {
    {"no arguments", {}, nullptr, 0, kUsage, ""},
    {"-h with a missing file", {"-h", "FILE"}, nullptr, 0, kUsage, ""},
    {"-h after other options", {"-l", "-h", "FILE"}, sysv_library, 0, kUsage, ""},
    // Every bad command line points to the help, whatever it lacks.
    {"no operand", {"-l"}, nullptr, 2, "", USAGE_ERROR("Please supply one or more ELF files")},
    {"-r and no operand", {"-r"}, nullptr, 2, "",
     USAGE_ERROR("Please supply one or more ELF files")},
    // One file named twice is looked at once.
    {"two operands", {"FILE", "FILE"}, sysv_library, 0,
     "FILE: ** Nothing to do: the library already has a SysV hash table.\n"
     "FILE: ** Skipped: the same file as 'FILE'.\n", "", true},
    {"-o with two files", {"-o", "FILE.out", "FILE", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-o cannot be used with more than one file")},
    {"--check with a value", {"--check=foo", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("option '--check' takes no argument")},
    {"-f without -t", {"-f", "abc", "FILE"}, sysv_library, 2, "",
     USAGE_ERROR("Please use -f and -t at the same time")},
    {"-t without -f", {"-t", "abc", "FILE"}, sysv_library, 2, "",
     USAGE_ERROR("Please use -f and -t at the same time")},
    {"names of 3 and 4 bytes", {"-f", "abc", "-t", "abcd", "FILE"}, sysv_library, 2, "",
     USAGE_ERROR("The old and new function name must be same length! ('abc' is 3 bytes, "
                 "'abcd' is 4)")},
    {"--help", {"--help", "FILE"}, nullptr, 0, kUsage, ""},
    {"--version", {"--version"}, nullptr, 0, "tovrin " TOVRIN_VERSION "\n", ""},
    // Command-line errors: nothing is opened, whatever else is asked.
    {"unknown option", {"-x", "FILE"}, sysv_library, 2, "", USAGE_ERROR("unknown option '-x'")},
    {"unknown long option", {"--dry-runs", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("unknown option '--dry-runs'")},
    {"unknown long option with a value", {"--frob=3", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("unknown option '--frob'")},
    {"-f without its argument", {"FILE", "-f"}, gnu_library, 2, "",
     USAGE_ERROR("option '-f' needs an argument")},
    {"--to without its argument", {"--from", "abc", "FILE", "--to"}, gnu_library, 2, "",
     USAGE_ERROR("option '--to' needs an argument")},
    {"-o without its argument", {"FILE", "-o"}, gnu_library, 2, "",
     USAGE_ERROR("option '-o' needs an argument")},
    {"-l with -r", {"-l", "-r", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-l cannot be used with -r")},
    {"-l with -f and -t", {"-l", "-f", "abc", "-t", "abd", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-l cannot be used with -f")},
    {"names of different lengths with -l", {"-l", "-f", "abc", "-t", "abcd", "FILE"},
     nullptr, 2, "", USAGE_ERROR("-l cannot be used with -f")},
    {"-l with -o", {"--list", "--output", "FILE.out", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-l cannot be used with -o: it changes nothing")},
    {"-r with -f and -t", {"-r", "-f", "alpha", "-t", "omega", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-r cannot be used with -f")},
    {"-r with -t alone", {"--rehash", "-t", "omega", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-r cannot be used with -t")},
    {"--check with -r", {"--check", "-r", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("--check cannot be used with -r")},
    {"--check with -l", {"--check", "-l", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("-l cannot be used with --check")},
    {"--keep-gnu-hash with -r", {"-r", "--keep-gnu-hash", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("--keep-gnu-hash cannot be used with -r")},
    {"--check with -o", {"--check", "-o", "FILE.out", "FILE"}, gnu_library, 2, "",
     USAGE_ERROR("--check cannot be used with -o: it changes nothing")},
    // A file the tool cannot read is named once, by the line's prefix.
    {"missing file", {"FILE"}, nullptr, 1, "",
     "tovrin: FILE: cannot be opened (No such file or directory)\n"},
    {"missing file with -l", {"-l", "FILE"}, nullptr, 1, "",
     "tovrin: FILE: cannot be opened (No such file or directory)\n"},
    {"empty file", {"FILE"}, [] { return Bytes{}; }, 1, "",
     "tovrin: FILE: is empty: not an ELF file\n"},
    {"empty file with --check", {"--check", "FILE"}, [] { return Bytes{}; }, 1, "",
     "tovrin: FILE: is empty: not an ELF file\n"},
    {"text file", {"FILE"}, [] { return Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, 1, "",
     "tovrin: FILE: not an ELF file\n"},
    {"executable", {"FILE"}, [] { return with_type(ET_EXEC); }, 1, "",
     "tovrin: FILE: not a shared object (e_type 2)\n"},
    {"relocatable", {"FILE"}, [] { return with_type(ET_REL); }, 1, "",
     "tovrin: FILE: not a shared object (e_type 1)\n"},
    // The listing reads any ELF file.
    {"relocatable with -l", {"-l", "FILE"}, [] { return with_type(ET_REL); }, 0, nullptr, "",
     true},
    {"executable with -l", {"-l", "FILE"}, [] { return with_type(ET_EXEC); }, 0, nullptr, "",
     true},
    {"byte order flipped", {"FILE"}, byte_order_flipped, 1, "",
     "tovrin: FILE: not a shared object (e_type 768)\n"},
    {"no byte order", {"FILE"}, [] { Bytes b = sysv_library(); b[EI_DATA] = 0; return b; }, 1, "",
     "tovrin: FILE: unknown ELF byte order (EI_DATA 0)\n"},
    {"truncated header", {"FILE"}, [] { return Bytes{0x7f, 'E', 'L', 'F', 2, 1, 1}; }, 1, "",
     "tovrin: FILE: truncated ELF header (7 of 64 bytes)\n"},
    {"section table outside the file", {"FILE"}, [] {
       Bytes b = gnu_library();
       put<uint64_t>(b, 40, b.size());  // e_shoff at the end of the file
       return b;
     }, 1, "", nullptr},
    // A name from the file is escaped: the refusal stays one line, and an
    // escape sequence reaches no terminal.
    {"a section name with a newline and an ESC", {"FILE"}, [] {
       Bytes b = gnu_library();
       Image img = image_of(b);
       Shdr<Elf64> *g = section_of_type<Elf64>(img, SHT_GNU_HASH);
       memcpy(const_cast<char *>(section_name<Elf64>(img, g)), "\n\x1b", 3);
       return b;
     }, 1, "",
     "tovrin: FILE: section [1] '\\x0a\\x1b': name is too short to be renamed '.hash'\n"},
    {"SysV-only default run", {"FILE"}, sysv_library, 0, kNothingToDo, "", true},
    {"-c is accepted", {"-c", "FILE"}, sysv_library, 0, kNothingToDo, "", true},
    {"-q says nothing", {"-q", "FILE"}, sysv_library, 0, "", "", true},
    {"-l on a GNU-hash library lists only", {"-l", "FILE"}, gnu_library, 0, nullptr, "",
     true},
    // A rename that renames nothing is refused, after the line that says why.
    {"second -f counts", {"-f", "alpha", "-f", "zzzzz", "-t", "yyyyy", "FILE"}, sysv_library,
     1, "** Did not find symbol 'zzzzz' in .dynstr section, ignore.\n",
     "tovrin: FILE: no dynamic function 'zzzzz' to rename; nothing written\n", true},
};

void PrintTo(const DriverCase &c, std::ostream *os) { *os << c.what; }

class Driver : public ::testing::TestWithParam<DriverCase> {};

std::string subst(std::string s, const std::string &file) {
  for (size_t p = 0; (p = s.find("FILE", p)) != std::string::npos; p += file.size())
    s.replace(p, 4, file);
  return s;
}

TEST_P(Driver, Run) {
  const DriverCase &c = GetParam();
  std::string file = scratch_dir() + "/driver.so";
  unlink(file.c_str());
  Bytes content;
  if (c.content) {
    content = c.content();
    write_file(file, content);
  }
  std::vector<std::string> args;
  for (auto &a : c.args) args.push_back(subst(a, file));
  RunResult r = run_tool(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.out) {
    EXPECT_EQ(r.out, c.out == kUsage ? std::string(kUsage) : subst(c.out, file));
  }
  if (c.err) {
    EXPECT_EQ(r.err, subst(c.err, file));
  } else {
    EXPECT_NE(r.err, "");
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
  }
  if (c.content && (c.status != 0 || c.unchanged)) {
    std::string now = read_file(file);
    EXPECT_EQ(Bytes(now.begin(), now.end()), content) << "file changed";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Driver, ::testing::ValuesIn(kCases),
                         [](const auto &info) {
                           std::string n;
                           for (char ch : std::string(info.param.what))
                             n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

TEST(Driver, DirectoryOperand) {
  RunResult r = run_tool({scratch_dir()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tovrin: " + scratch_dir() + ": cannot be opened (Is a directory)\n");
}

// A scratch file holding `lib`.
std::string scratch_file(const char *name, const Bytes &lib) {
  std::string file = scratch_dir() + "/" + name;
  write_file(file, lib);
  return file;
}

TEST(Driver, RebuildWithoutSysvTableChangesNothing) {
  LibraryOptions o;
  o.gnu = false;
  Bytes lib = make_library<Elf64>(o);
  std::string file = scratch_file("nohash.so", lib);
  RunResult r = run_tool({"-r", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");  // a refusal says nothing of work it did not do
  EXPECT_EQ(r.err, "tovrin: " + file + ": no SysV hash table (SHT_HASH section) to rebuild\n");
  std::string now = read_file(file);
  EXPECT_EQ(Bytes(now.begin(), now.end()), lib);
}

// --check reads and reports, one line per table and per disagreeing
// section header; the status says whether every table finds every symbol.
TEST(Driver, Check) {
  auto sysv = [](void (*change)(Bytes &)) {
    LibraryOptions o;
    o.sysv = true;
    o.gnu = false;
    o.symbols = {"alpha", "beta", "line\nbreak"};
    Bytes b = make_library<Elf64>(o);
    change(b);
    return b;
  };
  auto zero_buckets = [](Bytes &b) {
    Shdr<Elf64> *h = section_of_type<Elf64>(image_of(b), SHT_HASH);
    uint32_t nbucket = get<uint32_t>(b, h->sh_offset);
    for (uint32_t k = 0; k < nbucket; k++) put<uint32_t>(b, h->sh_offset + 8 + 4 * k, 0);
  };
  LibraryOptions b;
  b.sysv = true;
  Bytes both = make_library<Elf64>(b);
  struct Case {
    const char *what;
    Bytes lib;
    bool rebuild_first;
    int status;
    std::string out;
  } cases[] = {
      // A loader that reads only DT_HASH cannot use it: that is the answer.
      {"GNU only", gnu_library(), false, 1,
       "GNU hash table: nbucket 1, 3 of 3 defined symbols found\n"
       "no SysV hash table (DT_HASH): loaders that read only DT_HASH cannot look its "
       "symbols up\n"},
      {"GNU only, converted", gnu_library(), true, 0,
       "SysV hash table: nbucket 9, 3 of 3 defined symbols found\n"},
      {"both tables", both, true, 0,
       "SysV hash table: nbucket 9, 3 of 3 defined symbols found\n"
       "GNU hash table: nbucket 1, 3 of 3 defined symbols found\n"},
      {"zeroed buckets", sysv(zero_buckets), false, 1,
       "SysV hash table: nbucket 9, 0 of 3 defined symbols found; missing: 'alpha' 'beta' "
       "'line\\x0abreak'\n"},
      {"zeroed buckets, rebuilt", sysv(zero_buckets), true, 0,
       "SysV hash table: nbucket 9, 3 of 3 defined symbols found\n"},
      {"a section header that disagrees", sysv([](Bytes &b) {
         section_of_type<Elf64>(image_of(b), SHT_HASH)->sh_entsize = 8;
       }), true, 0,
       "SysV hash table: nbucket 9, 3 of 3 defined symbols found\n"
       "warning: section [1] '.hash': sh_entsize 0x8 disagrees with the record size (0x4)\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = scratch_file("check.so", c.lib);
    if (c.rebuild_first) {
      ASSERT_EQ(run_tool({"-q", "-r", file}).status, 0);
    }
    std::string before = read_file(file);
    RunResult r = run_tool({"--check", file});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(file), before);
  }
}

}  // namespace
}  // namespace tovrin::test

namespace tovrin::test {
namespace {

void several_files();

Bytes both_library() {
  LibraryOptions o;
  o.sysv = true;
  return make_library<Elf64>(o);
}

// Several files in one run: each is handled on its own, a refusal does not
// stop the others, the status is the worst, every line says its file, and
// a refused file is byte for byte as it was.  The results are installed in
// batches, as many as the limit on open files allows; whatever the batch
// size, the lines come in the order of the files.
TEST(Driver, SeveralFiles) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for the tool, and batches of all, of 1 and of 2 files.
  for (rlim_t nofile : {saved.rlim_cur, rlim_t(67), rlim_t(70)}) {
    SCOPED_TRACE("open files at most " + std::to_string(nofile));
    struct rlimit r = saved;
    r.rlim_cur = std::min(nofile, saved.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
    several_files();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
}

void several_files() {
  struct File {
    const char *name;
    Bytes (*content)();  // null: missing
    const char *line;    // what the run says of it ("@" is its path)
    bool changes;
  } files[] = {
      {"gnu.so", gnu_library,
       "@: ** Find GNU style hash, convert to SysV.\n"
       "@: ** Done: SysV hash table added in the padding behind '.dynstr'; the file "
       "does not grow.\n", true},
      {"both.so", both_library,
       "@: ** Find GNU style hash beside a SysV one, rebuild the SysV one.\n"
       "@: ** Done: SysV hash table rebuilt in place; the file does not grow.\n", true},
      {"sysv.so", sysv_library, "@: ** Nothing to do: the library already has a SysV hash table.\n",
       false},
      {"text.txt", [] { return Bytes{'h', 'i', '\n'}; }, "tovrin: @: not an ELF file\n", false},
      {"missing.so", nullptr,
       "tovrin: @: cannot be opened (No such file or directory)\n", false},
      {"big.so", big_endian,
       "@: ** Find GNU style hash, convert to SysV.\n"
       "@: ** Done: SysV hash table added in the padding behind '.dynstr'; the file "
       "does not grow.\n", true},
      {"last.so", gnu_library,
       "@: ** Find GNU style hash, convert to SysV.\n"
       "@: ** Done: SysV hash table added in the padding behind '.dynstr'; the file "
       "does not grow.\n", true},
  };
  std::vector<std::string> args;
  std::string out, err;
  for (const File &f : files) {
    std::string path = scratch_dir() + "/" + f.name;
    unlink(path.c_str());
    if (f.content) write_file(path, f.content());
    args.push_back(path);
    std::string line = f.line;
    for (size_t p = 0; (p = line.find("@", p)) != std::string::npos; p += path.size())
      line.replace(p, 1, path);
    (line.rfind("tovrin: ", 0) == 0 ? err : out) += line;
  }
  std::vector<std::string> before;
  for (const std::string &a : args) before.push_back(read_file(a));
  RunResult r = run_tool(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, err);
  for (size_t i = 0; i < args.size(); i++)
    EXPECT_EQ(read_file(args[i]) != before[i], files[i].changes) << files[i].name;
}

// A dry run says what the edit would do and returns its status; it writes
// nothing, not even a temporary file.
TEST(Driver, DryRun) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    Bytes (*content)();
    int status;
    const char *out;
  } cases[] = {
      {"GNU only", {"-n"}, gnu_library, 0,
       "** Find GNU style hash, convert to SysV.\n"
       "** Dry run (nothing written): SysV hash table added in the padding behind "
       "'.dynstr'; the file does not grow.\n"},
      {"both tables", {"--dry-run"}, both_library, 0,
       "** Find GNU style hash beside a SysV one, rebuild the SysV one.\n"
       "** Dry run (nothing written): SysV hash table rebuilt in place; the file does "
       "not grow.\n"},
      {"SysV only", {"-n"}, sysv_library, 0, kNothingToDo},
      {"-r", {"-n", "-r"}, sysv_library, 0,
       "** Rebuild sysv style hash table.\n"
       "** Dry run (nothing written): SysV hash table rebuilt in place; the file does "
       "not grow.\n"},
      {"a rename that finds nothing", {"-n", "-f", "nosuch", "-t", "nosucg"}, sysv_library, 1,
       "** Did not find symbol 'nosuch' in .dynstr section, ignore.\n"},
      {"with -o", {"-n", "-o", "OUT"}, gnu_library, 0, nullptr},
      // The real run cannot write there, so the dry run says 1 too, with
      // or without an edit to make.
      {"with -o into a missing directory", {"-n", "-o", "NODIR"}, gnu_library, 1, ""},
      {"nothing to do, with -o into a missing directory", {"-n", "-o", "NODIR"}, sysv_library,
       1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string dir = scratch_dir() + "/dry";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    std::string file = dir + "/lib.so";
    Bytes lib = c.content();
    write_file(file, lib);
    std::vector<std::string> args;
    for (const std::string &a : c.args)
      args.push_back(a == "OUT" ? dir + "/out.so" : a == "NODIR" ? dir + "/nodir/out.so" : a);
    args.push_back(file);
    RunResult r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(read_file(file), std::string(lib.begin(), lib.end()));
    auto entries = std::distance(std::filesystem::directory_iterator(dir),
                                 std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "a dry run wrote a file";
  }
}

// -o leaves an output whenever the status is 0: a copy of the input when
// there is nothing to do.
TEST(Driver, OutputAlwaysWritten) {
  std::string in = scratch_file("copy-in.so", sysv_library());
  std::string out = scratch_dir() + "/copy-out.so";
  unlink(out.c_str());
  RunResult r = run_tool({"-o", out, in});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNothingToDo);
  EXPECT_EQ(read_file(out), read_file(in));
}

// The result line names each placement and by how much the file grew.
TEST(Driver, ResultLineForEachPlacement) {
  std::vector<std::string> many;
  for (int i = 0; i < 1000; i++) many.push_back("fn_" + std::to_string(i));
  struct Case {
    const char *what;
    uint64_t data_bias, bss;
    bool null_phdr, keep;
    size_t phdr_fill;
    const char *line;  // the result line up to the growth
  } cases[] = {
      {"in-segment gap", 0x100000, 0, false, false, 0,
       "** Done: SysV hash table added in a gap opened in its segment; the file grows by "},
      {"new segment, headers moved", 0x1000, 0x1234, false, false, 0,
       "** Done: SysV hash table added in a new segment; the file grows by "},
      {"new segment", 0x1000, 0x1234, true, false, 0,
       "** Done: SysV hash table added in a new segment; the file grows by "},
      // No new segment: e_phnum could not count one more header.
      {"behind the last segment", 0x1000, 0x1234, false, false, 0xfffe - 3,
       "** Done: SysV hash table added behind the last segment; the file grows by "},
      {"kept", 0x100000, 0, false, true, 0,
       "** Done: SysV hash table added in a gap opened in its segment, both hash tables "
       "kept; the file grows by "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    LibraryOptions o;
    o.symbols = many;
    o.data_bias = c.data_bias;
    o.bss = c.bss;
    o.null_phdr = c.null_phdr;
    o.phdr_fill = c.phdr_fill;
    Bytes lib = make_library<Elf64>(o);
    std::string file = scratch_file("placed.so", lib);
    std::vector<std::string> args;
    if (c.keep) args.push_back("--keep-gnu-hash");
    args.push_back(file);
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    uint64_t grew = read_file(file).size() - lib.size();
    std::string want = c.line + std::to_string(grew) + " bytes";
    if (c.phdr_fill) want += ", " + std::to_string(c.bss) + " of them its bss";
    EXPECT_NE(r.out.find(want + ".\n"), std::string::npos) << r.out;
    // The growth is said once, on the result line.
    EXPECT_EQ(r.out.find("grows by"), r.out.rfind("grows by")) << r.out;
  }
}

}  // namespace
}  // namespace tovrin::test

namespace tovrin::test {
namespace {

// -f naming a variable: the line says why nothing matched, and the run is
// refused with the file as it was, not converted either.
TEST(Driver, RenameOfAnObjectIsRefused) {
  LibraryOptions o;
  o.sym_type = STT_OBJECT;
  Bytes lib = make_library<Elf64>(o);
  std::string file = scratch_file("object.so", lib);
  RunResult r = run_tool({"-f", "alpha", "-t", "omega", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "** Did not find symbol 'alpha' in .dynstr section, ignore: the symbol of "
                   "that name is an object.\n");
  EXPECT_EQ(r.err, "tovrin: " + file + ": no dynamic function 'alpha' to rename; nothing written\n");
  EXPECT_EQ(read_file(file), std::string(lib.begin(), lib.end()));
}

}  // namespace
}  // namespace tovrin::test

namespace tovrin::test {
namespace {

// Both tables, the SysV one filled as a linker fills it.
Bytes working_both_library() {
  LibraryOptions o;
  o.sysv = true;
  Bytes b = make_library<Elf64>(o);
  Image img = image_of(b);
  View<Elf64> v;
  EXPECT_FALSE(make_view<Elf64>(img, v));
  rebuild_sysv_table<Elf64>(v, sysv_words<Elf64>(img, section_of_type<Elf64>(img, SHT_HASH)->sh_offset));
  return b;
}

// A library whose SysV table already finds every symbol is left byte for
// byte by a default run (also with --keep-gnu-hash, and -o copies it);
// -r still rebuilds it.  -r on a GNU-only library says once what it did.
TEST(Driver, WhatIsDoneIsSaidOnce) {
  const std::string kWorks =
      "** Nothing to do: the library already has a SysV hash table that finds every symbol.\n";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    Bytes (*content)();
    std::string out;
    bool changes;
  } cases[] = {
      {"both tables that work", {}, working_both_library, kWorks, false},
      {"both tables that work, kept", {"--keep-gnu-hash"}, working_both_library, kWorks, false},
      {"both tables that work, to -o", {"-o", "OUT"}, working_both_library, kWorks, false},
      {"both tables that work, -r", {"-r"}, working_both_library,
       "** Find GNU style hash beside a SysV one, rebuild the SysV one.\n"
       "** Rebuild sysv style hash table.\n"
       "** Done: SysV hash table rebuilt in place; the file does not grow.\n", false},
      {"GNU only, -r", {"-r"}, gnu_library,
       "** Find GNU style hash, convert to SysV.\n"
       "** Rebuild sysv style hash table.\n"
       "** Done: SysV hash table added in the padding behind '.dynstr'; the file does not "
       "grow.\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes lib = c.content();
    std::string file = scratch_file("said-once.so", lib), out = file + ".out";
    unlink(out.c_str());
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(a == "OUT" ? out : a);
    args.push_back(file);
    RunResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(read_file(file) != std::string(lib.begin(), lib.end()), c.changes);
    if (c.args.size() == 2 && c.args[0] == "-o") {
      EXPECT_EQ(read_file(out), read_file(file));
    }
  }
}

}  // namespace
}  // namespace tovrin::test
