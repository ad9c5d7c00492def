/*
 * Turns MIB values into the script or text of a page by way of tag objects that enter themselves
 * by name in one process-wide dictionary. A caller looks a tag up with FindTag and calls
 * WriteJavaScript, which fetches values through the tag's data item and passes them through
 * EscapeForPage, or lists their bytes in a leaf tag's raw mode. Group and table tags only point to
 * their leaf tags, so they hand data group changes, cache checks and invalidation down to them.
 * DeleteAllTagsAndGroups ends the life of every tag in the dictionary at once.
 */
#include "webovant/Tags.h"

#include <cstdio>
#include <map>

#include "webovant/UnixDef.h"

namespace webovant {
namespace {

// A function-local static is built on first use, so a tag constructed during static initialization
// already finds the map ready.
std::map<std::string, TorvexTagAbstract*>& Dictionary() {
  static std::map<std::string, TorvexTagAbstract*> d;
  return d;
}
bool g_doubleBytePage = false;

// Bit 1 is read and bit 2 is write: a value that can be read and written gives 3, one that can
// only be read gives 1.
int AccessFlags(bool read, bool write) { return (read ? 1 : 0) | (write ? 2 : 0); }

// "{a: "binary", b: "time"}" of the members whose file says something; ""
// when none does.
template <typename Tag>
std::string SyntaxTable(const std::vector<Tag*>& members) {
  std::string table;
  // An empty table means no member has been written yet, so the first one with a known syntax gets
  // the brace and later ones the comma, even when members before it were skipped.
  for (const Tag* m : members)
    if (m->syntax != kSyntaxUnknown)
      table += (table.empty() ? "{" : ", ") + m->name + ": \"" + SyntaxWord(m->syntax) + "\"";
  return table.empty() ? table : table + "}";
}

// The cast to unsigned char keeps bytes from 0x80 positive: for prefix "x" the value "A\xFF" gives
// x[0] = 65; and x[1] = 255;. An empty value writes nothing, leaving the array its caller declared
// empty.
void RawBytes(std::ostream& out, const std::string& prefix, const std::string& v) {
  for (size_t i = 0; i < v.size(); i++)
    out << prefix << "[" << i << "] = " << static_cast<unsigned>(static_cast<unsigned char>(v[i])) << ";"
        << std::endl;
}

}  // namespace

TorvexTagAbstract::TorvexTagAbstract(const std::string& n) : name(n) {
  // The UnknownTag object is a static inside FindTag; entered here, it would be passed to delete
  // by DeleteAllTagsAndGroups. emplace keeps the first tag of a name, so a second one with that
  // name does not replace it.
  if (n != "UnknownTag") Dictionary().emplace(n, this);
}
bool TorvexTagAbstract::SetValue(const std::string&, const std::string&, void*) { return false; }
bool TorvexTagAbstract::CheckValue(const std::string&, const std::string&) { return false; }
std::string TorvexTagAbstract::GetCurrentValue(const std::string&) { return ""; }
bool TorvexTagAbstract::IsWritable() { return false; }

void VqxLeafTag::WriteJavaScript(std::ostream& out, int mode) {
  std::string v = GetValue();
  if (mode == kModeAccess) {
    out << AccessFlags(item->IsReadable(), item->IsWritable());
  } else if (mode == kModeRaw) {
    out << name << " = new Array();\n";
    RawBytes(out, name, v);
  } else {
    // No quotes are written around the bare value; a template that wants a string literal has to
    // supply them.
    out << EscapeForPage(v);
  }
}

void VqxTableLeafTag::WriteJavaScript(std::ostream& out, int mode) {
  if (mode == kModeAccess) {
    out << AccessFlags(item->IsReadable(), item->IsWritable());
    return;
  }
  // The result is dropped; the call comes first so that the row count below is read after the item
  // has been asked for its data.
  item->GetValue("");
  const MgmtDataTableAbstract& rows = Rows();
  int n = rows.RowCount();
  out << std::endl << name << " = new Array();\n";
  if (mode != kModeRaw && syntax != kSyntaxUnknown) out << name << ".syntax = \"" << SyntaxWord(syntax) << "\";\n";
  for (int r = 0; r < n; r++) {
    std::string v = item->GetValue(rows.InstanceAt(r));
    if (mode == kModeRaw) {
      out << name << "[" << r << "]" << " = new Array();\n";
      RawBytes(out, name + "[" + std::to_string(r) + "]", v);
    } else {
      out << name << "[" << r << "] = \"" << EscapeForPage(v) << "\";" << std::endl;
    }
  }
}

VqxStructTag::VqxStructTag(const std::string& n) : TorvexTagAbstract(n), dataGroup(FindGroup("Default")) {}

// Reaches the members present now; AddMember does not pass the group on to a tag added later.
void VqxStructTag::SetDataGroup(DataGroup* group) {
  dataGroup = group;
  for (VqxLeafTag* m : members) m->SetDataGroup(group);
}
// One stale member makes the whole group stale, and a group without members counts as cached.
bool VqxStructTag::IsCached() {
  for (VqxLeafTag* m : members)
    if (!m->IsCached()) return false;
  return true;
}
void VqxStructTag::Invalidate() {
  for (VqxLeafTag* m : members) m->Invalidate();
}

void VqxStructTag::WriteJavaScript(std::ostream& out, int mode) {
  if (mode == kModeAccess) {
    out << AccessFlags(dataGroup && dataGroup->read > 0, dataGroup && dataGroup->write > 0);
    return;
  }
  // A group whose every member was taken by another group has nothing to show.
  if (members.empty()) return;
  out << std::endl << "function c" << name << "(" << members[0]->name;
  for (size_t i = 1; i < members.size(); i++) out << ", " << members[i]->name;
  out << ") {" << std::endl;
  for (VqxLeafTag* m : members) out << "\tthis." << m->name << " = " << m->name << ";" << std::endl;
  out << "   }" << std::endl << std::endl;
  const std::string syntax = SyntaxTable(members);
  if (!syntax.empty()) out << "c" << name << ".syntax = " << syntax << ";" << std::endl;
  // Each later value closes the quote of the one before it, and the last quote is closed after the
  // loop. For group g with values 1 and 2 the line reads g = new cg("1", "2");. Arguments follow
  // the member order used for the constructor's parameters above.
  out << name << " = new c" << name << "(\"" << EscapeForPage(members[0]->GetValue());
  for (size_t i = 1; i < members.size(); i++) out << "\", \"" << EscapeForPage(members[i]->GetValue());
  out << "\");" << std::endl;
}

VqxTableTag::VqxTableTag(const std::string& n) : TorvexTagAbstract(n), dataGroup(FindGroup("Default")) {}

void VqxTableTag::SetDataGroup(DataGroup* group) {
  dataGroup = group;
  for (VqxTableLeafTag* c : columns) c->SetDataGroup(group);
}
bool VqxTableTag::IsCached() {
  for (VqxTableLeafTag* c : columns)
    if (!c->IsCached()) return false;
  return true;
}
void VqxTableTag::Invalidate() {
  for (VqxTableLeafTag* c : columns) c->Invalidate();
}

void VqxTableTag::WriteJavaScript(std::ostream& out, int mode) {
  if (mode == kModeAccess) {
    out << AccessFlags(dataGroup && dataGroup->read > 0, dataGroup && dataGroup->write > 0);
    return;
  }
  if (columns.empty()) return;
  out << std::endl << "function c" << name << "(tableRowIndex, " << columns[0]->name;
  for (size_t i = 1; i < columns.size(); i++) out << ", " << columns[i]->name;
  out << ") {" << std::endl;
  out << "\tthis.tableRowIndex = tableRowIndex;" << std::endl;
  for (VqxTableLeafTag* c : columns) out << "\tthis." << c->name << " = " << c->name << ";" << std::endl;
  out << "   }" << std::endl;
  out << std::endl;
  const std::string syntax = SyntaxTable(columns);
  if (!syntax.empty()) out << "c" << name << ".syntax = " << syntax << ";" << std::endl;
  // The first column decides which rows exist. The other columns are asked for the same instance
  // text rather than the same position, so the cells of a row belong together.
  columns[0]->item->GetValue("");
  const MgmtDataTableAbstract& rows = columns[0]->Rows();
  int n = rows.RowCount();
  out << name << " = new Array();" << std::endl;
  for (int r = 0; r < n; r++) {
    std::string s = rows.InstanceAt(r);
    out << name << "[" << r << "] = new c" << name << "(\"" << s << "\", \""
        << EscapeForPage(columns[0]->item->GetValue(s));
    for (size_t i = 1; i < columns.size(); i++) out << "\", \"" << EscapeForPage(columns[i]->item->GetValue(s));
    out << "\");" << std::endl;
  }
}

UnknownTag::UnknownTag() : TorvexTagAbstract("UnknownTag") {}

void UnknownTag::WriteJavaScript(std::ostream& out, int mode) {
  if (mode == kModeAccess) {
    out << 1;
    return;
  }
  out << "<B>" << MessageText(IDS_UNKNOWN_VQX_TAG) << requested << "</B>";
}

// Never returns null. All misses share one object, so its requested name is that of the latest
// miss and a pointer kept from an earlier miss shows the newer name.
TorvexTagAbstract* FindTag(const std::string& name) {
  auto it = Dictionary().find(name);
  if (it != Dictionary().end()) return it->second;
  static UnknownTag unknown;
  unknown.requested = name;
  return &unknown;
}

bool HasTag(const std::string& name) { return Dictionary().count(name) != 0; }

void InvalidateAllTags() {
  for (auto& [n, t] : Dictionary()) t->Invalidate();
}

void DeleteAllTagsAndGroups() {
  // The map is emptied before the first delete, so no lookup can reach a tag being destroyed. Leaf
  // tags go through their own entries, not through their group or table, which avoids a double
  // delete. Groups go last because tags hold pointers to them.
  auto d = std::move(Dictionary());
  Dictionary().clear();
  for (auto& [n, t] : d) delete t;
  DeleteAllGroups();
}

std::vector<std::string> TagNames() {
  std::vector<std::string> names;
  for (auto& [n, t] : Dictionary()) names.push_back(n);
  return names;
}

void SetDoubleBytePage(bool on) { g_doubleBytePage = on; }

std::string EscapeForPage(const std::string& text) { return EscapeForPage(text, g_doubleBytePage); }

std::string EscapeForPage(const std::string& text, bool doubleByte) {
  std::string out;
  out.reserve(text.size());
  bool trail = false;
  char code[8];
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (trail) {
      out += static_cast<char>(b);
      trail = false;
      continue;
    }
    if (doubleByte && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC))) {
      // A trail byte has to be 0x40 or above. A quote (0x22) or "<" (0x3C) after a stray lead byte
      // is therefore not taken as its trail but escaped on its own turn.
      if (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x40) {
        out += static_cast<char>(b);
        trail = true;
      }
      continue;   // a lead byte without its trail byte is dropped
    }
    // Three digits, zero-padded: a line feed becomes &#010 and 0xE9 becomes &#233.
    if (b < 0x20 || b >= 0x7F) {
      snprintf(code, sizeof code, "&#%03u", b);
      out += code;
    } else if (b == '"' || b == '&' || b == '\'' || b == '<' || b == '>' || b == '\\') {
      // The literal 0 gives three digits because these six characters all have two-digit codes:
      // the double quote, 34, becomes &#034.
      snprintf(code, sizeof code, "&#0%u", b);
      out += code;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace webovant
