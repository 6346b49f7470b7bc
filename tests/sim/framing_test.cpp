// What the simulated box makes of the bytes it receives: the fault matrix
// and the end-to-end tests judge the host by these blocks, so a framing
// fault would hide a host fault (or invent one).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/framing.h"

namespace stb::sim {
namespace {

using Kind = BlockKind;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds the bytes of one record whose payload is `payload` patterned bytes; `stated` sets the
// length the record itself claims, so a record can claim more than it carries.
Bytes record_of(std::size_t payload, std::optional<std::uint32_t> stated = std::nullopt) {
  Record r;
  r.payload = pattern(payload, 7);
  r.stated_length = stated;
  return record_bytes(r);
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    append(out, p);
  }
  return out;
}

// Copies the first `n` bytes; `n` must not exceed the size, or the iterator runs past the end.
Bytes first(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); }

// Inverts every bit of the descriptor's last byte; the case that uses it expects the announced
// length to be honoured all the same.
Bytes bad_crc(std::uint32_t length) {
  Bytes d = descriptor_bytes(length);
  d.back() ^= 0xFF;
  return d;
}

// One read from the line; `record_closed` first tells the framer the host
// closed the record before (its "2NXT3").
struct Read {
  Bytes bytes;
  bool record_closed = false;
};

struct FramingCase {
  const char* name;
  std::vector<Read> reads;
  bool partial_at_end;  // the conversation ended: what is left is cut off as it is
  // The blocks expected, in order, as kind and byte count.
  std::vector<std::pair<Kind, std::size_t>> blocks;
};

// So a record with a 5-byte payload frames as one block of `rec + 5` bytes.
const std::size_t rec = packet_header_size + trailer_size;  // a record's bytes besides its payload

// For example, in "record_longer_than_announced_is_cut_there" the descriptor announces 3 bytes but
// the record carries 5, so the record block stops at `rec + 3` and the 2 surplus bytes each come
// out as a 1-byte stray block.
const FramingCase framing_cases[] = {
    {"token_whole", {{text("2ACK3")}}, false, {{Kind::token, 5}}},
    {"token_in_three_reads", {{text("2A")}, {text("CK")}, {text("3")}}, false, {{Kind::token, 5}}},
    {"two_tokens_in_one_read", {{text("2ACK32NXT3")}}, false, {{Kind::token, 5}, {Kind::token, 5}}},
    {"any_five_bytes_from_a_2_are_a_token", {{text("2\x01\x02\x03\x04")}}, false, {{Kind::token, 5}}},
    {"unknown_bytes_are_stray_one_by_one",
     {{Bytes{'A', 0x00, 0xFF}}},
     false,
     {{Kind::stray, 1}, {Kind::stray, 1}, {Kind::stray, 1}}},
    {"stray_before_a_token", {{text("\r\n2DIS3")}}, false, {{Kind::stray, 1}, {Kind::stray, 1}, {Kind::token, 5}}},
    {"image_header", {{file_header_bytes(Image{})}}, false, {{Kind::file_header, 14}}},
    {"image_header_not_yet_whole", {{first(file_header_bytes(Image{}), 13)}}, false, {}},
    {"descriptor_sets_the_record_length",
     {{join({descriptor_bytes(5), record_of(5)})}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + 5}}},
    {"record_longer_than_announced_is_cut_there",
     {{join({descriptor_bytes(3), record_of(5)})}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + 3}, {Kind::stray, 1}, {Kind::stray, 1}}},
    {"a_record_resent_keeps_the_announced_length",
     {{join({descriptor_bytes(3), record_of(3)})}, {record_of(3)}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + 3}, {Kind::record, rec + 3}}},
    {"after_its_close_a_record_states_its_own_length",
     {{join({descriptor_bytes(3), record_of(3)})}, {record_of(6), true}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + 3}, {Kind::record, rec + 6}}},
    {"record_without_descriptor_takes_its_stated_length", {{record_of(7)}}, false, {{Kind::record, rec + 7}}},
    {"record_header_not_yet_whole_waits", {{first(record_of(7), 11)}}, false, {}},
    {"stated_length_beyond_the_largest_is_capped",
     {{record_of(max_payload, 0xFFFFFFFF)}},
     false,
     {{Kind::record, rec + max_payload}}},
    {"announced_length_beyond_the_largest_is_capped",
     {{join({descriptor_bytes(70000), record_of(max_payload, 70000)})}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + max_payload}}},
    {"a_descriptor_with_a_bad_crc_still_announces_its_length",
     {{join({bad_crc(4), record_of(4)})}},
     false,
     {{Kind::descriptor, 14}, {Kind::record, rec + 4}}},
    {"at_the_end_a_cut_short_record_is_one_stray_block",
     {{join({descriptor_bytes(10), first(record_of(10), 15)})}},
     true,
     {{Kind::descriptor, 14}, {Kind::stray, 15}}},
    {"at_the_end_a_cut_short_token_is_one_stray_block", {{text("2AC")}}, true, {{Kind::stray, 3}}},
    {"at_the_end_nothing_left_is_no_block", {{text("2ACK3")}}, true, {{Kind::token, 5}}},
};

// Lets gtest name a failing case instead of dumping its bytes.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, CutsTheBytesIntoBlocksAndLosesNone) {
  const FramingCase& c = GetParam();
  Framer framer;
  Bytes taken;
  Bytes framed;
  std::vector<std::pair<Kind, std::size_t>> blocks;
  // Pulls every block the framer can complete; with `partial` set, whatever is left over also
  // comes out, as one stray block.
  auto drain = [&](bool partial) {
    Kind kind{};
    Bytes block;
    while (framer.next(kind, block, partial)) {
      blocks.emplace_back(kind, block.size());
      append(framed, block);
    }
  };
  for (const Read& read : c.reads) {
    // Called before the bytes are taken, so the next record is framed by the length it states
    // rather than the one announced earlier.
    if (read.record_closed) {
      framer.end_record();
    }
    framer.take(read.bytes);
    append(taken, read.bytes);
    // Draining after each read checks that blocks split across reads are joined and that none is
    // released early.
    drain(false);
  }
  if (c.partial_at_end) {
    drain(true);
  }
  EXPECT_EQ(blocks, c.blocks);
  // Whole blocks, back to back, are the bytes taken in: none dropped,
  // reordered or made up; without the end, what is not framed yet waits.
  ASSERT_LE(framed.size(), taken.size());
  EXPECT_TRUE(std::equal(framed.begin(), framed.end(), taken.begin()));
  if (c.partial_at_end) {
    // Only after the final drain must every byte have been framed; before it, an unfinished block
    // may wait.
    EXPECT_EQ(framed.size(), taken.size());
  }
}

// Each test is named after its case, which is why the names use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Box, Framing, ::testing::ValuesIn(framing_cases),
                         [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace stb::sim
