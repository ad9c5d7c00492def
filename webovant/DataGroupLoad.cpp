// Loading data groups and installed components from the agent's directory.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/HelpFile.h"
#include "webovant/IniReader.h"
#include "webovant/Tags.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

std::string g_directory;

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

void ReadGroupsOf(const std::string& file) {
  IniReader ini(file);
  if (!ini.Opened()) return;
  // The names are gathered before any group is handled, because the inner loop below walks the
  // same reader with the same pair p and would disturb this walk.
  std::vector<std::string> names;
  IniPair p;
  for (bool more = ini.FirstInSection(ResourceText(IDS_CONFIG_GROUPS), p); more; more = ini.NextPair(p))
    if (!p.name.empty()) names.push_back(p.name);
  for (const std::string& name : names) {
    if (HasGroup(name)) continue;   // the first file that names a group holds it
    int read, write;
    ReadAccessLevels(file, name, &read, &write);
    DataGroup* g = AddGroup(name, read, write);
    // In a group's section, a key with an empty value is a tag name that joins the group; keys
    // with a value, such as the access levels, are passed over. Tags must exist by now, since an
    // unknown name is skipped.
    for (bool more = ini.FirstInSection(name, p); more; more = ini.NextPair(p))
      if (!p.name.empty() && p.value.empty() && HasTag(p.name)) FindTag(p.name)->SetDataGroup(g);
  }
}

// Components whose file names begin "jx" or "vqx" come after the others.
bool Before(const InstalledComponent& a, const InstalledComponent& b) {
  auto late = [](const std::string& f) { return f.rfind("jx", 0) == 0 || f.rfind("vqx", 0) == 0; };
  // With zz.ini and jxa.ini the late flags differ, so zz.ini goes first although its name sorts
  // after; when the flags agree, the file names decide.
  if (late(a.file) != late(b.file)) return !late(a.file);
  return a.file < b.file;
}

}  // namespace

// Starts from read 2 and write 0 and replaces a level only with a number from 0 to 4, so a missing
// key or a value such as 7 keeps the default. atoi gives 0 for text without leading digits, which
// is in range and sets level 0.
void ReadAccessLevels(const std::string& file, const std::string& section, int* read, int* write) {
  *read = 2;
  *write = 0;
  IniReader ini(file);
  auto level = [&](int id, int* out) {
    std::string v = ini.Find(section, ResourceText(id));
    if (v.empty()) return;
    int n = std::atoi(v.c_str());
    if (n >= 0 && n <= 4) *out = n;
  };
  level(IDS_CONFIG_READ_ACCESS, read);
  level(IDS_CONFIG_WRITE_ACCESS, write);
}

void DataGroupConfig(const std::string& directory) {
  // Later code joins bare file names straight onto this prefix, so the directory must be passed
  // with its trailing separator.
  g_directory = Slashes(directory);
  int read, write;
  const std::string name = ResourceText(IDS_CONFIG_DEFAULT);
  ReadAccessLevels(g_directory + ResourceText(IDS_CONFIG_FILE), name, &read, &write);
  AddGroup(name, read, write);
}

void LoadDataGroups() {
  ReadGroupsOf(g_directory + ResourceText(IDS_CONFIG_FILE));
  // Component files are known only once LoadComponents has filled the list, so that call must come
  // before this one.
  for (const InstalledComponent& c : Components()) ReadGroupsOf(g_directory + c.file);
  _finddata_t f{};
  intptr_t h = _findfirst((g_directory + ResourceText(IDS_EXT_CONFIG_FILE)).c_str(), &f);
  for (int rc = h == -1 ? -1 : 0; rc == 0; rc = _findnext(h, &f)) ReadGroupsOf(g_directory + f.name);
  _findclose(h);
}

const std::string& ComponentsDirectory() { return g_directory; }

void LoadComponents(const std::string& directory) {
  g_directory = Slashes(directory);
  const std::string sysgen = g_directory + ResourceText(IDS_WEBOV_SYS_DIR);
  struct stat st {};
  if (stat(sysgen.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A failed mkdir is only logged; the components are still loaded.
    if (mkdir(sysgen.c_str(), 0700) != 0) writeLogFile(MessageText(IDS_LOGMSG_DIRCREATEERR) + sysgen);
  } else {
    // The merged help of the last start goes: its language directories are
    // emptied and removed (a file search, never a change of directory).
    _finddata_t d{};
    intptr_t dh = _findfirst((sysgen + "/*").c_str(), &d);
    for (int rc = dh == -1 ? -1 : 0; rc == 0; rc = _findnext(dh, &d)) {
      const std::string sub = sysgen + "/" + d.name;
      struct stat sst {};
      // lstat does not follow links, so a symbolic link to a directory is not taken for one and
      // its target is not emptied. The test for a leading dot also keeps "." and ".." out.
      if (d.name[0] == '.' || lstat(sub.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode)) continue;
      _finddata_t f{};
      intptr_t fh = _findfirst((sub + "/*.*").c_str(), &f);
      for (int frc = fh == -1 ? -1 : 0; frc == 0; frc = _findnext(fh, &f)) unlink((sub + "/" + f.name).c_str());
      _findclose(fh);
      // rmdir removes only an empty directory, so the files have to go first.
      rmdir(sub.c_str());
    }
    _findclose(dh);
  }
  std::vector<InstalledComponent>& list = Components();
  list.clear();
  _finddata_t f{};
  intptr_t h = _findfirst((g_directory + ResourceText(IDS_EXT_INI_FILE)).c_str(), &f);
  for (int rc = h == -1 ? -1 : 0; rc == 0; rc = _findnext(h, &f)) {
    if (strcasecmp(f.name, ResourceText(IDS_VYR_CONFIG).c_str()) == 0) continue;
    IniReader ini(g_directory + f.name);
    IniPair p;
    const std::string section = MessageText(IDS_CONFIG_CONFIG);
    if (ini.FirstInSection(section, p)) {
      // Backslashes in the values become slashes; the version is read without this change.
      auto get = [&](int id) { return Slashes(ini.Find(section, MessageText(id))); };
      InstalledComponent c{Slashes(f.name), get(IDS_INI_CFG_NAME), get(IDS_INI_CFG_MANUFACTURER),
                           ini.Find(section, MessageText(IDS_INI_CFG_VERSION)), get(IDS_INI_CFG_LINK),
                           get(IDS_INI_CFG_DESCRIPTION), get(IDS_INI_CFG_MIB), get(IDS_INI_CFG_MENU),
                           get(IDS_INI_CFG_CONTENTS), get(IDS_INI_CFG_INDEX), get(IDS_INI_CFG_MAP)};
      // Inserting before the first entry that c precedes keeps the list sorted at each step: with
      // b.ini and jxa.ini present, c.ini does not precede b.ini but does precede jxa.ini, so it
      // lands between them.
      auto at = std::find_if(list.begin(), list.end(), [&](const InstalledComponent& o) { return Before(c, o); });
      list.insert(at, c);
    }
    writeLogFile("Adding component " + std::string(f.name));
  }
  _findclose(h);
  // Comes last, when the list is complete and the old language directories have been cleared.
  BuildMergedHelp();
}

}  // namespace webovant
