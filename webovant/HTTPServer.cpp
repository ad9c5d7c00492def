#include "webovant/HTTPServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

#include "framework/lib.h"
#include "peer/snmpclient.h"
#include "platform/daemon.h"
#include "platform/root.h"
#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/DataAcquisition.h"
#include "webovant/Errors.h"
#include "webovant/PageRequest.h"
#include "webovant/Tags.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

void CopyField(char* to, size_t size, const std::string& from) {
  std::snprintf(to, size, "%s", from.c_str());
}

// The exported tags' names stay allocated for the life of the process.
char g_instCompName[64];
char g_snmpTagsName[64];
VEZOExportedTag g_exported[3];

}  // namespace

bool InitializeAgent() {
  InstallReportSink(&ProcessReportSink());
  SetLocationSwitch(true);
  try {
    std::string root = ResourceText(IDS_DEFAULT_ROOT);
    if (root.empty()) RaiseDirectoryError(IDS_SYS_DIR_NOT_FOUND, __LINE__, __FILE__);
    const std::string agentDir = root + "/" + ResourceText(IDS_ISAPI_SUBDIR);
    SetStartupLogPath(torvex::root_path(agentDir + "/" + ResourceText(IDS_WEBOV_SYS_DIR) + "/" +
                                        ResourceText(IDS_STARTUP_LOG)));
    // A status query, not a change of the process-wide working directory.
    const std::string pages = torvex::root_path(agentDir + "/" + ResourceText(IDS_TEMP_SUBDIR));
    struct stat st {};
    if (stat(pages.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (mkdir(pages.c_str(), 0700) != 0) RaiseDirectoryError(IDS_TEMP_DIR_ERROR, __LINE__, __FILE__);
    }
    LoadMibFiles(root);
    torvex::peer::snmp::init_snmp_appname("zagwebd");
    std::string community;
    bool rw = false;
    return LocalCommunity(community, &rw);
  } catch (...) {
    ReportCaught(std::current_exception(), "InitializeAgent()", __FILE__, __LINE__);
    return false;
  }
}

int UninitializeAgent() {
  try {
    DeleteAllTagsAndGroups();
  } catch (...) {
    ReportCaught(std::current_exception(), "UninitializeAgent()", __FILE__, __LINE__);
  }
  return 1;
}

std::unique_ptr<Registration> BuildRegistration() {
  auto reg = std::make_unique<Registration>();
  static std::string english = ResourceText(IDS_ENGLISH);
  static std::string banner = ResourceText(IDS_REGISTRATION_STR);
  static std::string propertyText = ResourceText(IDS_PROPERTY_DESC);
  VEZOIsapiExtension& e = reg->record;
  e.Size = kVEZOIsapiExtensionSize;
  CopyField(e.Name, sizeof e.Name, "/" + ResourceText(IDS_ISAPI_SUBDIR));
  reg->description = {{kVEZOMessageSize, english.data(), banner.data()}, {}};
  e.DescriptionCount = 2;
  e.Description = reg->description.data();
  bool navigation = false;
  for (const InstalledComponent* c = FirstComponent(); c != nullptr; c = NextComponent())
    if (!c->NavigationFile.empty()) navigation = true;
  e.Flags = navigation ? 0 : VEZO_EXT_HIDDEN;
  reg->propertyDescription = {{kVEZOMessageSize, english.data(), propertyText.data()}, {}};
  const int count = GroupCount();
  reg->propertyNames.reserve(static_cast<size_t>(count));
  for (DataGroup* g = FirstGroup(); g != nullptr && static_cast<int>(reg->properties.size()) < count;
       g = NextGroup(g->name)) {
    reg->propertyNames.push_back(g->name);
    reg->properties.push_back(VEZOIsapiProperty{kVEZOIsapiPropertySize, reg->propertyNames.back().data(), 2,
                                                reg->propertyDescription.data(),
                                                static_cast<uint32_t>(g->read), static_cast<uint32_t>(g->write)});
  }
  reg->properties.push_back(VEZOIsapiProperty{});
  e.PropertiesCount = static_cast<uint32_t>(reg->properties.size());
  e.Properties = reg->properties.data();
  e.GetExtensionVersion = GetExtensionVersion;
  e.HttpExtensionProc = HttpExtensionProc;
  e.TerminateExtension = TerminateExtension;
  return reg;
}

VEZOConfiguration StartupRecord(const std::string& root) {
  VEZOConfiguration cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.Size = kVEZOConfigurationSize;
  cfg.Flags = VEZO_CFG_WELL_KNOWN_PORT;
  CopyField(cfg.VEZOName, sizeof cfg.VEZOName, MessageText(IDS_EXT_DESCRIPTION));
  // A system path: the server places it under the system root.
  CopyField(cfg.ExtensionBase, sizeof cfg.ExtensionBase, root + "/" + ResourceText(IDS_ISAPI_SUBDIR));
  return cfg;
}

BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (version == nullptr) return 0;
  version->dwExtensionVersion = 0x00020000;
  std::strncpy(version->lpszExtensionDesc, "Vistrel Web Agent", sizeof version->lpszExtensionDesc);
  return 1;
}

uint32_t HttpExtensionProc(IsapiECB* ecb) {
  if (ecb == nullptr || ecb->lpszPathTranslated == nullptr) return HSE_STATUS_ERROR;
  return ProcessFile(ecb);
}

BOOL TerminateExtension(uint32_t) { return 1; }

