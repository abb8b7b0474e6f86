// Runs the built tovrin binary on a scratch file and captures what it did.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace tovrin::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool timed_out = false;  // killed when its time ran out
};

// In blocks, not a character at a time: outputs run to megabytes, and the
// 32-bit builds read them under an emulator.
inline std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream all;
  all << f.rdbuf();
  return all.str();
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

// A fresh scratch directory per test binary run.
inline std::string scratch_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/tovrin-test-XXXXXX";
    std::string d = mkdtemp(tmpl);
    // Removed when the test binary ends, whatever the tests left in it.
    static struct Remove {
      std::string path;
      ~Remove() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } remove{d};
    return d;
  }();
  return dir;
}

// With `limit_ms`, a run still going after that long is killed.
inline RunResult run_tool(const std::vector<std::string> &args, int limit_ms = 0) {
  std::string out = scratch_dir() + "/stdout", err = scratch_dir() + "/stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words;
#ifdef TOVRIN_EMULATOR
  // A tool built for another machine runs under its emulator.
  std::istringstream emulator(TOVRIN_EMULATOR);
  for (std::string w; emulator >> w;) words.push_back(w);
#endif
  words.push_back(TOVRIN_BIN);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (auto &a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  RunResult r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int ws;
    for (int waited = 0; limit_ms && waitpid(pid, &ws, WNOHANG) == 0; waited += 2) {
      if (waited >= limit_ms) {
        kill(pid, SIGKILL);
        r.timed_out = true;
        break;
      }
      usleep(2000);
    }
    if (!limit_ms || r.timed_out) waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

}  // namespace tovrin::test
