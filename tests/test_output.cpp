// The file layer: where a result's bytes land, what a new file keeps of the
// one it replaces, and that the target is either as it was or the whole
// result, with nothing left beside it, whatever happens on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "io/output.h"
#include "io/signals.h"
#include "one_image.h"

namespace tovrin::test {
namespace {

namespace fs = std::filesystem;

const uid_t kNobody = 65534;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void spill(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  chmod(path.c_str(), mode);
}

// Bytes that are never zero, so that a misplaced hole shows.
std::string pattern(uint64_t n) {
  std::string s(n, '\0');
  for (uint64_t i = 0; i < n; i++) s[i] = char((i * 131 + 7) % 251 + 1);
  return s;
}

std::string laid_out(const std::string &in, const Layout &l) {
  std::string r(l.new_size, '\0');
  std::copy_n(in.begin(), l.breakpoint, r.begin());
  std::copy(in.begin() + l.breakpoint, in.end(), r.begin() + l.breakpoint + l.gap);
  return r;
}

// The edit a test makes in a result: a few bytes at both ends and inside.
void mark(uint8_t *data, uint64_t size) {
  if (!size) return;
  data[0] = 0xa5;
  data[size / 2] = 0x5a;
  data[size - 1] = 0xc3;
}

std::string marked(std::string s) {
  mark(reinterpret_cast<uint8_t *>(s.data()), s.size());
  return s;
}

// A scratch directory, removed with all it holds.
struct Scratch {
  std::string dir;
  Scratch() {
    char t[] = "/tmp/tovrin-output-XXXXXX";
    dir = mkdtemp(t);
    chmod(dir.c_str(), 0755);  // other users' runs must reach it
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string operator/(const std::string &name) const { return dir + "/" + name; }
};

std::set<std::string> names_in(const std::string &dir) {
  std::set<std::string> names;
  for (auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

ino_t inode(const std::string &path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

// A filesystem mounted on a directory for one test, unmounted after it.
struct Mount {
  std::string dir;
  bool ok = false;
  Mount(const std::string &where, const char *options) : dir(where) {
    fs::create_directory(dir);
    ok = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
  }
  // An XFS image that shares blocks between files, on a loop device.
  explicit Mount(const std::string &where) : dir(where) {
    fs::create_directory(dir);
    std::string img = where + ".img";
    std::string cmd = "truncate -s 320M " + img + " && mkfs.xfs -q -m reflink=1 " + img +
                      " 2>/dev/null && mount -o loop " + img + " " + dir + " 2>/dev/null";
    ok = system(cmd.c_str()) == 0;
    unlink(img.c_str());  // the loop device holds it open
  }
  ~Mount() {
    if (ok) umount2(dir.c_str(), MNT_DETACH);
  }
};

// What the driver does with a file, in order; a fault stops it at a step.
struct Outcome {
  std::string step;  // where it stopped, or "done"
  Fault fault;
  std::string warning;
  std::string result;  // the bytes build() gave, before the edit
};

Outcome edit(const std::string &path, Layout l, const char *target = nullptr,
             bool commit = true, bool fill = false) {
  Outcome o;
  Input in;
  if ((o.fault = open_input(path.c_str(), in))) {
    o.step = "open_input";
    return o;
  }
  if (l.old_size == UINT64_MAX) l = {in.img.size, in.img.size, 0, in.img.size};
  std::unique_ptr<Output> out;
  Image res = {nullptr, 0};
  if ((o.fault = open_output(in, target, out, o.warning)))
    o.step = "open_output";
  else if ((o.fault = out->build(l, res)))
    o.step = "build";
  if (!o.fault) {
    o.result.assign(reinterpret_cast<char *>(res.data), res.size);
    mark(res.data, res.size);
    if (fill) memset(res.data, 0x77, res.size);  // every page is an edited page
    o.step = "built";
    if (commit) {
      o.fault = out->commit();
      o.step = o.fault ? "commit" : "done";
    }
  }
  out.reset();
  close_input(in);
  return o;
}

// What probe_output answers for the file at `path`.
Outcome probe(const std::string &path, const char *target) {
  Outcome o;
  Input in;
  if ((o.fault = open_input(path.c_str(), in))) return o;
  o.fault = probe_output(in, target, o.warning);
  close_input(in);
  return o;
}

// The layout of a run that moves nothing: the edit changes bytes only.
const Layout kSame = {UINT64_MAX, 0, 0, 0};

std::string hard_link_warning() {
  return "has 2 hard links: editing it in place; programs that have it mapped "
         "may be disturbed";
}

struct LayoutCase {
  const char *what;
  Layout layout;
};

const LayoutCase kLayouts[] = {
    {"nothing moves", {5000, 5000, 0, 5000}},
    {"nothing moves, the file grows", {5000, 5000, 0, 9000}},
    {"a gap inside", {10000, 3000, 4096, 14096}},
    {"a gap inside, the file grows past it", {10000, 3000, 4096, 20000}},
    {"a gap at the start", {8192, 0, 4096, 12288}},
    {"a gap at the end", {7000, 7000, 100, 7100}},
    {"block-aligned breakpoint and gap", {3 * 65536 + 123, 65536, 65536, 4 * 65536 + 123}},
    {"a one-byte file grows", {1, 1, 0, 4096}},
};

// Every layout through a new file and through the in-place output (taken
// for a file with a second name): build() gives exactly the laid-out
// bytes, and the committed file holds them with the edit.
void check_layouts(const std::string &dir) {
  for (const LayoutCase &c : kLayouts) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", in place" : ", new file"));
      std::string path = dir + "/lib.so", other = dir + "/other.so";
      std::string in = pattern(c.layout.old_size), want = laid_out(in, c.layout);
      spill(path, in);
      if (linked) link(path.c_str(), other.c_str());
      std::set<std::string> names = names_in(dir);
      Outcome o = edit(path, c.layout);
      EXPECT_EQ(o.step, "done") << o.fault.text;
      EXPECT_EQ(o.warning, linked ? hard_link_warning() : "");
      EXPECT_TRUE(o.result == want);
      EXPECT_TRUE(slurp(path) == marked(want));
      if (linked) {
        EXPECT_TRUE(slurp(other) == marked(want));
      }
      EXPECT_EQ(names_in(dir), names);
      unlink(path.c_str());
      unlink(other.c_str());
    }
  }
}

TEST(OutputLayout, OnTheScratchFilesystem) {
  Scratch s;
  check_layouts(s.dir);
}

TEST(OutputLayout, OnTmpfs) {
  Scratch s;
  Mount m(s / "tmpfs", "size=16m");
  if (!m.ok) GTEST_SKIP() << "cannot mount a tmpfs (" << strerror(errno) << ")";
  check_layouts(m.dir);
}

// XFS clones whole blocks instead of copying them: the result shares
// blocks with the input that -o left in place, on both sides of a gap of
// whole blocks, even where the moved bytes start inside a block.
TEST(OutputLayout, OnXfsWithSharedBlocks) {
  Scratch s;
  Mount m(s / "xfs");
  if (!m.ok) GTEST_SKIP() << "cannot make and mount an XFS image on a loop device";
  check_layouts(m.dir);
#ifdef TOVRIN_IO_POSIX
  GTEST_SKIP() << "the POSIX file layer copies the input: it shares no blocks";
#endif

  const Layout l = {4 * 65536 + 123, 65536 + 100, 65536, 5 * 65536 + 123};
  std::string in = m.dir + "/lib.so", copy = m.dir + "/copy.so";
  spill(in, pattern(l.old_size));
  Outcome o = edit(in, l, copy.c_str());
  ASSERT_EQ(o.step, "done") << o.fault.text;
  EXPECT_TRUE(slurp(copy) == marked(laid_out(pattern(l.old_size), l)));
  int fd = open(copy.c_str(), O_RDONLY);
  std::vector<uint64_t> buf((sizeof(fiemap) + 32 * sizeof(fiemap_extent)) / 8 + 1);
  auto *map = reinterpret_cast<fiemap *>(buf.data());
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 32;
  ASSERT_EQ(ioctl(fd, FS_IOC_FIEMAP, map), 0) << strerror(errno);
  close(fd);
  bool before_gap = false, after_gap = false;
  for (unsigned i = 0; i < map->fm_mapped_extents; i++) {
    const fiemap_extent &e = map->fm_extents[i];
    if (!(e.fe_flags & FIEMAP_EXTENT_SHARED)) continue;
    before_gap |= e.fe_logical < l.breakpoint;
    after_gap |= e.fe_logical >= l.breakpoint + l.gap;
  }
  EXPECT_TRUE(before_gap) << "no block before the gap is shared with the input";
  EXPECT_TRUE(after_gap) << "no block after the gap is shared with the input";
}

TEST(OutputLayout, InMemory) {
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.what);
    std::string in = pattern(c.layout.old_size);
    MemoryOutput out({reinterpret_cast<uint8_t *>(in.data()), in.size()});
    Image res;
    ASSERT_FALSE(out.build(c.layout, res));
    EXPECT_EQ(res.size, c.layout.new_size);
    EXPECT_TRUE(out.bytes() == laid_out(in, c.layout));
    EXPECT_FALSE(out.committed());
    EXPECT_FALSE(out.commit());
    EXPECT_TRUE(out.committed());
  }
}

