// A small strict JSON reader for the tests: enough to take a record apart
// and to fail on anything that is not JSON.
#pragma once

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stb::station::test {

struct Json {
  enum class Type { null, boolean, number, string, array, object } type = Type::null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;
  std::vector<std::string> keys;  // in the order written

  [[nodiscard]] bool is_null() const { return type == Type::null; }
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    const auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // The whole text as one value; nothing when it is not valid JSON.
  std::optional<Json> parse() {
    Json v;
    if (!value(v)) {
      return std::nullopt;
    }
    blank();
    if (i_ != s_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  void blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) {
      return false;
    }
    i_ += word.size();
    return true;
  }
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') {
      return false;
    }
    for (++i_; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++i_ >= s_.size()) {
        return false;
      }
      switch (s_[i_]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (i_ + 4 >= s_.size()) {
            return false;
          }
          const std::string hex(s_.substr(i_ + 1, 4));
          char* end = nullptr;
          const long code = std::strtol(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) {
            return false;
          }
          out += code < 0x80 ? static_cast<char>(code) : '?';
          i_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool value(Json& v) {
    blank();
    if (i_ >= s_.size()) {
      return false;
    }
    const char c = s_[i_];
    if (c == 'n') {
      return literal("null");
    }
    if (c == 't' || c == 'f') {
      v.type = Json::Type::boolean;
      v.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == '"') {
      v.type = Json::Type::string;
      return string(v.text);
    }
    if (c == '[') {
      v.type = Json::Type::array;
      ++i_;
      blank();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      for (;;) {
        Json item;
        if (!value(item)) {
          return false;
        }
        v.items.push_back(std::move(item));
        blank();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        return i_ < s_.size() && s_[i_++] == ']';
      }
    }
    if (c == '{') {
      v.type = Json::Type::object;
      ++i_;
      blank();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      for (;;) {
        blank();
        std::string key;
        if (!string(key)) {
          return false;
        }
        blank();
        if (i_ >= s_.size() || s_[i_++] != ':') {
          return false;
        }
        Json member;
        if (!value(member) || v.members.count(key) != 0) {
          return false;
        }
        v.keys.push_back(key);
        v.members.emplace(key, std::move(member));
        blank();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        return i_ < s_.size() && s_[i_++] == '}';
      }
    }
    // A number, as JSON writes it.
    const std::size_t start = i_;
    if (s_[i_] == '-') {
      ++i_;
    }
    if (i_ >= s_.size() || s_[i_] < '0' || s_[i_] > '9') {
      return false;
    }
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.' || s_[i_] == 'e' ||
                              s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-')) {
      ++i_;
    }
    v.type = Json::Type::number;
    v.number = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

inline std::optional<Json> parse_json(std::string_view text) { return JsonReader(text).parse(); }

}  // namespace stb::station::test
