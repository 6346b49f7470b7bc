// The --serial-pattern regular expression, compiled and matched here alone.

#include "station/serial_pattern.h"

#include <regex>

namespace stb::station {
namespace {

class Regex final : public SerialPattern {
 public:
  explicit Regex(std::regex regex) : regex_(std::move(regex)) {}
  [[nodiscard]] bool matches(std::string_view text) const override {
    try {
      return std::regex_match(text.begin(), text.end(), regex_);
    } catch (const std::regex_error&) {
      return false;  // too costly for this scan: no serial
    }
  }

 private:
  std::regex regex_;
};

}  // namespace

std::shared_ptr<const SerialPattern> SerialPattern::compile(const char* pattern) {
  if (pattern == nullptr) {
    return nullptr;
  }
  try {
    return std::make_shared<Regex>(std::regex(pattern, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return nullptr;
  }
}

}  // namespace stb::station
