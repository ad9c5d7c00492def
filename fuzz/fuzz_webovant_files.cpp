// The web agent's readers of its own files, on a scratch root: the first byte
// chooses the file, the rest is its content.
//   0: a template through the template reader (every tag returned, the text
//      between them copied)
//   1: webovant.ini, a component INI file and a *.dgp file: components, data
//      groups and the IniReader's look-ups
//   2: a component help page split into items (and written back)
//   3: the help record file, matched and saved
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/HelpFile.h"
#include "webovant/IniReader.h"
#include "webovant/Render.h"
#include "webovant/Tags.h"

using namespace webovant;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& Dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/fuzz_webovant.XXXXXX";
    std::string d = mkdtemp(tmpl);
    setenv("TORVEX_ROOT", d.c_str(), 1);
    mkdir((d + "/opt").c_str(), 0755);
    mkdir((d + "/opt/torvex").c_str(), 0755);
    mkdir((d + "/opt/torvex/webovant").c_str(), 0755);
    mkdir((d + "/opt/torvex/webovant/help").c_str(), 0755);
    mkdir((d + "/opt/torvex/webovant/help/eng").c_str(), 0755);
    return d + "/opt/torvex/webovant/";
  }();
  return dir;
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string& dir = Dir();
  switch (data[0] % 4) {
    case 0: {
      Put(dir + "t.tpl", text);
      ResetScriptState();
      TemplateFile t(dir + "t.tpl");
      std::ostringstream page;
      size_t tags = 0;
      for (std::string tag = t.NextTag(page); !tag.empty(); tag = t.NextTag(page)) {
        Check(t.Mode() >= 0 && t.Mode() <= 2);
        tags += tag.size();
      }
      Check(page.str().size() + tags <= text.size());
      break;
    }
    case 1: {
      Put(dir + "webovant.ini", text);
      Put(dir + "a.ini", text);
      Put(dir + "b.dgp", text);
      IniReader ini(dir + "webovant.ini");
      IniPair p;
      for (bool more = ini.FirstInSection("Groups", p); more; more = ini.NextPair(p)) Check(p.name.find('=') == std::string::npos);
      ini.Find("AgentConfiguration", "Name");
      LoadComponents(dir);
      DataGroupConfig(dir);
      LoadDataGroups();
      Check(HasGroup("Default"));
      for (DataGroup* g = FirstGroup(); g != nullptr; g = NextGroup(g->name))
        Check(g->read >= 0 && g->read <= 4 && g->write >= 0 && g->write <= 4);
      Components().clear();
      DeleteAllTagsAndGroups();
      break;
    }
    case 2: {
      Put(dir + "help/eng/contents.tpl", text);
      HelpFile f(dir + "help/eng/contents.tpl");
      for (const HelpEntry& e : f.Entries) Check(!e.Text.empty());
      f.Write(dir + "help/merged.tpl");
      break;
    }
    case 3: {
      Put(dir + "helpfile.log", text);
      HelpRecordList log(dir + "helpfile.log");
      std::vector<HelpRecord> stored = log.Stored;
      Check(HelpRecordList(dir + "helpfile.log").Matches(stored));
      log.Replace(stored);
      Check(HelpRecordList(dir + "helpfile.log").Matches(stored));   // written back as read
      break;
    }
  }
  return 0;
}
