// The file layer on Windows (output.h), through the wide Win32 API: every
// name the command line gives is UTF-8, and is converted to UTF-16 here.
//
// Windows has no rename over a file that another program holds open without
// FILE_SHARE_DELETE, and no inode that lives on for a program that has the
// old file open.  So the input is opened with DELETE access and shared for
// reading (and deleting) only: a program that writes it, or holds it open
// without sharing its deletion, makes the open fail at once, before
// anything is made, and no other program can write it while the run holds
// it.  The input is read into memory, not mapped: a file with a mapped view
// cannot be replaced.  The result is written to a new, hidden file beside
// the target, flushed to the disk, and takes the target's place with
// ReplaceFileW (which keeps the target's attributes and security) or, for
// -o, MoveFileExW with MOVEFILE_WRITE_THROUGH.
#include "io/output.h"

#include <windows.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "core/escape.h"
#include "io/win32/win32.h"

namespace tovrin {
namespace {

using ull = unsigned long long;

// A full path as the Win32 calls take it: with the "\\?\" prefix, which
// lifts the limit of MAX_PATH (260) characters and leaves the name as it is
// (GetFullPathNameW has resolved "." and ".." and made every '/' a '\').
std::wstring win_path(const std::string &full) {
  std::wstring w = wide(full);
  if (w.size() > 2 && w[1] == L':' && w[2] == L'\\') return L"\\\\?\\" + w;
  if (w.size() > 2 && w[0] == L'\\' && w[1] == L'\\' && w[2] != L'?' && w[2] != L'.')
    return L"\\\\?\\UNC\\" + w.substr(2);
  return w;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// The C library's errno for a Win32 error, so that the messages read as
// they do on other hosts ("No such file or directory", "Permission denied").
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_INVALID_NAME: return EINVAL;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EACCES;
  }
}

Fault sys_fault(const char *what, DWORD err) {
  Fault f = fault("%s (%s)", what, strerror(errno_of(err)));
  f.no_space = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
  return f;
}

// Another program has the file open in a way that the run cannot share.
bool held_by_another(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION;
}

Fault held_fault() {
  return fault("another program has it open; close it and try again");
}

// A file's identity: its volume and its index there, which a replaced file
// does not keep; and its size.
struct Identity {
  DWORD volume = 0;
  uint64_t index = 0, size = 0;
  bool operator==(const Identity &) const = default;
};

bool identity(HANDLE h, Identity &id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow,
        uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow};
  return true;
}

// What a name names now, opened for no access and shared with everyone, so
// that looking does not disturb another program.
bool named_identity(const std::wstring &path, Identity &id) {
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = identity(h, id);
  CloseHandle(h);
  return ok;
}

std::wstring input_path(const Input &in) { return win_path(in.dir_path + "\\" + in.base); }

bool still_named(const Input &in) {
  Identity named, opened;
  return named_identity(input_path(in), named) && identity(handle_of(in.fd), opened) &&
         named == opened && opened.size == uint64_t(in.st.st_size);
}

// The directory of `path` (full, as GetFullPathNameW gives it) and the
// file's name in it.
void split(const std::string &path, std::string &dir, std::string &base) {
  size_t sep = path.find_last_of("\\/");
  dir = sep == std::string::npos ? "." : path.substr(0, sep);
  base = sep == std::string::npos ? path : path.substr(sep + 1);
}

bool full_path(const char *path, std::string &full) {
  std::wstring w = wide(path);
  if (w.empty()) return false;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  std::wstring out(n, L'\0');
  if (!n || !(n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr))) return false;
  out.resize(n);
  full = utf8(out);
  return true;
}

// Waits for another run's lock, as the POSIX builds' flock does: a range far
// past any file's end, which no reader of the file ever meets.
bool lock_file(HANDLE h, bool wait) {
  OVERLAPPED at = {};
  at.Offset = 0xffffffff;
  at.OffsetHigh = 0x7fffffff;
  return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY), 0, 1, 0,
                    &at);
}

