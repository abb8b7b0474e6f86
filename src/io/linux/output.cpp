// The input file, and the two ways a result reaches the disk: a new file
// renamed over the target, or, when none can be made there, the changed
// pages written into the target itself.
#include "io/output.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/escape.h"
#include "io/signals.h"

namespace tovrin {
namespace {

using ull = unsigned long long;

// A fault for a failed call; a full disk or quota is marked as such, since
// a run over many files may free the room and try again.
Fault sys_fault(const char *what, int err) {
  Fault f = fault("%s (%s)", what, strerror(err));
  f.no_space = err == ENOSPC || err == EDQUOT;
  return f;
}

// The result's offset of input offset `src`.
uint64_t placed(const Layout &l, uint64_t src) {
  return src < l.breakpoint ? src : src + l.gap;
}

bool all_zero(const uint8_t *p, uint64_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// The ranges [first, second) of a file that hold data, in order; the rest
// are holes, which read zero and take no space.  Where holes cannot be
// found, the whole file is data.
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

Extents data_extents(int fd, uint64_t size) {
  Extents e;
  for (uint64_t at = 0; at < size;) {
    off_t data = lseek(fd, off_t(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // a hole to the end
    if (data < 0) return {{0, size}};
    off_t hole = lseek(fd, data, SEEK_HOLE);
    uint64_t end = hole < 0 ? size : std::min(uint64_t(hole), size);
    if (uint64_t(data) >= end) break;
    e.emplace_back(uint64_t(data), end);
    at = end;
  }
  return e;
}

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

Fault write_all(int fd, const uint8_t *p, uint64_t len, uint64_t off,
                const char *what) {
  while (len) {
    ssize_t n = pwrite(fd, p, std::min<uint64_t>(len, 1 << 30), off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return sys_fault(what, n ? errno : EIO);
    p += n, off += uint64_t(n), len -= uint64_t(n);
  }
  return {};
}

Fault copy_plain(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
  std::vector<uint8_t> buf(1 << 16);
  while (len) {
    ssize_t n = pread(in, buf.data(), std::min<uint64_t>(len, buf.size()), off_t(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sys_fault("cannot read the file", errno);
    if (n == 0) return fault("the file shrank while it was copied");
    if (Fault f = write_all(out, buf.data(), uint64_t(n), to, "cannot write the new file"))
      return f;
    from += uint64_t(n), to += uint64_t(n), len -= uint64_t(n);
  }
  return {};
}

// copy_file_range copies inside the kernel; these errors only say that it
// cannot between these two files, and read and write still can.
bool not_this_way(int err) {
  return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
         err == ENOTTY || err == EBADF;
}

Fault copy_bytes(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
  while (len) {
    off64_t f = off64_t(from), t = off64_t(to);
    ssize_t n = copy_file_range(in, &f, out, &t,
                                std::min<uint64_t>(len, 1 << 30), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && not_this_way(errno)) return copy_plain(in, from, out, to, len);
    if (n < 0) return sys_fault("cannot write the new file", errno);
    if (n == 0) return fault("the file shrank while it was copied");
    from += uint64_t(n), to += uint64_t(n), len -= uint64_t(n);
  }
  return {};
}

// Where the filesystem shares blocks between files (XFS, Btrfs), the whole
// blocks of a range are cloned rather than copied: no data is read or
// written, and the result takes no new space until the edit writes to it.
// Cloning needs both offsets on a block boundary; any refusal falls back.
Fault copy_range(int in, uint64_t from, int out, uint64_t to, uint64_t len,
                 uint64_t block) {
  if (block && from % block == to % block) {
    uint64_t head = std::min(len, (block - from % block) % block);
    uint64_t whole = (len - head) / block * block;
    file_clone_range r = {in, from + head, whole, to + head};
    if (whole && ioctl(out, FICLONERANGE, &r) == 0) {
      if (Fault f = copy_bytes(in, from, out, to, head)) return f;
      uint64_t done = head + whole;
      return copy_bytes(in, from + done, out, to + done, len - done);
    }
  }
  return copy_bytes(in, from, out, to, len);
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The input's inode has the size and times it had when it was read, and no
// page of its mapping was lost.  The change time covers what the others
// miss (a write that restored the old modification time, a new owner), but
// a rename changes it too: `renamed` leaves it out.
bool contents_unchanged(const Input &in, bool renamed = false) {
  struct stat now;
  return !mapping_lost() && fstat(in.fd, &now) == 0 && now.st_size == in.st.st_size &&
         same_time(now.st_mtim, in.st.st_mtim) &&
         (renamed || same_time(now.st_ctim, in.st.st_ctim));
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name for the new file beside the target, hidden and telling whose it is.
std::string temp_name(const std::string &base) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter;
  uint8_t r[6];
  if (getrandom(r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(getpid()) << 20) ^ ++counter;
    for (auto &b : r) b = uint8_t(x), x = x * 6364136223846793005u + 1 + (x >> 33);
  }
  // NAME_MAX is 255; a long name is cut so that the suffix still fits.
  std::string name = "." + base.substr(0, 200) + ".tovrin-";
  for (uint8_t b : r) name += kChars[b % (sizeof kChars - 1)];
  return name;
}

std::vector<char> read_xattr(int fd, const char *name, int &err) {
  std::vector<char> v;
  for (;;) {
    ssize_t n = fgetxattr(fd, name, nullptr, 0);
    if (n >= 0) {
      v.resize(size_t(n));
      n = fgetxattr(fd, name, v.data(), v.size());
    }
    if (n >= 0) {
      v.resize(size_t(n));
      err = 0;
      return v;
    }
    if (errno != ERANGE) {  // ERANGE: it grew between the two calls
      err = errno;
      return {};
    }
  }
}

// Every extended attribute: file capabilities, security labels, access
// control lists and user data.  A label that the new file was given already
// (SELinux labels each new file) is left as it is.
Fault copy_xattrs(int from, int to) {
  std::vector<char> names;
  for (;;) {
    ssize_t n = flistxattr(from, nullptr, 0);
    if (n >= 0) {
      names.resize(size_t(n));
      n = flistxattr(from, names.data(), names.size());
    }
    if (n >= 0) {
      names.resize(size_t(n));
      break;
    }
    if (errno == ENOTSUP) return {};
    if (errno != ERANGE)
      return sys_fault("cannot list the extended attributes", errno);
  }
  for (size_t i = 0; i < names.size(); i += strlen(&names[i]) + 1) {
    const char *name = &names[i];
    int err;
    std::vector<char> value = read_xattr(from, name, err);
    if (err == ENODATA) continue;  // removed since it was listed
    if (err)
      return fault("cannot read the extended attribute '%s' (%s)", name,
                   strerror(err));
    if (read_xattr(to, name, err) == value && !err) continue;
    if (fsetxattr(to, name, value.data(), value.size(), 0))
      return fault("cannot copy the extended attribute '%s' (%s)", name,
                   strerror(errno));
  }
  return {};
}

// Whether this process has capability `cap` in its effective set.
bool has_capability(int cap) {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data)) return false;
  return data[cap / 32].effective & (1u << (cap % 32));
}

bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
  if (n > 0) groups.resize(size_t(std::max(getgroups(n, groups.data()), 0)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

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

// The result in a new file in the target's directory.  Until commit() the
// file has no name (O_TMPFILE) or a hidden temporary one; commit() renames
// it over the target, so the target is always either the old file or the
// whole result, and whoever maps the old file keeps its inode.
// The input's data reaches the new file by copy (or clone) at build().
class FileOutput : public BufferedOutput {
 public:
  // `dir` is borrowed; `replace`: the result takes the input's place.
  FileOutput(const Input &in, int dir, bool dir_synced, std::string base, bool replace)
      : BufferedOutput(in), base_(std::move(base)), dir_(dir), sync_dir_(dir_synced),
        replace_(replace) {}
  ~FileOutput() override {
    forget_temp(true);
    if (fd_ >= 0) close(fd_);
    if (own_dir_ >= 0) close(own_dir_);
  }

  // Takes `dir` over, to close it with the output.
  void keep_dir(int dir) { own_dir_ = dir; }

  // Makes the new file; returns 0 or the errno that prevented it.  A
  // `probe` only asks whether it could be made, and leaves no name behind:
  // without O_TMPFILE it makes no file at all.
  int create(bool probe = false) {
    fd_ = openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    // Without O_TMPFILE (older kernels say EISDIR), a hidden name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    if (probe) return faccessat(dir_, ".", W_OK | X_OK, AT_EACCESS) ? errno : 0;
    for (int tries = 0; tries < 100; tries++) {
      std::string name = temp_name(base_);
      // A signal waits until the name is known to its handler.
      HoldSignals hold;
      fd_ = openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = name;
        name_temporary(dir_, name.c_str());
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Whether a file made here could be given the owner and group of `st`:
  // a new file is this user's, in the directory's group where that is
  // set-group-ID and in this user's otherwise.
  bool could_take_owner(const struct stat &st) const {
    if (has_capability(CAP_CHOWN)) return true;
    struct stat d;
    gid_t gid = fstat(dir_, &d) == 0 && (d.st_mode & S_ISGID) ? d.st_gid : getegid();
    return st.st_uid == geteuid() && (st.st_gid == gid || in_group(st.st_gid));
  }

  // Gives the new file the target's owner and group; returns 0 or the errno
  // when they cannot be given and differ from the new file's own.
  int take_owner(const struct stat &st) {
    if (fd_ < 0) return could_take_owner(st) ? 0 : EPERM;
    if (fchown(fd_, st.st_uid, st.st_gid) == 0) return 0;
    int err = errno;
    struct stat now;
    if (fstat(fd_, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid)
      return 0;
    return err;
  }

  // The input's extended attributes given to the new file now, as a trial:
  // one that this user may not set (file capabilities without
  // CAP_SETFCAP) refuses the edit before anything is written.  They are
  // given again once the file is written, which clears some of them.
  Fault try_xattrs() { return fd_ < 0 ? Fault{} : copy_xattrs(in_.fd, fd_); }

  bool result_file(struct stat &st) const override {
    return committed_ && fd_ >= 0 && fstat(fd_, &st) == 0;
  }

  Fault prepare(const Layout &l) override {
    if (ftruncate(fd_, off_t(l.new_size)))
      return sys_fault("cannot write the new file", errno);
    struct stat st;
    uint64_t block = fstat(fd_, &st) == 0 && st.st_blksize > 0 ? uint64_t(st.st_blksize) : 0;
    if (Fault f = each_placed(extents_, l, [&](uint64_t src, uint64_t dst, uint64_t len) {
          return copy_range(in_.fd, src, fd_, dst, len, block);
        }))
      return f;
    return each_placed(extents_, l, [&](uint64_t src, uint64_t dst, uint64_t len) {
      return sample_copy(src, dst, len);
    });
  }

  // The kernel copies a range exactly or fails the call; what can go wrong
  // is the tool's own: a range sent to the wrong place, cut short, or left
  // out.  Those show in a sample of each range, read back: its first and
  // last 4 KiB and every 256 KiB between.
  Fault sample_copy(uint64_t src, uint64_t dst, uint64_t len) {
    constexpr uint64_t kEvery = 64 * kMinPage;
    uint8_t got[kMinPage];
    auto check = [&](uint64_t at) {
      uint64_t n = std::min(kMinPage, len - at);
      ssize_t r = pread(fd_, got, n, off_t(dst + at));
      if (r == ssize_t(n) && !memcmp(got, in_.img.data + src + at, n)) return Fault{};
      return fault("the new file does not hold the input's bytes 0x%" PRIx64 "+0x%" PRIx64
                   " at 0x%" PRIx64 ": the copy went wrong", src + at, n, dst + at);
    };
    for (uint64_t at = 0; at < len; at += kEvery)
      if (Fault f = check(at)) return f;
    return len > kMinPage ? check(len - kMinPage) : Fault{};
  }


  // The result is a private mapping, so that what the edit writes stays in
  // memory until commit().  Its bytes are the new file's, but where a range
  // lies at the same offset modulo the page in both files, the input's
  // pages stand in for the copy's: they are in the page cache already,
  // while a cloned range has none of its own, and every page of it read
  // would be read from the disk.  The copy itself was read back by
  // prepare().
  // Where the new file has no data (the layout's gap and tail, the input's
  // holes), the mapping is anonymous memory: a read there on tmpfs would
  // take a page of the file system, and a full one answers with SIGBUS.
  Fault map_result(const Layout &l) override {
    void *p = mmap(nullptr, l.new_size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) return sys_fault("cannot map the new file", errno);
    buf_ = {static_cast<uint8_t *>(p), l.new_size};
    // The input's pages in it are lost, as the input's own are, when the
    // input shrinks under the run.
    guard_mapping(buf_.data, buf_.size);
    (void)madvise(p, l.new_size, MADV_RANDOM);
    long ps = sysconf(_SC_PAGESIZE);
    uint64_t page = ps > 0 ? uint64_t(ps) : kMinPage, zero_from = 0;
    // Maps [lo, hi) of the result, rounded inwards to whole pages, from
    // `fd` at `lo - shift` (-1: anonymous memory).
    auto overlay = [&](uint64_t lo, uint64_t hi, int fd, uint64_t shift) {
      lo = align_up(lo, page), hi = hi / page * page;
      if (lo >= hi) return Fault{};
      int flags = MAP_PRIVATE | MAP_FIXED | (fd < 0 ? MAP_ANONYMOUS : 0);
      void *q = mmap(buf_.data + lo, hi - lo, PROT_READ | PROT_WRITE, flags, fd,
                     fd < 0 ? 0 : off_t(lo - shift));
      if (q == MAP_FAILED) return sys_fault("cannot map the new file", errno);
      if (fd >= 0) (void)madvise(q, hi - lo, MADV_RANDOM);
      return Fault{};
    };
    if (Fault f = each_placed(extents_, l, [&](uint64_t src, uint64_t dst, uint64_t len) {
          Fault g = overlay(zero_from, dst, -1, 0);
          zero_from = dst + len;
          if (!g && (dst - src) % page == 0) g = overlay(dst, dst + len, in_.fd, dst - src);
          return g;
        }))
      return f;
    return overlay(zero_from, l.new_size, -1, 0);
  }

  bool copied_by_kernel() const override { return buf_.data != nullptr; }
  void write_only(std::vector<std::pair<uint64_t, uint64_t>> edited) override {
    edited_ = std::move(edited);
    edited_known_ = true;
  }

  Fault commit() override {
    if (!staged_)
      if (Fault f = write_out()) return f;
    return install(true);
  }

  // Only a file without a name (O_TMPFILE) waits: a signal that ends the
  // run then leaves nothing behind.
  Fault stage() override { return temp_.empty() ? write_out() : Fault{}; }
  bool staged() const override { return staged_ && !committed_; }

  // A target that changed meanwhile is refused here already, before the
  // run says that its result is done.
  Fault make_durable() override {
    if (!staged_ || committed_) return fault("no result to install");
    if (!durable_ && fsync(fd_)) return sys_fault("cannot write the new file", errno);
    durable_ = true;
    return replace_ ? check_unchanged(in_) : Fault{};
  }

  Fault install(bool sync_dir) override {
    if (Fault f = make_durable()) return f;
    HoldSignals hold;
    if (temp_.empty())
      if (Fault f = name_new_file()) return f;
    if (Fault f = replace_ ? swap_in() : rename_in()) return f;
    committed_ = true;
    // The rename is durable only once the directory is.
    if (sync_dir && sync_dir_ && fsync(dir_) && errno != EINVAL) {
      Fault f = sys_fault("the file is replaced, but its directory cannot be synced", errno);
      f.installed = true;
      return f;
    }
    return {};
  }

 private:
  // Everything but the durability and the name: the edited pages, then the
  // mode and attributes, and write-back started.  The mapping goes, since
  // a result that waits for its batch needs only its descriptor.
  Fault write_out() {
    if (!built_ || committed_ || staged_) return fault("no result to install");
    HoldSignals hold;
    if (Fault f = write_changes()) return f;
    // A write clears file capabilities and set-id bits, so the mode and the
    // attributes are set after the last byte is written.
    if (Fault f = drop_inherited_acl()) return f;
    if (fchmod(fd_, in_.st.st_mode & 07777))
      return sys_fault("cannot set the new file's mode", errno);
    if (Fault f = copy_xattrs(in_.fd, fd_)) return f;
    // The fsync at install then mostly waits for what is already under way.
    (void)sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    release_result();
    staged_ = true;
    return {};
  }

  // The pages that hold what the edit may change, or where those are not
  // named, every page that differs from what prepare() copied.
  Fault write_changes() {
    auto edited = [&](uint64_t off, uint64_t n) {
      for (auto [lo, hi] : edited_)
        if (lo < off + n && off < hi) return true;
      return false;
    };
    for (uint64_t off = 0; off < buf_.size; off += kMinPage) {
      uint64_t n = std::min(kMinPage, buf_.size - off);
      if (edited_known_ ? !edited(off, n) : unchanged(layout_, off, n)) continue;
      if (Fault f = write_all(fd_, buf_.data + off, n, off, "cannot write the new file"))
        return f;
    }
    // A page of the input lost: it shrank under the run.
    if (mapping_lost()) return changed_fault();
    return {};
  }

  // The new file takes the directory's default ACL, if it has one; the
  // result must have exactly the target's, which copy_xattrs gives it.
  Fault drop_inherited_acl() {
    static const char kAcl[] = "system.posix_acl_access";
    if (fgetxattr(in_.fd, kAcl, nullptr, 0) >= 0 || errno != ENODATA) return {};
    if (fremovexattr(fd_, kAcl) && errno != ENODATA && errno != ENOTSUP)
      return sys_fault("cannot remove the ACL the new file inherited", errno);
    return {};
  }

  // Installs the result in the target's place, if the target is still the
  // file that was read.  RENAME_EXCHANGE swaps the two names in one step, so
  // what was swapped out can be checked after the fact: a file moved over
  // the target or written since the check is swapped back, not lost.
  Fault swap_in() {
    if (Fault f = check_unchanged(in_)) return f;
    if (renameat2(dir_, temp_.c_str(), dir_, base_.c_str(), RENAME_EXCHANGE)) {
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return sys_fault("cannot rename the new file over the old", errno);
      // Without the exchange, the window is the one between the check above
      // and this rename.
      return rename_in();
    }
    struct stat out;
    if (fstatat(dir_, temp_.c_str(), &out, AT_SYMLINK_NOFOLLOW) ||
        !same_file(out, in_.st) || !contents_unchanged(in_, true)) {
      if (renameat2(dir_, temp_.c_str(), dir_, base_.c_str(), RENAME_EXCHANGE) == 0)
        return changed_fault();
      // Nothing can put it back now; say where the other file went.
      Fault f = fault("changed while it was being edited; the result is installed and "
                      "the file that replaced it is '%s'", escape_name(temp_.c_str()).c_str());
      f.installed = true;
      forget_temp(false);
      return f;
    }
    forget_temp(true);  // the old file, now under the hidden name
    return {};
  }

  Fault rename_in() {
    if (renameat(dir_, temp_.c_str(), dir_, base_.c_str()))
      return sys_fault("cannot rename the new file over the old", errno);
    forget_temp(false);
    return {};
  }

  void forget_temp(bool remove) {
    if (temp_.empty()) return;
    if (remove) unlinkat(dir_, temp_.c_str(), 0);
    name_temporary(-1, nullptr);
    temp_.clear();
  }

  // Links the O_TMPFILE file to a hidden name, for the rename.  The
  // AT_EMPTY_PATH form needs CAP_DAC_READ_SEARCH; /proc serves everyone else.
  Fault name_new_file() {
    for (int tries = 0; tries < 100; tries++) {
      std::string name = temp_name(base_);
      int r = linkat(fd_, "", dir_, name.c_str(), AT_EMPTY_PATH);
      if (r && (errno == ENOENT || errno == EPERM)) {
        char proc[40];
        snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
        r = linkat(AT_FDCWD, proc, dir_, name.c_str(), AT_SYMLINK_FOLLOW);
      }
      if (r == 0) {  // commit() holds the signals back
        temp_ = name;
        name_temporary(dir_, name.c_str());
        return {};
      }
      if (errno != EEXIST) return sys_fault("cannot name the new file", errno);
    }
    return sys_fault("cannot name the new file", EEXIST);
  }

  std::string base_;
  std::string temp_;  // the new file's name while it has one of its own
  int dir_, fd_ = -1, own_dir_ = -1;
  bool sync_dir_, replace_;
  bool staged_ = false;   // written out, waiting for install()
  bool durable_ = false;  // and on the disk
};

// A write into a file clears its set-user-ID bit (and its set-group-ID bit,
// when the group may execute it) unless the writer has CAP_FSETID, and
// always removes its file capabilities.  An edit in place puts them back,
// so it must be able to: refused here, before anything is written.
Fault check_privileges_restorable(const struct stat &st, bool has_caps) {
  mode_t m = st.st_mode;
  bool fsetid = has_capability(CAP_FSETID);
  bool owner = geteuid() == st.st_uid || has_capability(CAP_FOWNER);
  if ((m & S_ISUID) && !fsetid && !owner)
    return fault("cannot be edited in place: a write clears its set-user-ID bit, "
                 "and only its owner can set it again");
  if ((m & S_ISGID) && (m & S_IXGRP) && !fsetid && !(owner && in_group(st.st_gid)))
    return fault("cannot be edited in place: a write clears its set-group-ID bit, "
                 "and group %u is not one of yours", unsigned(st.st_gid));
  if (has_caps && !has_capability(CAP_SETFCAP))
    return fault("cannot be edited in place: a write removes its file capabilities, "
                 "and setting them again needs CAP_SETFCAP");
  return {};
}

// The result for a target that must keep its inode.  It is built in memory
// and commit() writes only the pages that differ, so until then the file,
// and the input's mapping of it, are as they were; a refusal changes
// nothing.  While commit() writes, programs that map the file see it change.
class InPlaceOutput : public BufferedOutput {
 public:
  InPlaceOutput(const Input &in, int fd, std::vector<char> caps)
      : BufferedOutput(in), fd_(fd), caps_(std::move(caps)) {}
  ~InPlaceOutput() override { close(fd_); }

  bool result_file(struct stat &st) const override {
    return committed_ && fstat(fd_, &st) == 0;
  }

  Fault commit() override {
    if (!built_ || committed_) return fault("no result to install");
    HoldSignals hold;
    if (Fault f = check_unchanged(in_)) return f;
    uint64_t old = in_.img.size, size = buf_.size;
    // The new blocks are reserved first: a full disk refuses the edit
    // before any byte of the file has changed.
    if (size > old) {
      int err = posix_fallocate(fd_, off_t(old), off_t(size - old));
      if (err == EINVAL || err == EOPNOTSUPP) err = ftruncate(fd_, off_t(size)) ? errno : 0;
      if (err) {
        (void)!ftruncate(fd_, off_t(old));
        return sys_fault("cannot grow the file", err);
      }
    }
    // Each page's old bytes are kept as it is overwritten, to be put back
    // if a later write fails.
    std::vector<std::pair<uint64_t, std::string>> undo;
    Fault f;
    Layout same = {old, old, 0, size};
    for (uint64_t off = 0; off < size && !f; off += kMinPage) {
      uint64_t n = std::min(kMinPage, size - off);
      if (unchanged(same, off, n)) continue;
      if (off < old)
        undo.emplace_back(off, std::string(reinterpret_cast<char *>(in_.img.data + off),
                                           std::min(n, old - off)));
      f = write_all(fd_, buf_.data + off, n, off, "cannot write the file");
    }
    if (!f) f = restore_privileges();
    if (!f && fsync(fd_)) f = sys_fault("cannot write the file", errno);
    if (f) {
      for (auto &[off, bytes] : undo)
        (void)write_all(fd_, reinterpret_cast<const uint8_t *>(bytes.data()),
                        bytes.size(), off, "");
      (void)!ftruncate(fd_, off_t(old));
      (void)restore_privileges();
      return f;
    }
    committed_ = true;
    return {};
  }

 private:
  Fault restore_privileges() {
    struct stat now;
    if (fstat(fd_, &now)) return sys_fault("cannot stat the file", errno);
    if ((now.st_mode & 07777) != (in_.st.st_mode & 07777) &&
        fchmod(fd_, in_.st.st_mode & 07777))
      return sys_fault("cannot restore the file's mode", errno);
    if (!caps_.empty() &&
        fsetxattr(fd_, "security.capability", caps_.data(), caps_.size(), 0))
      return sys_fault("cannot restore the file's capabilities", errno);
    return {};
  }

  int fd_;
  std::vector<char> caps_;  // security.capability, to be set again
};

// The file a path names after symbolic links: the edit replaces that file
// and the links keep pointing at it.  An output that does not exist yet is
// named in its directory's real path.
Fault resolve(const char *path, bool may_be_new, std::string &resolved) {
  if (char *r = realpath(path, nullptr)) {
    resolved = r;
    free(r);
    return {};
  }
  if (!may_be_new || errno != ENOENT)
    return fault("cannot resolve '%s' (%s)", escape_name(path).c_str(), strerror(errno));
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string base = p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return fault("'%s' names no file", escape_name(path).c_str());
  char *r = realpath(dir.c_str(), nullptr);
  if (!r)
    return fault("cannot use the directory of '%s' (%s)", escape_name(path).c_str(),
                 strerror(errno));
  resolved = std::string(r) + (r[1] ? "/" : "") + base;
  free(r);
  return {};
}

// Splits a resolved path into its directory and its name there.
void split(const std::string &path, std::string &dir, std::string &base) {
  size_t slash = path.rfind('/');
  dir = slash ? path.substr(0, slash) : "/";
  base = path.substr(slash + 1);
  if (base.empty()) base = ".";  // the root directory
}

// A directory, for openat and renameat and, where it may be read, fsync.
int open_dir(const std::string &path, bool &readable) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = fd >= 0;
  // A directory we may search but not read cannot be synced.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

Fault open_in_place(const Input &in, const std::string &why,
                    std::unique_ptr<Output> &out, std::string &warning) {
  int fd = openat(in.dir, in.base.c_str(),
                  O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0)
    return fault("%s, and it cannot be opened for writing (%s)", why.c_str(),
                 strerror(errno));
  struct stat st;
  if (fstat(fd, &st) || !same_file(st, in.st)) {
    close(fd);
    return changed_fault();
  }
  int err = 0;
  std::vector<char> caps = read_xattr(fd, "security.capability", err);
  if (err && err != ENODATA && err != ENOTSUP) {
    close(fd);
    return sys_fault("cannot read the file's capabilities", err);
  }
  if (Fault f = check_privileges_restorable(in.st, !caps.empty())) {
    close(fd);
    return fault("%s, and it %s", why.c_str(), f.text.c_str());
  }
  out = std::make_unique<InPlaceOutput>(in, fd, std::move(caps));
  warning = why + ": editing it in place; programs that have it mapped may be disturbed";
  return {};
}

// A file that cannot be opened; the line names it already.
Fault cannot_open(const char *how, int err) {
  return fault("%s (%s)", how, strerror(err));
}

// Opens the input's name in its directory; with `lock`, waits for the lock
// and opens again for as long as the name moves on to another file.  Before
// it waits, `before_wait` runs: a run must not wait while it holds locks of
// its own, which the run it waits for may be waiting for.
Fault open_locked(Input &in, bool lock, const std::function<void()> &before_wait) {
  for (int tries = 0; tries < 100; tries++) {
    // O_NONBLOCK: a FIFO is refused later rather than waited on.
    in.fd = openat(in.dir, in.base.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (in.fd < 0) return cannot_open("cannot be opened", errno);
    if (!lock) return {};
    int r = flock(in.fd, LOCK_EX | LOCK_NB);
    if (r && errno == EWOULDBLOCK) {
      if (before_wait) before_wait();
      while ((r = flock(in.fd, LOCK_EX)) && errno == EINTR) {
      }
    }
    // Where the filesystem has no locks, the check before install remains.
    if (r && errno != ENOLCK && errno != EOPNOTSUPP && errno != EBADF)
      return sys_fault("cannot lock the file", errno);
    struct stat named, opened;
    if (fstatat(in.dir, in.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(in.fd, &opened) == 0 && same_file(named, opened))
      return {};
    close(in.fd);
    in.fd = -1;
  }
  return changed_fault();
}

}  // namespace

Fault changed_fault() {
  return fault("changed while it was being edited; nothing written");
}

Fault open_input(const char *path, Input &in, bool lock,
                 const std::function<void()> &before_wait) {
  close_input(in);
  in.path = path;
  char *real = realpath(path, nullptr);
  if (!real) return cannot_open("cannot be opened", errno);
  split(real, in.dir_path, in.base);
  free(real);
  in.dir = open_dir(in.dir_path, in.dir_synced);
  Fault f;
  if (in.dir < 0)
    f = cannot_open("cannot be opened", errno);
  else
    f = open_locked(in, lock, before_wait);
  if (!f && fstat(in.fd, &in.st))
    f = sys_fault("cannot stat the file", errno);
  else if (!f && S_ISDIR(in.st.st_mode))  // as opening it for writing would say
    f = cannot_open("cannot be opened", EISDIR);
  else if (!f && !S_ISREG(in.st.st_mode))
    f = fault("not a regular file");
  else if (!f && uint64_t(in.st.st_size) > SIZE_MAX)
    f = fault("file of %llu bytes is too large to map", ull(in.st.st_size));
  if (!f) fcntl(in.fd, F_SETFL, 0);
  // A file of no bytes cannot be mapped (mmap refuses a length of 0), and
  // holds no ELF header either.
  if (!f && in.st.st_size == 0) f = fault("is empty: not an ELF file");
  if (!f) {
    void *p = mmap(nullptr, size_t(in.st.st_size), PROT_READ, MAP_SHARED, in.fd, 0);
    if (p == MAP_FAILED) {
      f = cannot_open("is not readable", errno);
    } else {
      in.img = {static_cast<uint8_t *>(p), uint64_t(in.st.st_size)};
      guard_mapping(in.img.data, in.img.size);
      // An edit reads its tables and a sample of the rest: a page read
      // should not map its neighbours too.
      (void)madvise(p, in.img.size, MADV_RANDOM);
    }
  }
  if (f) close_input(in);
  return f;
}

void unmap_input(Input &in) {
  if (in.img.data) {
    unguard_mapping(in.img.data);
    munmap(in.img.data, in.img.size);
  }
  in.img = {nullptr, 0};
}

void close_input(Input &in) {
  unmap_input(in);
  if (in.fd >= 0) close(in.fd);
  if (in.dir >= 0) close(in.dir);
  in.fd = in.dir = -1;
}

// Whether the input's name in its directory still names the file read.
static bool still_named(const Input &in) {
  struct stat named;
  return fstatat(in.dir, in.base.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(named, in.st);
}

bool moved_or_resized(const Input &in) {
  struct stat now;
  return fstat(in.fd, &now) || now.st_size != in.st.st_size || !still_named(in);
}

Fault check_unchanged(const Input &in) {
  return contents_unchanged(in) && still_named(in) ? Fault{} : changed_fault();
}

namespace {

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
  ~Destination() { if (own >= 0) close(own); }
};

// A file that is immutable or append-only can be neither replaced (a
// rename over it fails) nor written in place: refused before anything is
// made.  `name` is empty for the input, which the message's prefix names.
Fault check_flags(int fd, const std::string &name) {
  unsigned flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags)) return {};  // a file system without them
  const char *what = flags & FS_IMMUTABLE_FL ? "is immutable"
                     : flags & FS_APPEND_FL  ? "is append-only"
                                             : nullptr;
  if (!what) return {};
  return fault("%s%s: it can be neither replaced nor written", name.c_str(), what);
}

// Whether an existing -o target can be renamed over: not when it is
// immutable or append-only, nor when it is another user's file in a sticky
// directory that is not ours either.
Fault check_replaceable(const Destination &d, const struct stat &st, const char *target) {
  std::string name = "'" + escape_name(target) + "' ";
  struct stat dir;
  if (fstat(d.dir, &dir) == 0 && (dir.st_mode & S_ISVTX) && st.st_uid != geteuid() &&
      dir.st_uid != geteuid() && !has_capability(CAP_FOWNER))
    return fault("%scannot be replaced: it is another user's file in a sticky directory",
                 name.c_str());
  int fd = openat(d.dir, d.base.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return {};  // the rename alone says
  Fault f = check_flags(fd, name);
  close(fd);
  return f;
}

Fault find_destination(const Input &in, const char *target, Destination &d) {
  d.replace = !target;
  d.dir = in.dir;
  d.dir_synced = in.dir_synced;
  d.dir_path = in.dir_path;
  d.base = in.base;
  if (!target) return check_unchanged(in);
  std::string dest;
  if (Fault f = resolve(target, true, dest)) return f;
  split(dest, d.dir_path, d.base);
  d.own = d.dir = open_dir(d.dir_path, d.dir_synced);
  if (d.dir < 0)
    return fault("cannot use the directory of '%s' (%s)", escape_name(target).c_str(),
                 strerror(errno));
  struct stat st;
  if (fstatat(d.dir, d.base.c_str(), &st, 0) == 0) {
    if (!S_ISREG(st.st_mode))
      return fault("'%s' is not a regular file", escape_name(target).c_str());
    d.replace = same_file(st, in.st);
    if (!d.replace)
      if (Fault f = check_replaceable(d, st, target)) return f;
  } else if (errno != ENOENT) {
    return fault("cannot stat '%s' (%s)", escape_name(dest.c_str()).c_str(),
                 strerror(errno));
  }
  if (d.replace) d.dir = in.dir, d.dir_synced = in.dir_synced, d.base = in.base;
  return {};
}

}  // namespace

namespace {

// open_output(), or with `probe` the same decisions with nothing made that
// outlives the call and nothing written: for a dry run.
Fault make_output(const Input &in, const char *target, std::unique_ptr<Output> &out,
                  std::string &warning, bool probe) {
  out.reset();
  warning.clear();
  Destination d;
  if (Fault f = find_destination(in, target, d)) return f;
  bool replace = d.replace;
  if (replace)
    if (Fault f = check_flags(in.fd, "")) return f;

  // Other names of the file must see the edit, so it keeps its inode.
  if (replace && in.st.st_nlink > 1)
    return open_in_place(in, "has " + std::to_string(in.st.st_nlink) + " hard links",
                         out, warning);
  auto file = std::make_unique<FileOutput>(in, d.dir, d.dir_synced, d.base, replace);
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

}  // namespace

Fault open_output(const Input &in, const char *target,
                  std::unique_ptr<Output> &out, std::string &warning) {
  return make_output(in, target, out, warning, false);
}

Fault probe_output(const Input &in, const char *target, std::string &warning) {
  std::unique_ptr<Output> out;
  return make_output(in, target, out, warning, true);
}

}  // namespace tovrin