TEST(OutputLayout, OpenGapInAGrownImage) {
  for (const LayoutCase &c : kLayouts) {
    SCOPED_TRACE(c.what);
    std::string in = pattern(c.layout.old_size), grown = in;
    grown.resize(c.layout.new_size, '\0');
    open_gap({reinterpret_cast<uint8_t *>(grown.data()), grown.size()}, c.layout);
    EXPECT_TRUE(grown == laid_out(in, c.layout));
  }
}

// A layout that does not describe the input is refused before anything is
// written, by every output.
TEST(OutputLayout, RefusesALayoutThatDoesNotFit) {
  const Layout kBad[] = {
      {4000, 4000, 0, 4000},         // not the file's size
      {5000, 6000, 0, 6000},         // breakpoint past the end
      {5000, 1000, 100, 5050},       // too short for the gap
      {5000, 1000, UINT64_MAX, 0},   // the gap wraps
  };
  Scratch s;
  std::string path = s / "lib.so", in = pattern(5000);
  spill(path, in);
  for (const Layout &l : kBad) {
    SCOPED_TRACE(testing::Message() << l.old_size << "/" << l.breakpoint << "/" << l.gap
                                    << "/" << l.new_size);
    EXPECT_EQ(edit(path, l).step, "build");
    MemoryOutput out({reinterpret_cast<uint8_t *>(in.data()), in.size()});
    Image res;
    EXPECT_TRUE(out.build(l, res));
  }
  EXPECT_TRUE(slurp(path) == in);
  EXPECT_EQ(names_in(s.dir), std::set<std::string>{"lib.so"});
}

