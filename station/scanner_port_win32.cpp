// The scanner's serial port on Windows: the same communications calls the
// box's port uses. The station's console is not read for scans here.
#include <windows.h>

#include <cctype>
#include <cstring>

#include "station/scanner_port.h"

namespace stb::station {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
int last_error_code() { return static_cast<int>(GetLastError()); }

constexpr std::size_t max_name = 64;

// "COM7" is opened as "\\.\COM7", which COM10 and above need; any other
// name as it is.
const char* device_path(const char* name, char (&buffer)[max_name + 8]) {
  const std::size_t n = std::strlen(name);
  const bool com = n > 3 && n < max_name && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
                   std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
                   std::toupper(static_cast<unsigned char>(name[2])) == 'M' &&
                   std::strspn(name + 3, "0123456789") == n - 3;
  if (!com) {
    return name;
  }
  std::memcpy(buffer, "\\\\.\\", 4);
  std::memcpy(buffer + 4, name, n + 1);
  return buffer;
}

}  // namespace

bool scanner_baud_supported(std::uint32_t baud) { return baud >= 300 && baud <= 921600; }

ScannerPort::~ScannerPort() { close(); }

bool ScannerPort::open(const char* name, std::uint32_t baud) {
  close();
  error_ = {};
  char buffer[max_name + 8];
  HANDLE handle = CreateFileA(device_path(name, buffer), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = {"CreateFileA", last_error_code()};
    return false;
  }
  // From scratch, as for the box's port: 8N1, no flow control.
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  dcb.BaudRate = baud;
  dcb.fBinary = 1;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;  // some scanners send only while the host is there
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.XonLim = 1;
  dcb.XoffLim = 1;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  if (SetCommState(handle, &dcb) == 0) {
    error_ = {"SetCommState", last_error_code()};
    CloseHandle(handle);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return true;
}

void ScannerPort::close() {
  if (is_open()) {
    CloseHandle(as_handle(handle_));  // nothing to do if this fails
    handle_ = invalid_handle;
  }
}

ScannerRead ScannerPort::read(std::span<std::uint8_t> buffer, int wait_ms) {
  if (!is_open()) {
    return {0, true};
  }
  // Whatever is there at once, else the first bytes within the wait.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = MAXDWORD;
  t.ReadTotalTimeoutConstant = static_cast<DWORD>(wait_ms > 0 ? wait_ms : 1);
  (void)SetCommTimeouts(as_handle(handle_), &t);  // a port that refuses shows it in the read
  DWORD n = 0;
  if (ReadFile(as_handle(handle_), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) == 0) {
    return {0, true};
  }
  if (n == 0) {
    // A scanner unplugged no longer answers a query of its state.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(as_handle(handle_), &errors, &status) == 0) {
      return {0, true};
    }
  }
  return {static_cast<std::size_t>(n), false};
}

bool KeyboardInput::open() { return false; }
void KeyboardInput::close() {}
ScannerRead KeyboardInput::read(std::span<std::uint8_t>, int) { return {0, true}; }

}  // namespace stb::station
