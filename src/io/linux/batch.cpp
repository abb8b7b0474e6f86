/*
 * Bookkeeping for a run over many files: which files it has already edited, and which directories
 * still need a sync. Both are keyed by device and inode, so different paths to one file or
 * directory meet in one entry.
 */
#include "io/batch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "io/common.h"

namespace tovrin {

void fill_standard_descriptors() {
  // open() returns the lowest free descriptor, so going upwards makes each gap fill itself.
  for (int fd = 0; fd < 3; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got != fd) exit(1);  // nothing can be said safely
  }
}

size_t batch_limit() {
  struct rlimit r;
  rlim_t n = getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : 256;
  // A limit of 256 gives (256 - 64) / 3 = 64; 1024 gives 320, cut to 256.
  return size_t(std::clamp<rlim_t>((n > 64 ? n - 64 : 0) / 3, 1, 256));
}

const std::string *EditedFiles::edited_as(const char *path) const {
  struct stat st;
  return stat(path, &st) == 0 ? find(st) : nullptr;
}

const std::string *EditedFiles::find(const struct stat &st) const {
  auto it = edited_.find({st.st_dev, st.st_ino});
  // A different change time means the inode was touched since it was noted, or its number reused,
  // so it no longer counts as edited.
  if (it == edited_.end() || !io::same_time(it->second.ctime, io::changed(st))) return nullptr;
  return &it->second.name;
}

// Again, after an edit that changed the file, it keeps its first name.
void EditedFiles::note(const struct stat &st, const std::string &name) {
  auto [it, added] = edited_.try_emplace({st.st_dev, st.st_ino}, Edited{io::changed(st), name});
  if (!added) it->second.ctime = io::changed(st);
}

void EditedFiles::note_result(const Output &out, const std::string &name) {
  struct stat st;
  // A FileOutput answers only once committed; before that nothing is noted.
  if (out.result_file(st)) note(st, name);
}

void DirSyncs::add(const Input &in, const std::string &file) {
  struct stat st;
  if (!in.dir_synced || fstat(in.dir, &st)) return;
  auto d = std::find_if(dirs_.begin(), dirs_.end(), [&](const Dir &x) {
    return x.dev == st.st_dev && x.ino == st.st_ino;
  });
  // sync() uses this very descriptor, so it must stay open until then.
  if (d == dirs_.end()) d = dirs_.insert(dirs_.end(), Dir{st.st_dev, st.st_ino, in.dir, {}});
  d->files.push_back(file);
}

std::vector<std::pair<std::string, Fault>> DirSyncs::sync() {
  std::vector<std::pair<std::string, Fault>> failed;
  for (const Dir &d : dirs_) {
    // EINVAL means the file system cannot sync a directory, which is no failure.
    if (fsync(d.fd) == 0 || errno == EINVAL) continue;
    Fault f = fault("the file is replaced, but its directory cannot be synced (%s)",
                    strerror(errno));
    for (const std::string &file : d.files) failed.emplace_back(file, f);
  }
  dirs_.clear();
  return failed;
}

}  // namespace tovrin