Fault open_locked(Input &in, bool lock, const std::function<void()> &before_wait) {
  std::wstring path = input_path(in);
  // A run that edits must be able to replace the file; a reader lets other
  // programs go on writing it.
  DWORD access = GENERIC_READ | (lock ? DELETE : 0);
  DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE | (lock ? 0 : FILE_SHARE_WRITE);
  for (int tries = 0; tries < 100; tries++) {
    HANDLE h = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (held_by_another(err)) return held_fault();
      return fault("cannot be opened (%s)", strerror(errno_of(err)));
    }
    in.fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    if (in.fd < 0) {
      CloseHandle(h);
      return fault("cannot be opened (%s)", strerror(EMFILE));
    }
    if (!lock) return {};
    if (!lock_file(h, false)) {
      if (before_wait) before_wait();
      if (!lock_file(h, true)) return sys_fault("cannot lock the file", GetLastError());
    }
    Identity named, opened;
    if (named_identity(path, named) && identity(h, opened) && named == opened) return {};
    _close(in.fd);
    in.fd = -1;
  }
  return changed_fault();
}

// Reads the whole file: `size` bytes into a new buffer.
Fault read_all(HANDLE h, uint64_t size, Image &img) {
  auto *p = static_cast<uint8_t *>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                                PAGE_READWRITE));
  if (!p) return fault("is not readable (%s)", strerror(ENOMEM));
  for (uint64_t done = 0; done < size;) {
    DWORD n = 0, want = DWORD(std::min<uint64_t>(size - done, 1u << 30));
    if (!ReadFile(h, p + done, want, &n, nullptr) || n == 0) {
      DWORD err = n == 0 ? ERROR_HANDLE_EOF : GetLastError();
      VirtualFree(p, 0, MEM_RELEASE);
      return held_by_another(err) ? held_fault()
                                  : fault("is not readable (%s)", strerror(errno_of(err)));
    }
    done += n;
  }
  img = {p, size};
  return {};
}

}  // namespace

Fault changed_fault() {
  return fault("changed while it was being edited; nothing written");
}

