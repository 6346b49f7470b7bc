// Writes JSON into a buffer the caller owns; allocates nothing.
//
//   std::array<char, 256> buffer;
//   json::Writer w(buffer);
//   w.begin_object().key("port").string(name).key("box").number(7).end_object();
//   if (!w.ok()) { /* did not fit, or was out of place */ }
//   use(w.text());  // {"port":"...","box":7}
//
// The writer places the commas, colons and quotes itself. Every string,
// key or value, is escaped by one rule, so the output is valid JSON in
// valid UTF-8 whatever the text holds:
// - '"' and '\' as \" and \\;
// - control characters (U+0000-001F, U+007F-009F) as \u00XX;
// - each byte that is not part of a well-formed UTF-8 character (0xFF, a
//   lone continuation byte, an overlong form, a surrogate, a character cut
//   short) as U+FFFD, the replacement character;
// - every other character as it is, in UTF-8.
//
// When something does not fit (overflowed()) or comes out of place (a value
// without its key in an object, a key in an array, a close that does not
// match, a second value at the top), the writer stops: ok() turns false and
// text() keeps only what was written before, which is not a whole value.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace stb::json {

// Where the writer puts line ends and spaces. Containers opened fewer than
// `line_levels` levels deep put each member on a line of its own, indented
// two spaces a level; deeper ones stay on one line. `spaces` puts a space
// after each ':' and after each ',' within a line.
struct Layout {
  int line_levels = 0;
  bool spaces = false;
};
// One line without a space: JSON Lines, HTTP bodies.
inline constexpr Layout compact{};
// For people: the top object and its containers a member a line, anything
// deeper on one line.
inline constexpr Layout readable{2, true};

// The length of the well-formed UTF-8 character of two to four bytes at the
// front of `text`, or 0 when there is none (an overlong form, a surrogate,
// above U+10FFFF, cut short). Also for other text formats that must be UTF-8.
std::size_t utf8_character(std::string_view text);

// The longest start of `text` of at most `max_bytes` that does not cut a
// UTF-8 character in two (a byte outside any character counts as one).
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

class Writer {
 public:
  explicit Writer(std::span<char> buffer, Layout layout = compact) : buffer_(buffer), layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // The name of the next member of the object being written.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& null();
  Writer& boolean(bool value);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Writer& number(T value) {
    if constexpr (std::is_signed_v<T>) {
      return signed_number(value);
    } else {
      return unsigned_number(value);
    }
  }
  // The shortest decimal that reads back as `value`; null when it is not
  // finite, as JSON has no infinity or NaN.
  Writer& number(double value);
  // `value` with exactly `decimals` digits after the point ("62.333").
  Writer& fixed(double value, int decimals);
  // A string, or null when the text is empty.
  Writer& string_or_null(std::string_view text);

  // A line end after the whole value (JSON Lines, a report on a terminal).
  Writer& line_end();

  [[nodiscard]] bool ok() const { return !failed_; }
  // What stopped the writer was the end of the buffer: in a larger one,
  // the same calls would write a whole value.
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  // The top-level value is complete (and nothing went wrong).
  [[nodiscard]] bool done() const { return !failed_ && depth_ == 0 && top_written_; }
  [[nodiscard]] std::string_view text() const { return {buffer_.data(), size_}; }

 private:
  static constexpr int max_depth = 32;
  struct Level {
    bool object = false;
    bool empty = true;
    bool after_key = false;
  };

  Writer& signed_number(std::int64_t value);
  Writer& unsigned_number(std::uint64_t value);
  Writer& literal(std::string_view text);
  Writer& open(bool object, char bracket);
  Writer& close(bool object, char bracket);
  bool before_value();
  void separate();
  void line_break(int depth);
  void put(std::string_view text);
  void quoted(std::string_view text);

  std::span<char> buffer_;
  Layout layout_;
  std::size_t size_ = 0;
  std::array<Level, max_depth> levels_{};
  int depth_ = 0;
  bool top_written_ = false;
  bool failed_ = false;
  bool overflowed_ = false;
};

}  // namespace stb::json
