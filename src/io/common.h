// What the file layers of every host share: the checks of a layout, the
// result built in memory, change detection, the input's opening and lock,
// and where a result goes.  Each host's output.cpp adds how a new file is
// made, filled and put in the target's place.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/escape.h"
#include "io/output.h"
#include "io/signals.h"

// The BSDs have no ENODATA; a missing attribute is ENOATTR there.
#if !defined(ENODATA) && defined(ENOATTR)
#define ENODATA ENOATTR
#endif

namespace tovrin::io {

using ull = unsigned long long;

// A fault for a failed call; a full disk or quota is marked as such, since
// a run over many files may free the room and try again.
Fault sys_fault(const char *what, int err);


// The result's offset of input offset `src`.
inline uint64_t placed(const Layout &l, uint64_t src) {
  return src < l.breakpoint ? src : src + l.gap;
}

inline bool all_zero(const uint8_t *p, uint64_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The ranges [first, second) of a file that hold data, in order; the rest
// are holes, which read zero and take no space.  Where holes cannot be
// found, the whole file is data.
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;
Extents data_extents(int fd, uint64_t size);

// Calls `copy(src, dst, len)` for each range of the input's data and the
// offset the layout puts it at; a range that straddles the breakpoint lands
// in two pieces.
template <typename F>
Fault each_placed(const Extents &e, const Layout &l, F copy) {
  for (auto [lo, hi] : e)
    for (uint64_t a = lo; a < hi;) {
      uint64_t b = a < l.breakpoint ? std::min(hi, l.breakpoint) : hi;
      if (Fault f = copy(a, placed(l, a), b - a)) return f;
      a = b;
    }
  return {};
}

// Calls `part(src, len, data)` for each piece of the input range
// [src, src + len): data, or a hole.
template <typename F>
void each_piece(const Extents &e, uint64_t src, uint64_t len, F part) {
  auto it = std::upper_bound(e.begin(), e.end(), std::make_pair(src, UINT64_MAX));
  if (it != e.begin() && std::prev(it)->second > src) --it;
  uint64_t end = src + len;
  for (; src < end; ++it) {
    uint64_t lo = it == e.end() ? end : std::min(it->first, end);
    if (lo > src) part(src, lo - src, false), src = lo;
    if (it == e.end() || src >= end) break;
    uint64_t hi = std::min(it->second, end);
    if (hi > src) part(src, hi - src, true), src = hi;
  }
}

Fault write_all(int fd, const uint8_t *p, uint64_t len, uint64_t off, const char *what);
Fault copy_plain(int in, uint64_t from, int out, uint64_t to, uint64_t len);

// A file's modification and change times.  POSIX names them st_mtim and
// st_ctim; macOS, st_mtimespec and st_ctimespec.
#ifdef TOVRIN_HAVE_ST_MTIMESPEC
inline const timespec &modified(const struct stat &st) { return st.st_mtimespec; }
inline const timespec &changed(const struct stat &st) { return st.st_ctimespec; }
#else
inline const timespec &modified(const struct stat &st) { return st.st_mtim; }
inline const timespec &changed(const struct stat &st) { return st.st_ctim; }
#endif

inline bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

inline bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The input's inode has the size and times it had when it was read, and no
// page of its mapping was lost.  The change time covers what the others
// miss (a write that restored the old modification time, a new owner), but
// a rename changes it too: `renamed` leaves it out.
bool contents_unchanged(const Input &in, bool renamed = false);

// A name for the new file beside the target, hidden and telling whose it is.
std::string temp_name(const std::string &base);

// Extended attributes, through whichever call the host has: Linux's and
// macOS's take different arguments, and a host without them answers
// ENOTSUP.  A missing attribute is ENODATA everywhere.
ssize_t xattr_get(int fd, const char *name, void *value, size_t size);
int xattr_set(int fd, const char *name, const void *value, size_t size);
int xattr_remove(int fd, const char *name);
std::vector<char> read_xattr(int fd, const char *name, int &err);
Fault copy_xattrs(int from, int to);

bool in_group(gid_t gid);

// The file a path names after symbolic links: the edit replaces that file
// and the links keep pointing at it.  An output that does not exist yet is
// named in its directory's real path.
Fault resolve(const char *path, bool may_be_new, std::string &resolved);
// Splits a resolved path into its directory and its name there.
void split(const std::string &path, std::string &dir, std::string &base);

// An edit's lock on its input (LOCK_EX, waiting for it or not): 0, or -1
// and errno.  Without flock, ENOLCK.
int lock_file(int fd, bool wait);

// Makes a result durable: on macOS fsync leaves it in the drive's cache,
// and F_FULLFSYNC empties that too.
int sync_file(int fd);

// A result built in anonymous memory: the input's data where the layout
// puts it, zeros elsewhere (holes of the input cost nothing).  On commit the
// pages that the edit changed are found by comparing, and written with
// pwrite: a full disk, or a cloned block that cannot be unshared, is then
// an error from a write, never a signal from a mapping of the file.
class BufferedOutput : public Output {
 public:
  explicit BufferedOutput(const Input &in) : in_(in) {}
  ~BufferedOutput() override { release_result(); }

  Fault build(const Layout &l, Image &result) override {
    if (built_) return fault("the result is built already");
    if (Fault f = check_layout(l, in_.img.size)) return f;
    extents_ = data_extents(in_.fd, in_.img.size);
    if (Fault f = prepare(l)) return f;
    if (l.new_size)
      if (Fault f = map_result(l)) return f;
    layout_ = l;
    built_ = true;
    result = buf_;
    return {};
  }

 protected:
  // Makes the destination ready for `l`, before the result is laid out.
  virtual Fault prepare(const Layout &) { return {}; }

  void release_result() {
    if (!buf_.data) return;
    unguard_mapping(buf_.data);
    munmap(buf_.data, buf_.size);
    buf_ = {nullptr, 0};
  }

  // Maps the result, laid out as `l`, read/write: here a copy in memory.
  virtual Fault map_result(const Layout &l) {
    void *p = mmap(nullptr, l.new_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return sys_fault("cannot make room for the result", errno);
    buf_ = {static_cast<uint8_t *>(p), l.new_size};
    return each_placed(extents_, l, [&](uint64_t src, uint64_t dst, uint64_t len) {
      memcpy(buf_.data + dst, in_.img.data + src, len);
      return Fault{};
    });
  }

  // Whether the result's bytes [off, off + n) are what a file holding the
  // input laid out as `l` has there.
  bool unchanged(const Layout &l, uint64_t off, uint64_t n) const {
    const uint8_t *p = buf_.data + off;
    while (n) {
      uint64_t len, src = 0;
      bool zero;
      if (off < l.breakpoint) {
        len = std::min(n, l.breakpoint - off), src = off, zero = false;
      } else if (off < l.breakpoint + l.gap) {
        len = std::min(n, l.breakpoint + l.gap - off), zero = true;
      } else if (off < l.old_size + l.gap) {
        len = std::min(n, l.old_size + l.gap - off), src = off - l.gap, zero = false;
      } else {
        len = n, zero = true;
      }
      bool same = zero ? all_zero(p, len) : true;
      if (!zero)
        each_piece(extents_, src, len, [&](uint64_t at, uint64_t k, bool data) {
          const uint8_t *q = p + (at - src);
          if (same) same = data ? memcmp(q, in_.img.data + at, k) == 0 : all_zero(q, k);
        });
      if (!same) return false;
      p += len, off += len, n -= len;
    }
    return true;
  }

  const Input &in_;
  Extents extents_;  // of the input
  std::vector<std::pair<uint64_t, uint64_t>> edited_;  // see write_only()
  bool edited_known_ = false;
  Image buf_ = {nullptr, 0};
  Layout layout_;
  bool built_ = false, committed_ = false;
};


// The result for a target that must keep its inode.  It is built in memory
// and commit() writes only the pages that differ, so until then the file,
// and the input's mapping of it, are as they were; a refusal changes
// nothing.  While commit() writes, programs that map the file see it change.
// `caps` is the file's security.capability attribute (Linux), which a
// write removes, to be set again.
class InPlaceOutput : public BufferedOutput {
 public:
  InPlaceOutput(const Input &in, int fd, std::vector<char> caps)
      : BufferedOutput(in), fd_(fd), caps_(std::move(caps)) {}
  ~InPlaceOutput() override;
  bool result_file(struct stat &st) const override;
  Fault commit() override;

 private:
  Fault grow(uint64_t old, uint64_t size);
  Fault restore_privileges();

  int fd_;
  std::vector<char> caps_;
};

// Where a result goes: the input's own directory and name, or -o's.  `own`
// is the directory that -o opened, closed with this unless handed on.
struct Destination {
  bool replace = true;  // the input itself is replaced; -o may name it too
  int dir = -1;
  bool dir_synced = true;
  std::string dir_path, base;
  int own = -1;
  Destination() = default;
  Destination(const Destination &) = delete;
  ~Destination();
};

Fault find_destination(const Input &in, const char *target, Destination &d);

// The target edited in place, with the warning to give about it, since
// `why` a new file cannot serve.
Fault open_in_place(const Input &in, const std::string &why,
                    std::unique_ptr<Output> &out, std::string &warning);

// Where a result goes, the same on every POSIX host: a new file `File`
// beside the target, or the target itself where a new file cannot serve.
// `check_flags` is the host's check of the file flags that forbid both.
template <typename File, typename CheckFlags>
Fault choose_output(const Input &in, const char *target, std::unique_ptr<Output> &out,
                    std::string &warning, bool probe, CheckFlags check_flags) {
  out.reset();
  warning.clear();
  Destination d;
  if (Fault f = find_destination(in, target, d)) return f;
  bool replace = d.replace;
  if (replace)
    if (Fault f = check_flags()) return f;
  // Other names of the file must see the edit, so it keeps its inode.
  if (replace && in.st.st_nlink > 1)
    return open_in_place(in, "has " + std::to_string(in.st.st_nlink) + " hard links",
                         out, warning);
  auto file = std::make_unique<File>(in, d.dir, d.dir_synced, d.base, replace);
  int err = file->create(probe);
  std::string where = escape_name(d.dir_path.c_str());
  // A directory we may not write: the file itself may still be writable.
  if (replace && (err == EACCES || err == EPERM || err == EROFS))
    return open_in_place(in, "cannot create a file in '" + where + "' (" + strerror(err) + ")",
                         out, warning);
  if (err) {
    Fault f = fault("cannot create a file in '%s' (%s)", where.c_str(), strerror(err));
    f.no_space = err == ENOSPC || err == EDQUOT;
    return f;
  }
  // A copy written with -o is the writer's; a replaced file keeps its owner,
  // and one that would change hands is edited in place instead.
  if (replace && (err = file->take_owner(in.st))) {
    file.reset();
    return open_in_place(in,
                         std::string("cannot give a new file its owner (") + strerror(err) + ")",
                         out, warning);
  }
  if (Fault f = file->try_xattrs()) return f;
  if (!replace) file->keep_dir(d.own), d.own = -1;
  out = std::move(file);
  return {};
}

// What each host's output.cpp provides to the shared code.
// Whether an edit in place can put back what its writes clear: set-id
// bits and file capabilities.
Fault check_privileges_restorable(const struct stat &st, bool has_caps);
// A directory, for openat and renameat and, where it may be read, fsync.
int open_dir(const std::string &path, bool &readable);
// Whether an existing -o target, another file than the input, can be
// renamed over.
Fault check_replaceable(const Destination &d, const struct stat &st, const char *target);

}  // namespace tovrin::io