TEST(OutputInput, OpensMapsOrRefuses) {
  Scratch s;
  spill(s / "lib.so", pattern(3000));
  spill(s / "empty", "");
  mkfifo((s / "fifo").c_str(), 0644);
  fs::create_directory(s / "dir");
  struct Case {
    const char *name;
    const char *fault;  // null: opens
  } cases[] = {
      {"lib.so", nullptr},
      // mmap takes no length of 0, and no ELF file is that short.
      {"empty", "is empty: not an ELF file"},
      {"missing", "cannot be opened (No such file or directory)"},
      {"dir", "cannot be opened (Is a directory)"},
      // A FIFO is refused at once; opening one to read would wait for a writer.
      {"fifo", "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Input in;
    Fault f = open_input((s / c.name).c_str(), in);
    if (!c.fault) {
      ASSERT_FALSE(f) << f.text;
      EXPECT_EQ(std::string(reinterpret_cast<char *>(in.img.data), in.img.size),
                slurp(s / c.name));
      EXPECT_EQ(in.img.data == nullptr, in.img.size == 0);
      close_input(in);
      EXPECT_EQ(in.fd, -1);
      continue;
    }
    std::string want = c.fault;
    if (size_t at = want.find("DIR"); at != std::string::npos) want.replace(at, 3, s.dir);
    EXPECT_EQ(f.text, want);
    EXPECT_EQ(in.fd, -1);
    EXPECT_EQ(in.img.data, nullptr);
  }
}

TEST(OutputMetadata, ModeKept) {
  Scratch s;
  for (mode_t mode : {0755, 0644, 0444, 0600, 04755, 02755}) {
    SCOPED_TRACE(testing::Message() << std::oct << mode);
    std::string path = s / "lib.so";
    spill(path, pattern(5000), mode);
    ino_t before = inode(path);
    ASSERT_EQ(edit(path, {5000, 100, 4096, 9096}).step, "done");
    struct stat st;
    stat(path.c_str(), &st);
    EXPECT_NE(st.st_ino, before) << "the file was not replaced";
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(OutputMetadata, UserAttributesKept) {
  Scratch s;
  std::string path = s / "lib.so";
  spill(path, pattern(5000));
  if (setxattr(path.c_str(), "user.tovrin.origin", "built here", 10, 0))
    GTEST_SKIP() << "the filesystem refuses user attributes (" << strerror(errno) << ")";
  ASSERT_EQ(setxattr(path.c_str(), "user.tovrin.empty", "", 0, 0), 0);
  ASSERT_EQ(edit(path, {5000, 100, 4096, 9096}).step, "done");
  char value[64];
  ssize_t n = getxattr(path.c_str(), "user.tovrin.origin", value, sizeof value);
  EXPECT_EQ(std::string(value, size_t(std::max<ssize_t>(n, 0))), "built here");
  EXPECT_EQ(getxattr(path.c_str(), "user.tovrin.empty", value, sizeof value), 0);
}

TEST(OutputMetadata, OwnerKept) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  Scratch s;
  std::string path = s / "lib.so";
  spill(path, pattern(5000), 0755);
  ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  ino_t before = inode(path);
  ASSERT_EQ(edit(path, kSame).step, "done");
  struct stat st;
  stat(path.c_str(), &st);
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Changing the owner clears a file capability, and so does writing: the
// new file gets it after both.
TEST(OutputMetadata, CapabilityKept) {
  Scratch s;
  std::string path = s / "lib.so";
  spill(path, pattern(5000), 0755);
  chown(path.c_str(), kNobody, kNobody);
  std::string cmd = "setcap cap_net_raw+ep " + path + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "setcap is missing or cannot set a capability here";
  char before[64], after[64];
  ssize_t n = getxattr(path.c_str(), "security.capability", before, sizeof before);
  ASSERT_GT(n, 0);
  ASSERT_EQ(edit(path, {5000, 100, 4096, 9096}).step, "done");
  ASSERT_EQ(getxattr(path.c_str(), "security.capability", after, sizeof after), n)
      << strerror(errno);
  EXPECT_EQ(memcmp(before, after, size_t(n)), 0);
}

// The edit replaces the file a symbolic link points to, in that file's own
// directory, and the link is left as it was.
TEST(OutputPlace, SymbolicLinkKept) {
  Scratch s;
  fs::create_directory(s / "lib");
  fs::create_directory(s / "links");
  struct Case {
    const char *link, *points_to;
  } cases[] = {
      {"lib/libx.so", "libx.so.1"},
      {"links/libx.so", "../lib/libx.so.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.link);
    std::string real = s / "lib/libx.so.1", link = s / c.link;
    std::string in = pattern(5000);
    Layout l = {5000, 5000, 0, 6000};
    spill(real, in);
    ASSERT_EQ(symlink(c.points_to, link.c_str()), 0);
    std::set<std::string> lib = names_in(s / "lib"), links = names_in(s / "links");
    ino_t before = inode(real);
    ASSERT_EQ(edit(link, l).step, "done");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), c.points_to);
    EXPECT_NE(inode(real), before);
    EXPECT_TRUE(slurp(real) == marked(laid_out(in, l)));
    EXPECT_EQ(names_in(s / "lib"), lib);
    EXPECT_EQ(names_in(s / "links"), links);
    unlink(link.c_str());
  }
}

// Runs `body` in a child process as the user nobody and returns what it
// reports: empty when all went as it expected.
std::string as_nobody(const std::function<std::string()> &body) {
  int p[2];
  if (pipe(p)) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    std::string r = setgroups(0, nullptr) || setresgid(kNobody, kNobody, kNobody) ||
                            setresuid(kNobody, kNobody, kNobody)
                        ? "cannot become nobody"
                        : body();
    (void)!write(p[1], r.data(), r.size());
    _exit(0);
  }
  close(p[1]);
  std::string r;
  char buf[512];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) r.append(buf, size_t(n));
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

std::string describe(const Outcome &o) {
  return o.step + ": " + o.fault.text + " / " + o.warning;
}

// Where no new file can be made, or it could not be given the file's owner,
// the file is written in place when it can be, and says why.
TEST(OutputPlace, InPlaceWhenNoNewFileCanBeMade) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to make an immutable directory and to act as another user";
  struct Case {
    const char *what;
    uid_t dir_owner, file_owner;
    mode_t file_mode;
    bool immutable_dir;  // root may write any directory but an immutable one
    const char *warning;  // "" when refused; DIR and FILE stand for the paths
    const char *fault;
  } cases[] = {
      {"an immutable directory, as root", 0, 0, 0644, true,
       "cannot create a file in 'DIR' (Operation not permitted): editing "
       "it in place; programs that have it mapped may be disturbed", ""},
      {"a directory nobody may not write", 0, kNobody, 0644, false,
       "cannot create a file in 'DIR' (Permission denied): editing it in "
       "place; programs that have it mapped may be disturbed", ""},
      {"a file nobody may write but not own", kNobody, 0, 0666, false,
       "cannot give a new file its owner (Operation not permitted): "
       "editing it in place; programs that have it mapped may be disturbed", ""},
      {"neither directory nor file writable", 0, 0, 0644, false, "",
       "cannot create a file in 'DIR' (Permission denied), and it cannot be opened for "
       "writing (Permission denied)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string dir = s / "lib", path = dir + "/lib.so";
    auto expand = [&](std::string t) {
      for (auto [key, value] : {std::pair{"DIR", dir}, std::pair{"FILE", path}})
        if (size_t at = t.find(key); at != std::string::npos) t.replace(at, strlen(key), value);
      return t;
    };
    fs::create_directory(dir);
    std::string in = pattern(5000);
    Layout l = {5000, 1000, 4096, 9096};
    spill(path, in, c.file_mode);
    chown(path.c_str(), c.file_owner, c.file_owner);
    chown(dir.c_str(), c.dir_owner, c.dir_owner);
    ino_t before = inode(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (c.immutable_dir) {
      ioctl(dfd, FS_IOC_GETFLAGS, &flags);
      int set = flags | FS_IMMUTABLE_FL;
      if (ioctl(dfd, FS_IOC_SETFLAGS, &set)) {
        close(dfd);
        GTEST_SKIP() << "cannot make a directory immutable here (" << strerror(errno) << ")";
      }
    }
    auto body = [&]() -> std::string {
      Outcome o = edit(path, l);
      bool refused = !*c.warning;
      if (o.warning != expand(c.warning) || (refused ? o.fault.text != expand(c.fault)
                                                      : o.step != "done"))
        return describe(o);
      return "";
    };
    std::string report = c.immutable_dir ? body() : as_nobody(body);
    if (c.immutable_dir) ioctl(dfd, FS_IOC_SETFLAGS, &flags);
    close(dfd);
    EXPECT_EQ(report, "");
    EXPECT_EQ(inode(path), before);
    EXPECT_TRUE(slurp(path) == (*c.warning ? marked(laid_out(in, l)) : in));
    EXPECT_EQ(names_in(dir), std::set<std::string>{"lib.so"});
  }
}

// A result that is not committed, for whatever reason, leaves the target as
// it was and nothing beside it; a -o file is never created.
TEST(OutputDiscard, UncommittedLeavesNoTrace) {
  struct Case {
    const char *what;
    bool linked;
    const char *target;
  } cases[] = {
      {"new file", false, nullptr},
      {"in place", true, nullptr},
      {"-o", false, "out.so"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::string path = s / "lib.so", in = pattern(10000);
    spill(path, in, 0755);
    if (c.linked) link(path.c_str(), (s / "other.so").c_str());
    std::set<std::string> names = names_in(s.dir);
    ino_t before = inode(path);
    std::string target = c.target ? s / c.target : "";
    Outcome o = edit(path, {10000, 3000, 4096, 20000}, c.target ? target.c_str() : nullptr,
                     false);
    EXPECT_EQ(o.step, "built") << o.fault.text;
    EXPECT_TRUE(slurp(path) == in);
    EXPECT_EQ(inode(path), before);
    EXPECT_EQ(names_in(s.dir), names);
  }
}

// Another program that changes the target between the read and the install
// (it takes no lock) is caught before anything is written: the target is
// what that program made it, and nothing of the run is left beside it.
TEST(OutputRace, AChangeBeforeInstallIsRefused) {
  catch_signals();  // a truncated input faults its mapping
  const std::string newer = pattern(12000).substr(7);
  struct Case {
    const char *what;
    bool linked;
    std::function<void(const std::string &)> change;
    std::string expect;  // the target afterwards
  } cases[] = {
      {"a newer file moved over it", false,
       [&](const std::string &p) {
         spill(p + ".new", newer);
         rename((p + ".new").c_str(), p.c_str());
       },
       newer},
      {"its contents rewritten", false, [&](const std::string &p) { spill(p, newer); }, newer},
      {"appended to", false,
       [](const std::string &p) { std::ofstream(p, std::ios::app | std::ios::binary) << "x"; },
       pattern(10000) + "x"},
      {"truncated", false, [](const std::string &p) { truncate(p.c_str(), 100); },
       pattern(100)},
      {"in place, its contents rewritten", true,
       [&](const std::string &p) { spill(p, newer); }, newer},
      {"in place, a newer file moved over it", true,
       [&](const std::string &p) {
         spill(p + ".new", newer);
         rename((p + ".new").c_str(), p.c_str());
       },
       newer},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
#ifdef TOVRIN_EMULATOR
    // qemu-user does not let a handler's new mapping replace a page of a
    // file that shrank: the fault repeats and the run ends with SIGBUS.
    if (std::string(c.what) == "truncated") continue;
#endif
    Scratch s;
    std::string path = s / "lib.so";
    spill(path, pattern(10000));
    if (c.linked) link(path.c_str(), (s / "other.so").c_str());
    std::set<std::string> names = names_in(s.dir);
    Input in;
    ASSERT_FALSE(open_input(path.c_str(), in, true));
    std::unique_ptr<Output> out;
    std::string warning;
    ASSERT_FALSE(open_output(in, nullptr, out, warning));
    Image res;
    ASSERT_FALSE(out->build({10000, 3000, 4096, 14096}, res));
    mark(res.data, res.size);
    c.change(path);
    EXPECT_EQ(out->commit().text, "changed while it was being edited; nothing written");
    out.reset();
    close_input(in);
    EXPECT_TRUE(slurp(path) == c.expect);
    EXPECT_EQ(names_in(s.dir), names);
  }
}

TEST(OutputTarget, WritesTheResultElsewhere) {
  Scratch s;
  std::string path = s / "lib.so", in = pattern(10000);
  Layout l = {10000, 3000, 4096, 20000};
  spill(path, in, 0751);
  ino_t before = inode(path);

  std::string out = s / "out.so";
  Outcome o = edit(path, l, out.c_str());
  ASSERT_EQ(o.step, "done") << o.fault.text;
  EXPECT_EQ(o.warning, "");
  EXPECT_TRUE(slurp(path) == in);
  EXPECT_EQ(inode(path), before);
  EXPECT_TRUE(slurp(out) == marked(laid_out(in, l)));
  EXPECT_EQ(fs::status(out).permissions(), fs::perms(0751));

  // An existing output is replaced as a whole; its other names keep the
  // old bytes, since only the input's own names must see an edit.
  spill(out, "old output");
  link(out.c_str(), (s / "out-link").c_str());
  ASSERT_EQ(edit(path, l, out.c_str()).step, "done");
  EXPECT_TRUE(slurp(out) == marked(laid_out(in, l)));
  EXPECT_EQ(slurp(s / "out-link"), "old output");

  // -o naming the input is an edit of the input.
  spill(path, in);
  link(path.c_str(), (s / "lib-link").c_str());
  o = edit(path, l, (s / "lib-link").c_str());
  EXPECT_EQ(o.step, "done") << o.fault.text;
  EXPECT_EQ(o.warning, hard_link_warning());
  EXPECT_TRUE(slurp(path) == marked(laid_out(in, l)));

  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"lib.so", "lib-link", "out.so", "out-link"}));
}

