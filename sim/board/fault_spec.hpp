// The text form of an injected fault, as `--fault` takes it: a kind, an optional `=VALUE` and
// an optional `@WHEN`, e.g. `nack-register=0x29@4`, `scl-low@1200ms`. The grammar, as --help
// prints it, is fault_spec_help().
#pragma once

#include <string_view>

#include "scenario.hpp"
#include "value_text.hpp"

namespace vsim {

// Throws ValueTextError with a one-line message quoting the text.
Fault parse_fault_spec(std::string_view text);

std::string_view fault_spec_help();

}  // namespace vsim