Fault open_input(const char *path, Input &in, bool lock,
                 const std::function<void()> &before_wait) {
  close_input(in);
  in.path = path;
  // Windows syncs no directory: a rename with MOVEFILE_WRITE_THROUGH is
  // durable when it returns.
  in.dir_synced = false;
  std::string full;
  if (!full_path(path, full)) return fault("cannot be opened (%s)", strerror(ENOENT));
  split(full, in.dir_path, in.base);
  DWORD attrs = GetFileAttributesW(win_path(full).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return fault("cannot be opened (%s)", strerror(EISDIR));
  Fault f = open_locked(in, lock, before_wait);
  HANDLE h = f ? INVALID_HANDLE_VALUE : handle_of(in.fd);
  Identity id;
  if (!f && GetFileType(h) != FILE_TYPE_DISK) f = fault("not a regular file");
  if (!f && !identity(h, id)) f = sys_fault("cannot stat the file", GetLastError());
  if (!f) {
    in.st = {};
    in.st.st_mode = S_IFREG | ((attrs & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
    in.st.st_size = decltype(in.st.st_size)(id.size);
    in.st.st_nlink = 1;
    in.st.st_dev = id.volume;
  }
  if (!f && id.size > SIZE_MAX)
    f = fault("file of %llu bytes is too large to map", ull(id.size));
  if (!f && id.size == 0) f = fault("is empty: not an ELF file");
  if (!f) f = read_all(h, id.size, in.img);
  if (f) close_input(in);
  return f;
}

void unmap_input(Input &in) {
  if (in.img.data) VirtualFree(in.img.data, 0, MEM_RELEASE);
  in.img = {nullptr, 0};
}

void close_input(Input &in) {
  unmap_input(in);
  if (in.fd >= 0) _close(in.fd);  // closes the handle, and with it the lock
  in.fd = in.dir = -1;
}

bool moved_or_resized(const Input &in) { return !still_named(in); }

// The run holds the file shared for reading only: no other program can
// have written it, so its name naming it still is what remains to check.
Fault check_unchanged(const Input &in) {
  return still_named(in) ? Fault{} : changed_fault();
}

namespace {

// The result, built in memory and written to a new hidden file beside the
// target when it is committed.
class FileOutput : public Output {
 public:
  FileOutput(const Input &in, std::string dir, std::string base, bool replace)
      : in_(in), dir_(std::move(dir)), base_(std::move(base)), replace_(replace) {}
  ~FileOutput() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (!temp_.empty()) DeleteFileW(temp_.c_str());
  }

  Fault build(const Layout &l, Image &result) override {
    if (Fault f = check_layout(l, in_.img.size)) return f;
    bytes_.assign(l.new_size, '\0');
    lay_out(in_.img, l, reinterpret_cast<uint8_t *>(bytes_.data()));
    result = {reinterpret_cast<uint8_t *>(bytes_.data()), l.new_size};
    return {};
  }

  Fault commit() override {
    if (Fault f = write_temporary()) return f;
    if (Fault f = check_unchanged(in_)) return f;
    std::wstring target = win_path(dir_ + "\\" + base_);
    // ReplaceFileW gives the new file the target's attributes, security
    // and creation time; where the volume cannot, a plain rename does.
    BOOL ok = replace_ && ReplaceFileW(target.c_str(), temp_.c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!ok)
      ok = MoveFileExW(temp_.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
      DWORD err = GetLastError();
      if (held_by_another(err)) return held_fault();
      return sys_fault("cannot replace the file", err);
    }
    temp_.clear();
    return {};
  }

 private:
  // The new file, under a hidden name that no other run picks, written
  // whole and flushed to the disk.
  Fault write_temporary() {
    for (unsigned n = 0; n < 100 && h_ == INVALID_HANDLE_VALUE; n++) {
      char suffix[32];
      snprintf(suffix, sizeof suffix, ".tovrin-%lu-%u", GetCurrentProcessId(), n);
      temp_ = win_path(dir_ + "\\." + base_ + suffix);
      h_ = CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_HIDDEN, nullptr);
      if (h_ == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (h_ == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      temp_.clear();
      Fault f = fault("cannot create a file in '%s' (%s)", escape_name(dir_.c_str()).c_str(),
                      strerror(errno_of(err)));
      f.no_space = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
      return f;
    }
    for (size_t done = 0; done < bytes_.size();) {
      DWORD n = 0, want = DWORD(std::min<size_t>(bytes_.size() - done, 1u << 30));
      if (!WriteFile(h_, bytes_.data() + done, want, &n, nullptr))
        return sys_fault("cannot write the new file", GetLastError());
      done += n;
    }
    if (!FlushFileBuffers(h_)) return sys_fault("cannot sync the new file", GetLastError());
    // The hidden attribute was for the file while it was being made.
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    DWORD attrs = GetFileAttributesW(temp_.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES)
      SetFileAttributesW(temp_.c_str(), attrs & ~FILE_ATTRIBUTE_HIDDEN);
    return {};
  }

  const Input &in_;
  std::string dir_, base_;
  bool replace_;
  std::string bytes_;
  std::wstring temp_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Where the result goes, and whether it can go there, with nothing made.
Fault destination(const Input &in, const char *target, std::string &dir, std::string &base,
                  bool &replace) {
  replace = true;
  dir = in.dir_path;
  base = in.base;
  if (target) {
    std::string full;
    if (!full_path(target, full))
      return fault("cannot resolve '%s' (%s)", escape_name(target).c_str(), strerror(ENOENT));
    split(full, dir, base);
    DWORD attrs = GetFileAttributesW(win_path(dir).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fault("cannot use the directory of '%s' (%s)", escape_name(target).c_str(),
                   strerror(attrs == INVALID_FILE_ATTRIBUTES ? ENOENT : ENOTDIR));
    Identity named, opened;
    replace = named_identity(win_path(full), named) && identity(handle_of(in.fd), opened) &&
              named == opened;
    if (replace) return destination(in, nullptr, dir, base, replace);
    attrs = GetFileAttributesW(win_path(full).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
      return fault("cannot replace '%s' (%s)", escape_name(target).c_str(), strerror(EISDIR));
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
      return fault("cannot replace '%s': it is read-only", escape_name(target).c_str());
    return {};
  }
  // The read-only attribute is the owner's word that the file must not
  // change: it is neither replaced nor written, as the other hosts refuse
  // an immutable file.
  if (in.st.st_mode & S_IWRITE) return {};
  return fault("is read-only: it can be neither replaced nor written");
}

}  // namespace

Fault open_output(const Input &in, const char *target, std::unique_ptr<Output> &out,
                  std::string &warning) {
  out.reset();
  warning.clear();
  std::string dir, base;
  bool replace;
  if (Fault f = destination(in, target, dir, base, replace)) return f;
  out = std::make_unique<FileOutput>(in, dir, base, replace);
  return {};
}

Fault probe_output(const Input &in, const char *target, std::string &warning) {
  warning.clear();
  std::string dir, base;
  bool replace;
  return destination(in, target, dir, base, replace);
}

}  // namespace tovrin
