// Compiled MIB files and the tag builder.
#include "webovant/MIBNode.h"

#include <strings.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/root.h"
#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/HTTPServer.h"
#include "webovant/Tags.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

[[noreturn]] void ReadError() { RaiseFileError(MessageText(IDS_MIB_BIN_READ_ERROR), __LINE__, "MIBNode"); }

// Assembles four bytes, lowest first, whatever the host's byte order: 01 02 00 00 gives 513. The
// unsigned char casts keep bytes from 0x80 up from being sign-extended. The caller must have
// checked that at + 3 is inside the string.
uint32_t Word(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Reads the tree depth first with one shared cursor: a node's header, its name, then its children
// in turn. The cursor advances only over bytes already checked to exist, so size() - at cannot
// wrap.
struct Reader {
  const std::string& bytes;
  size_t at = 0;

  std::unique_ptr<MIBNode> Node(MIBNode* parent, int depth) {
    if (depth > kMaxMibDepth || bytes.size() - at < kMibHeaderSize) ReadError();
    uint32_t count = Word(bytes, at + 4);
    uint32_t length = Word(bytes, at + 8);
    uint32_t subId = Word(bytes, at + 16);
    uint32_t syntax = Word(bytes, at + 12);
    at += kMibHeaderSize;
    // A name running past the end (also the last one of the file) and more
    // children than the bytes left could hold are both damage.
    if (length > kMaxMibNameLength || bytes.size() - at < length) ReadError();
    auto node = std::make_unique<MIBNode>();
    node->name = bytes.substr(at, length);
    at += length;
    node->subId = subId;
    node->syntax = syntax <= kSyntaxTime ? syntax : kSyntaxUnknown;
    node->parent = parent;
    node->kind = count == 0 ? kScalar : kInterior;
    // Each child needs at least a header, so this bounds the count before the loop. With a header
    // of 20 bytes, 100 remaining bytes would admit 5 children.
    if (count > (bytes.size() - at) / kMibHeaderSize) ReadError();
    for (uint32_t i = 0; i < count; i++) node->children.push_back(Node(node.get(), depth + 1));
    // Runs after the children are read, because the rules look at the kinds they have already been
    // given.
    Classify(*node);
    return node;
  }

  // A node whose only child has nothing but scalar children is a table. That child may have been
  // classed as a group a moment earlier and is changed here: one child with three leaves becomes
  // kEntry, its leaves kColumn and the node kTable. Otherwise, two or more children that are all
  // scalars or tables, at least two of them scalars, make a group.
  static void Classify(MIBNode& n) {
    if (n.children.size() == 1 && !n.children[0]->children.empty()) {
      MIBNode& entry = *n.children[0];
      for (auto& g : entry.children)
        if (g->kind != kScalar) return;
      n.kind = kTable;
      entry.kind = kEntry;
      for (auto& g : entry.children) g->kind = kColumn;
    } else if (n.children.size() >= 2) {
      int leaves = 0;
      for (auto& c : n.children) {
        if (c->kind != kScalar && c->kind != kTable) return;
        if (c->kind == kScalar) leaves++;
      }
      if (leaves >= 2) n.kind = kGroup;
    }
  }
};

DataGroup* DefaultGroup() { return FindGroup(ResourceText(IDS_CONFIG_DEFAULT)); }

// A name a new tag may take: not in the dictionary, not the unknown-tag
// object's, and (for a member) not the name of the group or entry being built,
// whose tag would otherwise find its own name taken.
bool Free(const std::string& name, const std::string& owner = "") {
  return !HasTag(name) && name != "UnknownTag" && name != owner;
}

// Handles a node before its children. Scalars of a group and columns of an entry get their tags
// here with the parent, and the last branch skips such scalars when the recursion reaches them.
// Tables inside a group are left to the recursion.
void Build(const MIBNode* n) {
  if (n->kind == kGroup) {
    // A second file with the same group name adds its free scalars to the existing struct tag,
    // whose data group is not set again.
    const bool taken = HasTag(n->name);
    // A taken name of another kind of tag gets no members.
    auto* group = taken ? dynamic_cast<VqxStructTag*>(FindTag(n->name)) : nullptr;
    std::vector<VqxLeafTag*> members;
    // This is the path of the group only; the member's own number is passed separately. Leaf 3
    // under 1.2 is given as 3 and {1, 2}.
    std::vector<uint32_t> oid = NodeOid(n);
    for (auto& c : n->children)
      if (c->kind == kScalar && Free(c->name, taken ? "" : n->name))
        members.push_back(new VqxLeafTag(c->name, new MIBMgmtDataItem(c->subId, oid, DefaultGroup()), c->syntax));
    if (!taken && Free(n->name)) {
      group = new VqxStructTag(n->name);
      group->SetDataGroup(DefaultGroup());
    }
    if (group != nullptr)
      for (VqxLeafTag* m : members) group->AddMember(m);
  } else if (n->kind == kEntry) {
    const bool taken = HasTag(n->name);
    auto* table = taken ? dynamic_cast<VqxTableTag*>(FindTag(n->name)) : nullptr;
    std::vector<VqxTableLeafTag*> columns;
    std::vector<uint32_t> oid = NodeOid(n);
    for (auto& c : n->children)
      if (Free(c->name, taken ? "" : n->name))
        columns.push_back(
            new VqxTableLeafTag(c->name, new MIBMgmtDataTable(c->subId, oid, DefaultGroup()), c->syntax));
    if (!taken && Free(n->name)) {
      table = new VqxTableTag(n->name);
      table->SetDataGroup(DefaultGroup());
    }
    if (table != nullptr)
      for (VqxTableLeafTag* c : columns) table->AddColumn(c);
  } else if (n->kind == kScalar && n->parent != nullptr && n->parent->kind != kGroup &&
             n->parent->kind != kEntry && Free(n->name)) {
    new VqxLeafTag(n->name, new MIBMgmtDataItem(n->subId, NodeOid(n->parent), DefaultGroup()), n->syntax);
  }
  for (auto& c : n->children) Build(c.get());
}

}  // namespace

