// What the command line and the file layer need on Windows: the tool works
// in UTF-8 throughout, as on other hosts, and Windows names files and passes
// arguments in UTF-16.
#pragma once

#include <string>

namespace tovrin {

// UTF-8 to UTF-16 and back; a string that is not valid UTF-8 (or UTF-16)
// gives an empty one, which names no file.
std::wstring wide(const std::string &s);
std::string utf8(const std::wstring &s);

// The program's arguments as UTF-8, from the wide command line: the narrow
// argv of a Windows program is in the ANSI code page, which cannot hold
// every name.  They live until the program ends.
char **utf8_argv(int &argc);

// Standard output and error in binary mode: the tool writes "\n", and the
// bytes it prints are the same on every host.
void binary_stdio();

}  // namespace tovrin
