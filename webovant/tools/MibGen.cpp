#include "webovant/tools/MibGen.h"

#include <cctype>
#include <set>
#include <sstream>
#include <tuple>

#include "nic/nic_vars.h"
#include "peer/tables.h"
#include "webovant/MIBNode.h"
#include "webovant/SNMPSession.h"

namespace webovant::gen {
namespace {

struct Node {
  std::string name;
  uint32_t subId = 0;
  std::map<uint32_t, std::unique_ptr<Node>> children;
  bool object = false, column = false;
  uint32_t syntax = kSyntaxUnknown;
  std::vector<uint32_t> oid;
};

std::vector<uint32_t> ParseDotted(const std::string& dot) {
  std::vector<uint32_t> oid;
  std::istringstream in(dot);
  std::string part;
  while (std::getline(in, part, '.'))
    if (!part.empty()) oid.push_back(static_cast<uint32_t>(std::stoul(part)));
  return oid;
}

void Names(const Node& n, std::vector<std::string>& out) {
  if (n.object) out.push_back(n.name);
  for (auto& [id, c] : n.children) Names(*c, out);
}

// The longest common prefix that ends where every name begins a new word
// (an upper-case letter, a digit, or the name's end).
std::string WordPrefix(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string p = names[0];
  for (const std::string& n : names) {
    size_t i = 0;
    while (i < p.size() && i < n.size() && p[i] == n[i]) i++;
    p.resize(i);
  }
  auto boundary = [&](size_t len) {
    for (const std::string& n : names)
      if (len < n.size() && !std::isupper(static_cast<unsigned char>(n[len])) &&
          !std::isdigit(static_cast<unsigned char>(n[len])))
        return false;
    return true;
  };
  size_t len = p.size();
  while (len > 0 && !boundary(len)) len--;
  return p.substr(0, len);
}

bool HasColumns(const Node& n) {
  for (auto& [id, c] : n.children)
    if (c->column) return true;
  return false;
}

std::string Joined(const std::vector<uint32_t>& oid, char sep) {
  std::string s;
  for (uint32_t v : oid) s += (s.empty() ? "" : std::string(1, sep)) + std::to_string(v);
  return s;
}

// Children first: the node nearest to its objects gets the plain name.
void NameInterior(Node& n, std::set<std::string>& taken) {
  for (auto& [id, c] : n.children) NameInterior(*c, taken);
  if (!n.object) {
    std::vector<std::string> below;
    Names(n, below);
    std::string prefix = WordPrefix(below);
    std::string suffix = "Group";
    if (HasColumns(n)) suffix = "Entry";
    else if (n.children.size() == 1 && HasColumns(*n.children.begin()->second)) suffix = "Table";
    std::string name = prefix.empty() ? "mib" + Joined(n.oid, '_') : prefix + suffix;
    if (taken.count(name)) name += std::to_string(n.subId);
    if (taken.count(name)) name = (prefix.empty() ? "mib" : prefix + suffix) + Joined(n.oid, '_');
    n.name = name;
    taken.insert(name);
  }
}

// The reader takes a node whose only child has nothing but leaves below it for
// a table. When those leaves are not columns (a lone scalar, or scalars whose
// parent is the only child of its own), the node would make a one-row table of
// them and a SET without an instance would miss them.
bool ReadsAsFalseTable(const Node& n) {
  if (n.children.size() != 1) return false;
  const Node& only = *n.children.begin()->second;
  if (only.children.empty()) return false;
  bool columns = true;
  for (auto& [id, g] : only.children) {
    if (!g->children.empty()) return false;
    columns = columns && g->column;
  }
  return !columns;
}

MibTextNode ToText(const Node& n) {
  MibTextNode t;
  t.name = n.name;
  t.subId = n.subId;
  t.syntax = n.syntax;
  for (auto& [id, c] : n.children) t.children.push_back(ToText(*c));
  // Such a node gets its child written twice: with two children it reads as a
  // plain interior node, its scalars as scalars, and the copy makes no tags
  // since all its names are taken by then.
  if (ReadsAsFalseTable(n)) t.children.push_back(t.children.front());
  return t;
}

const char* KindName(int kind) {
  static const char* kNames[] = {"interior", "scalar", "table", "column", "entry", "group"};
  return kind >= 0 && kind <= 5 ? kNames[kind] : "?";
}

void List(const MIBNode& n, std::ostream& out) {
  out << n.name << " " << Joined(NodeOid(&n), '.') << " " << KindName(n.kind) << "\n";
  for (auto& c : n.children) List(*c, out);
}

struct Tag {
  std::string name;
  char kind;   // 'g' group, 't' table, 'l' leaf
  std::string firstMember;
  uint32_t syntax = kSyntaxUnknown;   // a leaf's
};

// The tags the web agent makes, in its order (first name wins).
void Tags(const MIBNode& n, std::set<std::string>& taken, std::vector<Tag>& out) {
  if (n.kind == kGroup || n.kind == kEntry) {
    std::vector<std::string> members;
    for (auto& c : n.children)
      if ((n.kind == kEntry || c->kind == kScalar) && !taken.count(c->name)) members.push_back(c->name);
    for (const std::string& m : members) taken.insert(m);
    if (!taken.count(n.name)) {
      taken.insert(n.name);
      if (!members.empty()) out.push_back({n.name, n.kind == kGroup ? 'g' : 't', members[0]});
    }
  } else if (n.kind == kScalar && n.parent != nullptr && n.parent->kind != kGroup && n.parent->kind != kEntry &&
             !taken.count(n.name)) {
    taken.insert(n.name);
    out.push_back({n.name, 'l', n.name, n.syntax});
  }
  for (auto& c : n.children) Tags(*c, taken, out);
}

}  // namespace

const std::vector<std::string>& BinaryObjects() {
  static const std::vector<std::string> kBinary = {
      // Server package: raw records, dates and identifiers of the machine.
      "vqxSeIsaCmosRaw", "vqxSeBiosRomDataRaw", "vqxSeOsCommonModuleDate", "vqxSeEisaSlotRaw",
      "vqxSeEisaFunctSels", "vqxSeEisaFreeFormValue", "vqxSePciSlotSubSystemID", "vqxSePciFunctClassCode",
      "vqxSiQuickTestRomDate", "vqxSiOsCommonModuleDate", "vqxSiProcMicroPatchDate", "vqxSiProcMicroPatchFamily",
      "vqxSiMemModuleDate", "vqxSm2CntlrLastDataUpdate", "vqxSm2CntlrHostGUID", "vqxSm2EventLogDate",
      "vqxSm2NicMacAddress", "vqxSm2OsCommonModuleDate", "vqxHePostMsgEv", "vqxHeOsCommonModuleDate",
      "vqxHeFltTolPowerSupplyAutoRev", "vqxHeCorrMemErrTime", "vqxHeCorrMemErrDdr", "vqxHeCorrMemErrSyndrome",
      "vqxHeCriticalErrorTime", "vqxHeCriticalErrorInfo", "vqxHeEventLogInitialTime", "vqxHeEventLogUpdateTime",
      "vqxHeEventLogFreeFormData",
      // Storage package: drive maps and lists.
      "vqxDaLogDrvAvailSpares", "vqxDaLogDrvPhyDrvIDs", "vqxDaLogDrvSpareReplaceMap", "vqxFcaHostCntlrStorBoxList",
      "vqxFcaHostCntlrTapeCntlrList", "vqxFcaLogDrvAvailSpares", "vqxFcaLogDrvPhyDrvIDs",
      "vqxFcaLogDrvSpareReplaceMap", "vqxCdLibraryDriveList", "vqxTapeLibraryDriveList",
      // Network adapters: their MAC addresses.
      "vqxNicIfLogMapMACAddress", "vqxNicIfPhysAdapterMACAddress"};
  return kBinary;
}

std::vector<Object> SuiteObjects() {
  const std::set<std::string> binary(BinaryObjects().begin(), BinaryObjects().end());
  auto syntax = [&](const std::string& name) { return binary.count(name) ? kSyntaxBinary : kSyntaxPlain; };
  std::vector<Object> out;
  for (const char* word : {"foundation", "server", "storage"}) {
    const torvex::peer::package_tables* t = torvex::peer::tables_for(word);
    for (size_t i = 0; t != nullptr && i < t->count; i++) {
      const torvex::peer::pair_row& r = t->rows[i];
      out.push_back({r.name, ParseDotted(r.dot), r.kind == torvex::peer::TABLE, word, syntax(r.name)});
    }
  }
  for (const nic::NicVariable& v : nic::kNicVariables) {
    std::vector<uint32_t> oid(nic::kNicPrefix, nic::kNicPrefix + nic::kNicPrefixLength);
    oid.insert(oid.end(), v.name, v.name + v.name_length);
    out.push_back({v.label, oid, v.routine != nic::NicRoutine::kScalar, "nic",
                   v.type == kAsnTimeTicks ? kSyntaxTime : syntax(v.label)});
  }
  // The standard system group (1.3.6.1.2.1.1) with its object-resource table.
  // The table's index sysORIndex (column 1) is not accessible: a walk of it
  // finds nothing, so the table's first column, whose walk gives the rows, is
  // sysORID.
  static const std::tuple<const char*, uint32_t, uint32_t> kSystem[] = {
      {"sysDescr", 1, kSyntaxPlain},    {"sysObjectID", 2, kSyntaxPlain}, {"sysUpTime", 3, kSyntaxTime},
      {"sysContact", 4, kSyntaxPlain},  {"sysName", 5, kSyntaxPlain},     {"sysLocation", 6, kSyntaxPlain},
      {"sysServices", 7, kSyntaxPlain}, {"sysORLastChange", 8, kSyntaxTime}};
  for (const auto& [name, id, s] : kSystem) out.push_back({name, {1, 3, 6, 1, 2, 1, 1, id}, false, "system", s});
  static const std::tuple<const char*, uint32_t, uint32_t> kOR[] = {
      {"sysORID", 2, kSyntaxPlain}, {"sysORDescr", 3, kSyntaxPlain}, {"sysORUpTime", 4, kSyntaxTime}};
  for (const auto& [name, id, s] : kOR) out.push_back({name, {1, 3, 6, 1, 2, 1, 1, 9, 1, id}, true, "system", s});
  return out;
}

MibTextNode BuildTree(const std::vector<Object>& objects) {
  Node root;
  root.subId = 1;
  root.oid = {1};
  std::set<std::string> taken;
  for (const Object& o : objects) {
    if (o.oid.size() < 2 || o.oid[0] != 1) continue;
    Node* n = &root;
    for (size_t i = 1; i < o.oid.size(); i++) {
      auto& slot = n->children[o.oid[i]];
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->subId = o.oid[i];
        slot->oid.assign(o.oid.begin(), o.oid.begin() + static_cast<long>(i) + 1);
      }
      n = slot.get();
    }
    if (n->object || !n->children.empty()) continue;   // an OID keeps its first name
    n->object = true;
    n->column = o.column;
    n->name = o.name;
    n->syntax = o.syntax;
    taken.insert(o.name);
  }
  NameInterior(root, taken);
  return ToText(root);
}

