// Quoting a word for /bin/sh.
#pragma once

#include <string>

namespace torvex {

// The word in single quotes, each ' inside written as '\'' : the shell reads it
// back as exactly one word, whatever it holds.
std::string shell_quote(const std::string& word);

}  // namespace torvex
