// How the simulated box cuts what the host sends into blocks.
//
// Bytes arrive in whatever pieces the line hands over; the framer keeps them
// until a whole block is there and cuts it off by its first byte:
//   '2'  a five-byte token ("2ACK3", "2NXT3", ...);
//   55   the 14-byte image header;
//   02   a 14-byte descriptor, whose length field (at most 65,520) sets the
//        size of the record that follows;
//   5A   a packet record: 12-byte header, payload, 4-byte trailer. Its
//        payload is as long as the last descriptor announced; with no
//        descriptor since the last record, as long as its own header states
//        (at most 65,520);
//   anything else: one stray byte.
// No byte is ever dropped: the blocks, back to back, are the bytes taken in.
// At the end of a conversation, `partial` cuts off what is left as one stray
// block.
#pragma once

#include <cstdint>
#include <span>

#include "sim/image_builder.h"

namespace stb::sim {

enum class BlockKind { token, file_header, descriptor, record, stray };

class Framer {
 public:
  // Bytes as the line handed them over.
  void take(std::span<const std::uint8_t> bytes);
  // Cuts the next whole block off the bytes taken in; false when no whole
  // block is there. With `partial`, what is left is a stray block.
  bool next(BlockKind& kind, Bytes& block, bool partial = false);
  // The host closed the exchange of a record (or of the image header): the
  // next record states its own length until a descriptor announces one.
  void end_record() { have_descriptor_ = false; }
  // L of the last descriptor, at most 65,520.
  [[nodiscard]] std::uint32_t announced() const { return announced_; }

 private:
  Bytes pending_;
  std::uint32_t announced_ = 0;
  bool have_descriptor_ = false;
};

}  // namespace stb::sim