TEST(OutputTarget, RefusesAnOutputThatCannotBe) {
  Scratch s;
  std::string path = s / "lib.so", in = pattern(5000);
  spill(path, in);
  fs::create_directory(s / "adir");
  struct Case {
    const char *target, *fault;
  } cases[] = {
      {"adir", "'DIR/adir' is not a regular file"},
      {"missing/out.so", "cannot use the directory of 'DIR/missing/out.so' (No such file or directory)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.target);
    std::string want = c.fault;
    want.replace(want.find("DIR"), 3, s.dir);
    Outcome o = edit(path, kSame, (s / c.target).c_str());
    EXPECT_EQ(o.step, "open_output");
    EXPECT_EQ(o.fault.text, want);
    EXPECT_EQ(probe(path, (s / c.target).c_str()).fault.text, want);
  }
  EXPECT_TRUE(slurp(path) == in);
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"adir", "lib.so"}));
}

// A dry run's question, what open_output would answer, is answered with
// nothing made and nothing written: the answer and the warning are
// open_output's, the directory keeps its names and the file its bytes.
TEST(OutputTarget, ProbeAnswersAsTheOutputWould) {
  Scratch s;
  std::string path = s / "lib.so", in = pattern(5000);
  spill(path, in);
  fs::create_directory(s / "adir");
  Outcome o = probe(path, nullptr);
  EXPECT_FALSE(o.fault) << o.fault.text;
  EXPECT_EQ(o.warning, "");
  EXPECT_FALSE(probe(path, (s / "new.so").c_str()).fault);
  link(path.c_str(), (s / "other.so").c_str());
  o = probe(path, nullptr);
  EXPECT_FALSE(o.fault) << o.fault.text;
  EXPECT_EQ(o.warning, hard_link_warning());
  EXPECT_TRUE(slurp(path) == in);
  EXPECT_EQ(names_in(s.dir), (std::set<std::string>{"adir", "lib.so", "other.so"}));
  // An immutable file can be neither replaced nor written; only root may
  // make one.
  unlink((s / "other.so").c_str());
  int fd = open(path.c_str(), O_RDONLY);
  unsigned flags = FS_IMMUTABLE_FL;
#ifdef TOVRIN_IO_POSIX
  // The rename over it fails all the same, but only once the run has
  // written its new file; a dry run cannot tell.
  close(fd);
  GTEST_SKIP() << "the POSIX file layer cannot see Linux's immutable flag";
#endif
  bool immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (immutable) {
    const char *want = "is immutable: it can be neither replaced nor written";
    EXPECT_EQ(probe(path, nullptr).fault.text, want);
    EXPECT_EQ(edit(path, kSame).fault.text, want);
    flags = 0;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
  EXPECT_TRUE(slurp(path) == in);
  if (!immutable) GTEST_SKIP() << "cannot make a file immutable here (" << strerror(errno) << ")";
}

// A full filesystem refuses the edit at whichever step finds it full; the
// file is as it was and no space stays taken by a half-built result.
TEST(OutputFull, FullFilesystemChangesNothing) {
  Scratch s;
  Mount m(s / "small", "size=1m");
  if (!m.ok) GTEST_SKIP() << "cannot mount a small tmpfs (" << strerror(errno) << ")";
  struct Case {
    const char *what;
    uint64_t size;
    Layout layout;
    bool linked;
    bool fill;  // the edit writes every page, not only three
    const char *step;
  } cases[] = {
      {"the copy does not fit", 600 << 10, {600 << 10, 600 << 10, 0, 600 << 10}, false, false,
       "build"},
      // Zeros the edit leaves are holes of the new file and take no space;
      // written pages do.
      {"the edited pages do not fit", 300 << 10, {300 << 10, 1000, 500 << 10, 800 << 10},
       false, true, "commit"},
      {"in place, the growth does not fit", 300 << 10, {300 << 10, 1000, 1 << 20, 1324 << 10},
       true, false, "commit"},
  };
#ifdef TOVRIN_IO_POSIX
  cases[0].step = "commit";  // the copy is written only then
#endif
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = m.dir + "/lib.so", in = pattern(c.size);
    spill(path, in);
    if (c.linked) link(path.c_str(), (m.dir + "/other.so").c_str());
    std::set<std::string> names = names_in(m.dir);
    Outcome o = edit(path, c.layout, nullptr, true, c.fill);
    EXPECT_EQ(o.step, c.step);
    EXPECT_NE(o.fault.text.find("No space left on device"), std::string::npos) << o.fault.text;
    EXPECT_TRUE(o.fault.no_space) << "a run over many files would not try it again";
    EXPECT_TRUE(slurp(path) == in);
    EXPECT_EQ(fs::file_size(path), c.size);
    EXPECT_EQ(names_in(m.dir), names);
    fs::space_info sp = fs::space(m.dir);
    EXPECT_GE(sp.available + c.size + (8 << 10), sp.capacity) << "space is still taken";
    unlink(path.c_str());
    unlink((m.dir + "/other.so").c_str());
  }
}


