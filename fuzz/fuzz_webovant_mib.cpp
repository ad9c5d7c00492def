// The web agent's compiled MIB reader and tag builder: any bytes as a
// compiled MIB file, read, classified and turned into tags (a damaged file
// raises file_error, nothing else); then every tag writes its page text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/MIBNode.h"
#include "webovant/Tags.h"

using namespace webovant;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(const MIBNode* n, int depth) {
  Check(depth <= kMaxMibDepth);
  Check(n->name.size() <= kMaxMibNameLength);
  Check(NodeOid(n).size() == static_cast<size_t>(depth) + 1);
  if (n->kind == kTable) Check(n->children.size() == 1 && n->children[0]->kind == kEntry);
  for (auto& c : n->children) {
    Check(c->parent == n);
    Walk(c.get(), depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AddGroup("Default", 2, 0);
  try {
    std::unique_ptr<MIBNode> root = ReadMibTree(bytes);
    Walk(root.get(), 0);
    BuildTags(root.get());
    BuildTags(root.get());   // a second file of the same names adds nothing
  } catch (const file_error&) {
  }
  std::ostringstream out;
  for (const std::string& name : TagNames()) {
    TorvexTagAbstract* tag = FindTag(name);
    Check(tag != nullptr && tag->name == name);
    tag->WriteJavaScript(out, kModeAccess);
  }
  DeleteAllTagsAndGroups();
  return 0;
}
