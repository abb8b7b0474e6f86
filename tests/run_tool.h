// Runs the built tovrin binary on a scratch file and captures what it did.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
    std::filesystem::path p = std::filesystem::temp_directory_path() /
                              ("tovrin-test-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(p);
    std::string d = p.generic_string();
#else
    char tmpl[] = "/tmp/tovrin-test-XXXXXX";
    std::string d = mkdtemp(tmpl);
#endif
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

#ifdef _WIN32
// One argument of a Windows command line, quoted as the C runtime's and
// CommandLineToArgvW's parsers read it back: backslashes are literal except
// before a quote.
inline std::wstring quoted(const std::wstring &a) {
  std::wstring q = L"\"";
  for (size_t i = 0;; i++) {
    size_t slashes = 0;
    while (i < a.size() && a[i] == L'\\') i++, slashes++;
    if (i == a.size()) {
      q.append(2 * slashes, L'\\');
      break;
    }
    q.append(a[i] == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    q += a[i];
  }
  return q + L"\"";
}

inline std::wstring wide_arg(const std::string &s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

inline HANDLE output_file(const std::string &path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(wide_arg(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline RunResult run_tool(const std::vector<std::string> &args, int limit_ms = 0) {
  std::string out = scratch_dir() + "/stdout", err = scratch_dir() + "/stderr";
  // A test built here runs under Wine, where the build's absolute paths are
  // on drive Z:.
  std::string bin = TOVRIN_BIN;
  if (bin[0] == '/') bin = "Z:" + bin;
  std::wstring line = quoted(wide_arg(bin));
  for (const std::string &a : args) line += L" " + quoted(wide_arg(a));
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = output_file(out);
  si.hStdError = output_file(err);
  PROCESS_INFORMATION pi;
  RunResult r;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    if (WaitForSingleObject(pi.hProcess, limit_ms ? DWORD(limit_ms) : INFINITE) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 137);
      WaitForSingleObject(pi.hProcess, INFINITE);
      r.timed_out = true;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.status = int(code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(si.hStdOutput);
  CloseHandle(si.hStdError);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}
#else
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
#endif

}  // namespace tovrin::test
