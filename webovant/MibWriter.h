// Writes compiled MIB files: from an indented text tree ("name subId" a line,
// with the leaf's syntax word "plain", "binary" or "time" after it where it is
// known; two blanks per level) into pre-order node records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace webovant {

struct MibTextNode {
  std::string name;
  uint32_t subId = 0;
  uint32_t syntax = 0;   // MibSyntax
  std::vector<MibTextNode> children;
};

// Parses the indented tree; false on a line that is not "name number" with
// at most a syntax word after it, or an indentation that skips a level.
bool ParseMibText(const std::string& text, MibTextNode* root);
// The file bytes of a tree (20-byte little-endian headers, names without NUL).
std::string WriteMibFile(const MibTextNode& root);

}  // namespace webovant
