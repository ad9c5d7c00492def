// Compiled MIB files: pre-order node records (32-bit little-endian words) read
// into a tree, classified, and turned into data items and tags that know what
// their file says of each value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webovant {

enum MibKind : int { kInterior = 0, kScalar = 1, kTable = 2, kColumn = 3, kEntry = 4, kGroup = 5 };

// What a file says of a leaf's value, in the record's word at offset 12 (a
// file that says nothing has 0 there; a number above 3 counts as 0):
//   kSyntaxPlain   a number or an octet string, never a time: an octet
//                  string is text when every byte is printable ASCII or
//                  white space, else hex, as the SNMP tools show it;
//   kSyntaxBinary  bytes, not text (an address, a MAC address, a binary
//                  field): hex whatever its bytes;
//   kSyntaxTime    TimeTicks.
enum MibSyntax : uint32_t { kSyntaxUnknown = 0, kSyntaxPlain = 1, kSyntaxBinary = 2, kSyntaxTime = 3 };
// The word a page and the text form give each syntax ("" for kSyntaxUnknown):
// "plain", "binary", "time".
const char* SyntaxWord(uint32_t syntax);
// The syntax of such a word; false for any other word.
bool SyntaxFromWord(const std::string& word, uint32_t* syntax);

struct MIBNode {
  std::vector<std::unique_ptr<MIBNode>> children;
  uint32_t subId = 0;
  std::string name;
  int kind = kInterior;
  uint32_t syntax = kSyntaxUnknown;
  MIBNode* parent = nullptr;
};

// Bounds against damaged files.
inline constexpr size_t kMaxMibFileSize = 16u << 20;
inline constexpr uint32_t kMaxMibNameLength = 1024;
inline constexpr int kMaxMibDepth = 128;
inline constexpr size_t kMibHeaderSize = 20;

// Reads and classifies the tree of one file's bytes; raises file_error
// (IDS_MIB_BIN_READ_ERROR) for a file that ends early (inside a header or
// name), asks for more than the bounds allow or is empty.
std::unique_ptr<MIBNode> ReadMibTree(const std::string& bytes);
// The node's OID, root first.
std::vector<uint32_t> NodeOid(const MIBNode* node);
// Makes the data items and tags of a tree (first name wins).
void BuildTags(const MIBNode* root);
// Loads one file from the directory; a file that cannot be opened is skipped.
void LoadMibFile(const std::string& directory, const std::string& fileName);

}  // namespace webovant
