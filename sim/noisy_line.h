// Noise on the line from the host to the box: a relay between the host's
// end of a line and the box, which passes every byte both ways unchanged
// except one on the way to the box, whose bits it flips as a burst of noise
// on a real cable would. The box takes box_end() (Box::adopt) and sees what
// the host sent with that one byte hit; the host sees the box's bytes as
// they were sent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace stb::sim {

class NoisyLine {
 public:
  // `host` is the host's end (a descriptor the line takes and closes); byte
  // number `at` (from 0) of what the host sends from now on is XORed with
  // `flip`. False from start() when the relay cannot be set up.
  NoisyLine(int host, std::size_t at, std::uint8_t flip) : host_(host), at_(at), flip_(flip) {}
  ~NoisyLine();
  NoisyLine(const NoisyLine&) = delete;
  NoisyLine& operator=(const NoisyLine&) = delete;

  bool start();
  // The box's end: a descriptor it takes over (Box::adopt), or -1.
  int box_end();
  // Stops relaying once what the box has sent is on its way to the host;
  // what the host sends after that is left on the line.
  void stop();
  // True once the byte has gone to the box, hit.
  [[nodiscard]] bool hit() const { return hit_.load(); }

 private:
  void relay();

  int host_ = -1;
  int box_ = -1;      // the relay's side of the box's line
  int box_end_ = -1;  // the box's side, until taken
  int stop_[2] = {-1, -1};
  std::size_t at_;
  std::uint8_t flip_;
  std::atomic<bool> hit_{false};
  std::thread thread_;
};

}  // namespace stb::sim
