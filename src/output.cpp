// The input file, and the two ways a result reaches the disk: a new file
// renamed over the target, or, when none can be made there, the changed
// pages written into the target itself.
#include "output.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

using ull = unsigned long long;

Fault sys_fault(const char *what, int err) {
  return fault("%s (%s)", what, strerror(err));
}

Fault verbatim(Fault f) {
  f.verbatim = true;
  return f;
}

Fault check_layout(const Layout &l, uint64_t input_size) {
  if (l.old_size != input_size || l.breakpoint > l.old_size)
    return fault("layout of %llu bytes breaking at %llu does not fit the "
                 "file of %llu bytes",
                 ull(l.old_size), ull(l.breakpoint), ull(input_size));
  if (l.gap > UINT64_MAX - l.old_size || l.new_size < l.old_size + l.gap)
    return fault("layout of %llu bytes does not hold a gap of %llu",
                 ull(l.new_size), ull(l.gap));
  if (l.new_size > SIZE_MAX ||
      l.new_size > uint64_t(std::numeric_limits<off_t>::max()))
    return fault("file too large to grow by %llu bytes",
                 ull(l.new_size - l.old_size));
  return {};
}

// Puts the input's bytes where the layout says, in a zeroed buffer.
void lay_out(Image from, const Layout &l, uint8_t *to) {
  if (l.breakpoint) memcpy(to, from.data, l.breakpoint);
  if (l.old_size > l.breakpoint)
    memcpy(to + l.breakpoint + l.gap, from.data + l.breakpoint,
           l.old_size - l.breakpoint);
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

// The result in a new file in the target's directory.  Until commit() the
// file has no name (O_TMPFILE) or a hidden temporary one; commit() renames
// it over the target, so the target is always either the old file or the
// whole result, and whoever maps the old file keeps its inode.
class FileOutput : public Output {
 public:
  FileOutput(const Input &in, std::string base) : in_(in), base_(std::move(base)) {}
  ~FileOutput() override {
    if (map_.data) munmap(map_.data, map_.size);
    if (!temp_.empty()) unlinkat(dir_, temp_.c_str(), 0);
    if (fd_ >= 0) close(fd_);
    if (dir_ >= 0) close(dir_);
  }

  // Makes the new file; returns 0 or the errno that prevented it.
  int create(const std::string &dir) {
    dir_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 && errno == EACCES) {
      // A directory we may write but not read cannot be synced.
      dir_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      sync_dir_ = false;
    }
    if (dir_ < 0) return errno;
    fd_ = openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    // Without O_TMPFILE (older kernels say EISDIR), a hidden name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
    for (int tries = 0; tries < 100; tries++) {
      std::string name = temp_name(base_);
      fd_ = openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = name;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Gives the new file the target's owner and group; returns 0 or the errno
  // when they cannot be given and differ from the new file's own.
  int take_owner(const struct stat &st) {
    if (fchown(fd_, st.st_uid, st.st_gid) == 0) return 0;
    int err = errno;
    struct stat now;
    if (fstat(fd_, &now) == 0 && now.st_uid == st.st_uid && now.st_gid == st.st_gid)
      return 0;
    return err;
  }

  Fault build(const Layout &l, Image &result) override {
    if (built_) return fault("the result is built already");
    if (Fault f = check_layout(l, in_.img.size)) return f;
    if (ftruncate(fd_, off_t(l.new_size)))
      return sys_fault("cannot write the new file", errno);
    struct stat st;
    uint64_t block = fstat(fd_, &st) == 0 && st.st_blksize > 0 ? uint64_t(st.st_blksize) : 0;
    if (Fault f = copy_range(in_.fd, 0, fd_, 0, l.breakpoint, block)) return f;
    if (Fault f = copy_range(in_.fd, l.breakpoint, fd_, l.breakpoint + l.gap,
                             l.old_size - l.breakpoint, block))
      return f;
    // The bytes nothing was copied to are holes.  Their blocks are reserved
    // now, so that a full disk fails here rather than as a SIGBUS when the
    // edit writes to them through the mapping.
    if (Fault f = reserve(l.breakpoint, l.gap)) return f;
    if (Fault f = reserve(l.old_size + l.gap, l.new_size - l.old_size - l.gap)) return f;
    if (l.new_size) {
      void *p = mmap(nullptr, l.new_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (p == MAP_FAILED) return sys_fault("cannot map the new file", errno);
      map_ = {static_cast<uint8_t *>(p), l.new_size};
    }
    built_ = true;
    result = map_;
    return {};
  }

  Fault commit() override {
    if (!built_ || committed_) return fault("no result to install");
    // fsync writes back what the mapping dirtied, after the unmap as before.
    if (map_.data) munmap(map_.data, map_.size);
    map_ = {nullptr, 0};
    // A write clears file capabilities and set-id bits, so the mode and the
    // attributes are set after the last byte is written.
    if (fchmod(fd_, in_.st.st_mode & 07777))
      return sys_fault("cannot set the new file's mode", errno);
    if (Fault f = copy_xattrs(in_.fd, fd_)) return f;
    if (fsync(fd_)) return sys_fault("cannot write the new file", errno);
    if (temp_.empty())
      if (Fault f = name_new_file()) return f;
    if (renameat(dir_, temp_.c_str(), dir_, base_.c_str()))
      return sys_fault("cannot rename the new file over the old", errno);
    temp_.clear();
    committed_ = true;
    // The rename is durable only once the directory is.
    if (sync_dir_ && fsync(dir_) && errno != EINVAL)
      return sys_fault("the file is replaced, but its directory cannot be synced", errno);
    return {};
  }

 private:
  Fault reserve(uint64_t off, uint64_t len) {
    if (len && fallocate(fd_, 0, off_t(off), off_t(len)) && errno != EOPNOTSUPP)
      return sys_fault("cannot write the new file", errno);
    return {};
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
      if (r == 0) {
        temp_ = name;
        return {};
      }
      if (errno != EEXIST) return sys_fault("cannot name the new file", errno);
    }
    return sys_fault("cannot name the new file", EEXIST);
  }

  const Input &in_;
  std::string base_;
  std::string temp_;  // the new file's name while it has one of its own
  int dir_ = -1, fd_ = -1;
  bool sync_dir_ = true;
  Image map_ = {nullptr, 0};
  bool built_ = false, committed_ = false;
};

// The result for a target that must keep its inode.  It is built in memory
// and commit() writes only the pages that differ, so until then the file,
// and the input's mapping of it, are as they were; a refusal changes
// nothing.  While commit() writes, programs that map the file see it change.
class InPlaceOutput : public Output {
 public:
  InPlaceOutput(const Input &in, int fd) : in_(in), fd_(fd) {}
  ~InPlaceOutput() override {
    if (buf_.data) munmap(buf_.data, buf_.size);
    close(fd_);
  }

  Fault build(const Layout &l, Image &result) override {
    if (built_) return fault("the result is built already");
    if (Fault f = check_layout(l, in_.img.size)) return f;
    if (l.new_size) {
      // Anonymous memory reads zero and costs nothing where nothing is copied.
      void *p = mmap(nullptr, l.new_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return sys_fault("cannot make room for the result", errno);
      buf_ = {static_cast<uint8_t *>(p), l.new_size};
      lay_out(in_.img, l, buf_.data);
    }
    built_ = true;
    result = buf_;
    return {};
  }

  Fault commit() override {
    if (!built_ || committed_) return fault("no result to install");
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
    for (uint64_t off = 0; off < size && !f; off += kPage) {
      uint64_t n = std::min(kPage, size - off);
      if (unchanged(off, n)) continue;
      if (off < old)
        undo.emplace_back(off, std::string(reinterpret_cast<char *>(in_.img.data + off),
                                           std::min(n, old - off)));
      f = write_all(fd_, buf_.data + off, n, off, "cannot write the file");
    }
    if (!f && fsync(fd_)) f = sys_fault("cannot write the file", errno);
    if (f) {
      for (auto &[off, bytes] : undo)
        (void)write_all(fd_, reinterpret_cast<const uint8_t *>(bytes.data()),
                        bytes.size(), off, "");
      (void)!ftruncate(fd_, off_t(old));
      return f;
    }
    committed_ = true;
    return {};
  }

 private:
  static constexpr uint64_t kPage = 4096;

  bool unchanged(uint64_t off, uint64_t n) const {
    uint64_t old = in_.img.size, below = off < old ? std::min(n, old - off) : 0;
    if (below && memcmp(buf_.data + off, in_.img.data + off, below)) return false;
    return std::all_of(buf_.data + off + below, buf_.data + off + n,
                       [](uint8_t b) { return b == 0; });
  }

  const Input &in_;
  int fd_;
  Image buf_ = {nullptr, 0};
  bool built_ = false, committed_ = false;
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
    return fault("cannot resolve '%s' (%s)", path, strerror(errno));
  std::string p = path;
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string base = p.substr(slash + 1);
  if (base.empty() || base == "." || base == "..")
    return fault("'%s' names no file", path);
  char *r = realpath(dir.c_str(), nullptr);
  if (!r) return fault("cannot use the directory of '%s' (%s)", path, strerror(errno));
  resolved = std::string(r) + (r[1] ? "/" : "") + base;
  free(r);
  return {};
}

Fault open_in_place(const Input &in, const std::string &path, const std::string &why,
                    std::unique_ptr<Output> &out, std::string &warning) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return fault("%s, and it cannot be opened for writing (%s)", why.c_str(),
                 strerror(errno));
  struct stat st;
  if (fstat(fd, &st) || st.st_dev != in.st.st_dev || st.st_ino != in.st.st_ino) {
    close(fd);
    return fault("the file was replaced while it was read");
  }
  out = std::make_unique<InPlaceOutput>(in, fd);
  warning = "tovrin: " + in.path + ": " + why +
            ": editing it in place; programs that have it mapped may be disturbed";
  return {};
}

}  // namespace

Fault open_input(const char *path, Input &in) {
  close_input(in);
  in.path = path;
  // O_NONBLOCK: a FIFO is refused below rather than waited on.
  in.fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (in.fd < 0)
    return verbatim(fault("file '%s' cannot be opened (%s).\n", path, strerror(errno)));
  Fault f;
  if (fstat(in.fd, &in.st))
    f = sys_fault("cannot stat the file", errno);
  else if (S_ISDIR(in.st.st_mode))  // as opening it for writing would say
    f = verbatim(fault("file '%s' cannot be opened (%s).\n", path, strerror(EISDIR)));
  else if (!S_ISREG(in.st.st_mode))
    f = fault("not a regular file");
  else if (uint64_t(in.st.st_size) > SIZE_MAX)
    f = fault("file of %llu bytes is too large to map", ull(in.st.st_size));
  if (!f) fcntl(in.fd, F_SETFL, 0);
  // A file of no bytes cannot be mapped: mmap refuses a length of 0.
  if (!f && in.st.st_size == 0)
    f = verbatim(fault("file '%s' is not readable (%s).\n", path, strerror(EINVAL)));
  if (!f) {
    void *p = mmap(nullptr, size_t(in.st.st_size), PROT_READ, MAP_SHARED, in.fd, 0);
    if (p == MAP_FAILED)
      f = verbatim(fault("file '%s' is not readable (%s).\n", path, strerror(errno)));
    else
      in.img = {static_cast<uint8_t *>(p), uint64_t(in.st.st_size)};
  }
  if (f) close_input(in);
  return f;
}

void close_input(Input &in) {
  if (in.img.data) munmap(in.img.data, in.img.size);
  if (in.fd >= 0) close(in.fd);
  in.fd = -1;
  in.img = {nullptr, 0};
}

Fault open_output(const Input &in, const char *target,
                  std::unique_ptr<Output> &out, std::string &warning) {
  out.reset();
  warning.clear();
  std::string dest;
  if (Fault f = resolve(target ? target : in.path.c_str(), target, dest)) return f;
  // Whether the input itself is replaced; -o may name the input too.
  bool replace = !target;
  struct stat st;
  if (stat(dest.c_str(), &st) == 0) {
    if (target && !S_ISREG(st.st_mode)) return fault("'%s' is not a regular file", target);
    replace = st.st_dev == in.st.st_dev && st.st_ino == in.st.st_ino;
    if (!target && !replace) return fault("the file was replaced while it was read");
  } else if (!target || errno != ENOENT) {
    return fault("cannot stat '%s' (%s)", dest.c_str(), strerror(errno));
  }
  size_t slash = dest.rfind('/');
  std::string dir = slash ? dest.substr(0, slash) : "/", base = dest.substr(slash + 1);

  // Other names of the file must see the edit, so it keeps its inode.
  if (replace && in.st.st_nlink > 1)
    return open_in_place(in, dest, "has " + std::to_string(in.st.st_nlink) + " hard links",
                         out, warning);
  auto file = std::make_unique<FileOutput>(in, base);
  int err = file->create(dir);
  // A directory we may not write: the file itself may still be writable.
  if (replace && (err == EACCES || err == EPERM || err == EROFS))
    return open_in_place(in, dest,
                         "cannot create a file in '" + dir + "' (" + strerror(err) + ")",
                         out, warning);
  if (err) return fault("cannot create a file in '%s' (%s)", dir.c_str(), strerror(err));
  // A copy written with -o is the writer's; a replaced file keeps its owner,
  // and one that would change hands is edited in place instead.
  if (replace && (err = file->take_owner(in.st))) {
    file.reset();
    return open_in_place(in, dest,
                         std::string("cannot give a new file its owner (") + strerror(err) + ")",
                         out, warning);
  }
  out = std::move(file);
  return {};
}

Fault MemoryOutput::build(const Layout &l, Image &result) {
  if (Fault f = check_layout(l, input_.size)) return f;
  bytes_.assign(l.new_size, '\0');
  lay_out(input_, l, reinterpret_cast<uint8_t *>(bytes_.data()));
  result = {reinterpret_cast<uint8_t *>(bytes_.data()), l.new_size};
  return {};
}

void open_gap(Image grown, const Layout &l) {
  if (l.old_size > l.breakpoint)
    memmove(grown.data + l.breakpoint + l.gap, grown.data + l.breakpoint,
            l.old_size - l.breakpoint);
  if (l.gap) memset(grown.data + l.breakpoint, 0, l.gap);
}

}  // namespace tovrin
