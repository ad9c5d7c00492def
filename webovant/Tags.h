// Template tags: each MIB name a template uses is a tag that writes its
// object's value for the page (a bare value, a JavaScript array of rows, or a
// constructor with one instance per group or row), carries out form writes
// and reports access rights. All tags live in one dictionary keyed by name.
// What the compiled MIB file says of a value goes with the script a group,
// table or column tag writes: "c<group>.syntax = {member: "binary", ...};"
// after the constructor, "<column>.syntax = "binary";" after the array (the
// words of SyntaxWord; members whose file says nothing are left out), for
// the page's scripts (site/browse.js) to show and post the value by it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "webovant/DataAcquisition.h"
#include "webovant/DataGroup.h"
#include "webovant/MIBNode.h"

namespace webovant {

enum TagMode : int { kModeDefault = 0, kModeRaw = 1, kModeAccess = 2 };

class TorvexTagAbstract {
 public:
  explicit TorvexTagAbstract(const std::string& name);   // enters the dictionary
  virtual ~TorvexTagAbstract() = default;
  virtual void WriteJavaScript(std::ostream& out, int mode) = 0;
  virtual void SetDataGroup(DataGroup* group) = 0;
  virtual bool SetValue(const std::string& value, const std::string& instance, void* context);
  // Whether SetValue would take the value (its object's type read; nothing sent).
  virtual bool CheckValue(const std::string& value, const std::string& instance);
  virtual std::string GetCurrentValue(const std::string& instance);
  virtual bool IsWritable();
  virtual bool IsCached() = 0;
  virtual void Invalidate() = 0;
  std::string name;
};

class VqxLeafTagAbstract : public TorvexTagAbstract {
 public:
  VqxLeafTagAbstract(const std::string& name, MgmtDataAbstract* item, uint32_t syntax)
      : TorvexTagAbstract(name), item(item), syntax(syntax) {}
  ~VqxLeafTagAbstract() override { delete item; }
  bool IsWritable() override { return item->IsWritable(); }
  bool IsCached() override { return item->IsCached(); }
  void Invalidate() override { item->Invalidate(); }
  MgmtDataAbstract* item;   // owned
  uint32_t syntax;          // MibSyntax: what the compiled MIB file says of the value
};

class VqxLeafTag : public VqxLeafTagAbstract {
 public:
  VqxLeafTag(const std::string& name, MIBMgmtDataItem* item, uint32_t syntax = kSyntaxUnknown)
      : VqxLeafTagAbstract(name, item, syntax) {}
  void WriteJavaScript(std::ostream& out, int mode) override;
  void SetDataGroup(DataGroup* group) override { item->SetDataGroup(group); }
  bool SetValue(const std::string& value, const std::string& instance, void* context) override {
    return item->SetValue(value, instance, context);
  }
  bool CheckValue(const std::string& value, const std::string& instance) override {
    return item->CheckValue(value, instance);
  }
  std::string GetCurrentValue(const std::string&) override { return ""; }
  virtual std::string GetValue() { return item->GetValue(""); }
};

class VqxTableLeafTag : public VqxLeafTagAbstract {
 public:
  VqxTableLeafTag(const std::string& name, MIBMgmtDataTable* item, uint32_t syntax = kSyntaxUnknown)
      : VqxLeafTagAbstract(name, item, syntax) {}
  void WriteJavaScript(std::ostream& out, int mode) override;
  void SetDataGroup(DataGroup* group) override { item->SetDataGroup(group); }
  bool SetValue(const std::string& value, const std::string& instance, void* context) override {
    return item->SetValue(value, instance, context);
  }
  bool CheckValue(const std::string& value, const std::string& instance) override {
    return item->CheckValue(value, instance);
  }
  std::string GetCurrentValue(const std::string& instance) override { return item->GetCurrentValue(instance); }
  const MgmtDataTableAbstract& Rows() const { return dynamic_cast<const MgmtDataTableAbstract&>(*item); }
};

class VqxStructTag : public TorvexTagAbstract {
 public:
  explicit VqxStructTag(const std::string& name);
  void WriteJavaScript(std::ostream& out, int mode) override;
  void SetDataGroup(DataGroup* group) override;
  bool IsCached() override;
  void Invalidate() override;
  void AddMember(VqxLeafTag* tag) { members.push_back(tag); }
  std::vector<VqxLeafTag*> members;   // owned by the dictionary
  DataGroup* dataGroup;
};

class VqxTableTag : public TorvexTagAbstract {
 public:
  explicit VqxTableTag(const std::string& name);
  void WriteJavaScript(std::ostream& out, int mode) override;
  void SetDataGroup(DataGroup* group) override;
  bool IsCached() override;
  void Invalidate() override;
  void AddColumn(VqxTableLeafTag* tag) { columns.push_back(tag); }
  std::vector<VqxTableLeafTag*> columns;   // owned by the dictionary
  DataGroup* dataGroup;
};

class UnknownTag : public TorvexTagAbstract {
 public:
  UnknownTag();
  void WriteJavaScript(std::ostream& out, int mode) override;
  void SetDataGroup(DataGroup*) override {}
  bool IsCached() override { return true; }
  void Invalidate() override {}
  std::string requested;
};

// The dictionary: an unknown name gives the UnknownTag object with that name.
TorvexTagAbstract* FindTag(const std::string& name);
bool HasTag(const std::string& name);
void InvalidateAllTags();
void DeleteAllTagsAndGroups();
// Names in dictionary order (tests, the exported tags).
std::vector<std::string> TagNames();

// Escapes a value for a double-quoted JavaScript string or HTML text: control
// bytes, bytes from 0x7F, quotes, "<", ">", the backslash and "&" itself as
// "&#NNN" (three digits, no ";"), so that every "&#NNN" of a value is one of
// its bytes and a value reads back as itself. The double-byte rule (a lead
// byte keeps the byte after it) applies only to pages of the Japanese
// directory, chosen with SetDoubleBytePage; elsewhere every byte from 0x80 is
// escaped.
std::string EscapeForPage(const std::string& text);
std::string EscapeForPage(const std::string& text, bool doubleByte);
void SetDoubleBytePage(bool on);

}  // namespace webovant