#ifdef TOVRIN_IO_POSIX
// The POSIX file layer's new file has a name from its start, which a run
// killed outright leaves behind.  The next output made beside the target
// removes such a file; not one that a live run holds, nor a file that only
// looks like one.
TEST(OutputPosix, AKilledRunsNewFileIsRemovedByTheNext) {
  Scratch s;
  std::string path = s / "lib.so";
  spill(path, pattern(10000));
  struct Case {
    const char *name;
    bool dir, removed;
  } cases[] = {
      {".lib.so.tovrin-Ab3xY9", false, true},  // a killed run's
      {".lib.so.tovrin-Ab3xY", false, false},
      {".lib.so.tovrin-Ab3xY90", false, false},
      {".other.so.tovrin-Ab3xY9", false, false},
      {".lib.so.tovrin-Qq7Rr8", true, false},
  };
  std::set<std::string> kept;
  for (const Case &c : cases) {
    if (c.dir) {
      fs::create_directory(s / c.name);
    } else {
      spill(s / c.name, "x");
    }
    if (!c.removed) kept.insert(c.name);
  }
  kept.insert("lib.so");
  Input in, again;
  ASSERT_FALSE(open_input(path.c_str(), in, false));
  ASSERT_FALSE(open_input(path.c_str(), again, false));
  std::unique_ptr<Output> live, next;
  std::string warning;
  ASSERT_FALSE(open_output(in, nullptr, live, warning));
  std::set<std::string> now = names_in(s.dir), made;
  std::set_difference(now.begin(), now.end(), kept.begin(), kept.end(),
                      std::inserter(made, made.end()));
  ASSERT_EQ(made.size(), 1u) << "not the live run's new file alone besides the kept ones";
  ASSERT_FALSE(open_output(again, nullptr, next, warning));
  EXPECT_TRUE(fs::exists(s / *made.begin())) << "a live run's new file was removed";
  next.reset();
  live.reset();
  close_input(again);
  close_input(in);
  EXPECT_EQ(names_in(s.dir), kept);
}
#endif

}  // namespace
}  // namespace tovrin::test
