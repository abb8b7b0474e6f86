// The parts of the file layer that every POSIX host shares.
#include "io/common.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef TOVRIN_HAVE_FLOCK
#include <sys/file.h>
#endif
#ifdef TOVRIN_HAVE_SYS_RANDOM_H
#include <sys/random.h>
#endif
#if defined(TOVRIN_XATTR_LINUX) || defined(TOVRIN_XATTR_DARWIN)
#include <sys/xattr.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/escape.h"

namespace tovrin {
namespace io {

Fault sys_fault(const char *what, int err) {
  Fault f = fault("%s (%s)", what, strerror(err));
  f.no_space = err == ENOSPC || err == EDQUOT;
  return f;
}

Extents data_extents(int fd, uint64_t size) {
#ifndef SEEK_DATA
  (void)fd;
  return {{0, size}};
#else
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
#endif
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

bool contents_unchanged(const Input &in, bool renamed) {
  struct stat now;
  return !mapping_lost() && fstat(in.fd, &now) == 0 && now.st_size == in.st.st_size &&
         same_time(modified(now), modified(in.st)) &&
         (renamed || same_time(changed(now), changed(in.st)));
}

namespace {

// Bytes from the system's random source, where it has getentropy.
bool random_bytes(uint8_t *p, size_t n) {
#ifdef TOVRIN_HAVE_GETENTROPY
  return getentropy(p, n) == 0;
#else
  (void)p, (void)n;
  return false;
#endif
}

}  // namespace

std::string temp_name(const std::string &base) {
  static const char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter;
  uint8_t r[6];
  if (!random_bytes(r, sizeof r)) {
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


#if defined(TOVRIN_XATTR_LINUX)
ssize_t xattr_get(int fd, const char *name, void *value, size_t size) {
  return fgetxattr(fd, name, value, size);
}
static ssize_t xattr_list(int fd, char *names, size_t size) {
  return flistxattr(fd, names, size);
}
int xattr_set(int fd, const char *name, const void *value, size_t size) {
  return fsetxattr(fd, name, value, size, 0);
}
int xattr_remove(int fd, const char *name) { return fremovexattr(fd, name); }
#elif defined(TOVRIN_XATTR_DARWIN)
// macOS says ENOATTR for a missing attribute, and its calls take a position
// (for resource forks) and options.
static ssize_t no_attr(ssize_t r) {
  if (r < 0 && errno == ENOATTR) errno = ENODATA;
  return r;
}
ssize_t xattr_get(int fd, const char *name, void *value, size_t size) {
  return no_attr(fgetxattr(fd, name, value, size, 0, 0));
}
static ssize_t xattr_list(int fd, char *names, size_t size) {
  return no_attr(flistxattr(fd, names, size, 0));
}
int xattr_set(int fd, const char *name, const void *value, size_t size) {
  return int(no_attr(fsetxattr(fd, name, value, size, 0, 0)));
}
int xattr_remove(int fd, const char *name) { return int(no_attr(fremovexattr(fd, name, 0))); }
#else
static ssize_t unsupported() {
  errno = ENOTSUP;
  return -1;
}
ssize_t xattr_get(int, const char *, void *, size_t) { return unsupported(); }
static ssize_t xattr_list(int, char *, size_t) { return unsupported(); }
int xattr_set(int, const char *, const void *, size_t) { return int(unsupported()); }
int xattr_remove(int, const char *) { return int(unsupported()); }
#endif

std::vector<char> read_xattr(int fd, const char *name, int &err) {
  std::vector<char> v;
  for (;;) {
    ssize_t n = xattr_get(fd, name, nullptr, 0);
    if (n >= 0) {
      v.resize(size_t(n));
      n = xattr_get(fd, name, v.data(), v.size());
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
    ssize_t n = xattr_list(from, nullptr, 0);
    if (n >= 0) {
      names.resize(size_t(n));
      n = xattr_list(from, names.data(), names.size());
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
    if (xattr_set(to, name, value.data(), value.size()))
      return fault("cannot copy the extended attribute '%s' (%s)", name,
                   strerror(errno));
  }
  return {};
}

bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
  if (n > 0) groups.resize(size_t(std::max(getgroups(n, groups.data()), 0)));
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}


int sync_file(int fd) {
#ifdef TOVRIN_HAVE_F_FULLFSYNC
  // Not every file system has it; fsync is then the most there is.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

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

void split(const std::string &path, std::string &dir, std::string &base) {
  size_t slash = path.rfind('/');
  dir = slash ? path.substr(0, slash) : "/";
  base = path.substr(slash + 1);
  if (base.empty()) base = ".";  // the root directory
}


// An edit's lock on its input: flock, whose lock belongs to the open file
// and not to the process (fcntl's lock would go with any descriptor of the
// file that the process closes).  Without flock there is no lock, and the
// check before the install remains.
int lock_file(int fd, bool wait) {
#ifdef TOVRIN_HAVE_FLOCK
  return flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
#else
  (void)fd, (void)wait;
  errno = ENOLCK;
  return -1;
#endif
}

namespace {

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
    int r = lock_file(in.fd, false);
    if (r && errno == EWOULDBLOCK) {
      if (before_wait) before_wait();
      while ((r = lock_file(in.fd, true)) && errno == EINTR) {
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

Destination::~Destination() {
  if (own >= 0) close(own);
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


InPlaceOutput::~InPlaceOutput() { close(fd_); }

bool InPlaceOutput::result_file(struct stat &st) const {
  return committed_ && fstat(fd_, &st) == 0;
}

Fault InPlaceOutput::commit() {
  if (!built_ || committed_) return fault("no result to install");
  HoldSignals hold;
  if (Fault f = check_unchanged(in_)) return f;
  uint64_t old = in_.img.size, size = buf_.size;
  if (Fault f = grow(old, size)) return f;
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
  if (!f && sync_file(fd_)) f = sys_fault("cannot write the file", errno);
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

// The new blocks are reserved first: a full disk refuses the edit before
// any byte of the file has changed.  Where they cannot be reserved (macOS
// has no posix_fallocate), the file grows by a hole, and a full disk shows
// at the first write, which the undo then takes back.
Fault InPlaceOutput::grow(uint64_t old, uint64_t size) {
  if (size <= old) return {};
  int err = EOPNOTSUPP;
#ifdef TOVRIN_HAVE_POSIX_FALLOCATE
  err = posix_fallocate(fd_, off_t(old), off_t(size - old));
#endif
  if (err == EINVAL || err == EOPNOTSUPP) err = ftruncate(fd_, off_t(size)) ? errno : 0;
  if (err) {
    (void)!ftruncate(fd_, off_t(old));
    return sys_fault("cannot grow the file", err);
  }
  return {};
}

Fault InPlaceOutput::restore_privileges() {
  struct stat now;
  if (fstat(fd_, &now)) return sys_fault("cannot stat the file", errno);
  if ((now.st_mode & 07777) != (in_.st.st_mode & 07777) &&
      fchmod(fd_, in_.st.st_mode & 07777))
    return sys_fault("cannot restore the file's mode", errno);
  if (!caps_.empty() &&
      xattr_set(fd_, "security.capability", caps_.data(), caps_.size()))
    return sys_fault("cannot restore the file's capabilities", errno);
  return {};
}

// The result for a target that must keep its inode.  It is built in memory
// and commit() writes only the pages that differ, so until then the file,
// and the input's mapping of it, are as they were; a refusal changes
// nothing.  While commit() writes, programs that map the file see it change.
// Only where what the writes clear (set-id bits, file capabilities) can be
// put back, as the host's check says.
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

}  // namespace io

using namespace io;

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
      (void)posix_madvise(p, in.img.size, POSIX_MADV_RANDOM);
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


}  // namespace tovrin
