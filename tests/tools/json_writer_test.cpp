/*
 * Tests the JSON writer by writing into fixed buffers and reading the text back with nlohmann's
 * parser. written runs a writer over a 64 KiB buffer and requires it to stay ok. The tests pin
 * string escaping and UTF-8 repair, commas and the compact and readable layouts, and number
 * formats. They also pin the stop on out-of-place calls, overflow at every buffer size, and
 * cutting a string on a UTF-8 character boundary.
 */
#include "tools/common/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace stb::json {
namespace {

using nlohmann::ordered_json;

// What `write` writes into a buffer far larger than it needs.
std::string written(const std::function<void(Writer&)>& write, Layout layout = compact) {
  // Large enough for every document here, so a failing ok() in this helper means misuse, not size.
  std::vector<char> buffer(1 << 16);
  Writer w(buffer, layout);
  write(w);
  EXPECT_TRUE(w.ok());
  return std::string(w.text());
}

// Strings come out as one rule has them, and a real parser reads back the
// text itself where it was valid UTF-8 and U+FFFD for each byte where not.
TEST(JsonWriter, StringsEscapedByOneRule) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;    // as written, quotes included
    std::string value;  // as a parser reads it
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "fw.dnl", "\"fw.dnl\"", "fw.dnl"},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"control characters", "a\nb\x01\x1f", "\"a\\u000ab\\u0001\\u001f\"", "a\nb\x01\x1f"},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\"", std::string("a\0b", 3)},
      {"delete and C1 controls", "\x7f\xC2\x80\xC2\x9F\xC2\xA0", "\"\\u007f\\u0080\\u009f\xC2\xA0\"",
       "\x7f\xC2\x80\xC2\x9F\xC2\xA0"},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"0xFF", "a\xFF" "b", "\"a" + fffd + "b\"", "a" + fffd + "b"},
      {"lone continuation byte", "\x80x\xBF", "\"" + fffd + "x" + fffd + "\"", fffd + "x" + fffd},
      {"overlong two-byte slash", "\xC0\xAF", "\"" + fffd + fffd + "\"", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},
      {"overlong four-byte", "\xF0\x80\x80\xAF", "\"" + fffd + fffd + fffd + fffd + "\"", fffd + fffd + fffd + fffd},
      {"surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\"", fffd + fffd + fffd + fffd},
      {"cut at the end", "a\xE2\x82", "\"a" + fffd + fffd + "\"", "a" + fffd + fffd},
      {"two-byte lead at the end", "Zo\xC3", "\"Zo" + fffd + "\"", "Zo" + fffd},
      {"cut by a quote", "\xE2\x82\"", "\"" + fffd + fffd + "\\\"\"", fffd + fffd + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = written([&](Writer& w) { w.string(c.in); });
    EXPECT_EQ(out, c.out);
    const auto parsed = ordered_json::parse(out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << out;
    EXPECT_EQ(parsed.get<std::string>(), c.value);
    // Keys follow the same rule.
    const auto object = ordered_json::parse(written([&](Writer& w) { w.begin_object().key(c.in).null().end_object(); }));
    EXPECT_EQ(object.begin().key(), c.value);
  }
}

void document(Writer& w) {
  w.begin_object();
  w.key("name").string("box \"7\"");
  w.key("none").null();
  w.key("empty").begin_array().end_array();
  w.key("flags").begin_array().boolean(true).boolean(false).end_array();
  // uint64 maximum and int64 minimum check that both ends of the integer range come out digit for
  // digit.
  w.key("counts").begin_object().key("small").number(std::uint8_t{7}).key("large").number(
      std::numeric_limits<std::uint64_t>::max());
  w.key("negative").number(std::numeric_limits<std::int64_t>::min()).end_object();
  w.key("list").begin_array();
  w.begin_object().key("x").number(1).end_object();
  w.begin_object().end_object();
  w.end_array();
  // Three places: 62.3334 becomes 62.333.
  w.key("seconds").fixed(62.3334, 3);
  w.key("ratio").number(0.1);
  w.end_object();
}

TEST(JsonWriter, CommasAndLayout) {
  EXPECT_EQ(written(document),
            "{\"name\":\"box \\\"7\\\"\",\"none\":null,\"empty\":[],\"flags\":[true,false],"
            "\"counts\":{\"small\":7,\"large\":18446744073709551615,\"negative\":-9223372036854775808},"
            "\"list\":[{\"x\":1},{}],\"seconds\":62.333,\"ratio\":0.1}");
  // Readable indents two spaces a level and puts a space after each colon. The one-member object
  // in the list stays on one line, while flags and counts are spread one entry a line.
  EXPECT_EQ(written(document, readable),
            "{\n"
            "  \"name\": \"box \\\"7\\\"\",\n"
            "  \"none\": null,\n"
            "  \"empty\": [],\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"small\": 7,\n"
            "    \"large\": 18446744073709551615,\n"
            "    \"negative\": -9223372036854775808\n"
            "  },\n"
            "  \"list\": [\n"
            "    {\"x\": 1},\n"
            "    {}\n"
            "  ],\n"
            "  \"seconds\": 62.333,\n"
            "  \"ratio\": 0.1\n"
            "}");
  // Both read back as the same values.
  const auto expected = ordered_json::parse(R"({"name": "box \"7\"", "none": null, "empty": [],
      "flags": [true, false], "counts": {"small": 7, "large": 18446744073709551615,
      "negative": -9223372036854775808}, "list": [{"x": 1}, {}], "seconds": 62.333, "ratio": 0.1})");
  // Both layouts parse to the same values, so the layout only changes whitespace.
  EXPECT_EQ(ordered_json::parse(written(document)), expected);
  EXPECT_EQ(ordered_json::parse(written(document, readable)), expected);
}

