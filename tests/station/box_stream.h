// Boxes that keep coming on one pseudo-terminal, one after another, each
// healthy and quick: it answers at once and leaves the line a moment after
// its last report, as a box taken off the bench. For the station's
// continuous mode, where many downloads are wanted in little time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/box.h"

namespace stb::station::test {

class BoxStream {
 public:
  explicit BoxStream(sim::Settings s = settings()) : box_(std::move(s)) {}
  ~BoxStream() { stop(); }
  BoxStream(const BoxStream&) = delete;
  BoxStream& operator=(const BoxStream&) = delete;

  // False with error() when no pseudo-terminal could be had.
  bool open() { return box_.open_pty(); }
  void start() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const sim::Transcript t = box_.run();
        if (t.outcome == sim::Outcome::stopped) {
          break;
        }
        served_.fetch_add(1);
      }
    });
  }
  void stop() {
    stop_ = true;
    box_.stop();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  [[nodiscard]] const std::string& path() const { return box_.path(); }
  [[nodiscard]] const std::string& error() const { return box_.error(); }

  static sim::Settings settings() {
    sim::Settings s;
    s.settle_ms = 20;
    // After the last report: the box is gone, the next comes. Long enough
    // that a host slowed by a busy machine is still waited for.
    s.wait_ms = 700;
    return s;
  }

 private:
  sim::Box box_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

// `n` streams, each already serving.
inline std::vector<std::unique_ptr<BoxStream>> box_streams(int n) {
  std::vector<std::unique_ptr<BoxStream>> all;
  for (int i = 0; i < n; ++i) {
    all.push_back(std::make_unique<BoxStream>());
    if (all.back()->open()) {
      all.back()->start();
    }
  }
  return all;
}

}  // namespace stb::station::test
