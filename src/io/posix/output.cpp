// The file layer of any POSIX host: macOS, the BSDs, and Linux where the
// Linux layer is not wanted.  The result is written to a hidden file beside
// the target, made durable and renamed over it; where no new file can be
// made there, the changed pages are written into the target itself.  It
// uses nothing that only one host has, but where a feature test found it:
// macOS's F_FULLFSYNC and renameatx_np, the BSDs' file flags.
#include "io/output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/escape.h"
#include "io/common.h"
#include "io/signals.h"

namespace tovrin {
using namespace io;
namespace {

// What Linux grants by capability (a new file's owner, another's file in a
// sticky directory, a set-ID bit kept) is root's alone elsewhere.
bool privileged() { return geteuid() == 0; }

// Swaps the names `a` and `b` of directory `dir` in one step, where the host
// can (macOS); elsewhere -1 and ENOSYS.
int exchange(int dir, const char *a, const char *b) {
#ifdef TOVRIN_HAVE_RENAMEATX_NP
  return renameatx_np(dir, a, dir, b, RENAME_SWAP);
#else
  (void)dir, (void)a, (void)b;
  errno = ENOSYS;
  return -1;
#endif
}

// Whether `name` is one of the hidden names temp_name() gives for `base`.
bool temporary_of(const char *name, const std::string &base) {
  std::string prefix = "." + base + ".tovrin-";
  return strncmp(name, prefix.c_str(), prefix.size()) == 0 &&
         strlen(name) == prefix.size() + 6;
}

// A run killed outright (SIGKILL, a crash, a power cut) leaves its hidden
// file behind.  A live run holds a lock on its own for as long as it has
// the name, so one whose lock can be had is nobody's: it is removed.
void remove_stale_temporaries(int dir, const std::string &base) {
  if (base.size() > 200) return;  // temp_name cuts such a name short
  int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : fdopendir(fd);
  if (!d) {
    if (fd >= 0) close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent *e = readdir(d))
    if (temporary_of(e->d_name, base)) names.push_back(e->d_name);
  closedir(d);
  for (const std::string &name : names) {
    int t = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (t < 0) continue;
    struct stat opened, named;
    if (lock_file(t, false) == 0 && fstat(t, &opened) == 0 && S_ISREG(opened.st_mode) &&
        fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named))
      unlinkat(dir, name.c_str(), 0);
    close(t);
  }
}

// The result in a hidden file in the target's directory, built in memory
// and written out whole at commit(), which renames it over the target: the
// target is always either the old file or the whole result, and whoever
// maps the old file keeps its inode.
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

  // Makes the new file, locked as its run's; returns 0 or the errno that
  // prevented it.  A `probe` makes it too, to try what the run would do
  // with it (its owner, its attributes), and it goes with the output; it
  // leaves the files of killed runs alone.
  int create(bool probe = false) {
    if (!probe) remove_stale_temporaries(dir_, base_);
    for (int tries = 0; tries < 100; tries++) {
      std::string name = temp_name(base_);
      // A signal waits until the name is known to its handler.
      HoldSignals hold;
      fd_ = openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno == EEXIST) continue;
      if (fd_ < 0) return errno;
      temp_ = name;
      name_temporary(dir_, name.c_str());
      // Another run may have taken it for a stale one before the lock.
      struct stat opened, named;
      (void)lock_file(fd_, true);
      if (fstat(fd_, &opened) == 0 &&
          fstatat(dir_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          same_file(opened, named))
        return 0;
      forget_temp(false);
      close(fd_);
      fd_ = -1;
    }
    return EEXIST;
  }

