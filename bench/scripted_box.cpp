/*
 * Builds the bytes a host sends in one healthy download as a list of steps, each ending at an
 * offset in one byte string and carrying the box's answer, then walks a box through them.
 * ScriptedBox keeps its offset and step index, holds incoming bytes against the script, and hands
 * out a step's answer when its block completes. A mismatch, or bytes after the last step, sets
 * problem_, after which left_in_block() is 0.
 */
#include "bench/scripted_box.h"

#include <algorithm>
#include <cstdio>

namespace stb::bench {
namespace {

constexpr std::string_view ack = "2ACK3";
constexpr std::string_view nxt = "2NXT3";
constexpr std::string_view dis = "2DIS3";
// "2DIS3" is acknowledged and the three reports follow at once.
constexpr std::string_view closing = "2ACK32DLD32DBD32DVD3";

}  // namespace

HostScript::HostScript(const sim::Image& image) {
  add(ack, nxt);
  add(sim::file_header_bytes(image), ack);
  add(nxt, {});
  for (const sim::Record& record : image.records) {
    add(sim::descriptor_bytes(static_cast<std::uint32_t>(record.payload.size())), ack);
    add(nxt, {});
    add(sim::record_bytes(record), ack);
    add(nxt, {});
  }
  add(dis, closing);
}

void HostScript::add(std::span<const std::uint8_t> block, std::string_view answer) {
  sim::append(bytes_, block);
  // Ends are cumulative offsets, so they rise step by step.
  steps_.push_back({bytes_.size(), answer});
}

void HostScript::add(std::string_view token, std::string_view answer) {
  add(std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()), answer);
}

std::string HostScript::answers() const {
  std::string all;
  for (const Step& s : steps_) {
    all += s.answer;
  }
  return all;
}

std::size_t ScriptedBox::left_in_block() const {
  // Step end 10 with at_ 7 leaves 3 bytes missing.
  return failed() || step_ == script_->steps().size() ? 0 : script_->steps()[step_].end - at_;
}

std::size_t ScriptedBox::receive(std::span<const std::uint8_t> bytes, std::string_view& answer) {
  answer = {};
  const std::size_t wanted = left_in_block();
  if (wanted == 0) {
    if (!failed() && !bytes.empty()) {
      char text[64];
      std::snprintf(text, sizeof text, "byte 0x%02x after the last report", bytes[0]);
      problem_ = text;
    }
    // Every byte is reported taken, so the caller's queue still drains.
    return bytes.size();
  }
  // Capped at the block's end: the next block's bytes wait for another call, so each answer is
  // timed by its own block's last byte.
  const std::size_t n = std::min(wanted, bytes.size());
  const std::uint8_t* expected = script_->bytes().data() + at_;
  const auto [got, want] = std::mismatch(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), expected);
  if (got != bytes.begin() + static_cast<std::ptrdiff_t>(n)) {
    char text[96];
    std::snprintf(text, sizeof text, "byte %zu of the download is 0x%02x, expected 0x%02x",
                  at_ + static_cast<std::size_t>(got - bytes.begin()), *got, *want);
    problem_ = text;
    return bytes.size();
  }
  at_ += n;
  if (n == wanted) {
    answer = script_->steps()[step_].answer;
    ++step_;
  }
  return n;
}

}  // namespace stb::bench