std::string Listing(const std::string& fileBytes) {
  std::unique_ptr<MIBNode> root = ReadMibTree(fileBytes);
  std::ostringstream out;
  List(*root, out);
  return out.str();
}

std::map<std::string, std::string> BrowseTemplates(const std::string& fileBytes, const std::vector<Object>& objects) {
  std::map<std::string, std::string> packageOf;
  for (const Object& o : objects) packageOf.emplace(o.name, o.package);
  std::unique_ptr<MIBNode> root = ReadMibTree(fileBytes);
  std::set<std::string> taken;
  std::vector<Tag> tags;
  Tags(*root, taken, tags);
  std::map<std::string, std::string> pages;
  for (const Tag& t : tags) {
    auto at = packageOf.find(t.firstMember);
    if (at == packageOf.end()) continue;
    std::string& page = pages[at->second];
    if (t.kind == 'l') {
      // A lone scalar's tag writes its bare value: the page passes its syntax.
      const std::string syntax = SyntaxWord(t.syntax);
      page += "showLeaf(\"" + t.name + "\", \"<!" + t.name + ">\"" + (syntax.empty() ? "" : ", \"" + syntax + "\"") +
              ");\n";
    } else {
      page += "<!" + t.name + ">\n";
      page += std::string(t.kind == 'g' ? "showGroup" : "showTable") + "(\"" + t.name + "\");\n";
    }
  }
  for (auto& [package, body] : pages) {
    body = "<!DOCTYPE html>\n<html>\n<head>\n<title>" + package + " objects</title>\n<!#head.tpl>\n</head>\n<body>\n"
           "<p><a href=\"/webovant/index.tpl\">Home</a></p>\n<h1>Objects of the " + package +
           " package</h1>\n<div id=\"objects\"></div>\n<script>\n" + body + "</script>\n</body>\n</html>\n";
  }
  return pages;
}

}  // namespace webovant::gen
