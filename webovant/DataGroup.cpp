/*
 * Keeps two process-wide collections: the data groups, ordered by name in a map, and the installed
 * components in a vector. A group walk passes the last name back to NextGroup and stores no
 * position. A component walk moves one shared cursor that FirstComponent resets, so two component
 * walks cannot be interleaved.
 */
#include "webovant/DataGroup.h"

#include <map>
#include <memory>

namespace webovant {
namespace {

std::map<std::string, std::unique_ptr<DataGroup>>& Groups() {
  static std::map<std::string, std::unique_ptr<DataGroup>> groups;
  return groups;
}
std::vector<InstalledComponent> g_components;
size_t g_cursor = 0;

}  // namespace

DataGroup* AddGroup(const std::string& name, int read, int write) {
  auto& g = Groups()[name];
  if (!g) g.reset(new DataGroup{name, "", read, write});
  return g.get();
}

int GroupCount() { return static_cast<int>(Groups().size()); }

DataGroup* FirstGroup() { return Groups().empty() ? nullptr : Groups().begin()->second.get(); }

DataGroup* NextGroup(const std::string& name) {
  // upper_bound finds the first key after name, so the walk continues even when name itself is not
  // in the table.
  auto it = Groups().upper_bound(name);
  return it == Groups().end() ? nullptr : it->second.get();
}

DataGroup* FindGroup(const std::string& name) {
  auto it = Groups().find(name);
  return it == Groups().end() ? nullptr : it->second.get();
}

bool HasGroup(const std::string& name) { return Groups().count(name) != 0; }

void DeleteAllGroups() { Groups().clear(); }

std::vector<InstalledComponent>& Components() { return g_components; }

const InstalledComponent* FirstComponent() {
  g_cursor = 0;
  return NextComponent();
}

const InstalledComponent* NextComponent() {
  if (g_cursor >= g_components.size()) return nullptr;
  return &g_components[g_cursor++];
}

}  // namespace webovant
