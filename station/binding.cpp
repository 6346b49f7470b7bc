// The binder's state machine: a scan to a port, by label, by a tied scanner,
// or by the one port held for its serial; and the serials that passed.

#include "station/binding.h"

namespace stb::station {

std::string_view name(ScanResult result) {
  switch (result) {
    case ScanResult::label: return "label";
    case ScanResult::bound: return "bound";
    case ScanResult::waiting: return "waiting";
    case ScanResult::replaced: return "replaced";
    case ScanResult::refused: return "refused";
  }
  // Reached only for a value outside the five enumerators, which then reads as "refused".
  return "refused";
}

std::string passed_text(std::string_view serial, const Passed& passed) {
  std::string text(serial);
  text.append(" passed at ").append(passed.at);
  if (!passed.station.empty()) {
    text.append(" on ").append(passed.station);
  }
  return text;
}

Binder::Binder(BinderSettings settings) : settings_(std::move(settings)) {
  // One PortSerials per label, in order, so a port's index is its label's index in
  // settings.labels.
  ports_.resize(settings_.labels.size());
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    ports_[i].label = settings_.labels[i];
  }
}

std::size_t Binder::add_source(std::size_t tied) {
  // A tie to an index beyond the ports is dropped, and the source becomes untied. The index
  // returned is the source's handle for scan() and selected().
  sources_.push_back({tied < ports_.size() ? tied : no_port, no_port});
  return sources_.size() - 1;
}

std::size_t Binder::port_labelled(std::string_view text) const {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i].label == text) {
      return i;
    }
  }
  return no_port;
}

// Picks the one port that is held, idle and has no serial. With two such ports the choice is
// ambiguous and no_port comes back, as it does with none.
std::size_t Binder::only_held() const {
  std::size_t found = no_port;
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    if (ports_[i].held && !ports_[i].busy && ports_[i].serial.empty()) {
      if (found != no_port) {
        return no_port;
      }
      found = i;
    }
  }
  return found;
}

Binding Binder::refuse(std::string why, std::string_view text) const {
  Binding b;
  b.result = ScanResult::refused;
  b.serial = text;
  b.why = std::move(why);
  return b;
}

Binding Binder::scan(std::size_t source_index, std::string_view text) {
  Source& source = sources_[source_index];
  // A tied scanner names its port's box with every scan, a label too.
  if (source.tied == no_port) {
    // Labels are checked before the pattern, so a label need not look like a serial. A tied source
    // never selects, so its scan that equals a label goes on as a serial.
    if (const std::size_t port = port_labelled(text); port != no_port) {
      source.selected = port;
      Binding b;
      b.result = ScanResult::label;
      b.port = port;
      return b;
    }
  }
  if (settings_.pattern) {
    if (!settings_.pattern->matches(text)) {
      return refuse("not a serial: it does not match --serial-pattern", text);
    }
  }
  if (settings_.once) {
    if (const Passed* p = passed(text)) {
      return refuse(passed_text(text, *p), text);
    }
  }
  // The port is chosen in this order: the tied port, the only port, the port selected by a label,
  // then the single held port.
  std::size_t port = source.tied;
  if (port == no_port && ports_.size() == 1) {
    port = 0;
  }
  if (port == no_port && source.selected != no_port) {
    port = source.selected;
  }
  if (port == no_port) {
    port = only_held();
  }
  if (port == no_port) {
    return refuse(std::string(label_first), text);
  }
  // The selection is used up only once a port is found. A scan refused by the pattern or by once
  // leaves the selection in place for the next scan.
  source.selected = no_port;

  PortSerials& p = ports_[port];
  Binding b;
  b.port = port;
  b.serial = text;
  // While a download runs, the scan waits in next; otherwise it becomes the serial. For example,
  // on a busy port whose next is "SN-1", scanning "SN-2" gives replaced, with replaced "SN-1".
  std::string& slot = p.busy ? p.next : p.serial;
  if (!slot.empty()) {
    b.result = ScanResult::replaced;
    b.replaced = slot;
  } else {
    b.result = p.busy ? ScanResult::waiting : ScanResult::bound;
  }
  slot = text;
  return b;
}

void Binder::hold(std::size_t port, bool held) { ports_[port].held = held; }

const std::string& Binder::begin(std::size_t port) {
  PortSerials& p = ports_[port];
  p.busy = true;
  p.held = false;
  return p.serial;
}

void Binder::end(std::size_t port, const std::optional<Passed>& passed) {
  PortSerials& p = ports_[port];
  if (passed && !p.serial.empty()) {
    add_passed(p.serial, *passed);
  }
  p.busy = false;
  // The waiting serial, possibly empty, becomes the serial for the port's next box. next is
  // cleared after the move, so its state is known.
  p.serial = std::move(p.next);
  p.next.clear();
}

// A serial recorded again keeps only its latest Passed.
void Binder::add_passed(std::string serial, Passed passed) { passed_[std::move(serial)] = std::move(passed); }

const Passed* Binder::passed(std::string_view serial) const {
  // passed_ compares with std::less<>, so a string_view is looked up without building a
  // std::string.
  const auto it = passed_.find(serial);
  return it == passed_.end() ? nullptr : &it->second;
}

}  // namespace stb::station