TEST(JsonWriter, Numbers) {
  const auto one = [](const std::function<void(Writer&)>& write) { return written(write); };
  EXPECT_EQ(one([](Writer& w) { w.number(0); }), "0");
  EXPECT_EQ(one([](Writer& w) { w.number(-1); }), "-1");
  EXPECT_EQ(one([](Writer& w) { w.number(std::size_t{1} << 40); }), "1099511627776");
  // 0.0005 at three places rounds up to 0.001.
  EXPECT_EQ(one([](Writer& w) { w.fixed(0.0005, 3); }), "0.001");
  // 1e300 is written in full: 301 integer digits, a point and one decimal, then the newline from
  // line_end.
  EXPECT_EQ(one([](Writer& w) { w.fixed(1e300, 1).line_end(); }).size(), 301 + 2 + 1);
  // number switches to exponent form at 1e21.
  EXPECT_EQ(one([](Writer& w) { w.number(1e21); }), "1e+21");
  // JSON has no infinity or NaN.
  EXPECT_EQ(one([](Writer& w) { w.begin_array().number(std::numeric_limits<double>::infinity()).end_array(); }),
            "[null]");
  // fixed turns NaN into null, just as number turns infinity into null.
  EXPECT_EQ(one([](Writer& w) { w.begin_array().fixed(std::numeric_limits<double>::quiet_NaN(), 3).end_array(); }),
            "[null]");
}

// Anything out of place stops the writer rather than write what is not JSON.
TEST(JsonWriter, OutOfPlaceStops) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  // Each case leaves the writer mid-document in a way JSON does not allow; the last one nests 40
  // arrays, past the writer's depth limit.
  const Case cases[] = {
      {"value without a key", [](Writer& w) { w.begin_object().number(1); }},
      {"two keys", [](Writer& w) { w.begin_object().key("a").key("b"); }},
      {"object closed after a key", [](Writer& w) { w.begin_object().key("a").end_object(); }},
      {"key in an array", [](Writer& w) { w.begin_array().key("a"); }},
      {"key at the top", [](Writer& w) { w.key("a"); }},
      {"array closed as an object", [](Writer& w) { w.begin_array().end_object(); }},
      {"close at the top", [](Writer& w) { w.end_array(); }},
      {"second value at the top", [](Writer& w) { w.number(1).number(2); }},
      {"line end inside", [](Writer& w) { w.begin_array().line_end(); }},
      {"line end before any value", [](Writer& w) { w.line_end(); }},
      {"too deep", [](Writer& w) {
         for (int i = 0; i < 40; ++i) {
           w.begin_array();
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<char, 256> buffer{};
    Writer w(buffer);
    c.write(w);
    // Misuse is told apart from overflow: ok and done are false, and overflowed stays false.
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.done());
    EXPECT_FALSE(w.overflowed());
    const std::size_t size = w.text().size();
    // After a stop every further call is ignored, so the text keeps its length.
    w.string("more");
    EXPECT_EQ(w.text().size(), size) << "nothing more is written";
  }

  std::array<char, 64> buffer{};
  Writer w(buffer);
  // done turns true only once the top value is closed and line_end has followed it.
  EXPECT_FALSE(w.done());
  w.begin_array().number(1);
  EXPECT_FALSE(w.done());
  w.end_array().line_end();
  EXPECT_TRUE(w.done());
  EXPECT_EQ(w.text(), "[1]\n");
}

// In a buffer too small by any amount the writer says so and keeps a
// start of the text; it never writes past the end.
TEST(JsonWriter, OverflowAtEverySize) {
  const auto write = [](Writer& w) {
    document(w);
    w.line_end();
  };
  // Four 0xFF bytes after the full text mark where writing must stop; length counts the text
  // alone.
  const std::string full = written(write, readable) + std::string("\xFF\xFF\xFF\xFF");
  const std::size_t length = full.size() - 4;
  for (std::size_t size = 0; size <= length; ++size) {
    // Each buffer starts all 0xFF and only its first `size` bytes go to the writer, so any byte
    // changed past `size` is a write beyond the end.
    std::string buffer(full.size(), '\xFF');
    Writer w(std::span(buffer.data(), size), readable);
    write(w);
    // Only the exact size succeeds: at size == length the text fills the buffer with nothing left
    // over, and any smaller size overflows while keeping a prefix of the full text.
    EXPECT_EQ(w.ok(), size == length) << size;
    EXPECT_EQ(w.done(), size == length) << size;
    EXPECT_EQ(w.overflowed(), size < length) << size;
    EXPECT_EQ(full.substr(0, w.text().size()), w.text()) << size;
    EXPECT_EQ(buffer.substr(size), std::string(full.size() - size, '\xFF')) << "written past " << size;
  }
}

TEST(JsonWriter, CutBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  // cut_utf8 keeps the longest prefix of at most max bytes that ends on a character boundary. A
  // byte outside a valid sequence counts alone, so E2 82 followed by another lead is two stray
  // bytes, and a cut at 2 keeps both.
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a\xC3\xA9", 2, "a"},                  // not inside é
      {"a\xC3\xA9", 3, "a\xC3\xA9"},
      {"\xF0\x9F\x98\x80z", 3, ""},           // nor inside a four-byte character
      {"a\xFF\x80\xC3", 3, "a\xFF\x80"},      // a stray byte counts as one
      {"\xE2\x82\xE2\x82\xAC", 2, "\xE2\x82"},  // a cut-short character is stray bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_utf8(c.in, c.max), c.out) << c.in << " at " << c.max;
  }
}

}  // namespace
}  // namespace stb::json
