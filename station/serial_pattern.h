// The pattern every serial must match whole (--serial-pattern): an
// ECMAScript regular expression. Behind its own file, so that the regular
// expression library is built in one place.
#pragma once

#include <memory>
#include <string_view>

namespace stb::station {

class SerialPattern {
 public:
  // Null when `pattern` is not a regular expression.
  static std::shared_ptr<const SerialPattern> compile(const char* pattern);
  virtual ~SerialPattern() = default;
  // True when the whole of `text` matches; false also when matching would
  // cost more than the library allows.
  [[nodiscard]] virtual bool matches(std::string_view text) const = 0;
};

}  // namespace stb::station
