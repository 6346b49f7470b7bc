// Where a port stands, and the two names each state goes by: its key (the
// enumerator's own name, as the status JSON and the metrics write it) and
// the text the port's row and event lines show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace stb::station {

enum class State : std::uint8_t {
  starting,
  missing,     // the adapter is not there (yet, or any more)
  waiting,     // for a box: continuous mode, between boxes
  held,        // the box said its opening word; its serial is not scanned yet
  connecting,  // the handshake
  header,
  records,
  finishing,   // image sent, waiting for the box's download report
  burning,
  verifying,
  done,        // the last download passed
  failed,      // the last download failed
  stopped,     // the port's work has ended
};
inline constexpr std::size_t state_count = 13;
static_assert(static_cast<std::size_t>(State::stopped) + 1 == state_count);

struct StateNames {
  State state;
  std::string_view key;
  std::string_view shown;
};

// In the enum's order, one row for each state.
inline constexpr std::array<StateNames, state_count> state_names = {{
    {State::starting, "starting", "starting"},
    {State::missing, "missing", "adapter missing"},
    {State::waiting, "waiting", "waiting for a box"},
    {State::held, "held", "scan the box"},
    {State::connecting, "connecting", "connecting"},
    {State::header, "header", "header"},
    {State::records, "records", "records"},
    {State::finishing, "finishing", "finishing"},
    {State::burning, "burning", "burning"},
    {State::verifying, "verifying", "verifying"},
    {State::done, "done", "done"},
    {State::failed, "failed", "FAILED"},
    {State::stopped, "stopped", "stopped"},
}};

constexpr bool every_state_named() {
  for (std::size_t i = 0; i < state_count; ++i) {
    const StateNames& row = state_names[i];
    if (static_cast<std::size_t>(row.state) != i || row.key.empty() || row.shown.empty()) {
      return false;
    }
  }
  return true;
}
static_assert(every_state_named(), "state_names needs a row for each State, in order");

// The state's key ("missing"); empty for a value that is no state.
constexpr std::string_view key(State state) {
  const auto i = static_cast<std::size_t>(state);
  return i < state_count ? state_names[i].key : std::string_view();
}

// The state as its row shows it ("adapter missing"); empty for a value that
// is no state.
constexpr std::string_view name(State state) {
  const auto i = static_cast<std::size_t>(state);
  return i < state_count ? state_names[i].shown : std::string_view();
}

}  // namespace stb::station
