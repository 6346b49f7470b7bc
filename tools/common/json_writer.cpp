/*
 * Streams JSON tokens into the caller's span through one gatekeeper, put, which copies bytes only
 * while nothing has failed and stops the writer for good at the first piece that will not fit.
 * Every value passes through before_value and every key through separate, and both read and update
 * the per-depth Level records: whether the container is an object, whether it has members yet, and
 * whether a key waits for its value. open pushes a Level and close pops it, so the stack always
 * mirrors the brackets written so far. Strings go through quoted, which relies on character_length
 * to tell well-formed UTF-8 from bytes to replace.
 */
#include "tools/common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace stb::json {
namespace {

// The length of the well-formed UTF-8 character of two to four bytes at the
// front of `text`, or 0 when there is none there.
std::size_t character_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, and 0xF5 and up only code points
  // beyond U+10FFFF, so they fall to the last branch and count as no character.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;   // no overlong forms
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so byte(1) is read only when the text holds it; only the second byte
  // has a lead-dependent range, e.g. E0 9F 80 is refused because 0x9F is below 0xA0, the smallest
  // second byte after E0 that is not overlong.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// What a byte at the front of `text` takes: a character, or itself alone.
std::size_t step(std::string_view text) {
  // An ASCII byte is one step, a well-formed sequence is stepped whole, and any other byte alone,
  // so a scan always moves forward.
  const std::size_t length = static_cast<unsigned char>(text[0]) < 0x80 ? 1 : character_length(text);
  return length == 0 ? 1 : length;
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes) {
  std::size_t i = 0;
  // Stops before the first step that would pass max_bytes: cutting 61 C3 A9 ("a" then é) at 2
  // bytes keeps only "a", because é would end at byte 3; a stray 0xFF counts as one byte.
  while (i < text.size()) {
    const std::size_t length = step(text.substr(i));
    if (i + length > max_bytes) {
      break;
    }
    i += length;
  }
  return text.substr(0, i);
}

Writer& Writer::begin_object() { return open(true, '{'); }
Writer& Writer::end_object() { return close(true, '}'); }
Writer& Writer::begin_array() { return open(false, '['); }
Writer& Writer::end_array() { return close(false, ']'); }

Writer& Writer::key(std::string_view name) {
  // A key is allowed only directly inside an object and not right after another key; anything else
  // marks the writer failed without writing.
  if (failed_ || depth_ == 0 || !levels_[depth_ - 1].object || levels_[depth_ - 1].after_key) {
    failed_ = true;
    return *this;
  }
  separate();
  quoted(name);
  put(layout_.spaces ? ": " : ":");
  // after_key lets the next value call take exactly one value for this key, and blocks a second
  // key or a close until that value arrives.
  levels_[depth_ - 1].after_key = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  if (before_value()) {
    quoted(text);
  }
  return *this;
}

Writer& Writer::null() { return literal("null"); }
Writer& Writer::boolean(bool value) { return literal(value ? "true" : "false"); }

Writer& Writer::string_or_null(std::string_view text) { return text.empty() ? null() : string(text); }

Writer& Writer::signed_number(std::int64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return literal({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

Writer& Writer::unsigned_number(std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return literal({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

Writer& Writer::number(double value) {
  if (!std::isfinite(value)) {
    return null();
  }
  std::array<char, 32> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return literal({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

Writer& Writer::fixed(double value, int decimals) {
  if (!std::isfinite(value)) {
    return null();
  }
  // The largest double has 309 digits before the point.
  std::array<char, 400> digits{};
  // Negative decimals count as zero; if the text still does not fit the 400 bytes, to_chars
  // reports an error and the writer is marked failed, while overflowed stays false.
  const auto [end, error] = std::to_chars(digits.data(), digits.data() + digits.size(), value,
                                          std::chars_format::fixed, decimals < 0 ? 0 : decimals);
  if (error != std::errc{}) {
    failed_ = true;
    return *this;
  }
  return literal({digits.data(), static_cast<std::size_t>(end - digits.data())});
}

Writer& Writer::line_end() {
  // The newline is still passed to put after a failure, but put drops it then, so a line end only
  // ever follows a complete top-level value.
  if (depth_ != 0 || !top_written_) {
    failed_ = true;
  }
  put("\n");
  return *this;
}

Writer& Writer::literal(std::string_view text) {
  if (before_value()) {
    put(text);
  }
  return *this;
}

Writer& Writer::open(bool object, char bracket) {
  if (!before_value()) {
    return *this;
  }
  // max_depth bounds levels_: a 33rd nested open fails the writer instead of indexing past the
  // array.
  if (depth_ == max_depth) {
    failed_ = true;
    return *this;
  }
  put({&bracket, 1});
  // The new Level starts empty, so its first member gets no comma.
  levels_[depth_++] = Level{object, true, false};
  return *this;
}

Writer& Writer::close(bool object, char bracket) {
  // A close must match the innermost container's kind and must not leave a key without its value,
  // e.g. {"a": } fails here.
  if (failed_ || depth_ == 0 || levels_[depth_ - 1].object != object || levels_[depth_ - 1].after_key) {
    failed_ = true;
    return *this;
  }
  --depth_;
  // The closing bracket gets its own line only when the container had members and sat at a level
  // that breaks lines; an empty one closes as {} or [].
  if (!levels_[depth_].empty && depth_ < layout_.line_levels) {
    line_break(depth_);
  }
  put({&bracket, 1});
  return *this;
}

// Takes the place of the next value: after its key in an object, after a
// comma in an array, or as the one value at the top.
bool Writer::before_value() {
  if (failed_) {
    return false;
  }
  if (depth_ == 0) {
    if (top_written_) {
      failed_ = true;
      return false;
    }
    top_written_ = true;
    return true;
  }
  Level& level = levels_[depth_ - 1];
  // In an object the value takes up the pending key; in an array the value is a new member, so
  // separate writes its comma and spacing here.
  if (level.object) {
    if (!level.after_key) {
      failed_ = true;
      return false;
    }
    level.after_key = false;
  } else {
    separate();
  }
  return true;
}

// Before a member of the innermost container: a comma after the one before,
// then a line of its own or a space.
void Writer::separate() {
  Level& level = levels_[depth_ - 1];
  if (!level.empty) {
    put(",");
  }
  // The indent uses depth_, one more than the container's level, so members sit one step deeper
  // than their brackets: with readable, the top object's members get two spaces and its close
  // none; beyond line levels a space follows only a comma, giving [1, 2].
  if (depth_ - 1 < layout_.line_levels) {
    line_break(depth_);
  } else if (!level.empty && layout_.spaces) {
    put(" ");
  }
  level.empty = false;
}

void Writer::line_break(int depth) {
  put("\n");
  for (int i = 0; i < depth; ++i) {
    put("  ");
  }
}

void Writer::put(std::string_view text) {
  if (failed_) {
    return;
  }
  // The subtraction cannot wrap, as size_ never exceeds the buffer's size; a piece that does not
  // fit is not written at all, so the text ends at the last whole piece.
  if (buffer_.size() - size_ < text.size()) {
    failed_ = true;
    overflowed_ = true;
    return;
  }
  std::memcpy(buffer_.data() + size_, text.data(), text.size());
  size_ += text.size();
}

void Writer::quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  put("\"");
  std::size_t i = 0;
  // Stops as soon as a put fails, so a long string in a full buffer costs no further work.
  while (i < text.size() && !failed_) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = c < 0x80 ? 1 : character_length(text.substr(i));
    // The code point, where it is a control character the escape names.
    unsigned point = c;
    // Only two-byte characters are decoded, since U+0080 to U+009F, the one range above ASCII the
    // escape covers, is exactly C2 80 to C2 9F; longer characters keep point at their lead byte,
    // 0xE0 or more, which never meets the escape test.
    if (length == 2) {
      point = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    }
    // Each bad byte becomes one U+FFFD and scanning resumes at the next byte: a lone C3 before '('
    // gives U+FFFD, then the parenthesis as it is.
    if (length == 0) {
      put(replacement);
      i += 1;
    } else if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) {
      const char escape[] = {'\\', 'u', '0', '0', hex[point >> 4], hex[point & 0xF]};
      put({escape, sizeof escape});
      i += length;
    } else if (c == '"' || c == '\\') {
      const char escape[] = {'\\', static_cast<char>(c)};
      put({escape, sizeof escape});
      i += 1;
    } else {
      put(text.substr(i, length));
      i += length;
    }
  }
  put("\"");
}

// character_length reads the first byte without a size check, so empty text is answered here.
std::size_t utf8_character(std::string_view text) { return text.empty() ? 0 : character_length(text); }

}  // namespace stb::json
