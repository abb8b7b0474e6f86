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
#include "io/common.h"
#include "io/signals.h"

namespace tovrin {
using namespace io;
namespace {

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

// Whether this process has capability `cap` in its effective set.
bool has_capability(int cap) {
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data)) return false;
  return data[cap / 32].effective & (1u << (cap % 32));
}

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

}  // namespace

namespace io {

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

}  // namespace io

namespace {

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

}  // namespace

// The shared code's hooks (io/common.h).
// A directory, for openat and renameat and, where it may be read, fsync.
int io::open_dir(const std::string &path, bool &readable) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = fd >= 0;
  // A directory we may search but not read cannot be synced.
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// Whether an existing -o target can be renamed over: not when it is
// immutable or append-only, nor when it is another user's file in a sticky
// directory that is not ours either.
Fault io::check_replaceable(const Destination &d, const struct stat &st, const char *target) {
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

namespace {

// open_output(), or with `probe` the same decisions with nothing made that
// outlives the call and nothing written: for a dry run.
Fault make_output(const Input &in, const char *target, std::unique_ptr<Output> &out,
                  std::string &warning, bool probe) {
  return choose_output<FileOutput>(in, target, out, warning, probe,
                                   [&] { return check_flags(in.fd, ""); });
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
