// Names read from a file, made safe to print on one terminal line.
//
// Symbol names are bytes, not text: a damaged or hostile library can hold a
// newline, an escape sequence or bytes that are not UTF-8.  Valid UTF-8 is
// printed as it is; control characters (C0, DEL and the C1 range U+0080 to
// U+009F, which some terminals obey) and every byte of an invalid sequence
// are written as \xNN.
#pragma once

#include <cstdint>
#include <string>

namespace tovrin {

// The length of the valid UTF-8 sequence at `s` (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.  `s` ends with NUL.
inline int utf8_length(const unsigned char *s) {
  unsigned char c = s[0];
  int n;
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) n = 3, lo = c == 0xe0 ? 0xa0 : 0x80,
                                   hi = c == 0xed ? 0x9f : 0xbf;
  else if (c >= 0xf0 && c <= 0xf4) n = 4, lo = c == 0xf0 ? 0x90 : 0x80,
                                   hi = c == 0xf4 ? 0x8f : 0xbf;
  else return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (int i = 2; i < n; i++)
    if (s[i] < 0x80 || s[i] > 0xbf) return 0;  // also stops at the NUL
  return n;
}

inline std::string escape_name(const char *name) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  auto *s = reinterpret_cast<const unsigned char *>(name);
  while (*s) {
    int n = *s < 0x80 ? 1 : utf8_length(s);
    bool c1 = n == 2 && s[0] == 0xc2 && s[1] < 0xa0;
    if (n == 0 || c1 || *s < 0x20 || *s == 0x7f) {
      for (int i = 0; i < (c1 ? 2 : 1); i++, s++)
        out += {'\\', 'x', hex[*s >> 4], hex[*s & 15]};
      continue;
    }
    out.append(reinterpret_cast<const char *>(s), n);
    s += n;
  }
  return out;
}

// Whether `name` holds a byte that would end or disturb a line of output:
// a C0 control byte or DEL.
inline bool breaks_line(const char *name) {
  for (auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
    if (*p < 0x20 || *p == 0x7f) return true;
  return false;
}

}  // namespace tovrin