// The exported tags: the server's own pages ask for the installed components
// and for MIB values. They run on the server's threads, inside a page request
// of the agent's or of the server's own, so they take the request mutex and
// set the data groups' rights for their own request first.
int InstalledComponentsCallback(IsapiECB* ecb, VEZOTagWriter writer, int) {
  if (writer == nullptr) return 1;
  try {
    // The components are read at start-up and never change: no value is
    // read, so the home page never waits behind an agent page.
    const std::string t = MessageText(IDS_EXPTAG_INSTCOMP);
    // The whole text is written at once: an error leaves nothing written.
    std::string text = t + "=new Array;\n";
    text += "function c" + t +
            "(path,file,name,mfr,ver,lnk,desc,mib,menu,cntnts,idx,map)\n{\nthis.path=path;this.file=file;"
            "this.name=name;this.mfr=mfr;this.lnk=lnk;this.desc=desc;this.mib=mib;this.menu=menu;this.cntnts=cntnts;"
            "this.idx=idx;this.map=map;\n}\n";
    // The directory as the agent's URL: pages anyone may see name no path
    // of the file system.
    const std::string directory = "/" + ResourceText(IDS_ISAPI_SUBDIR) + "/";
    for (const InstalledComponent& component : Components()) {
      const InstalledComponent* c = &component;
      std::string line = t + "[" + t + ".length]=new c" + t + "(";
      const std::string* fields[] = {&directory, &c->file, &c->Name, &c->Manufacturer, &c->Version,
                                     &c->Link, &c->Description, &c->CompiledMib, &c->NavigationFile,
                                     &c->HelpContents, &c->HelpIndex, &c->HelpMap};
      for (size_t i = 0; i < 12; i++) line += (i ? ",'" : "'") + EscapeForPage(*fields[i]) + "'";
      text += line + ");\n";
    }
    writer(ecb, "%s", text.c_str());
  } catch (...) {
    ReportCaught(std::current_exception(), "InstalledComponentsCallback", __FILE__, __LINE__);
  }
  return 1;
}

int SNMPTagsCallback(IsapiECB* ecb, VEZOTagWriter writer, int) {
  try {
    char* text = nullptr;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_FORM_VALUE, nullptr, nullptr, &text) ||
        text == nullptr)
      return 1;
    std::vector<std::string> items;
    std::string all = text;
    for (size_t from = 0;;) {
      size_t amp = all.find('&', from);
      items.push_back(all.substr(from, amp == std::string::npos ? std::string::npos : amp - from));
      if (amp == std::string::npos) break;
      from = amp + 1;
    }
    if (writer == nullptr) return 1;
    std::unique_lock<std::recursive_timed_mutex> lock(RequestMutex(), std::defer_lock);
    if (!LockPage(lock)) return 1;   // an agent page waited on the daemon all that time
    // A server page is no request of this agent's: its rights on the data
    // groups are asked for under the groups' full property names.
    SetRequestRights(ecb, OwnPropertyPrefix(ecb));
    DataAcquisition("", "", 0, 0);
    std::ostringstream out;
    for (std::string item : items) {
      int mode = kModeDefault;
      size_t dot = item.find('.');
      if (dot != std::string::npos) {
        std::string suffix = item.substr(dot + 1);
        if (suffix == ResourceText(IDS_TAGMODE_RAW)) mode = kModeRaw;
        else if (suffix == ResourceText(IDS_TAGMODE_ACCESS)) mode = kModeAccess;
        item.erase(dot);
      }
      FindTag(item)->WriteJavaScript(out, mode);
    }
    writer(ecb, "%s", out.str().c_str());
  } catch (...) {
    ReportCaught(std::current_exception(), "SNMPTagsCallback", __FILE__, __LINE__);
  }
  return 1;
}

const VEZOExportedTag* ExportedTags() {
  if (g_exported[0].Name == nullptr) {
    CopyField(g_instCompName, sizeof g_instCompName, MessageText(IDS_EXPTAG_INSTCOMP));
    CopyField(g_snmpTagsName, sizeof g_snmpTagsName, MessageText(IDS_EXPTAG_SNMPTAGS));
    g_exported[0] = {g_instCompName, InstalledComponentsCallback};
    g_exported[1] = {g_snmpTagsName, SNMPTagsCallback};
    g_exported[2] = {nullptr, nullptr};
  }
  return g_exported;
}

HTTPServer::HTTPServer(const std::string& root) {
  VEZOConfiguration cfg = StartupRecord(root);
  WorkingSet* ws = nullptr;
  if (VEZOStartupHTTPServer(&cfg, &ws) != 0 || ws == nullptr) {
    Server = nullptr;
    ServerHandle = nullptr;
    return;
  }
  Server = ws;
  ServerHandle = ws;
  {
    std::unique_ptr<Registration> reg = BuildRegistration();
    Registered = VEZORegisterIsapiExtension(Server, &reg->record) == 0;
  }
  uint32_t rc = VEZOExportHtmlTags(Server, ("/" + ResourceText(IDS_ISAPI_SUBDIR)).c_str(), ExportedTags());
  if (rc != 0) {
    // The server cannot run without its tags: stop it and end the process
    // with a failure instead of leaving an error to unwind through main.
    agentlog_fprintf_webd("HTTPServer: VEZOExportHtmlTags failed (%u): %s\n", rc,
                          MessageText(IDS_OUT_OF_MEMORY).c_str());
    ServerHandle = nullptr;
    VEZOShutdownHTTPServer(Server);
    Server = nullptr;
    UninitializeAgent();
    fflush(nullptr);
    _exit(1);
  }
  // The server runs: a starter waiting in the background start ends with 0.
  torvex::daemon_started();
  VEZOWaitForShutdown(Server);
}

HTTPServer::~HTTPServer() {
  if (Server != nullptr) {
    VEZOShutdownHTTPServer(Server);
    ServerHandle = nullptr;
  }
}

}  // namespace webovant