  // Whether a file made here could be given the owner and group of `st`:
  // a new file is this user's, in the directory's group where that is
  // set-group-ID (always, on the BSDs) and in this user's otherwise.
  bool could_take_owner(const struct stat &st) const {
    if (privileged()) return true;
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
  // one that this user may not set refuses the edit before anything is
  // written.  They are given again once the file is written.
  Fault try_xattrs() { return fd_ < 0 ? Fault{} : copy_xattrs(in_.fd, fd_); }

  bool result_file(struct stat &st) const override {
    return committed_ && fd_ >= 0 && fstat(fd_, &st) == 0;
  }

  Fault commit() override {
    if (!built_ || committed_) return fault("no result to install");
    HoldSignals hold;
    if (Fault f = write_out()) return f;
    if (sync_file(fd_)) return sys_fault("cannot write the new file", errno);
    if (Fault f = replace_ ? swap_in() : rename_in()) return f;
    committed_ = true;
    // The rename is durable only once the directory is.
    if (sync_dir_ && sync_file(dir_) && errno != EINVAL) {
      Fault f = sys_fault("the file is replaced, but its directory cannot be synced", errno);
      f.installed = true;
      return f;
    }
    return {};
  }

 private:
  // The result's bytes, then its mode and attributes: a write clears
  // set-ID bits and some attributes, so those come after the last byte.
  // Pages of zeros are left as holes, which read zero.
  Fault write_out() {
    if (ftruncate(fd_, off_t(buf_.size))) return sys_fault("cannot write the new file", errno);
    for (uint64_t off = 0; off < buf_.size;) {
      uint64_t n = std::min(kMinPage, buf_.size - off), end = off + n;
      if (all_zero(buf_.data + off, n)) {
        off = end;
        continue;
      }
      while (end < buf_.size && !all_zero(buf_.data + end, std::min(kMinPage, buf_.size - end)))
        end = std::min(end + kMinPage, buf_.size);
      if (Fault f = write_all(fd_, buf_.data + off, end - off, off, "cannot write the new file"))
        return f;
      off = end;
    }
    // A page of the input lost: it shrank under the run.
    if (mapping_lost()) return changed_fault();
    if (Fault f = drop_inherited_acl()) return f;
    if (fchmod(fd_, in_.st.st_mode & 07777))
      return sys_fault("cannot set the new file's mode", errno);
    return copy_xattrs(in_.fd, fd_);
  }

  // On Linux the new file takes the directory's default ACL, as an
  // attribute; the result must have exactly the target's.
  Fault drop_inherited_acl() {
#ifdef TOVRIN_XATTR_LINUX
    static const char kAcl[] = "system.posix_acl_access";
    if (xattr_get(in_.fd, kAcl, nullptr, 0) >= 0 || errno != ENODATA) return {};
    if (xattr_remove(fd_, kAcl) && errno != ENODATA && errno != ENOTSUP)
      return sys_fault("cannot remove the ACL the new file inherited", errno);
#endif
    return {};
  }

  // Installs the result in the target's place, if the target is still the
  // file that was read.  Where the two names can be swapped in one step,
  // what was swapped out is checked after the fact: a file moved over the
  // target or written since the check is swapped back, not lost.
  // Elsewhere the window is the one between the check and the rename.
  Fault swap_in() {
    if (Fault f = check_unchanged(in_)) return f;
    if (exchange(dir_, temp_.c_str(), base_.c_str())) {
      if (errno != ENOSYS && errno != EINVAL && errno != ENOTSUP)
        return sys_fault("cannot rename the new file over the old", errno);
      return rename_in();
    }
    struct stat out;
    if (fstatat(dir_, temp_.c_str(), &out, AT_SYMLINK_NOFOLLOW) ||
        !same_file(out, in_.st) || !contents_unchanged(in_, true)) {
      if (exchange(dir_, temp_.c_str(), base_.c_str()) == 0) return changed_fault();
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

  std::string base_;
  std::string temp_;  // the new file's name until it is installed
  int dir_, fd_ = -1, own_dir_ = -1;
  bool sync_dir_, replace_;
};

}  // namespace

namespace io {

// A write into a file clears its set-user-ID bit (and its set-group-ID bit,
// when the group may execute it) unless the writer is root, and on Linux
// removes its file capabilities.  An edit in place puts them back, so it
// must be able to: refused here, before anything is written.
Fault check_privileges_restorable(const struct stat &st, bool has_caps) {
  mode_t m = st.st_mode;
  bool owner = geteuid() == st.st_uid || privileged();
  if ((m & S_ISUID) && !privileged() && !owner)
    return fault("cannot be edited in place: a write clears its set-user-ID bit, "
                 "and only its owner can set it again");
  if ((m & S_ISGID) && (m & S_IXGRP) && !privileged() && !(owner && in_group(st.st_gid)))
    return fault("cannot be edited in place: a write clears its set-group-ID bit, "
                 "and group %u is not one of yours", unsigned(st.st_gid));
  if (has_caps && !privileged())
    return fault("cannot be edited in place: a write removes its file capabilities, "
                 "and setting them again needs CAP_SETFCAP");
  return {};
}

}  // namespace io

namespace {


// A file that is immutable or append-only (the BSDs' and macOS's file
// flags) can be neither replaced nor written in place: refused before
// anything is made.  `name` is empty for the input, which the message's
// prefix names.
Fault check_flags(const struct stat &st, const std::string &name) {
#ifdef TOVRIN_HAVE_ST_FLAGS
  const char *what = st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE) ? "is immutable"
                     : st.st_flags & (UF_APPEND | SF_APPEND)     ? "is append-only"
                                                                 : nullptr;
  if (what) return fault("%s%s: it can be neither replaced nor written", name.c_str(), what);
#else
  (void)st, (void)name;
#endif
  return {};
}

// open_output(), or with `probe` the same decisions with nothing made that
// outlives the call and nothing written: for a dry run.
Fault make_output(const Input &in, const char *target, std::unique_ptr<Output> &out,
                  std::string &warning, bool probe) {
  return choose_output<FileOutput>(in, target, out, warning, probe,
                                   [&] { return check_flags(in.st, ""); });
}

}  // namespace

// A directory we may search but not read cannot be synced, but it still
// serves openat and renameat: POSIX's O_SEARCH opens it, which Linux calls
// O_PATH.
int io::open_dir(const std::string &path, bool &readable) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  readable = fd >= 0;
#if defined(O_SEARCH)
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_PATH)
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
  return fd;
}

// Not when it is immutable or append-only, nor when it is another user's
// file in a sticky directory that is not ours either.
Fault io::check_replaceable(const Destination &d, const struct stat &st, const char *target) {
  std::string name = "'" + escape_name(target) + "' ";
  struct stat dir;
  if (fstat(d.dir, &dir) == 0 && (dir.st_mode & S_ISVTX) && st.st_uid != geteuid() &&
      dir.st_uid != geteuid() && !privileged())
    return fault("%scannot be replaced: it is another user's file in a sticky directory",
                 name.c_str());
  return check_flags(st, name);
}

Fault open_output(const Input &in, const char *target,
                  std::unique_ptr<Output> &out, std::string &warning) {
  return make_output(in, target, out, warning, false);
}

Fault probe_output(const Input &in, const char *target, std::string &warning) {
  std::unique_ptr<Output> out;
  return make_output(in, target, out, warning, true);
}

}  // namespace tovrin
