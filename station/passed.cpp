// Reading the record file once at the start for the serials that passed.

#include "station/passed.h"

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace stb::station {

// When the file cannot be opened, the first getline fails and nothing is added.
void read_passed(const char* path, Scanning& scanning) {
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    // With exceptions off, a torn or malformed line parses to a discarded value, which is_object
    // rejects.
    const nlohmann::json r = nlohmann::json::parse(line, nullptr, false);
    if (!r.is_object()) {
      continue;
    }
    const auto serial = r.find("serial");
    const auto outcome = r.find("outcome");
    const auto end = r.find("end");
    // Only passed downloads count; a record with no serial, or one whose serial or end is not a
    // string, is skipped.
    if (serial == r.end() || !serial->is_string() || outcome == r.end() || *outcome != "ok" || end == r.end() ||
        !end->is_string()) {
      continue;
    }
    // "2026-12-13T10:42:07.123Z" is said to the second.
    std::string at = end->get<std::string>();
    // The fraction is cut and the Z put back: "…10:42:07.123Z" becomes "…10:42:07Z".
    if (const std::size_t dot = at.find('.'); dot != std::string::npos) {
      at = at.substr(0, dot) + "Z";
    }
    const auto station = r.find("station");
    // A missing or non-string station is handed on as an empty string.
    scanning.add_passed(serial->get<std::string>(),
                        {at, station != r.end() && station->is_string() ? station->get<std::string>() : std::string()});
  }
}

}  // namespace stb::station
