/*
 * Converts text between UTF-8 and UTF-16, measuring first and filling second, builds the argument
 * list on that conversion, and switches the output streams to binary.
 */
#include "io/win32/win32.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

namespace tovrin {

std::wstring wide(const std::string &s) {
  if (s.empty()) return {};
  // Given an explicit length, the count includes no terminator; invalid UTF-8 makes it 0, and so
  // the result empty.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), int(s.size()), w.data(), n);
  // A name with a NUL in it would name a shorter one.
  return w.find(L'\0') == std::wstring::npos ? w : std::wstring();
}

std::string utf8(const std::wstring &w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(n > 0 ? n : 0, '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, w.data(), int(w.size()), s.data(), n,
                        nullptr, nullptr);
  return s;
}

char **utf8_argv(int &argc) {
  static std::vector<std::string> args;
  static std::vector<char *> argv;
  wchar_t **w = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; w && i < argc; i++) args.push_back(utf8(w[i]));
  LocalFree(w);
  // When the command line could not be split, args is empty: argc becomes 0 and argv holds just
  // the null pointer.
  argc = int(args.size());
  // Pointers are taken only once args is complete, since growing it can move the strings and the
  // characters of short ones.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv.data();
}

void binary_stdio() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace tovrin
