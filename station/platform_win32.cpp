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

void catch_reopen(std::atomic<int>&) {
  // No SIGHUP here: a Windows log is rotated by its name with the station
  // stopped.
}

bool write_console(bool error_stream, std::string_view text) {
  const HANDLE h = GetStdHandle(error_stream ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) == 0 || written == 0) {
      return false;
    }
    text.remove_prefix(written);
  }
  return true;
}

LogFile::~LogFile() {
  if (handle_ != -1) {
    CloseHandle(as_handle(handle_));
  }
}

OsError LogFile::open(const char* path) {
  // FILE_APPEND_DATA: every write goes to the end, even with other stations
  // appending to the same file; reading too, to look at the file's end.
  HANDLE h = CreateFileA(path, FILE_APPEND_DATA | FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    h = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) {
    return {"CreateFile", static_cast<int>(GetLastError())};
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return {};
}

bool LogFile::torn() const {
  LARGE_INTEGER size{};
  if (GetFileType(as_handle(handle_)) != FILE_TYPE_DISK || GetFileSizeEx(as_handle(handle_), &size) == 0 ||
      size.QuadPart == 0) {
    return false;
  }
  OVERLAPPED at{};
  const std::uint64_t last = static_cast<std::uint64_t>(size.QuadPart) - 1;
  at.Offset = static_cast<DWORD>(last);
  at.OffsetHigh = static_cast<DWORD>(last >> 32);
  char byte = 0;
  DWORD n = 0;
  return ReadFile(as_handle(handle_), &byte, 1, &n, &at) != 0 && n == 1 && byte != '\n';
}

OsError LogFile::write(std::string_view line) {
  DWORD written = 0;
  if (WriteFile(as_handle(handle_), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) == 0) {
    return {"WriteFile", static_cast<int>(GetLastError())};
  }
  if (written != line.size()) {
    return {"WriteFile", ERROR_DISK_FULL};
  }
  return {};
}

OsError LogFile::sync() {
  if (FlushFileBuffers(as_handle(handle_)) == 0) {
    return {"FlushFileBuffers", static_cast<int>(GetLastError())};
  }
  return {};
}

}  // namespace stb::station
