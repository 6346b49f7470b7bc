// The station's system interface on Windows.
#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include "station/platform.h"

namespace stb::station {
namespace {

std::atomic<int>* interrupts = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (interrupts == nullptr) {
    return FALSE;
  }
  // Ctrl-C, Ctrl-Break and a closed console all count as a Ctrl-C.
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
    interrupts->fetch_add(1);
    return TRUE;
  }
  return FALSE;
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::string_view host_name(std::array<char, 256>& text) {
  DWORD size = static_cast<DWORD>(text.size());
  if (GetComputerNameA(text.data(), &size) == 0) {
    return {};
  }
  return {text.data(), size};
}

void catch_interrupts(std::atomic<int>& count) {
  interrupts = &count;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool live_terminal() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0) {
    return false;  // a pipe or a file
  }
  // Cursor movements need virtual-terminal mode; where the console refuses
  // it the station falls back to plain lines.
  return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::string_view reason(const OsError& error, std::array<char, 256>& text) {
  if (!error.failed()) {
    return {};
  }
  std::array<char, 200> words{};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(error.code), 0, words.data(), static_cast<DWORD>(words.size()), nullptr);
  while (n > 0 && (words[n - 1] == '\r' || words[n - 1] == '\n' || words[n - 1] == ' ' || words[n - 1] == '.')) {
    words[--n] = '\0';
  }
  // The number as well: it is what a bug report or a search needs.
  const int length = n > 0 ? std::snprintf(text.data(), text.size(), "%s (error %d)", words.data(), error.code)
                           : std::snprintf(text.data(), text.size(), "error %d", error.code);
  return {text.data(), length < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(length), text.size() - 1)};
}

bool is_missing(const OsError& error) {
  return error.failed() && (error.code == ERROR_FILE_NOT_FOUND || error.code == ERROR_PATH_NOT_FOUND);
}

Adapter adapter_of(const char*) {
  // Windows names a COM port, not its adapter; the record says null.
  return {};
}

LogFile::~LogFile() {
  if (handle_ != -1) {
    CloseHandle(as_handle(handle_));
  }
}

bool LogFile::open(const char* path) {
  // FILE_APPEND_DATA only: every write goes to the end, even with other
  // stations appending to the same file.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool LogFile::append(std::string_view line) {
  DWORD written = 0;
  if (WriteFile(as_handle(handle_), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0 ||
      written != line.size()) {
    return false;
  }
  return FlushFileBuffers(as_handle(handle_)) != 0;
}

}  // namespace stb::station
