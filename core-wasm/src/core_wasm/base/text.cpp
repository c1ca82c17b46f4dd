/*
 * Decodes, encodes, trims and lower-cases UTF-8 text held as plain bytes. next_code_point is the
 * base: the backward reader, the UTF-16 conversion and the white space functions all go through
 * it, so they agree on what counts as malformed. valid_utf8 scans on its own because it groups
 * errors differently: for the bytes E2 82 41 next_code_point yields U+FFFD twice and then "A",
 * while valid_utf8 writes U+FFFD once and then "A". No state is kept between calls; positions live
 * in the caller's variables.
 */
#include "core_wasm/base/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace core_wasm::text {

// `pos` must be below s.size(), since the first byte is read without a check. Each path moves
// `pos` forward, so loops over a text end.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // `min` is the smallest value that needs this length. C0 AF decodes to 0x2F, below 0x80, and is
  // refused further down as overlong.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++pos; return replacement; }
  if (pos + len > s.size()) { ++pos; return replacement; }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) { ++pos; return replacement; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return replacement; }
  pos += len;
  return cp;
}

// `end` must be above 0 and at most s.size().
char32_t prev_code_point(std::string_view s, std::size_t& end) {
  std::size_t start = end;
  // Walk back over at most three continuation bytes to the lead byte.
  int back = 0;
  while (start > 0 && back < 4) {
    --start;
    ++back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  char32_t cp = next_code_point(s, pos);
  // The lead byte found counts only if its sequence stops exactly at `end`. For "A" followed by a
  // stray 80, decoding from "A" stops at 1 instead of 2, so the stray byte alone becomes U+FFFD.
  if (pos == end) {
    end = start;
    return cp;
  }
  --end;
  return replacement;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = replacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    char32_t cp = next_code_point(s, pos);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // ASCII without a property lookup: tab to carriage return and space.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// The result points into the bytes of `s` and is valid only as long as they are.
std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t pos = start;
    if (!is_white_space(next_code_point(s, pos))) break;
    start = pos;
  }
  std::size_t end = s.size();
  // Stopping at `start` keeps `end` above 0 for prev_code_point and makes an all-white text an
  // empty view.
  while (end > start) {
    std::size_t pos = end;
    if (!is_white_space(prev_code_point(s, pos))) break;
    end = pos;
  }
  return s.substr(start, end - start);
}

bool has_white_space(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (is_white_space(next_code_point(s, pos))) return true;
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the host's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace core_wasm::text

namespace core_wasm::text {

std::string valid_utf8(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7).
    int len = 0;
    // The narrowed ranges refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4) at the second byte already.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
    else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) len = 3;
    else if (b0 == 0xED) { len = 3; hi = 0x9F; }
    else if (b0 == 0xF0) { len = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
    if (len == 0) {
      append_utf8(out, replacement);
      ++i;
      continue;
    }
    // Take continuation bytes while they fit; a break ends the maximal subpart.
    std::size_t j = i + 1;
    int taken = 1;
    while (taken < len && j < bytes.size()) {
      unsigned char b = byte(j);
      bool fits = taken == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++j;
      ++taken;
    }
    if (taken == len) out.append(bytes.substr(i, len));
    else append_utf8(out, replacement);
    // `j` is at least i + 1, and a byte that did not fit is read again as a possible lead byte.
    i = j;
  }
  return out;
}

}  // namespace core_wasm::text
