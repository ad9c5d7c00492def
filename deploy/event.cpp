/*
 * Handles the agent's side of a Key=value text protocol with a deployment server. DecodeEvent
 * fills fixed text fields and picks an action; ProcessRequest dispatches on it, and the handlers
 * answer through send, change the connection through EventLink and act on the machine through
 * EventHost. BuildRequest composes requests and simple replies from the same fields, so decoding
 * has to come before answering. Some fields, such as the ID, outlive a message, while the rest are
 * reset at each decode. CheckForUpdates stands apart and reads small binary commands from a
 * descriptor.
 */
#include "deploy/event.h"

#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "deploy/board.h"
#include "deploy/fileio.h"
#include "deploy/inifile.h"
#include "deploy/lists.h"
#include "deploy/mystring.h"
#include "deploy/pkginfo.h"
#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/trace.h"
#include "platform/clock.h"
#include "platform/root.h"

namespace torvex::deploy {

// Set to 1 by the DOS branch of on_work_to_do, together with the pending reboot.
int ngBootMode = 0;

namespace {

struct Verb {
  const char* name;
  int kind;
};
// Verbs accepted after Request= or Reply=, matched with exact case. kStatusReport has no entry
// because BuildRequest only produces it, under the UpdateComputer or WorkToDo verb.
constexpr Verb kVerbs[] = {
    {"AddComputer", kAddComputer},   {"GetServer", kGetServer},
    {"UpdateComputer", kUpdateComputer}, {"ReadComputer", kReadComputer},
    {"Ping", kPing},                 {"WorkToDo", kWorkToDo},
    {"SendFile", kSendFile},         {"NewName", kNewName},
    {"ReceiveFile", kReceiveFile},   {"ListNewComputers", kListNewComputers},
    {"GetInventory", kGetInventory}, {"GetMenuChoice", kGetMenuChoice},
    {"ResendNextSession", kResendNextSession}, {"CloseSession", kCloseSession},
    {"TimeSync", kTimeSync},         {"CreateSession", kCreateSession},
};

int kind_of(const char* verb) {
  for (const auto& v : kVerbs)
    if (std::strcmp(v.name, verb) == 0) return v.kind;
  // ProcessRequest answers this kind with Result=NotSupported, echoing the verb it did not find.
  return kNoVerb;
}

// N is deduced from the array itself, so the size passed on cannot disagree with the field. A
// plain char pointer does not compile here.
template <std::size_t N>
void put(char (&field)[N], const std::string& value) {
  copy_text(field, N, value.c_str());
}

bool iequal(const char* a, const char* b) { return stricmp(a, b) == 0; }

// Text without a leading number, the empty field included, gives 0, which the callers read as "no
// ID" or "no schedule".
long decimal(const char* s) { return std::strtol(s, nullptr, 10); }

// A path component check: no ".." part, and no existing component below
// `base` that is a link (it could lead anywhere).
bool stays_inside(const std::string& base, const std::string& rest) {
  std::string walk = base;
  std::size_t pos = 0;
  // Takes one component per pass; "a//b/./c" yields a, b and c, as empty and "." parts are
  // skipped. The last part sets pos to size + 1, which ends the loop.
  while (pos <= rest.size()) {
    std::size_t next = rest.find('/', pos);
    if (next == std::string::npos) next = rest.size();
    const std::string part = rest.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return false;
    if (!walk.empty() && walk.back() != '/') walk += '/';
    walk += part;
    struct stat st {};
    // lstat looks at the link itself, not its target. A component that does not exist passes,
    // because a file about to be received is usually not there yet.
    if (lstat(walk.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// An empty status or a single space means none, so no Status= line is written; "Done" gives
// "Status=Done" and a newline.
std::string status_line(const std::string& status) {
  if (status.empty() || status == " ") return {};
  return "Status=" + status + "\n";
}

}  // namespace

// ---------------------------------------------------------------- Event

Event::Event() {
  // Initialize resets what lasts across messages, InitVariables what belongs to a single one; a
  // new object needs both.
  Initialize();
  InitVariables();
}

// DecodeEvent does not call this, so a message without ID= keeps the ID learned from an earlier
// one.
void Event::Initialize() {
  computer_name.clear();
  ntTimeOut = 0;
  bSessionEstablished = false;
  szSend.clear();
  szID[0] = szCfgComputerName[0] = szCfgIPAddr[0] = szKnown[0] = szLoadFactor[0] = szEventName[0] = '\0';
}

// Runs at the start of each decode, so a key absent from the message reads as empty or false
// instead of showing the previous message's value. The pending reboot is left alone, since it has
// to last until the reply to CloseSession arrives.
void Event::InitVariables() {
  nEventType = nAction = nCmd = nShutdown = 0;
  ntNewTime = 0;
  new_time_.clear();
  bConfig = bCfgDHCP = bCfgComputerName = bCfgIPAddr = bCfgNetMask = bCfgIPGateway = false;
  bOversized = false;
  for (char* f : {szScheduleID, szTaskSequenceID, szEvent, szNetAddr, szIPAddr, szStatus, szResult, szBoot,
                  szInterval, szOSRequired, szExecute, szFileName, szFilePort, szDate, szAttr, szSize, szConfig,
                  szCfgDHCP, szCfgNetMask, szCfgIPGateway, szNewName, szTitle, szTaskType})
    f[0] = '\0';
}

// Fills the fields from one message and acts on nothing but the link's server address and port. A
// null link leaves even those alone, which lets the session-reply probes decode a message without
// side effects.
void Event::DecodeEvent(const char* text, EventLink* link) {
  InitVariables();
  const std::string t = text != nullptr ? text : "";
  std::string v;
  if (FindKeyValue(t, "Request=", v)) {
    nEventType = 1;
    put(szEvent, v);
  }
  // Read after Request=, so a message carrying both counts as a reply.
  if (FindKeyValue(t, "Reply=", v)) {
    nEventType = 2;
    put(szEvent, v);
  }
  nAction = kind_of(szEvent);
  if (nAction == kWorkToDo) szScheduleID[0] = szTaskSequenceID[0] = '\0';

  // Fields whose cut value would name something else: refused whole.
  auto whole = [&](const char* key, char* field, std::size_t size) {
    // False means either absent or too long; only the second sets bOversized, on which
    // ProcessRequest drops the message. The size includes the terminator, so a 16-byte field takes
    // at most 15 characters.
    if (!FindKeyValue(t, key, v)) return false;
    if (v.size() >= size) {
      Trace.Out(25, "The %s value is too long (%zu characters): the message is not acted on.\n", key,
                v.size());
      bOversized = true;
      return false;
    }
    copy_text(field, size, v.c_str());
    Trace.Out(16, "%s%s\n", key, field);
    return true;
  };
  auto cut = [&](const char* key, char* field, std::size_t size) {
    // The result tells whether the key was present, which is how the bCfg flags are set; unlike in
    // whole, a long value does not stop the message.
    if (!FindKeyValue(t, key, v)) return false;
    copy_text(field, size, v.c_str());
    Trace.Out(16, "%s%s\n", key, field);
    return true;
  };

  // The newline ties the key to a line start, because "ID=" also occurs inside "Schedule-ID=" and
  // "Task-Sequence-ID=". "IP-Address=" has the same problem with "Config-IP-Address=".
  whole("\nID=", szID, sizeof szID);
  if (FindKeyValue(t, "\nTCP-Address=", v) && link != nullptr) {
    if (v.size() < 16) link->SetServerAddress(v);
    Trace.Out(16, "TCP-Address=%s\n", v.c_str());
  }
  cut("Net-Address=", szNetAddr, sizeof szNetAddr);
  cut("\nIP-Address=", szIPAddr, sizeof szIPAddr);
  if (cut("Config=", szConfig, sizeof szConfig)) bConfig = iequal(szConfig, "Reconfig");
  bCfgComputerName = cut("Config-Computer-Name=", szCfgComputerName, sizeof szCfgComputerName);
  bCfgIPAddr = cut("Config-IP-Address=", szCfgIPAddr, sizeof szCfgIPAddr);
  bCfgDHCP = cut("Config-DHCP=", szCfgDHCP, sizeof szCfgDHCP);
  bCfgNetMask = cut("Config-IP-Netmask=", szCfgNetMask, sizeof szCfgNetMask);
  bCfgIPGateway = cut("Config-IP-Gateway=", szCfgIPGateway, sizeof szCfgIPGateway);
  // In a SendFile message Port= names the port for the file transfer. Storing it in the link would
  // redirect the control connection, so only other messages may change the server port.
  if (iequal(szEvent, "SendFile")) {
    cut("Port=", szFilePort, sizeof szFilePort);
  } else if (FindKeyValue(t, "Port=", v) && link != nullptr) {
    if (v.size() < 8) link->SetServerPort(v);
    Trace.Out(16, "Port=%s\n", v.c_str());
  }
  cut("Known=", szKnown, sizeof szKnown);
  cut("Boot=", szBoot, sizeof szBoot);
  cut("Status=", szStatus, sizeof szStatus);
  cut("Result=", szResult, sizeof szResult);
  cut("Load-Factor=", szLoadFactor, sizeof szLoadFactor);
  cut("OS-Required=", szOSRequired, sizeof szOSRequired);
  cut("Schedule-ID=", szScheduleID, sizeof szScheduleID);
  cut("Task-Sequence-ID=", szTaskSequenceID, sizeof szTaskSequenceID);
  // Command 10 runs Execute=, command 9 reboots. Reboot= is read afterwards, so a message with
  // both keys reboots.
  if (whole("Execute=", szExecute, sizeof szExecute) || bOversized) nCmd = 10;
  if (FindKeyValue(t, "Reboot=", v)) {
    nCmd = 9;
    const char* kinds[] = {"Reboot", "Shutdown", "Suspend", "Logout"};
    // Maps the text to 1..4 in the order of the list, so "Suspend" gives 3. Text that matches none
    // leaves 0, with the command still set to 9.
    nShutdown = 0;
    for (int i = 0; i < 4; ++i)
      if (iequal(v.c_str(), kinds[i])) nShutdown = i + 1;
    Trace.Out(16, "Reboot=%s\n", v.c_str());
  }
  whole("Filename=", szFileName, sizeof szFileName);
  if (cut("Date=", szDate, sizeof szDate)) {
    std::string when;
    if (LocalTimeText(szDate, "%c", when))
      Trace.Out(16, "Date=%s\n", when.c_str());
    else
      Trace.Out(16, "Date=%s is not a time.\n", szDate);
  }
  cut("Attributes=", szAttr, sizeof szAttr);
  cut("Size=", szSize, sizeof szSize);
  cut("Server-Name=", szServerName, sizeof szServerName);
  cut("Login=", szLogin, sizeof szLogin);
  cut("Title=", szTitle, sizeof szTitle);
  cut("Task-Type=", szTaskType, sizeof szTaskType);
  if (FindKeyValue(t, "New-Time=", v)) {
    // The text is kept next to the number because on_time_sync converts from the text, where a
    // value that is not a decimal count can still be told apart.
    new_time_ = v;
    ntNewTime = static_cast<std::time_t>(std::strtoll(v.c_str(), nullptr, 10));
  }
  whole("Session-Key=", szSessionKey, sizeof szSessionKey);
}

// An unlisted code gives an empty string, not null, so the result can be printed or appended
// directly.
const char* Event::GetModuleName(int code) {
  switch (code) {
    case 5: return "Server";
    case 6: return "Console";
    case 8: return "PXE";
    case 9: return "Imaging";
    case 10: return "Scheduler";
    case 14: return "RIVagent";
    default: return "";
  }
}

bool Event::IsKnown(const char* text) {
  std::string v;
  return FindKeyValue(text != nullptr ? text : "", "Known=", v) && iequal(v.c_str(), "Yes");
}

// Decodes into a separate Event with no link, so asking the question changes neither this
// session's fields nor the connection.
bool Event::IsCreateSessionReply(const char* text) {
  const auto probe = std::make_unique<Event>();
  probe->DecodeEvent(text, nullptr);
  return probe->decoded_session_reply();
}

bool Event::IsNewServerReply(const char* text) {
  return text != nullptr && std::strstr(text, "Reply=NewServer") != nullptr;
}

bool Event::GetServerReply(const char* text, const char* pattern) {
  // The GetServer request built below also carries MAC-Address=, so Reply= is required to tell an
  // answer from a request. The pattern only has to occur within the address, in either case.
  if (text == nullptr || std::strstr(text, "Reply=") == nullptr) return false;
  std::string v;
  return FindKeyValue(text, "MAC-Address=", v) && stristr(v.c_str(), pattern != nullptr ? pattern : "") != nullptr;
}

void Event::package_file(std::time_t& date, long long& size) {
  // The file's name from one package query; its time and size from the
  // install directory. Unknown: both stay as given, and the next self-update
  // is skipped unless the package manager could not be asked at all.
  const CPackageInfo pkg(kPackageName);
  const std::string name = pkg.GetFullName();
  std::time_t t = 0;
  long long n = 0;
  if (!name.empty() && GetFileInfo(szInstallDir, name, t, n)) {
    date = t;
    size = n;
    return;
  }
  if (!pkg.Queried()) return;
  // on_send_file consumes this flag: the next self-update clears it and skips the upgrade, and the
  // one after that proceeds.
  bDontUpdate = true;
  Trace.Out(17, "Unable to get the date of %s\n", kPackageName);
  Trace.Out(17, "Unable to get the size of %s\n", kPackageName);
}

// Builds the body of AddComputer and UpdateComputer in at most size bytes. Blocks are added whole
// or not at all, and earlier ones get the room first, so the machine block comes before the
// optional hardware details.
std::string Event::registration(EventLink& link, std::size_t size) {
  // A registration reopens the question; only the server's AddComputer or UpdateComputer reply
  // sets it true again.
  bSessionEstablished = false;
  std::string out;
  auto add = [&](const std::string& block, const char* what) {
    // The strict comparison keeps one byte free for a terminator: with size 100 and 60 bytes used,
    // a 39-byte block fits and a 40-byte one is left out.
    if (out.size() + block.size() < size) {
      out += block;
    } else {
      Trace.Out(25, "The %s block does not fit the registration: left out.\n", what);
    }
  };
  // A machine that has no ID yet sends none, instead of sending 0.
  if (decimal(szID) != 0) out += format("ID=%s\n", szID);
  computer_name = GetComputerName();
  // package_file leaves these at 1 when the package's file cannot be found, so the message still
  // carries numbers for Date and Size.
  std::time_t date = 1;
  long long fsize = 1;
  package_file(date, fsize);
  const char* os = GetOSVersion();
  const std::string server = link.ServerAddress();
  add(format("IP-Address=%s\nNode-Type=%s\nName=%s\nComputer-Name=%s\nDNS-Host=%s\nDomain-Member=%s\n"
             "Version=%s\nDate=%lld\nSize=%lld\nOS=%s (non- Windows)\nTcpAddr=%s\nTcpPort=%d\nInstallDir=%s\n"
             "Have-PXE=%s\nDiskFreeSpace=%.0f\nStatus=From TCP session\n",
             server.c_str(), GetNodeType(), computer_name.c_str(), computer_name.c_str(), computer_name.c_str(),
             "No", GetClientVersion(), static_cast<long long>(date), fsize, os != nullptr ? os : "",
             server.c_str(), link.ServerPort(), szInstallDir, IsPXE() ? "Yes" : "No", GetDiskFreeSpace()),
      "machine");
  std::string block;
  if (GetDNSServerInfo(block)) add(block, "name-server");
  const std::string gw = link.Gateway();
  if (!gw.empty()) add("Gateway=" + gw + "\n", "gateway");
  const std::string mask = link.Netmask();
  if (!mask.empty()) add("Netmask=" + mask + "\n", "netmask");
  block.clear();
  if (link.NicInfo(block, size) > 0) add(block, "interface");
  block.clear();
  if (GetSMBiosInfo(block) == 0 && !block.empty()) {
    // Cut to 4096 characters first, so a very large table is sent in part instead of being dropped
    // whole.
    add(block.substr(0, 4096), "SMBIOS");
  } else {
    Trace.Out(17, "Couldn't get smbios info.\n");
  }
  const std::string board = board_lines();
  if (!board.empty()) {
    Trace.Out(17, "%s", board.c_str());
    add(board, "management-board");
  }
  return out;
}

// Composes one message and sends nothing itself. An empty result means there is nothing to say,
// and send skips it. The size limits the whole message and must be larger than the verb line,
// since the room left for a registration is found by unsigned subtraction.
std::string Event::BuildRequest(int kind, int code, const std::string& module, const std::string& status,
                                EventLink& link, std::size_t size) {
  const std::string st = status_line(status);
  // An empty schedule ID counts as 0, so it takes the same path as a missing schedule.
  const bool no_schedule = decimal(szScheduleID) < 1;
  std::string out;
  switch (kind) {
    case kAddComputer:
    case kUpdateComputer:
      out = kind == kAddComputer ? "Request=AddComputer\n" : "Request=UpdateComputer\n";
      // "Request=AddComputer" with its newline takes 20 bytes, so the registration gets size - 20.
      out += registration(link, size - out.size());
      break;
    case kGetServer:
      out = format("Request=GetServer\nMAC-Address=%s\nOS=%s\n", link.MacAddress().c_str(),
                   GetOSVersion() != nullptr ? GetOSVersion() : "");
      break;
    case kReadComputer:
      out = format("Request=ReadComputer\nMAC-Address=%s\nIP-Address=%s\nName=%s\nStatus=From TCP session\n",
                   link.MacAddress().c_str(), link.ServerAddress().c_str(), GetComputerName());
      break;
    case kPing: out = "Request=Ping\n"; break;
    case kWorkToDo:
      out = format("Request=WorkToDo\nMAC-Address=%s\nIP-Address=%s\nStatus=Success\n", link.MacAddress().c_str(),
                   link.ServerAddress().c_str());
      break;
    case kStatusReport:
      // Without a schedule there is no task to report on, so the status travels as an
      // UpdateComputer request. With one it becomes a WorkToDo reply that carries the code and
      // module too.
      if (no_schedule) {
        out = format("Request=UpdateComputer\nID=%s\nMAC-Address=%s\nIP-Address=%s\nOS=%s\n", szID,
                     link.MacAddress().c_str(), link.IpAddress().c_str(),
                     GetOSVersion() != nullptr ? GetOSVersion() : "") +
              st;
      } else {
        out = format("Reply=WorkToDo\nID=%s\nSchedule-ID=%s\nTask-Sequence-ID=%s\n", szID, szScheduleID,
                     szTaskSequenceID) +
              st + format("Status-Code=%d\nStatus-Module=%s\nResult=Success\n", code, module.c_str());
      }
      break;
    case kNewName: out = format("Reply=NewName\nName=%s\nResult=Success\n", szNewName); break;
    case kListNewComputers: out = "Request=ListNewComputers\n"; break;
    case kGetInventory: out = "Reply=GetInventory\nResult=NotSupported\n"; break;
    case kGetMenuChoice:
      // Any nonzero code reports the menu as cancelled.
      out = format("Reply=GetMenuChoice\nID=%s\nSchedule-ID=%s\nName=%s\nResult=%s\n", szID, szScheduleID,
                   szEventName, code != 0 ? "Cancel" : "Success");
      break;
    case kResendNextSession:
      if (no_schedule) {
        Trace.Out(17, "No Work to do but resend next session.\n");
      } else {
        out = format("Reply=WorkToDo\nSchedule-ID=%s\nTask-Sequence-ID=%s\n", szScheduleID, szTaskSequenceID);
        if (!st.empty()) out += st + "Result=ResendNextSession\n";
      }
      break;
    case kCloseSession: out = "Request=CloseSession\n" + st; break;
    case kTimeSync: out = "Reply=TimeSync\nResult=Success\n"; break;
    default:
      // Echoes the unrecognised verb back; a message with no verb at all gets no answer.
      if (szEvent[0] != '\0') out = format("Reply=%s\nResult=NotSupported\n", szEvent);
      break;
  }
  // Last limit for kinds that do not measure themselves: at most size - 1 characters remain,
  // leaving room for a terminator.
  if (out.size() >= size) out.resize(size - 1);
  return out;
}

void Event::send(EventLink& link, const std::string& text) {
  // Records the latest text even when it is empty and therefore not sent.
  szSend = text;
  if (!text.empty()) link.Send(text.c_str());
}

// Decodes one message and carries it out. The link goes to the decoder, so a new server address or
// port is already set when the handlers reply. Each path returns true, including refused messages
// and verbs that need no action.
bool Event::ProcessRequest(const char* text, EventLink& link, EventHost& host) {
  DecodeEvent(text, &link);
  if (bOversized) return true;  // traced by the decoder; nothing acted on
  switch (nAction) {
    case kNoVerb:
      send(link, BuildRequest(kNoVerb, 0, strModuleName, "", link));
      break;
    case kAddComputer:
      szEventName[0] = '\0';
      Trace.Out(3, "Agent record added.\n");
      bSessionEstablished = true;
      if (iequal(szResult, "Wait")) Trace.Out(3, "The server told the agent to wait.\n");
      host.ReportUser(link);
      break;
    case kUpdateComputer:
      if (iequal(szResult, "UnableToLocate")) {
        Trace.Out(17, "UnableToLocate\n");
        // The server has no record under this ID, so the machine registers anew. Building that
        // request clears bSessionEstablished, and the AddComputer reply sets it.
        send(link, BuildRequest(kAddComputer, 0, strModuleName, "", link));
      } else {
        Trace.Out(3, "Agent record updated.\n");
        szEventName[0] = '\0';
        bSessionEstablished = true;
      }
      Trace.Out(17, "Checking for Log file.\n");
      // Reports the outcome of a configuration task left in vclient.cfg, such as one finished
      // before a restart; ReadCfg sends the WorkToDo reply itself.
      Trace.Out(17, ReadCfg(link) ? "Log file completed sucessfully\n" : "Log file not found.\n");
      host.ReportUser(link);
      if (iequal(szResult, "Wait")) Trace.Out(3, "The server told the agent to wait.\n");
      break;
    case kWorkToDo: on_work_to_do(link, host); break;
    case kSendFile: on_send_file(text, link, host); break;
    case kGetInventory: on_inventory(link); break;
    case kCloseSession:
      Trace.Out(16, "Process the reply to close session.\n");
      // Set by the DOS branch of on_work_to_do. Waiting for the server's answer to CloseSession
      // lets the earlier replies be taken in before the machine goes down.
      if (reboot_pending_) {
        host.Pause(3);
        host.Reboot(1, false, link);
      }
      reboot_pending_ = false;
      break;
    case kTimeSync: on_time_sync(host); break;
    case kCreateSession: on_session_reply(link); break;
    default: break;  // Ping, GetServer, ReadComputer ...: no action, no answer
  }
  return true;
}

bool Event::ProcessSessionReply(const char* text, EventLink& link) {
  // Decoded apart: fields that live from one message to the next (the ID,
  // the server's name, a session key) are not taken from it either.
  const auto probe = std::make_unique<Event>();
  probe->DecodeEvent(text, nullptr);
  // False tells the caller that the message is something else and still has to be processed;
  // nothing has changed by then.
  if (!probe->decoded_session_reply()) return false;
  probe->on_session_reply(link);
  return true;
}

// Any result but Success, an empty one included, turns encryption off. The link is then closed if
// the settings demand encryption, so the session does not carry on in the clear.
void Event::on_session_reply(EventLink& link) {
  if (iequal(szResult, "Success")) {
    link.SetEncrypted(true);
    return;
  }
  link.SetEncrypted(false);
  if (g_bRequireEncrypt) {
    Trace.Out(3, "Closing because we can't encrypt, and encrypted sessions are required!!\n");
    link.Close();
  }
}

// Carries out one scheduled task. Configure is decided by the task type and returns before nCmd is
// looked at; otherwise nCmd selects a reboot (9) or a command (10).
void Event::on_work_to_do(EventLink& link, EventHost& host) {
  if (iequal(szTaskType, "Configure")) {
    Trace.Out(17, "Send Close session\n");
    // The close request and the success reply both go out before the configuration starts, because
    // this branch may end in a reboot.
    send(link, "Request=CloseSession\nResult=Success\n");
    host.Pause(1);
    Trace.Out(17, "Sending Status...\n");
    send(link, format("Reply=WorkToDo\nID=%s\nSchedule-ID=%s\nTask-Sequence-ID=%s\nResult=Success\n", szID,
                      szScheduleID, szTaskSequenceID));
    // The server's file lies at the root of the system; moved in-process,
    // only when the trust rule accepts it.
    const std::string from = torvex::root_path("/vclient.cfg");
    const std::string to = std::string(szInstallDir) + "tmp/vclient.cfg";
    std::string why;
    if (take_trusted_file(from, to, 0644, &why) == ReadStatus::kUnreadable)
      Trace.Out(24, "/vclient.cfg is not a root-owned regular file others cannot write: ignored.\n");
    // A configuration that changes nothing the machine must restart for
    // (all of it there already, or only the domain) does not reboot it.
    const int r = SetSystemConfig();
    if (r == -1) {
      Trace.Out(8, "Error configuring the system!\n");
    } else if (r == 0) {
      Trace.Out(17, "We did the reconfig: nothing that needs a reboot changed.\n");
    } else {
      Trace.Out(17, "We did the reconfig!!!\n");
      host.Reboot(1, true, link);
    }
    return;
  }
  switch (nCmd) {
    case 9:
      // The replies are sent first, since after the reboot call there may be no process left to
      // send them. Without a schedule only the session is closed.
      if (decimal(szScheduleID) != 0) {
        send(link, format("Request=CloseSession\nSchedule-ID=%s\nTask-Sequence-ID=%s\nResult=Success\n",
                          szScheduleID, szTaskSequenceID));
        send(link, format("Reply=WorkToDo\nSchedule-ID=%s\nTask-Sequence-ID=%s\nStatus-Code=0\nResult=Success\n",
                          szScheduleID, szTaskSequenceID));
      } else {
        send(link, "Request=CloseSession\nResult=Success\n");
      }
      host.Reboot(nShutdown, false, link);
      break;
    case 10:
      if (iequal(szOSRequired, "DOS")) {
        // ResendNextSession asks for the same task again in the next session, after the restart.
        // The reboot itself is not made here: it waits for the CloseSession reply, handled in
        // ProcessRequest.
        send(link, format("Reply=WorkToDo\nSchedule-ID=%s\nTask-Sequence-ID=%s\nStatus=Booting to DOS...\n"
                          "Result=ResendNextSession\n",
                          szScheduleID, szTaskSequenceID));
        send(link, format("Request=CloseSession\nSchedule-ID=%s\nTask-Sequence-ID=%s\nStatus=Booting to DOS...\n"
                          "Result=Success\n",
                          szScheduleID, szTaskSequenceID));
        reboot_pending_ = true;
        ngBootMode = 1;
      } else {
        Trace.Out(17, "Execute: %s\n", szExecute);
        // The outcome travels only in Status-Code; the Result line is fixed text.
        const int status = host.Shell(szExecute);
        Trace.Out(17, "%d = system( %s )\n", status, szExecute);
        send(link, format("Reply=WorkToDo\nStatus-Code=%d\nStatus-Module=%s\nResult=Success\n", status,
                          strModuleName.c_str()));
      }
      break;
    default: Trace.Out(17, "Unknown WorkToDo command.\n"); break;
  }
}

// Turns a path from the server into a local one. Returns 0 with path rewritten, or 3 with path
// unchanged. With a system root of "/", a quoted "C:\tmp\a.rpm" becomes /tmp/a.rpm.
int Event::DecodePath(std::string& path) {
  Trace.Out(16, "Path = %s\n", path.c_str());
  std::string p;
  // Done before any test, so a quoted prefix is recognised and "..\" is seen as a ".." component
  // by stays_inside.
  for (char c : path)
    if (c != '"') p += c == '\\' ? '/' : c;
  Trace.Out(16, "Path = %s\n", p.c_str());
  const std::string install = szInstallDir;
  auto has_prefix = [&](const char* pre) { return strnicmp(p.c_str(), pre, std::strlen(pre)) == 0; };
  std::string base, rest;
  if (has_prefix("c:")) {
    rest = p.substr(2);
    base = torvex::root_path("/");
    Trace.Out(16, "c: Path = %s\n", rest.c_str());
  } else if (has_prefix("self:")) {
    if (stristr(p.c_str(), "tellano-rivagent") == nullptr) return 3;
    rest = p.substr(5);
    base = install;
    Trace.Out(16, "self: Path = %s\n", rest.c_str());
    // The agent's own package lies in the install directory itself.
    const std::size_t slash = rest.find_last_of('/');
    // The package name has to be in the file name, not just in a directory:
    // "self:tellano-rivagent/x" passes the first test and stops here.
    if (stristr(rest.c_str() + (slash == std::string::npos ? 0 : slash + 1), "tellano-rivagent") == nullptr)
      return 3;
  } else if (has_prefix("settings:") || has_prefix("temp:")) {
    // 5 and 9 are the lengths of "temp:" and "settings:"; both map to the same directory.
    rest = p.substr(has_prefix("temp:") ? 5 : 9);
    // Joined without a separator, so szInstallDir has to end in a slash.
    base = install + "tmp/";
    Trace.Out(16, "%s Path = %s\n", has_prefix("temp:") ? "temp:" : "settings:", rest.c_str());
  } else {
    // No prefix means relative to the system root, so "tmp/a" and "/tmp/a" name the same file.
    rest = p;
    base = torvex::root_path("/");
    Trace.Out(16, "Path = %s\n", rest.c_str());
  }
  // Tests the part the server supplied before it is joined to the base, so a refusal leaves the
  // caller's path as it was.
  if (base.empty() || !stays_inside(base, rest)) {
    Trace.Out(25, "The path %s leaves its directory: refused.\n", path.c_str());
    return 3;
  }
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (base.back() != '/') base += '/';
  path = base + rest;
  return 0;
}

bool Event::IsBatchName(const std::string& path) {
  // A name before the ".bat": "dir/.bat" names no script.
  const std::size_t slash = path.find_last_of('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  // For "dir/a.bat" the name starts at 4 and the size 9 exceeds 8, so it passes; "dir/.bat" has
  // size 8 and fails.
  return path.size() > name + 4 && stricmp(path.c_str() + path.size() - 4, ".bat") == 0;
}

// Writes "x.bat" out as "x" with Unix line ends and removes the original. False means no script
// was made: wrong name, unreadable or empty file, or a failed write.
bool Event::PrepFileForExecution(const std::string& path) {
  if (!IsBatchName(path)) return false;
  const std::string script = path.substr(0, path.size() - 4);
  std::string text;
  if (read_file(path, text) != ReadStatus::kOk || text.empty()) return false;
  Trace.Out(17, "Copy %s to %s.\n", path.c_str(), script.c_str());
  std::string out;
  for (const std::string& line : split_lines(text, 511)) {
    const std::size_t end = line.find_first_of("\r\n");
    out += line.substr(0, end) + "\n";
    // A line cut at a carriage return gets a second newline, so "ls" with a CR LF ending becomes
    // "ls" followed by a blank line.
    if (end != std::string::npos && line[end] == '\r') out += "\n";
  }
  // The original is unlinked only after the new file is in place, so a failed write does not lose
  // the script.
  if (!replace_file(script, out, 0664)) return false;
  unlink(path.c_str());
  return true;
}

// Sends the completion report that a configuration task left in vclient.cfg. True means a reply
// was sent; false means the file did not open or its Config value asks for no reply.
bool Event::ReadCfg(EventLink& link) {
  const std::string name = std::string(szInstallDir) + "tmp/vclient.cfg";
  Trace.Out(17, "Checking for %s\n", name.c_str());
  IniFile ini(false);
  if (ini.Open(name) != 0) {
    Trace.Out(8, "Open %s failed!!\n", name.c_str());
    return false;
  }
  std::string config;
  // Only a value other than "Reply" stops here; a file without the Config key goes on to report.
  if (ini.GetStringValue("Global", "Config", config) == 0 && config != "Reply") {
    Trace.Out(17, "Config=%s. Return no reply.\n", config.c_str());
    return false;
  }
  int code = 0, task = 0, schedule = 0;
  std::string module;
  ini.GetIntegerValue("Global", "Status-Code", code);
  ini.GetStringValue("Global", "Status-Module", module);
  ini.GetIntegerValue("Global", "TaskSequence", task);
  ini.GetIntegerValue("Global", "ScheduleId", schedule);
  Trace.Out(17, "Status-Code=%d\nStatus-Module=%s\nTaskSequence=%d\nScheduleId=%d\n", code, module.c_str(), task,
            schedule);
  // Marks the report as used before it is sent, so the next UpdateComputer reply does not send it
  // again. A failed save is traced and the reply still goes out.
  ini.SetStringValue("Global", "Config", "None");
  if (ini.Save() != 0) Trace.Out(17, "File %s not saved!\n", name.c_str());
  send(link, format("Reply=WorkToDo\nID=%s\nSchedule-ID=%d\nTask-Sequence-ID=%d\nStatus=Completed\nStatus-Code=%d\n"
                    "Result=Success\n",
                    szID, schedule, task, code));
  return true;
}

// Receives one file and then does what the task type asks. CopyFile answers and may update the
// agent or its settings; a message with Execute= runs the script or package; anything else is just
// acknowledged.
void Event::on_send_file(const char* text, EventLink& link, EventHost& host) {
  // Both tests need the server's own text: DecodePath replaces "self:" and "settings:" with a
  // directory, after which they can no longer be told apart.
  const bool self_update = stristr(szFileName, "self:") != nullptr && stristr(szFileName, strModuleName.c_str());
  const bool settings = stristr(szFileName, "settings:") != nullptr;
  const std::string requested = szFileName;
  std::string mapped = requested;
  // A refused path ends the exchange with no transfer and no reply, only the trace.
  if (DecodePath(mapped) != 0) return;
  if (mapped.size() > 1023) {
    Trace.Out(2, "We have a buffer overrun with the file name!!!\n");
    return;
  }
  put(szFileName, mapped);
  const long size = decimal(szSize);
  int transfer = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const long got = link.ReceiveFile(mapped, static_cast<std::time_t>(decimal(szDate)), static_cast<int>(decimal(szAttr)),
                                      size, static_cast<int>(decimal(szFilePort)), link.ServerAddress());
    // Only an exact match with the announced Size counts; a short or failed transfer is tried
    // again, three attempts in all. transfer stays -1 if none matches and is the Status-Code of
    // the CopyFile reply.
    if (got == size) {
      Trace.Out(17, "Received file %s. File size = %ld Bytes received = %ld\n", mapped.c_str(), size, got);
      transfer = 0;
      break;
    }
    Trace.Out(24, "Error receiving file %s. File size = %ld Bytes received = %ld\n", mapped.c_str(), size, got);
  }

  if (iequal(szTaskType, "CopyFile")) {
    // An ID of 0 or 1 is answered without schedule fields, and with the module name instead.
    if (decimal(szScheduleID) < 2) {
      send(link, format("Reply=SendFile\nResult=Success\nStatus-Code=%d\nStatus-Module=%s\n", transfer,
                        strModuleName.c_str()));
    } else {
      send(link, format("Reply=SendFile\nSchedule-ID=%s\nTask-Sequence-ID=%s\nStatus-Code=%d\nResult=Success\n",
                        szScheduleID, szTaskSequenceID, transfer));
    }
    if (transfer != 0) return;
    if (self_update) {
      Trace.Out(17, "Do the auto-update stuff.\n");
      host.Pause(2);
      // Set by package_file when the installed package's file could not be found; it skips one
      // upgrade and is then cleared. The reply has already been sent, as an upgrade may replace
      // the running agent.
      if (bDontUpdate) {
        bDontUpdate = false;
      } else if (!host.Upgrade(mapped)) {
        Trace.Out(17, "ERROR: Unable to update %s\n", strModuleName.c_str());
      }
    } else if (settings) {
      // The restart is attempted only if the new settings were taken over; failure of either step
      // gives the same trace.
      if (!ReconfigureClientSettings(szInstallDir) || !host.Restart())
        Trace.Out(17, "ERROR: Unable to update %s\n", strModuleName.c_str());
    }
    return;
  }

  if (std::strstr(text, "Execute=") != nullptr) {
    // Uses the name as the server wrote it, since szFileName now holds the mapped local path.
    send(link, format("Reply=StatusUpdate\nSchedule-ID=%s\nStatus-Code=2500\nFilename=%s\n", szScheduleID,
                      requested.c_str()));
    std::string status = "Completed";
    int code = 0;
    // Captures by reference, so it reports whatever status and code hold when it is called; the
    // branches set them first.
    auto status_answer = [&] {
      Trace.Out(17, "Sending Status...\n");
      send(link, format("Reply=SendFile\nSchedule-ID=%s\nTask-Sequence-ID=%s\nStatus=%s\nStatus-Code=%d\n"
                        "Status-Module=%s\nResult=Success\n",
                        szScheduleID, szTaskSequenceID, status.c_str(), code, "Unknown"));
    };
    // The file the server's Execute value names, under the same path rules as
    // the received file; false: refused (traced, no answer).
    std::string command;
    auto take_command = [&] {
      // Works on a copy, because DecodePath rewrites its argument and the rpm branch still needs
      // the server's text in szExecute.
      command = szExecute;
      if (DecodePath(command) != 0) return false;
      if (command.size() > 4095) {
        Trace.Out(8, "We have a buffer overrun with the command name!!!\n");
        return false;
      }
      return true;
    };
    if (iequal(szTaskType, "RunScript")) {
      // Only a ".bat" script is converted (to its name without that last
      // ".bat"), and only then is the command cut at its last ".bat"; any
      // other file runs as received.
      const bool batch = IsBatchName(mapped);
      const bool converted = batch && PrepFileForExecution(mapped);
      // Nothing of the script is left, whatever happens: what was received
      // and what was made of it (and what ran, below).
      auto remove_script = [&] {
        unlink(mapped.c_str());
        if (converted) unlink(mapped.substr(0, mapped.size() - 4).c_str());
      };
      if (!take_command()) {
        remove_script();
        return;
      }
      if (batch) {
        const char* bat = nullptr;
        // Stepping one character past each match finds the last ".bat": "/t/a.bat.bat x" is cut to
        // "/t/a.bat", the name the converted script got. Anything after it goes too.
        for (const char* at = command.c_str(); (at = stristr(at, ".bat")) != nullptr; ++at) bat = at;
        if (bat != nullptr) command.resize(static_cast<std::size_t>(bat - command.c_str()));
      }
      // The path is an argument of its own, so a space in it does not split it.
      code = host.Program({"/bin/bash", command});
      unlink(command.c_str());
      remove_script();
      host.Pause(2);
      status_answer();
    } else if (iequal(szTaskType, "DistPkg")) {
      Trace.Out(17, "Distribution Package!\n");
      if (!take_command()) return;
      if (chmod(mapped.c_str(), 0755) != 0) {
        Trace.Out(8, "Error changing permissions on %s\n", command.c_str());
        code = 1;
        status = "Failure";
      }
      int result;
      // The file name ends with the first ".rpm" and the rest is options. "/t/a.rpm --force -v"
      // gives end = 8, file "/t/a.rpm" and, past the separator, "--force -v"; the arguments become
      // rpm, -i, --force, -v, /t/a.rpm.
      if (const char* rpm = stristr(command.c_str(), ".rpm")) {
        Trace.Out(17, "Its a RPM!\n");
        std::vector<std::string> argv = {"rpm"};
        // The server's own text decides (a system root's path may hold "-i").
        if (stristr(szExecute, "-i") == nullptr) argv.push_back("-i");
        const std::size_t end = static_cast<std::size_t>(rpm - command.c_str()) + 4;
        std::string file = command.substr(0, end);
        if (end < command.size()) {
          Trace.Out(17, "It has options.\n");
          const std::string options = command.substr(end + 1);
          Trace.Out(17, "file = %s : options = %s\n", file.c_str(), options.c_str());
          for (const auto& o : LoadDelimVecFromString(options, " \t")) argv.push_back(o);
        }
        argv.push_back(file);
        Trace.Out(17, "Execute rpm %s!\n", file.c_str());
        result = host.Program(argv);
        // -1 stands for a command that could not be run and is retried once; any other value is
        // taken as the command's own result.
        if (result == -1) {
          Trace.Out(17, "Error executing rpm %s\n", file.c_str());
          result = host.Program(argv);
        }
      } else {
        Trace.Out(17, "Execute %s!\n", command.c_str());
        result = host.Shell(command);
        if (result == -1) {
          Trace.Out(17, "Error executing %s\n", command.c_str());
          result = host.Shell(command);
        }
      }
      Trace.Out(17, "%d = system(%s)\n", result, command.c_str());
      // A chmod failure recorded above is kept: its code 1 and "Failure" are not overwritten by
      // the result of the run.
      if (result == -1) {
        code = 1;
        status = "Failure";
      } else if (status != "Failure") {
        code = result;
      }
    } else if (szTaskType[0] != '\0') {
      // An unsupported type is reported with code 1 and nothing is run. With an empty type the
      // initial "Completed" and 0 stand.
      code = 1;
      status = format("Task Type: %s not supported", szTaskType);
      Trace.Out(17, "%s\n", status.c_str());
    }
    status_answer();
    return;
  }

  Trace.Out(17, "Sending Status...\n");
  std::string answer = "Reply=SendFile\n";
  // Plain transfers may come without a schedule; empty IDs are left out instead of being sent as
  // blank values.
  if (szScheduleID[0] != '\0') answer += format("Schedule-ID=%s\n", szScheduleID);
  if (szTaskSequenceID[0] != '\0') answer += format("Task-Sequence-ID=%s\n", szTaskSequenceID);
  answer += format("Status=%s\nStatus-Code=%d\nStatus-Module=%s\nResult=Success\n", "Completed", 0,
                   strModuleName.c_str());
  send(link, answer);
}

// Gathers the optional blocks that the settings switch on, then the hardware ones, into a single
// reply. A block that does not fit is dropped whole and later, smaller ones may still go in.
void Event::on_inventory(EventLink& link) {
  std::string out = "Reply=GetInventory\n";
  auto add = [&](const std::string& block, const char* what) {
    // The 256 bytes held back are for the closing lines, which are added without a check and take
    // 65 bytes with "Have-PXE=Yes".
    if (out.size() + block.size() < kSendSize - 256) {
      out += block;
    } else {
      Trace.Out(25, "The %s block does not fit the inventory: left out.\n", what);
    }
  };
  std::string block;
  if (g_bGetApps && get_pkgs(block)) add(block, "application");
  // The buffer is shared, so it is emptied before each collector; otherwise text from one block
  // could be sent again with the next.
  block.clear();
  if (g_bGetServices && get_services(block)) add(block, "service");
  if (g_bGetDevices) add(get_devices(), "device");
  block.clear();
  GetCpuInfo(block);
  add(block, "processor");
  block.clear();
  if (GetMemInfo(block)) add(block, "memory");
  block.clear();
  if (GetDiskInfo(block) >= 0) add(block, "disk");
  block.clear();
  GetWakeOnLAN(block);
  add(block, "Wake-on-LAN");
  out += format("Have-PXE=%s\nStatus-Code=0\nStatus-Module=%s\nResult=Success\n", IsPXE() ? "Yes" : "No",
                "rivagent");
  Trace.Out(17, "%s", out.c_str());
  send(link, out);
}

void Event::on_time_sync(EventHost& host) {
  if (!g_bSyncTimeWithServer) {
    Trace.Out(16, "Don't do Time Sync\n");
    return;
  }
  // date's MMDDhhmmYYYY form, from a decimal seconds count only.
  std::string when;
  // July 4, 13:05 in 2024 becomes "070413052024". The form has no seconds, so the clock may end up
  // as much as 59 seconds behind the server's value.
  if (!LocalTimeText(new_time_, "%m%d%H%M%Y", when)) {
    Trace.Out(25, "New-Time=%.40s is not a time the clock can be set to: refused.\n", new_time_.c_str());
    return;
  }
  // The text is passed as one argument to date, without a shell, and the command's result is not
  // looked at.
  host.Program({"date", when});
}

// Polls a descriptor for one 32-bit command in the host's byte order. 1 reloads the settings and
// returns true, -1 returns true without a reload, and 2 only switches tracing. No data, a short
// read or any other value returns false.
bool CheckForUpdates(int fd) {
  fd_set set;
  FD_ZERO(&set);
  // FD_SET on a negative descriptor, or on one at or above FD_SETSIZE, would write outside the
  // set, so this test has to come before it.
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  FD_SET(fd, &set);
  // Zero seconds and 55 microseconds: long enough to notice waiting data, short enough to call
  // from a loop.
  timeval tv{0, 55};
  if (select(fd + 1, &set, nullptr, nullptr, &tv) != 1) return false;
  std::int32_t word = 0;
  if (read(fd, &word, sizeof word) != sizeof word) return false;
  if (word == 1) {
    GetIniFileVariables();
    return true;
  }
  if (word == -1) return true;
  if (word == 2) {
    std::int32_t on = 0;
    // The switch is a second word read without another select, so the sender has to write it right
    // after the 2.
    if (read(fd, &on, sizeof on) == sizeof on) Trace.bDebugFlag = on != 0;
  }
  return false;
}

}  // namespace torvex::deploy