const char* SyntaxWord(uint32_t syntax) {
  switch (syntax) {
    case kSyntaxPlain: return "plain";
    case kSyntaxBinary: return "binary";
    case kSyntaxTime: return "time";
    default: return "";
  }
}

// Leaves *syntax untouched when no word matches.
bool SyntaxFromWord(const std::string& word, uint32_t* syntax) {
  for (uint32_t s : {kSyntaxPlain, kSyntaxBinary, kSyntaxTime})
    if (word == SyntaxWord(s)) {
      *syntax = s;
      return true;
    }
  return false;
}

// Empty input fails at the first header check. Bytes behind the root's tree are not looked at.
std::unique_ptr<MIBNode> ReadMibTree(const std::string& bytes) {
  if (bytes.size() > kMaxMibFileSize) ReadError();
  Reader r{bytes};
  return r.Node(nullptr, 0);
}

// Walks up to the root and inserts at the front, so the root's number comes first: 6 under 3 under
// 1 gives {1, 3, 6}. A null node gives an empty path.
std::vector<uint32_t> NodeOid(const MIBNode* node) {
  std::vector<uint32_t> oid;
  for (const MIBNode* n = node; n != nullptr; n = n->parent) oid.insert(oid.begin(), n->subId);
  return oid;
}

void BuildTags(const MIBNode* root) {
  if (root != nullptr) Build(root);
}

// A file that cannot be opened is skipped silently, whereas an empty or damaged one ends in
// ReadError.
void LoadMibFile(const std::string& directory, const std::string& fileName) {
  std::ifstream in(directory + fileName, std::ios::binary);
  if (!in) return;
  std::string bytes;
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    // Checked per piece, so an oversized file is given up before it is read whole.
    if (bytes.size() > kMaxMibFileSize) ReadError();
  }
  std::unique_ptr<MIBNode> root = ReadMibTree(bytes);
  BuildTags(root.get());
}

void LoadMibFiles(const std::string& root) {
  FindTag("UnknownTag");
  const std::string dir = torvex::root_path(root + "/" + ResourceText(IDS_ISAPI_SUBDIR) + "/");
  LoadComponents(dir);
  DataGroupConfig(dir);
  // The order decides who gets a name, since Build leaves a taken one alone: the main file first,
  // then the components' files, then whatever else matches the pattern.
  const std::string main = ResourceText(IDS_TORVEX_MIB_BIN);
  LoadMibFile(dir, main);
  for (const InstalledComponent* c = FirstComponent(); c != nullptr; c = NextComponent())
    if (!c->CompiledMib.empty()) LoadMibFile(dir, c->CompiledMib);
  _finddata_t f{};
  intptr_t h = _findfirst((dir + ResourceText(IDS_MIB_BIN)).c_str(), &f);
  for (int rc = h == -1 ? -1 : 0; rc == 0; rc = _findnext(h, &f))
    if (strcasecmp(f.name, main.c_str()) != 0) LoadMibFile(dir, f.name);
  _findclose(h);
  LoadDataGroups();
}

}  // namespace webovant
