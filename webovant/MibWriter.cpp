/*
 * Turns an indented text tree into nested nodes and flattens such nodes, parent before children,
 * into one byte string. Parsing goes line by line with a stack of the open ancestors, while
 * writing recurses over the finished tree.
 */
#include "webovant/MibWriter.h"

#include <sstream>

#include "webovant/MIBNode.h"

namespace webovant {
namespace {

// Shifting the value keeps the byte order the same on every host: 258 becomes the bytes 02 01 00
// 00.
void Put(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void Write(std::string& out, const MibTextNode& n) {
  Put(out, 0);
  Put(out, static_cast<uint32_t>(n.children.size()));
  Put(out, static_cast<uint32_t>(n.name.size()));
  Put(out, n.syntax);
  Put(out, n.subId);
  out += n.name;
  for (const MibTextNode& c : n.children) Write(out, c);
}

}  // namespace

bool ParseMibText(const std::string& text, MibTextNode* root) {
  std::istringstream in(text);
  std::string line;
  std::vector<MibTextNode*> stack;
  bool haveRoot = false;
  while (std::getline(in, line)) {
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] == '#') continue;
    if (indent % 2 != 0) return false;
    size_t level = indent / 2;
    std::istringstream words(line.substr(indent));
    MibTextNode node;
    long long id = -1;
    if (!(words >> node.name >> id) || id < 0 || id > 0xFFFFFFFFLL) return false;
    node.subId = static_cast<uint32_t>(id);
    std::string word, more;
    if (words >> word && !SyntaxFromWord(word, &node.syntax)) return false;
    if (words >> more) return false;
    if (level == 0) {
      if (haveRoot) return false;
      *root = node;
      haveRoot = true;
      stack = {root};
      continue;
    }
    if (!haveRoot || level > stack.size()) return false;
    // Cutting the stack to the parent must come before the push_back: that call may move the
    // earlier siblings in memory, and pointers to them would still be on the stack. After a node
    // at level 3, a line at level 1 leaves just the root.
    stack.resize(level);
    stack.back()->children.push_back(node);
    stack.push_back(&stack.back()->children.back());
  }
  return haveRoot;
}

std::string WriteMibFile(const MibTextNode& root) {
  std::string out;
  Write(out, root);
  return out;
}

}  // namespace webovant
