// What a run over many files asks of the file layer, on Windows.
#include "io/batch.h"

#include "io/win32/win32.h"

namespace tovrin {

// A Windows program started without standard handles has none, not
// closed descriptors that a file could take; what remains is to keep the
// C library from turning "\n" into "\r\n".
void fill_standard_descriptors() { binary_stdio(); }

// Handles are not limited as descriptors are.
size_t batch_limit() { return 256; }

// The C library's struct stat has no inode numbers there: a file named
// twice is edited twice, and the second run finds the first one's result.
const std::string *EditedFiles::edited_as(const char *) const { return nullptr; }
const std::string *EditedFiles::find(const struct stat &) const { return nullptr; }
void EditedFiles::note(const struct stat &, const std::string &) {}
void EditedFiles::note_result(const Output &, const std::string &) {}

// A rename with MOVEFILE_WRITE_THROUGH is durable when it returns, and
// Windows syncs no directory (Input::dir_synced is false there).
void DirSyncs::add(const Input &, const std::string &) {}
std::vector<std::pair<std::string, Fault>> DirSyncs::sync() { return {}; }

}  // namespace tovrin
