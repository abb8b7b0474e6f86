// What a run over many files asks of the file layer besides each file's
// input and output: which files it has edited already, how many results
// may wait at once, and the directory syncs that make a batch's renames
// durable.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "io/output.h"

namespace tovrin {

// A descriptor among 0, 1 and 2 that the caller closed would be the next
// one open() returns: the file being edited would become standard error,
// and a warning would be written into it.  /dev/null takes their places.
void fill_standard_descriptors();

// How many results may wait at once: each holds three descriptors (the
// file, its directory and the new file).
size_t batch_limit();

// Every file a run has edited or made, with the name that first reached
// it: another name of the same file (the same path again, a symbolic link,
// a hard link) is not edited a second time.
class EditedFiles {
 public:
  // The name that first reached the file `path` names now, or null.
  const std::string *edited_as(const char *path) const;
  const std::string *edited_as(const Input &in) const { return find(in.st); }
  // Records the input, under the name that reached it first.
  void note(const Input &in, const std::string &name) { note(in.st, name); }
  // Records the file that holds an installed result: a new inode that
  // replaced the target, or the target edited in place.
  void note_result(const Output &out, const std::string &name);

 private:
  // A file is known by its device and inode, and by its change time: an
  // inode freed once its file was replaced may be reused by a new file,
  // which is another file, with another change time.
  struct Edited {
    timespec ctime;
    std::string name;
  };
  const std::string *find(const struct stat &st) const;
  void note(const struct stat &st, const std::string &name);
  std::map<std::pair<dev_t, ino_t>, Edited> edited_;
};

// The directories of a batch's renames, each synced once.
class DirSyncs {
 public:
  // The directory of `in`, into which `file` was renamed.
  void add(const Input &in, const std::string &file);
  // Syncs each directory; the files of those that failed, with the fault.
  std::vector<std::pair<std::string, Fault>> sync();

 private:
  struct Dir {
    dev_t dev;
    ino_t ino;
    int fd;
    std::vector<std::string> files;
  };
  std::vector<Dir> dirs_;
};

}  // namespace tovrin
