/*
 * Quotes one word for the shell.
 */
#include "platform/shell_quote.h"

namespace torvex {

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    // Closes, escapes, reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace torvex
