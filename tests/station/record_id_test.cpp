// The record's id: its text for a given time and random bytes, the bits
// that mark it a version-7 UUID, its order by time, and the system's random
// source behind new ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "station/record.h"
#include "station/record_id.h"

namespace stb::station {
namespace {

using Random = std::array<std::uint8_t, id_random_bytes>;

std::string id_of(std::uint64_t ms, const Random& random) {
  IdText text{};
  const std::string_view id = format_id(ms, random, text);
  EXPECT_EQ(id.size(), id_length);
  EXPECT_EQ(text[id_length], '\0');
  return std::string(id);
}

TEST(RecordId, ExactText) {
  struct Case {
    std::uint64_t ms;
    Random random;
    const char* id;
  };
  const Case cases[] = {
      {0, {}, "00000000-0000-7000-8000-000000000000"},
      // Every random bit set: the version and variant still read 7 and 10.
      {0xFFFF'FFFF'FFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "ffffffff-ffff-7fff-bfff-ffffffffffff"},
      // 2022-02-22 19:22:22 UTC, the usual worked example of the layout.
      {1'645'557'742'000, {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F},
       "017f22e2-79b0-7cc3-98c4-dc0c0c07398f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_of(c.ms, c.random), c.id) << c.ms;
  }
}

TEST(RecordId, NewIdsAreVersion7SortByTimeAndNeverRepeat) {
  const auto start = WallClock::now();
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) {
    IdText text{};
    // Ten ids in each millisecond, the milliseconds rising.
    const std::string_view id = new_id(start + std::chrono::milliseconds(i / 10), text);
    ASSERT_EQ(id.size(), id_length);
    ids.emplace_back(id);
  }
  for (const std::string& id : ids) {
    for (std::size_t at : {8, 13, 18, 23}) {
      EXPECT_EQ(id[at], '-') << id;
    }
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(std::count_if(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
              32)
        << id;
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "an id repeated";
  // Across milliseconds the text sorts as the times do.
  for (std::size_t i = 10; i < ids.size(); i += 10) {
    EXPECT_LT(ids[i - 10].substr(0, 13), ids[i].substr(0, 13));
    EXPECT_LT(ids[i - 1], ids[i]);
  }
}

TEST(RecordId, ComesFirstInTheRecordAndIsNullWhenMissing) {
  BoxRecord r;
  r.port = "COM3";
  RecordText text{};
  EXPECT_TRUE(format_record(r, text).starts_with("{\"id\":null,\"station\":null,"));
  new_id(WallClock::now(), r.id);
  const std::string line(format_record(r, text));
  ASSERT_TRUE(line.starts_with("{\"id\":\"")) << line;
  EXPECT_EQ(line.substr(7 + id_length, 13), "\",\"station\":n") << line;
}

}  // namespace
}  // namespace stb::station
