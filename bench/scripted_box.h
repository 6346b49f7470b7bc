// A box for the scale simulation: the box's side of one healthy download of
// a known image, as a state machine that the event loop feeds with bytes as
// they reach it, with no thread and no line of its own.
//
// What the host must send is known in advance, byte for byte: "2ACK3" to the
// opening word, the image header, "2NXT3", then for each record its
// descriptor, "2NXT3", the record and "2NXT3", and last "2DIS3". The box
// answers each block the moment its last byte arrives ("2NXT3" to the
// host's "2ACK3", "2ACK3" to the header, each descriptor and each record;
// "2ACK3" and the three reports to "2DIS3"). The first byte that differs
// from the script ends the download: the box notes where and what, and
// answers nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/image_builder.h"

namespace stb::bench {

inline constexpr std::string_view opening_word = "2QXI3";

// The host's side of the conversation for one image, shared by every box
// that expects it.
class HostScript {
 public:
  explicit HostScript(const sim::Image& image);

  struct Step {
    std::size_t end = 0;      // offset in bytes() just past the step's block
    std::string_view answer;  // the box's answer to it; empty for none
  };
  [[nodiscard]] const sim::Bytes& bytes() const { return bytes_; }
  [[nodiscard]] const std::vector<Step>& steps() const { return steps_; }
  // Every byte of the box's answers, in order.
  [[nodiscard]] std::string answers() const;

 private:
  void add(std::span<const std::uint8_t> block, std::string_view answer);
  void add(std::string_view token, std::string_view answer);
  sim::Bytes bytes_;
  std::vector<Step> steps_;
};

class ScriptedBox {
 public:
  explicit ScriptedBox(const HostScript& script) : script_(&script) {}

  // Takes bytes that have reached the box, up to the end of the block it is
  // receiving; returns how many it took (at least one when given any). When
  // they end a block, `answer` is the box's answer to it (else empty); it
  // is due the moment the last byte taken arrived.
  std::size_t receive(std::span<const std::uint8_t> bytes, std::string_view& answer);

  // Bytes still missing from the block being received; 0 once the download
  // has ended (sent its last report, or failed).
  [[nodiscard]] std::size_t left_in_block() const;
  [[nodiscard]] bool completed() const { return step_ == script_->steps().size() && problem_.empty(); }
  [[nodiscard]] bool failed() const { return !problem_.empty(); }
  // Empty unless the host strayed from the script: where, and what.
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  const HostScript* script_;
  std::size_t at_ = 0;    // offset in the script of the next byte expected
  std::size_t step_ = 0;  // the block being received
  std::string problem_;
};

}  // namespace stb::bench
