// Data groups (named access classes with a read and a write level, one
// property of the extension registration each) and installed components.
#pragma once

#include <string>
#include <vector>

namespace webovant {

struct DataGroup {
  std::string name;
  std::string text;   // always empty
  int read = 0;       // configured level 0..4; during a request 1 or 0
  int write = 0;
};

// The data-group table, ordered by name (owned).
DataGroup* AddGroup(const std::string& name, int read, int write);   // the existing one when present
int GroupCount();
DataGroup* FirstGroup();
DataGroup* NextGroup(const std::string& name);
DataGroup* FindGroup(const std::string& name);
bool HasGroup(const std::string& name);
void DeleteAllGroups();

struct InstalledComponent {
  std::string file, Name, Manufacturer, Version, Link, Description, CompiledMib, NavigationFile, HelpContents,
      HelpIndex, HelpMap;
};

// Data groups from the agent's directory: "Default" from webovant.ini, then
// the [Groups] of webovant.ini, each component's INI file and every *.dgp
// file (the first file that names a group holds it).
void ReadAccessLevels(const std::string& file, const std::string& section, int* read, int* write);
void DataGroupConfig(const std::string& directory);
void LoadDataGroups();
// Components: every *.ini of the directory with an [AgentConfiguration]
// section (not vqxvezd.ini), those named jx* or vqx* last, else by name.
void LoadComponents(const std::string& directory);
const std::string& ComponentsDirectory();

// The component list and its one shared cursor.
std::vector<InstalledComponent>& Components();
const InstalledComponent* FirstComponent();
const InstalledComponent* NextComponent();

}  // namespace webovant
