// The two forms of the inspector's findings: text for people, JSON for
// scripts. Both say the same things; the JSON keys are a stable interface.
#pragma once

#include <string>
#include <string_view>

#include "inspect/inspect.h"

namespace stb::inspect {

// The findings as lines of text: header, one line per record, totals,
// download time, warnings, the defect, and the verdict.
std::string text_report(const Report& report, std::string_view name);

// The findings as one JSON object, ending in a newline. A byte of the name
// that is not part of a UTF-8 character reads back as U+FFFD.
std::string json_report(const Report& report, std::string_view name);

// The JSON object for an image file that cannot be opened.
std::string json_open_failure(std::string_view name);

}  // namespace stb::inspect
