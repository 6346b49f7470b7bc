// The station's records as the tests read them: parsed by a real JSON
// parser (nlohmann-json3-dev), strings as UTF-8, keys in the order written.
// Anything that is not JSON, not valid UTF-8 or has a key twice fails.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

inline Json from_parsed(const nlohmann::ordered_json& v) {
  Json out;
  if (v.is_boolean()) {
    out.type = Json::Type::boolean;
    out.boolean = v.get<bool>();
  } else if (v.is_number()) {
    out.type = Json::Type::number;
    out.number = v.get<double>();
  } else if (v.is_string()) {
    out.type = Json::Type::string;
    out.text = v.get<std::string>();
  } else if (v.is_array()) {
    out.type = Json::Type::array;
    for (const auto& item : v) {
      out.items.push_back(from_parsed(item));
    }
  } else if (v.is_object()) {
    out.type = Json::Type::object;
    for (const auto& [key, member] : v.items()) {
      out.keys.push_back(key);
      out.members.emplace(key, from_parsed(member));
    }
  }
  return out;
}

// The whole text as one value; nothing when it is not valid JSON.
inline std::optional<Json> parse_json(std::string_view text) {
  using Parsed = nlohmann::ordered_json;
  // The parser keeps one of two equal keys silently; a record must not
  // have them.
  std::vector<std::set<std::string>> seen;
  bool twice = false;
  const Parsed::parser_callback_t count_keys = [&](int, Parsed::parse_event_t event, Parsed& parsed) {
    if (event == Parsed::parse_event_t::object_start) {
      seen.emplace_back();
    } else if (event == Parsed::parse_event_t::object_end) {
      seen.pop_back();
    } else if (event == Parsed::parse_event_t::key && !seen.back().insert(parsed.get<std::string>()).second) {
      twice = true;
    }
    return true;
  };
  const Parsed parsed = Parsed::parse(text.begin(), text.end(), count_keys, false);
  if (parsed.is_discarded() || twice) {
    return std::nullopt;
  }
  return from_parsed(parsed);
}

}  // namespace stb::station::test
