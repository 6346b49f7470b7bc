// A barcode scanner in serial mode (a USB CDC device: /dev/ttyACM0, COM7):
// 8 data bits, no parity, one stop bit at the scanner's bit rate, read only.
// Also the station's own terminal, when a scanner in keyboard mode types
// into it. One source file per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "link/os_error.h"

namespace stb::station {

inline constexpr std::uint32_t default_scanner_baud = 9600;

// True when the system's serial driver takes this bit rate.
bool scanner_baud_supported(std::uint32_t baud);

struct ScannerRead {
  std::size_t count = 0;  // bytes at the front of the buffer; 0: none in the time
  bool lost = false;      // the scanner has gone (unplugged)
};

class ScannerPort {
 public:
  ScannerPort() = default;
  ~ScannerPort();
  ScannerPort(const ScannerPort&) = delete;
  ScannerPort& operator=(const ScannerPort&) = delete;

  // Opens and sets the line; false with last_error() when it cannot.
  bool open(const char* name, std::uint32_t baud);
  void close();
  [[nodiscard]] bool is_open() const { return handle_ != invalid_handle; }
  [[nodiscard]] OsError last_error() const { return error_; }

  // Waits up to `wait_ms` for bytes and takes those that are there.
  ScannerRead read(std::span<std::uint8_t> buffer, int wait_ms);

 private:
  static constexpr std::intptr_t invalid_handle = -1;
  std::intptr_t handle_ = invalid_handle;
  OsError error_{};
};

// The station's standard input, when it is a terminal: switched to take
// each key as it is typed, without echo (Ctrl-C still interrupts), and put
// back as it was by close(). Never opened where standard input is not a
// terminal (a pipe, a file), nor on Windows.
class KeyboardInput {
 public:
  KeyboardInput() = default;
  ~KeyboardInput() { close(); }
  KeyboardInput(const KeyboardInput&) = delete;
  KeyboardInput& operator=(const KeyboardInput&) = delete;

  bool open();
  void close();
  ScannerRead read(std::span<std::uint8_t> buffer, int wait_ms);

 private:
  bool open_ = false;
};

}  // namespace stb::station
