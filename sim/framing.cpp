/*
 * Keeps the host's bytes in a buffer and cuts whole blocks off its front, sized by each block's
 * first byte. take() only appends. next() either cuts a block, returns false to wait for more
 * bytes, or, with `partial`, hands over whatever is left. The last descriptor's length is
 * remembered to size the record that follows it.
 */
#include "sim/framing.h"

#include <algorithm>
#include <cstddef>

namespace stb::sim {

namespace {
constexpr std::size_t token_size = 5;
}  // namespace

void Framer::take(std::span<const std::uint8_t> bytes) { append(pending_, bytes); }

bool Framer::next(BlockKind& kind, Bytes& block, bool partial) {
  if (pending_.empty()) {
    return false;
  }
  std::size_t size = 1;
  kind = BlockKind::stray;
  switch (pending_[0]) {
    case '2': size = token_size; kind = BlockKind::token; break;
    case 0x55: size = file_header_size; kind = BlockKind::file_header; break;
    case 0x02: size = descriptor_size; kind = BlockKind::descriptor; break;
    case 0x5A: {
      kind = BlockKind::record;
      // Until the header is complete, the size asked for is packet_header_size, so next() waits
      // for more bytes. Then the record's own stated length is used, capped at max_payload.
      std::uint32_t length = announced_;
      if (!have_descriptor_) {
        if (pending_.size() < packet_header_size) {
          size = packet_header_size;
          break;
        }
        length = std::min(stated_length(pending_), max_payload);
      }
      size = packet_header_size + length + trailer_size;
      break;
    }
    default: break;
  }
  if (pending_.size() < size) {
    if (!partial) {
      return false;
    }
    // The short remainder becomes a stray block, so no byte is held back at the end.
    size = pending_.size();
    kind = BlockKind::stray;
  }
  const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(size);
  block.assign(pending_.begin(), end);
  pending_.erase(pending_.begin(), end);
  if (kind == BlockKind::descriptor) {
    announced_ = std::min(check_descriptor(block).length, max_payload);
    have_descriptor_ = true;
  }
  return true;
}

}  // namespace stb::sim
