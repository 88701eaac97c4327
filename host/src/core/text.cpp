/*
 * Cleans and shortens text that may hold broken UTF-8. The public functions walk their input with
 * nextCodePoint, which moves the index forward on each call, valid or not, so their loops end.
 * sanitizeUtf8 and trimSpace copy the original bytes by position, while truncateUtf16 and oneLine
 * first write code points out again through appendUtf8. trimSpace therefore leaves invalid bytes
 * inside its result as they were.
 */
#include "core/text.hpp"

#include <cstdint>

namespace tagarel {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void appendUtf8(std::string& out, uint32_t cp) {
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

// Reads one code point at i; on an invalid sequence returns false and advances past its maximal invalid prefix.
bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  int len;
  uint32_t min;
  // Bounds for the second byte alone, narrowed below for some lead bytes to keep out overlong
  // forms, surrogates and values above U+10FFFF: E0 80 80 fails at its second byte, since E0 needs
  // at least A0 there.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return false;
  }
  size_t k = i + 1;
  for (int n = 1; n < len; ++n, ++k) {
    if (k >= s.size()) {
      i = k;
      return false;
    }
    const unsigned char t = b(k);
    const unsigned char l = n == 1 ? lo : 0x80, h = n == 1 ? hi : 0xBF;
    if (t < l || t > h) {
      // The offending byte is not consumed, since it may start a character itself: C3 41 gives one
      // U+FFFD and then A.
      i = k;
      return false;
    }
    cp = (cp << 6) | (t & 0x3F);
  }
  i = k;
  return cp >= min;
}
}  // namespace

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t start = i;
    uint32_t cp;
    if (nextCodePoint(s, i, cp)) out.append(s.substr(start, i - start));
    else out += kReplacement;
  }
  return out;
}

std::string truncateUtf16(std::string_view utf8, size_t maxUnits) {
  std::string out;
  size_t i = 0, units = 0;
  while (i < utf8.size()) {
    uint32_t cp;
    if (!nextCodePoint(utf8, i, cp)) cp = 0xFFFD;
    // A character above U+FFFF takes a surrogate pair, kept or dropped whole: with maxUnits 3, two
    // letters and an emoji leave the two letters.
    const size_t w = cp >= 0x10000 ? 2 : 1;
    if (units + w > maxUnits) break;
    units += w;
    appendUtf8(out, cp);
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  // Decoded as code points so that no-break spaces and the like go as well.
  const auto isSpace = [](uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
  };
  size_t i = 0, begin = std::string_view::npos, end = 0;
  while (i < s.size()) {
    const size_t start = i;
    uint32_t cp;
    if (!nextCodePoint(s, i, cp)) cp = 0xFFFD;
    if (!isSpace(cp)) {
      if (begin == std::string_view::npos) begin = start;
      // Moves on with each character that is no space, so inner spaces survive: " a b " gives
      // begin 1 and end 4.
      end = i;
    }
  }
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, end - begin));
}

std::string oneLine(std::string_view utf8, size_t maxChars) {
  std::string flat;
  flat.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    uint32_t cp;
    if (!nextCodePoint(utf8, i, cp)) cp = 0xFFFD;
    const bool breaks = (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
    if (breaks || cp == ' ') {
      // Skipped at the start and after another space, which is what folds runs; one trailing space
      // can remain for trimSpace.
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else if (cp >= 0x20 && (cp < 0x7F || cp > 0x9F)) {
      appendUtf8(flat, cp);
    }
  }
  std::string line = trimSpace(flat);
  std::string out;
  size_t chars = 0, lastLen = 0;
  for (i = 0; i < line.size();) {
    const size_t start = i;
    uint32_t cp;
    nextCodePoint(line, i, cp);  // valid by now
    // With maxChars 5, "abcdefg" gets here at f, drops e and returns "abcd…"; "abc defg" loses d
    // and then the space, giving "abc…".
    if (++chars > maxChars) {
      // Room for the ellipsis: the last code point kept goes, and so does a space before it.
      out.resize(out.size() - lastLen);
      return maxChars > 0 ? trimSpace(out) + "…" : std::string();
    }
    // Counted in bytes, since the character to take back may be several long.
    lastLen = i - start;
    out.append(line, start, i - start);
  }
  return out;
}

}  // namespace tagarel
