/*
 * Decodes, encodes and classifies single code points on top of utf8proc, with ASCII and
 * out-of-range values settled before the library is asked.
 */
#include "base/utf8.h"

#include <cstdint>

#include <utf8proc.h>

namespace vozava::utf8 {

Rune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // Width 1 on failure keeps RuneCount's loop advancing, one bad byte at a time.
  if (n <= 0 || cp < 0) return {kRuneError, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

void Append(std::string& out, char32_t r) {
  // Replacing values that have no encoding first means that between 1 and 4 bytes are written,
  // which `buf` can hold.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s.substr(i)).width) ++n;
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  const utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Relies on the order of utf8proc's enum: letters through symbols are contiguous, with
  // unassigned before them and separators after.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

int Width(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r > 0x10FFFF) return 1;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
}

}  // namespace vozava::utf8
