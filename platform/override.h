// Test-only overrides: environment variables TORVEX_<AREA>_<WHAT> that shorten
// a wait of the suite for tests (listed in docs/architecture.md).
#pragma once

namespace torvex {

// The whole decimal number in the variable `name` when it is set and not
// above max; else def.
unsigned long env_override(const char* name, unsigned long def, unsigned long max);

}  // namespace torvex
