// The instance's own extension for "/": the login, options, device and logout
// pages, the /Proxy verbs by which instances, consoles and the pages talk to
// an instance, forwarding to the instance that serves an extension, the
// status reports, the canned error answers and multipart uploads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "httpserver/pagefile.h"
#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "server";
// Compared for equality in Allowed, not masked, so an AccessRights result that has some of these
// bits but not exactly this value counts as a refusal.
constexpr uint32_t kAllowed = 0x80000003u;

constexpr const char kBadPost[] =
    "<p><center><b><!=Post>HTTP POST Error<!/Post></b></center><p><!=PostExplanation> The request "
    "received cannot be successfully completed, due to the version of the agent acting as the request "
    "proxy.  For the operation to be successful a newer version of the agent must be "
    "installed.<!/PostExplanation>";
constexpr const char kForbidden[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p>"
    "<!=ForbiddenExplanation> The request received cannot be successfully completed. Requests are not "
    "allowed to access parent directories. Remove any parent directory references (denoted by '..') and "
    "try the request again.<!/ForbiddenExplanation>";
constexpr const char kTooLong[] =
    "<p><center><b><!=RequestError>HTTP Request Error<!/RequestError></b></center><p>"
    "<!=TooLongExplanation> The request received cannot be successfully completed. One of the component "
    "elements of the request is too long and has exceeded an internal limit.<!/TooLongExplanation>";
// The file input must keep the name HomePageFile and the form must keep posting to /Proxy/Upload:
// Upload asks the multipart parser for that field, and a part under an unrelated name is skipped.
constexpr const char kDebugPage[] =
    "<script language=\"JavaScript\">\n"
    "if (\"<!.StringCheckSecurity=Debug>\" == \"ReadWrite\") {\n"
    "document.write('<h3><!=UploadTitle>Upload File to Homepage<!/UploadTitle></h3>');\n"
    "document.write('<form method=\"POST\" enctype=\"multipart/form-data\" action=\"/Proxy/Upload\">');\n"
    "document.write('<input type=\"file\" name=\"HomePageFile\">');\n"
    "document.write('<input type=\"submit\" value=\"<!=UploadFile>Upload File!<!/UploadFile>\">');\n"
    "document.write('</form>');\n"
    "}\n"
    "</script>\n"
    "<!.DebugHoldRequests>\n<!.DebugSearchPaths>\n<table>\n<!.TableDisplayTags>\n</table>\n";

bool Is(const char* url, const char* verb) { return OSCompareNoCase(url, verb) == 0; }
// Ignores case and needs the whole prefix to be present, so a text shorter than the prefix does
// not match. The size test comes first and keeps the comparison within the view.
bool Begins(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The trace text is used as a format string and gets one argument, the socket number (-1 without a
// block), so it must hold exactly one %d. The status is set before the text is sent because
// SendResponseText copies it into the block at that moment.
uint32_t Canned(IsapiECB* ecb, uint32_t status, const char* text, const char* trace) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  VEZO_TRACE(0x204, trace, block ? block->SocketNumber : -1);
  ecb->dwHttpStatusCode = status;
  SendResponseText(ecb, nullptr, text);
  return 1;
}

bool Allowed(RequestBlock* block, const char* property) { return AccessRights(block, property) == kAllowed; }

// Instance-to-instance verbs come from this machine only (another instance
// forwarding one checked its own caller first).
bool LocalCaller(RequestBlock* block) {
  // ClientAddress is compared in network byte order, hence the htonl on the loopback constant.
  if (block->ClientAddress == htonl(INADDR_LOOPBACK)) return true;
  // A program on this machine that connects through one of the machine's own network addresses
  // shows that address instead of loopback, so the interface addresses count as local too.
  for (uint32_t a : OSInterfaceAddresses())
    if (a == block->ClientAddress) return true;
  return false;
}

// Returns 1, meaning the request has been answered. Callers return this value directly, so nothing
// after the refusal runs.
uint32_t Refuse(IsapiECB* ecb, uint32_t status) {
  ecb->dwHttpStatusCode = status;
  SendResponseText(ecb, nullptr, "");
  return 1;
}

// The reference of an extension name with its port (0: this instance's).
bool FindReference(WorkingSet* ws, std::string_view name, uint32_t* port, uint8_t address[4]) {
  // The extension list is walked under the lock, and the results are copied into the caller's
  // variables before it is released; no pointer into the list leaves this method.
  CriticalSection cs(2, kModule, __LINE__);
  for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next) {
    // The length test makes this an exact match apart from case. The view need not end at a
    // terminator, so strcmp could not be used on it.
    if (strlen(r->Name) != name.size() || strncasecmp(r->Name, name.data(), name.size()) != 0) continue;
    *port = static_cast<uint32_t>(strtoul(r->HostInetPort, nullptr, 10));
    memcpy(address, ws->HostNetIp, 4);
    std::string prefix = std::string("/Proxy/") + r->HostInetAddress + "/" + r->HostInetPort + "/";
    for (char& c : prefix)
      if (c == '.') c = '_';
    uint32_t parsed = 0;
    // A result of 0 means no prefix was recognised. The address is then set to the instance's own
    // again, since the failed parse may have written to it.
    if (ParseProxyPrefix(prefix.c_str(), address, &parsed) == 0) memcpy(address, ws->HostNetIp, 4);
    // Port 0 tells the caller to serve the extension itself. Without this an extension on the
    // current port would make the instance forward the request to itself.
    if (*port == ws->CurrentPort()) *port = 0;
    return true;
  }
  return false;
}

// Passes the client's request line on to the other instance, with RedirectProcess as the callback
// that copies the answer back. Both outcomes return 1, because a failed connection is answered
// here with a 503 page.
uint32_t Forward(RequestBlock* block, IsapiECB* ecb, const uint8_t address[4], uint32_t port) {
  if (VqxVEZOProxy(block, address, port, block->RequestLine.c_str(), nullptr, block, RedirectProcess) == 0) return 1;
  VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: connection offline\n", block->SocketNumber);
  ecb->dwHttpStatusCode = 503;
  // The path comes from the client and goes into HTML, so it is escaped first.
  std::string page = "<B>" + Escaped(ecb->lpszPathInfo) +
                     "</B> <!=NotResponding>is not responding.<!/NotResponding> <!=TryAgain>Try again later.<!/TryAgain>";
  SendResponseText(ecb, nullptr, page.c_str());
  return 1;
}

// Sends a status report raw with the session cookie.
void SendReport(IsapiECB* ecb, const std::string& body) {
  char cookie[201] = {};
  // In: the room in the buffer. The last byte is overwritten with a terminator afterwards, so the
  // cookie can be appended as a string even if the call filled the whole buffer.
  uint32_t size = sizeof cookie;
  uint32_t word = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_COOKIE, &word, &size, cookie);
  cookie[200] = '\0';
  // The header block is built by hand because the report does not go through SendResponseText.
  // Content-length is the byte count of the body, and the empty line at the end separates the
  // headers from it.
  std::string headers = "Content-type: text/html\r\nContent-length: " + std::to_string(body.size()) +
                        "\r\nSet-Cookie: " + cookie + "\r\n\r\n";
  uint32_t n = static_cast<uint32_t>(headers.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &n, headers.data());
  uint32_t b = static_cast<uint32_t>(body.size());
  ecb->WriteClient(ecb->ConnID, body.data(), &b, 0);
}

// Works in two passes: the extension list is first copied into entries under the lock, then the
// text is built from the copies. With detail, each entry is also matched against the shared
// configuration to tell a running extension from one that is merely registered.
std::string StatusReport(RequestBlock* block, bool detail) {
  WorkingSet* ws = block->Ws;
  struct Entry {
    std::string name, port, link;
    uint32_t flags;
  };
  std::vector<Entry> entries;
  size_t references = 0;
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next) {
      // Counted before the name test, so ExtensionCount also covers references that get no line.
      // With the built-in "/" and two others registered, the report lists two extensions and ends
      // with ExtensionCount=3.
      references++;
      if (strlen(r->Name) <= 1) continue;
      Entry e{r->Name, r->HostInetPort, "", r->Flags};
      for (char& c : e.name)
        if (c == '\\') c = '/';
      if (r->Description != nullptr && r->DescriptionCount > 0 && r->Description[0].Content != nullptr) {
        const char* content = r->Description[0].Content;
        // The link is cut out of the description's anchor; 7 is the length of "A HREF=". A quoted
        // value runs to the matching quote, or to the end of the text if there is none. An
        // unquoted one stops at the first space or closing bracket.
        const char* href = StrFind(content, "A HREF=", true);
        if (href != nullptr) {
          const char* v = href + 7;
          std::string target;
          if (*v == '"' || *v == '\'') {
            const char* end = strchr(v + 1, *v);
            target.assign(v + 1, end ? static_cast<size_t>(end - v - 1) : strlen(v + 1));
          } else {
            target.assign(v, strcspn(v, "> "));
          }
          e.link = target;
        }
      }
      entries.push_back(e);
    }
  }
  std::string out;
  for (const Entry& e : entries) {
    const char* hidden = (e.flags & VEZO_EXT_HIDDEN) ? "Hidden=yes\r\n" : "";
    if (!detail) {
      out += "ISAPIExtension=" + e.name + "\r\n" + hidden;
      continue;
    }
    uint32_t port = static_cast<uint32_t>(strtoul(e.port.c_str(), nullptr, 10));
    out += "ISAPIExtension=" + e.name + "\r\n" + hidden + (port == kWellKnownPort ? "Proxy=Yes" : "Proxy=No") + "\r\n";
    if (!e.link.empty()) out += "ROOTUrl=" + e.link + "\r\n";
    std::vector<VEZORecord> records;
    {
      // The lock is taken anew for each entry and the records are copied, so the port checks below
      // run on a private copy after the configuration has been closed.
      CriticalSection cs(2, kModule, __LINE__);
      VqxVEZOReadConfiguration(ws);
      if (ws->SharedConfiguration != nullptr) records = ws->SharedConfiguration->records;
      CloseConfiguration(ws, false);
    }
    bool running = false;
    for (const VEZORecord& r : records) {
      // Only the low 16 bits of the record's port are compared. An extension whose port text gives
      // 0 matches no record and is reported as Registered.
      if ((r.port & 0xFFFF) != port || port == 0) continue;
      VEZOIsapiReference probe{};
      CopyText(probe.Name, sizeof probe.Name, e.name.c_str());
      CopyText(probe.HostInetPort, sizeof probe.HostInetPort, e.port.c_str());
      // Two checks in a fixed order: the port must first be verified for the record's name, then
      // the extension must be registered under that record's configuration id. Either failing
      // moves on to the next record.
      if (VqxVEZOVerifyPort(ws, port, r.name) != 5 || !IsapiNameRegistered(ws, r.configurationId, &probe)) continue;
      char text[512];
      snprintf(text, sizeof text, "State=Running\r\nVEZOName=%s\r\n%sVEZOType=%d\r\nHTTPServer=Torvex HTTP Server %d.%d.%d %s\r\n",
               r.name, "", static_cast<int>(r.kind), static_cast<int>(r.major), static_cast<int>(r.minor), 0,
               r.one == 0 ? "(Pre-Release)" : "");
      out += text;
      running = true;
      // The first matching record decides, so an extension gets a single State line even if
      // several records share its port.
      break;
    }
    if (!running) out += "State=Registered\r\n";
  }
  out += "ExtensionCount=" + std::to_string(references) + "\r\n";
  return out;
}

// A purge's extension name: a registered extension's, no ".." and no "/"
// after its first character.
bool PurgeableExtension(WorkingSet* ws, std::string_view name) {
  // A slash is accepted as the first character but not later, and a backslash nowhere: "/abc"
  // passes, "/abc/def" does not. An empty name or one over 258 characters is refused before the
  // list is searched.
  if (name.empty() || name.size() > 258 || name.find("..") != std::string_view::npos ||
      name.find('/', 1) != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  CriticalSection cs(2, kModule, __LINE__);
  for (VEZOIsapiReference* r = ws->Extensions; r != nullptr; r = r->Next)
    if (strlen(r->Name) > 1 && strlen(r->Name) == name.size() && strncasecmp(r->Name, name.data(), name.size()) == 0)
      return true;
  return false;
}

// The reply starts as the "unknown option" text and is replaced when an option is carried out, so
// an unrecognised argument falls through to it. A missing right returns the login result before
// anything is deleted or sent.
uint32_t Purge(RequestBlock* block, IsapiECB* ecb, const std::string& args) {
  WorkingSet* ws = block->Ws;
  std::string reply = "<P><B><!=PurgeUnknown>Unknown option<!/PurgeUnknown> '" + Escaped(args) + "'</B>";
  // No right is asked for here because the directory name is made from the caller's own user
  // number; the other two options reach beyond that user and need Purge.
  if (Is(args.c_str(), "User=Current")) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: purge USER%04X\n", block->SocketNumber, block->UserNumber);
    char dir[32];
    // The mask keeps the name at four hex digits: user number 0x1002A gives /cache/USER002A.
    // PurgeCaches is not used, so other users' directories stay.
    snprintf(dir, sizeof dir, "/cache/USER%04X", block->UserNumber & 0xFFFF);
    DeleteTree(ws->Wbem() + dir);
    reply = "<P><B><!=PurgeUser>Purge USER<!.StringHttpRequest=UserId> complete<!/PurgeUser></B>";
  } else if (Is(args.c_str(), "User=All")) {
    if (!Allowed(block, "Purge")) return VEZO_RESULT_LOGIN;
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: purge all\n", block->SocketNumber);
    PurgeCaches(ws, nullptr);
    reply = "<P><B><!=PurgeAll>Purge all complete<!/PurgeAll></B>";
  } else if (Begins(args, "Extension=")) {
    if (!Allowed(block, "Purge")) return VEZO_RESULT_LOGIN;
    std::string name = args.substr(10);
    // The name is checked against the registered extensions before it reaches PurgeCaches. A name
    // that fails gives status 400 together with the default "unknown option" reply.
    if (PurgeableExtension(ws, name)) {
      VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: purge extension %s\n", block->SocketNumber, name.c_str());
      PurgeCaches(ws, name.c_str());
      reply = "<P><B><!=PurgeAll>Purge <!.StringQueryString> complete<!/PurgeAll></B>";
    } else {
      ecb->dwHttpStatusCode = 400;
    }
  }
  SendResponseText(ecb, nullptr, reply.c_str());
  return 1;
}

uint32_t Upload(RequestBlock* block, IsapiECB* ecb) {
  if (!Allowed(block, "Upload")) return VEZO_RESULT_LOGIN;
  std::string destination = block->Ws->Wbem() + "/homepage/";
  // The destination is passed as a raw pointer into the local string, which therefore has to
  // outlive the parse call below.
  UploadRequest request{1, "HomePageFile", destination.c_str(), 0};
  char name[1024] = {};
  uint32_t size = sizeof name;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_PARSE_MULTIFORM, &request, &size, name);
  std::string reply;
  // Both signs are needed for success: a zero status and the path of a stored file in name. The
  // buffer starts zeroed, so a call that writes nothing counts as a failure.
  if (request.status != 0 || name[0] == '\0') {
    reply = "<P><B><!=UploadFail>Upload file unsuccessful<!/UploadFail></B>";
  } else {
    // The name as the system knows it (without the test root).
    std::string shown = name;
    std::string root = torvex::system_root();
    if (!root.empty() && shown.compare(0, root.size(), root) == 0) shown.erase(0, root.size());
    reply = "<P><B><!=UploadedOk>Uploaded file as<!/UploadedOk> " + Escaped(shown) + "</B>";
  }
  SendResponseText(ecb, nullptr, reply.c_str());
  return 1;
}

// LookupTag and TranslateTag: the extension name after the verb.
uint32_t TagRequest(RequestBlock* block, IsapiECB* ecb, const char* url, bool lookup, const std::string& args) {
  WorkingSet* ws = block->Ws;
  // The offsets stop before the slash, so it stays part of the name: /Proxy/LookupTag/abc gives
  // "/abc", the spelling under which extensions are registered.
  std::string_view extension(url + (lookup ? 16 : 19));   // after "/Proxy/LookupTag" or "/Proxy/TranslateTag"
  if (!LocalCaller(block)) return Refuse(ecb, 403);
  // Arguments that could close the reply's marker would run further tags.
  if (args.find_first_of("<>") != std::string::npos) return Refuse(ecb, 400);
  uint32_t port = 0;
  uint8_t address[4];
  if (!FindReference(ws, extension, &port, address)) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s(*) '%.*s' '%s'\n", block->SocketNumber,
               lookup ? "LookupTag" : "TranslateTag", static_cast<int>(extension.size()), extension.data(), args.c_str());
    return 1;
  }
  if (port != 0) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s(%5u) '%.*s' '%s'\n", block->SocketNumber,
               lookup ? "LookupTag" : "TranslateTag", port, static_cast<int>(extension.size()), extension.data(),
               args.c_str());
    return Forward(block, ecb, address, port);
  }
  // The limit applies to local expansion alone; a request for another instance has already been
  // forwarded by now.
  if (args.size() > 511) return Refuse(ecb, 500);
  std::string ext(extension);
  if (!lookup) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: Translate '%s' '%s'\n", block->SocketNumber, ext.c_str(),
               args.c_str());
    // The opening marker holds the extension and the full arguments, the closing one just the part
    // before the equals sign. For "/abc" and Title=Hello these are /abc/Title=Hello and Title.
    // Without an equals sign the closing marker repeats the whole argument.
    std::string form = "<!=" + ext + "/" + args + "><!/" + args.substr(0, args.find('=')) + ">";
    SendResponseText(ecb, nullptr, form.c_str());
    return 1;
  }
  // The exported tags are copied under the lock so that the form can be expanded after it is
  // released, while the extension list is free to change.
  std::vector<VEZOExportedTag> table;
  {
    CriticalSection cs(2, kModule, __LINE__);
    for (const ExportedTable& e : ws->ExportedTags)
      if (e.name.size() == ext.size() && strncasecmp(e.name.c_str(), ext.c_str(), ext.size()) == 0) {
        table.assign(e.tags.begin(), e.tags.end());
        break;
      }
  }
  if (table.empty()) return 1;
  VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: LookupTag(local) '%s' '%s'\n", block->SocketNumber, ext.c_str(),
             args.c_str());
  std::string form = "<!." + ext + "/" + args + ">";
  SendResponseText(ecb, table.data(), form.c_str());
  return 1;
}

bool NewerVersion(WorkingSet* ws, const char* text) {
  unsigned v[4];
  if (sscanf(text, "%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
  const uint32_t own[4] = {ws->MajorVersion, ws->MinorVersion, ws->Revision, ws->FinalRelease};
  for (int i = 0; i < 4; i++)
    if (v[i] != own[i]) return v[i] > own[i];
  return false;
}
}  // namespace

// The page a URL names, as the file system finds it: without a proxy
// prefix (the URL maps to the same file) and with empty and "." segments
// taken out. The cross-site check judges this path, so no other spelling of
// a page ("//vqxopts.htm", "/./vqxopts.htm") escapes it.
std::string SamePage(const char* url) {
  std::string_view u(url);
  // A URL without a leading slash, such as an absolute one, is returned unchanged.
  if (u.empty() || u[0] != '/') return std::string(u);
  uint8_t address[4];
  uint32_t port = 0;
  // ParseProxyPrefix returns the number of characters the prefix takes, 0 if there is none. The
  // address and port it fills in are not needed here.
  u.remove_prefix(ParseProxyPrefix(url, address, &port));
  std::string page;
  // Takes one segment per round. For "//./vqxopts.htm" the segments are two empty ones, "." and
  // "vqxopts.htm", and only the last is added, giving "/vqxopts.htm". A ".." segment is kept as it
  // stands.
  while (!u.empty()) {
    size_t slash = u.find('/');
    std::string_view segment = u.substr(0, slash);
    u = slash == std::string_view::npos ? std::string_view() : u.substr(slash + 1);
    if (!segment.empty() && segment != ".") (page += '/') += segment;
    else if (u.empty()) page += '/';
  }
  return page.empty() ? "/" : page;
}

// Requests of the built-in extension that change something (settings,
// sessions, the port, files). A browser that marks one as coming from
// another origin gets 403: the session cookie alone is no proof that the
// user meant it.
bool ChangesState(const std::string& page, std::string_view args) {
  // Expects a path already reduced by SamePage, because the comparisons cover the whole path. A
  // new verb that changes something must be added here, or requests from other origins will reach
  // it.
  const char* url = page.c_str();
  // Merely opening these pages is harmless, so their arguments decide. The verbs in the list below
  // count as changes even without arguments.
  if (Is(url, "/vqxlogin.htm") || Is(url, "/vqxopts.htm") || Is(url, "/vqxdev.htm")) return ArgumentsChangeState(args);
  if (Is(url, "/Proxy/Debug")) return !args.empty();
  for (const char* verb : {"/vqxlogout.htm", "/Proxy/Reconnect", "/Proxy/ShutdownHttp", "/Proxy/ShutdownProxy",
                           "/Proxy/Registration", "/Proxy/RegisterVEZA", "/Proxy/UnRegisterVEZA", "/Proxy/Upload",
                           "/Proxy/Purge"})
    if (Is(url, verb)) return true;
  return false;
}

// The common way out for short replies. Callers set ecb->dwHttpStatusCode beforehand, since this
// is where it is copied to the block; 0 and 200 leave the block's status as it is. A null text is
// sent as an empty one.
void SendResponseText(IsapiECB* ecb, const VEZOExportedTag* tags, const char* text) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  if (block == nullptr) return;
  block->ResponseText.assign(text ? text : "");
  if (ecb->dwHttpStatusCode != 0 && ecb->dwHttpStatusCode != 200) block->StatusCode = ecb->dwHttpStatusCode;
  uint32_t size = static_cast<uint32_t>(block->ResponseText.size());
  // The call takes a writable buffer, so it gets a copy of its own and block->ResponseText stays
  // as stored.
  std::string copy(block->ResponseText);
  ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_BUFFER_FORM, const_cast<VEZOExportedTag*>(tags), &size,
                        copy.data());
}

uint32_t VqxVEZOSendBadPostResponse(IsapiECB* ecb) {
  return Canned(ecb, 500, kBadPost, "VqxVEZOSendBadPostResponse[%d]: post error\n");
}
uint32_t VqxVEZOSendForbidden(IsapiECB* ecb) {
  return Canned(ecb, 403, kForbidden, "VqxVEZOSendForbidden[%d]: forbidden error\n");
}
uint32_t VqxVEZOSendTooLong(IsapiECB* ecb) {
  return Canned(ecb, 413, kTooLong, "VqxVEZOSendTooLong[%d]: too long error\n");
}

BOOL BuiltinGetExtensionVersion(HSE_VERSION_INFO* info) {
  if (info == nullptr) return 0;
  info->dwExtensionVersion = 0x83070000u;
  snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "Torvex HTTP Server %d.%d.%d%s",
           static_cast<int>(kMajorVersion), static_cast<int>(kMinorVersion), static_cast<int>(kRevision), "");
  return 1;
}

// BuiltinGetExtensionVersion acquires nothing, so there is nothing to release here.
BOOL BuiltinTerminateExtension(uint32_t) { return 1; }

// Builds and sends the request to the other instance from the client's request: most headers are
// copied, the session cookie is converted, and this instance's own identity headers are added
// last.
void VqxVEZOSetupProxy(RequestBlock* block, ClientTransaction* t, const char* text, int (*progress)(ClientTransaction*),
                       void* user, void (*completion)(ClientTransaction*)) {
  WorkingSet* ws = block->Ws;
  t->progressCallback = progress;
  t->userData = user;
  // RedirectProcess finds the client's connection through this pointer, so it must be set before
  // the request is sent.
  t->block = block;
  VqxVEZOClientPrepare(t, nullptr, nullptr, text, 0x20000000u, completion);
  // Stays empty for no session and for "anonymous"; in both cases no user name header is sent to
  // the other instance.
  std::string account;
  if (block->UserSession != nullptr && strcmp(block->UserSession->name, "anonymous") != 0)
    account = block->UserSession->name;
  // A client could otherwise send Torvex-WBEM-UserName itself and appear to the other instance as
  // any user it names.
  for (const HeaderEntry& h : block->Headers) {
    // The forwarding headers are this instance's own to give.
    if (OSCompareNoCase(h.name.c_str(), "Torvex-WBEM-UserName") == 0 ||
        OSCompareNoCase(h.name.c_str(), "File-Redirect") == 0 ||
        OSCompareNoCase(h.name.c_str(), "Torvex-HTTPServerVersion") == 0)
      continue;
    // The client's cookie is not passed on as it came. ForwardedToken derives a value from it, the
    // account's password hash and the session's data; without a session, or with an empty result,
    // no Cookie header is sent.
    if (OSCompareNoCase(h.name.c_str(), "Cookie") == 0) {
      std::string forwarded;
      if (block->UserSession != nullptr) {
        std::string hash = account.empty() ? std::string() : PasswordHashOf(ws, account.c_str(), nullptr);
        forwarded = ForwardedToken(h.value, hash, block->UserSession->current, block->UserSession->reserved[2]);
      }
      if (!forwarded.empty()) VqxVEZOClientAddHeader(t, "Cookie", forwarded.c_str(), nullptr);
      continue;
    }
    VqxVEZOClientAddHeader(t, h.name.c_str(), h.value.c_str(), nullptr);
  }
  if (!account.empty()) VqxVEZOClientAddHeader(t, "Torvex-WBEM-UserName", account.c_str(), nullptr);
  VqxVEZOClientAddHeader(t, "File-Redirect", "Allowed", nullptr);
  char version[32];
  // Fixed widths make the version one run of ten digits while each part fits its width: 5, 8, 0
  // and 1 give 0050080001.
  snprintf(version, sizeof version, "%03u%03u%03u%01u", ws->MajorVersion, ws->MinorVersion, ws->Revision,
           ws->FinalRelease);
  VqxVEZOClientAddHeader(t, "Torvex-HTTPServerVersion", version, nullptr);
  // A request body held in a file is sent from there; otherwise the one in memory is used, with
  // length 0 when there is none.
  if (!block->CacheFile.empty())
    VqxVEZOClientSendRequest(t, nullptr, 0, block->CacheFile.c_str());
  else
    VqxVEZOClientSendRequest(t, reinterpret_cast<const char*>(block->Content),
                             block->Content != nullptr ? block->ContentLength : 0, nullptr);
  VqxVEZOClientFreeResources(t);
}

// Copies the other instance's answer to the waiting client: status line, headers, an empty line,
// then the body from its file. With an empty status line nothing is written.
void RedirectProcess(ClientTransaction* t) {
  RequestBlock* block = t->block;
  if (block == nullptr || block->ECB == nullptr) return;
  IsapiECB* ecb = block->ECB;
  if (!t->statusLine.empty()) {
    std::string head = t->statusLine + "\r\n";
    for (const HeaderEntry& h : t->headers) head += std::string(h.name) + ": " + std::string(h.value) + "\r\n";
    head += "\r\n";
    uint32_t n = static_cast<uint32_t>(head.size());
    WriteClient(ecb->ConnID, head.data(), &n, 0);
    if (!t->contentFile.empty()) {
      int fd = open(t->contentFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        char piece[4096];
        ssize_t got;
        // Limits the body to the recorded size even if the file is longer. For 5000 bytes in a
        // 6000-byte file the first round sends 4096; the second reads 1904 and sends 904.
        uint64_t left = t->bodyBytes;
        while (left > 0 && (got = read(fd, piece, sizeof piece)) > 0) {
          uint32_t m = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(got), left));
          if (!WriteClient(ecb->ConnID, piece, &m, 0)) break;
          // WriteClient takes m by pointer, so the count is lowered by the value it holds after
          // the call. A failed write ends the loop, and the file is still closed.
          left -= m;
        }
        close(fd);
      }
    }
  }
  if (block->Method == M_OPTIONS) block->RequestFlagsLocal |= 4;
}

// Entry point for requests to the built-in extension. A branch either answers and returns at once,
// or leaves a file path in name and falls through to the end, where the page is sent. The result
// codes other than 1 ask the caller for something further, such as a login, a reconnect or a
// shutdown.
uint32_t VqxVEZOGenericProxyServer(IsapiECB* ecb) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  const char* url = ecb->lpszPathInfo;
  if (block == nullptr || url == nullptr) return 1;
  WorkingSet* ws = block->Ws;
  std::string name = ecb->lpszPathTranslated ? ecb->lpszPathTranslated : "";
  const char* raw = static_cast<const char*>(FormHook(block, HSE_REQ_PARSE_METHOD, nullptr));
  std::string args = raw ? raw : "";
  std::string base = block->Extension ? block->Extension->UrlBase : "";
  VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s\n", block->SocketNumber, url);
  // Runs before any branch so that no verb takes effect first. The reduced path is used for this
  // test alone; the branches below compare the URL as it was received.
  if (ChangesState(SamePage(url), args) && FromAnotherOrigin(block)) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s from another origin refused\n", block->SocketNumber, url);
    return Refuse(ecb, 403);
  }
  uint32_t result = 1;
  bool forwarded = false;
  if (Is(url, "/vqxlogin.htm") || Is(url, "/vqxopts.htm") || Is(url, "/vqxdev.htm")) {
    // The arguments are applied before the page is chosen. If this gives anything but 1, the page
    // is not sent and the result goes to the caller instead.
    result = SetObjectWorkingSet(block, args.c_str(), nullptr);
    name = base + (Is(url, "/vqxlogin.htm") ? "/vqxlogin.htm" : Is(url, "/vqxopts.htm") ? "/vqxopts.htm" : "/vqxdev.htm");
  } else if (Is(url, "/vqxlogout.htm")) {
    SessionLogout(block);
    name = base + "/default.htm";
  } else if (Is(url, "/Proxy/LoginResponse")) {
    bool same = !block->UserName.empty() && block->UserSession != nullptr &&
                strlen(block->UserSession->name) == block->UserName.size() &&
                OSCompareNoCase(block->UserSession->name, block->UserName.c_str()) == 0;
    // 400 if the user name in the request is missing or is not the session's user, 406 if it
    // matches but the lowest request flag is set, otherwise 200. The text is the same in each
    // case; the status carries the answer.
    ecb->dwHttpStatusCode = !same ? 400 : (block->RequestFlags & 1) ? 406 : 200;
    SendResponseText(ecb, nullptr, "<P><B><!=LoginToServer>Login to HTTP Server<!/LoginToServer></B>");
    return 1;
  } else if (Is(url, "/Proxy/Reconnect")) {
    // Leaving the well-known port, even for a moment, logs everyone out and
    // lets any local program take the port: the Shutdown right.
    if (!LocalCaller(block) || !Allowed(block, "Shutdown")) return Refuse(ecb, 403);
    if (Begins(args, "Flag=Reselect")) {
      // The flag is set under the lock before the reconnect result is returned, so it is in place
      // when the caller acts on that result.
      CriticalSection cs(2, kModule, __LINE__);
      ws->Port.fetch_or(PORT_BACK_TO_WELL_KNOWN);
      result = VEZO_RESULT_RECONNECT;
    } else {
      const char* v = StrFind(args.c_str(), "Version=", true);
      // A reconnect is granted when no version is given or when the given one is higher than this
      // instance's. The same or a lower version gets 400 and result stays 1.
      if (v == nullptr || NewerVersion(ws, v + 8)) {
        result = VEZO_RESULT_RECONNECT;
      } else {
        ecb->dwHttpStatusCode = 400;
      }
    }
    SendResponseText(ecb, nullptr, "");
    return result;
  } else if (Is(url, "/Proxy/ShutdownHttp") || Is(url, "/Proxy/ShutdownProxy")) {
    if (!Allowed(block, "Shutdown")) return VEZO_RESULT_LOGIN;
    bool http = Is(url, "/Proxy/ShutdownHttp");
    // The reply goes out before the return, because the returned code is what asks the caller to
    // shut down.
    SendResponseText(ecb, nullptr,
                     http ? "<P><B><!=ShutdownServer>Shutdown HTTP Server<!/ShutdownServer></B>"
                          : "<P><B><!=ShutdownProxy>Shutdown HTTP Proxy<!/ShutdownProxy></B>");
    return http ? VEZO_RESULT_SHUTDOWN_HTTP : VEZO_RESULT_SHUTDOWN_PROXY;
  } else if (Is(url, "/Proxy/Registration")) {
    if (!LocalCaller(block)) return Refuse(ecb, 403);
    static std::atomic<uint32_t> registrations{0};
    registrations++;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_ISAPI_REGISTRATION, nullptr, nullptr, nullptr);
    SendResponseText(ecb, nullptr, "");
    return 1;
  } else if (Is(url, "/ActiveDiscovery")) {
    VEZO_TRACE(0x200, "VqxVEZOGenericProxyServer[%d]: ActiveDiscovery\n%s\n", block->SocketNumber, args.c_str());
    SendResponseText(ecb, nullptr, "");
    return 1;
  } else if (Is(url, "/Proxy/Version")) {
    SendResponseText(ecb, nullptr, "");
    return 1;
  } else if (Is(url, "/Proxy/Verify")) {
    // The name must match exactly, including case, unlike the "Name=" before it. Status 200 or 404
    // is the whole answer; the body is empty.
    bool match = Begins(args, "Name=") && strcmp(args.c_str() + 5, ws->Configuration->VEZOName) == 0;
    ecb->dwHttpStatusCode = match ? 200 : 404;
    SendResponseText(ecb, nullptr, "");
    return 1;
  } else if (Is(url, "/Proxy/RegisterVEZA") || Is(url, "/Proxy/UnRegisterVEZA")) {
    VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s from %s\n", block->SocketNumber, url, block->ClientText);
    SetObjectWorkingSet(block, args.c_str(), nullptr);
    SendResponseText(ecb, nullptr, "");
    return 1;
  } else if (Is(url, "/Proxy/XEStatusReport") || Is(url, "/Proxy/StatusReport")) {
    // XEStatusReport gives the detailed form whatever its arguments are. StatusReport needs
    // Type=detail or Type=summary, and anything else gets an empty reply.
    bool detail = Is(url, "/Proxy/XEStatusReport") || Is(args.c_str(), "Type=detail");
    if (!detail && !Is(args.c_str(), "Type=summary")) {
      SendResponseText(ecb, nullptr, "");
      return 1;
    }
    SendReport(ecb, StatusReport(block, detail));
    return 1;
  } else if (Begins(url, "/Proxy/TranslateTag/")) {
    return TagRequest(block, ecb, url, false, args);
  } else if (Begins(url, "/Proxy/LookupTag/")) {
    return TagRequest(block, ecb, url, true, args);
  } else if (Is(url, "/Proxy/Upload")) {
    return Upload(block, ecb);
  } else if (Is(url, "/Proxy/Debug")) {
    if (!Allowed(block, "Debug")) return VEZO_RESULT_LOGIN;
    SendResponseText(ecb, nullptr, kDebugPage);
    return 1;
  } else if (Is(url, "/Proxy/Purge")) {
    return Purge(block, ecb, args);
  } else if (Begins(url, "http://")) {
    // The server does not proxy to arbitrary URLs.
    return 4;
  } else {
    uint8_t address[4];
    uint32_t port = 0;
    if (VqxVEZOClientCheckRedirect(ecb, address, &port)) {
      // Forward has answered by now, even if the other instance was offline. Without this flag the
      // step below would send a second response, since result is still 1.
      forwarded = true;
      Forward(block, ecb, address, port);
    } else {
      VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: local connection\n", block->SocketNumber);
    }
  }
  // Reached by the page branches and by local URLs that match no verb; for the latter, name is
  // still the path translated from the URL.
  if (result == 1 && !forwarded && !name.empty()) {
    // The extension base holds settings with passwords and rendered pages.
    if (IsPrivatePath(url)) return Refuse(ecb, 404);
    uint32_t size = static_cast<uint32_t>(name.size());
    ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FORM, nullptr, &size, name.data());
  }
  return result;
}

// Fills in a reference for "/" and registers it like any other extension. The reference, its texts
// and its arrays live no longer than this call, so the registration must not keep pointers to
// them.
void RegisterBuiltinExtension(WorkingSet* ws) {
  auto* c = new VEZOIsapiReference{};
  c->Size = kVEZOIsapiReferenceSize;
  CopyText(c->Name, sizeof c->Name, "/");
  CopyText(c->UrlBase, sizeof c->UrlBase, torvex::root_path(ws->Configuration->ExtensionBase).c_str());
  c->GetExtensionVersion = BuiltinGetExtensionVersion;
  c->HttpExtensionProc = VqxVEZOGenericProxyServer;
  c->TerminateExtension = BuiltinTerminateExtension;
  char english[] = "ENG";
  char title[] = "<A HREF=\"/\">Torvex HTTP Server</A>";
  char summary[] = "Home page, logins, options and device identity of this server";
  VEZOMessage descriptions[3] = {{kVEZOMessageSize, english, title}, {kVEZOMessageSize, english, summary}, {0, nullptr, nullptr}};
  // Each action of the built-in pages needs an administrator.
  static const char* const kProperties[] = {"Shutdown", "Upload", "Purge", "Debug", "Options"};
  // One entry more than there are names: the last stays zeroed as the end mark and is included in
  // PropertiesCount. The names must match the strings passed to Allowed. Adding a right means
  // raising the array size, the loop bound and the count together.
  VEZOIsapiProperty properties[6] = {};
  for (int i = 0; i < 5; i++)
    properties[i] = {kVEZOIsapiPropertySize, const_cast<char*>(kProperties[i]), 0, nullptr, 4, 4};
  // Two texts plus the zeroed end entry.
  c->DescriptionCount = 3;
  c->Description = descriptions;
  c->PropertiesCount = 6;
  c->Properties = properties;
  {
    CriticalSection cs(2, kModule, __LINE__);
    VqxVEZORegisterIsapiReference(ws, c, nullptr);
  }
  delete c;
}

// ---------------------------------------------------------- multipart upload

std::string UploadTarget(const char* destination, std::string_view clientName) {
  std::string dest(destination);
  std::string n(clientName);
  for (char& c : n)
    if (c == '\\') c = '/';
  bool parent = false;
  // Looks at whole segments, so "a..b" is allowed while "x/../y" is not.
  for (size_t at = 0; at <= n.size();) {
    size_t slash = n.find('/', at);
    std::string_view part = std::string_view(n).substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") parent = true;
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // The prefix is matched without regard to case, but the result uses the destination's own
  // spelling. With /srv/homepage/, the name /SRV/HomePage/img/a.gif becomes
  // /srv/homepage/img/a.gif.
  if (!parent && n.size() > dest.size() && strncasecmp(n.c_str(), dest.c_str(), dest.size()) == 0)
    return dest + n.substr(dest.size());
  // The colon counts as a separator for drive letters: both C:/docs/a.gif and C:a.gif leave a.gif.
  size_t cut = n.find_last_of("/:");
  std::string base = cut == std::string::npos ? n : n.substr(cut + 1);
  if (base.empty() || base == "." || base == "..") return {};
  if (!dest.empty() && dest.back() != '/') dest += '/';
  return dest + base;
}

namespace {
// A target must stay inside the destination directory once links resolve.
bool InsideDestination(const std::string& destination, const std::string& target) {
  char d[PATH_MAX], p[PATH_MAX];
  std::string parent = target.substr(0, target.rfind('/'));
  if (realpath(destination.c_str(), d) == nullptr || realpath(parent.c_str(), p) == nullptr) return false;
  std::string ds(d), ps(p);
  // The character after the prefix must be a slash, otherwise /srv/home2 would pass as being
  // inside /srv/home.
  return ps == ds || (ps.size() > ds.size() && ps.compare(0, ds.size(), ds) == 0 && ps[ds.size()] == '/');
}

// State of the part being received. An fd of -1 means no file is open, and data lines are then
// ignored. Resetting the struct does not close the file, so FinishPart must come before it.
struct PartFile {
  int fd = -1;
  std::string target;
  // Set when an existing read-only file was made writable for the upload, so that FinishPart puts
  // the mode back.
  bool restoreReadOnly = false;
  uint64_t length = 0;
};

// Does nothing without an open file, which makes it harmless before the first part and after
// skipped ones; name then keeps the last file that was stored.
void FinishPart(RequestBlock* block, PartFile& f, uint32_t flags, std::string* name) {
  if (f.fd < 0) return;
  // The line break before a boundary belongs to the boundary but was written as data. A part
  // holding "hello" has 7 bytes written and is cut back to 5.
  uint64_t length = f.length >= 2 ? f.length - 2 : 0;
  if (ftruncate(f.fd, static_cast<off_t>(length)) != 0) length = f.length;
  VEZO_TRACE(kDbgHttp, "ProcessMultiFormData[%d]: '%s', length %d\n", block ? block->SocketNumber : -1,
             f.target.c_str(), static_cast<int>(length));
  close(f.fd);
  f.fd = -1;
  if (f.restoreReadOnly || (flags & 2)) {
    if (chmod(f.target.c_str(), 0444) != 0)
      VEZO_TRACE(kDbgHttp, "ProcessMultiFormData[%d]: chmod on %s failed (rdonly)\n", block ? block->SocketNumber : -1,
                 f.target.c_str());
  }
  *name = f.target;
}
}  // namespace

// Reads the body line by line and switches between header and data lines at each boundary. The
// return value is 1 in all cases; the outcome is in status: 0 for a stored file, 1 if memory ran
// out, 11 if no file was stored. With several files, name ends as the last one.
uint32_t ProcessMultiFormData(IsapiECB* ecb, const char* boundary, uint32_t flags, const char* fieldName,
                              const char* destination, uint32_t* status, std::string* name) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  int socketNumber = block ? block->SocketNumber : -1;
  name->clear();
  *status = 0;
  std::string buffer;
  try {
    // The body's first bytes arrived with the request; nextLine fetches the rest through
    // ReadClient as needed.
    buffer.assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->lpbData ? ecb->cbAvailable : 0);
  } catch (const std::bad_alloc&) {
    *status = 1;
    return 1;
  }
  uint64_t read = buffer.size();
  size_t at = 0;
  // Lines of at most 2048 bytes, each ending after its line feed.
  auto nextLine = [&](std::string* line) -> bool {
    line->clear();
    while (true) {
      if (at >= buffer.size()) {
        // Stops at the announced body size instead of asking the client for more. A last line
        // without a line feed is still returned once.
        if (read >= ecb->cbTotalBytes) return !line->empty();
        char more[8192];
        uint32_t n = sizeof more;
        if (!ecb->ReadClient(ecb->ConnID, more, &n) || n == 0) return !line->empty();
        // Replaces the buffer only when it is used up, while line keeps what it has gathered. A
        // boundary split across two reads is therefore still seen as one line.
        buffer.assign(more, n);
        at = 0;
        read += n;
      }
      size_t lf = buffer.find('\n', at);
      // At least 1 here, because a line that has reached 2048 bytes was returned already. Binary
      // data without line feeds comes out in pieces of 2048 bytes, and a 5000-byte run gives 2048,
      // 2048 and the rest.
      size_t want = 2048 - line->size();
      size_t take = lf == std::string::npos ? buffer.size() - at : lf + 1 - at;
      if (take > want) take = want;
      line->append(buffer, at, take);
      at += take;
      if (line->back() == '\n' || line->size() >= 2048) return true;
    }
  };
  // A part's opening boundary must match the whole line including its line break, while the
  // closing one is compared as a prefix, because the body may end right after it.
  std::string start = std::string("--") + boundary + "\r\n";
  std::string end = std::string("--") + boundary + "--";
  bool headers = false;
  PartFile file;
  bool wanted = false;
  std::string line;
  while (nextLine(&line)) {
    if (line == start) {
      // The previous part ends where the next begins, so its file is finished before the state is
      // reset.
      FinishPart(block, file, flags, name);
      headers = true;
      wanted = false;
      file = PartFile{};
      continue;
    }
    if (line.compare(0, end.size(), end) == 0) break;
    if (headers) {
      if (line == "\r\n") {
        headers = false;
        if (wanted && !file.target.empty()) {
          // The part's file is opened at its first data line (even an empty part).
          if (BuildDirectory(file.target) != 0 || !InsideDestination(destination, file.target)) {
            // The header section is already over and no file is open, so the rest of this part is
            // read and ignored.
            file.target.clear();
            continue;
          }
          struct stat st {};
          // Flag 1 allows an existing read-only file to be overwritten by making it writable for
          // the time of the upload.
          if (lstat(file.target.c_str(), &st) == 0 && access(file.target.c_str(), W_OK) != 0 && (flags & 1)) {
            if (chmod(file.target.c_str(), 0664) == 0)
              file.restoreReadOnly = true;
            else
              VEZO_TRACE(kDbgHttp, "ProcessMultiFormData[%d]: chmod on %s failed\n", socketNumber, file.target.c_str());
          }
          file.fd = VqxVEZOOpenSharedFileWithWait(file.target.c_str(), 0x200, 1, 0664, 3);
          // FinishPart returns early when no file is open, so the read-only mode has to be put
          // back here if the open failed.
          if (file.fd < 0 && file.restoreReadOnly) chmod(file.target.c_str(), 0444);
        }
      } else if (Begins(line, "Content-Disposition:")) {
        const char* n = StrFind(line.c_str(), "name=\"", true);
        const char* fn = StrFind(line.c_str(), "filename=\"", true);
        // "filename=" holds "name=" too: the field's name is the first one
        // that is not part of it.
        if (n != nullptr && fn != nullptr && n == fn + 4) n = StrFind(fn + 10, "name=\"", true);
        // A part without a file name is an ordinary form field; wanted stays false and its data is
        // ignored.
        if (n == nullptr || fn == nullptr) continue;
        std::string field(n + 6, strcspn(n + 6, "\""));
        std::string client(fn + 10, strcspn(fn + 10, "\""));
        // Compares just the length of fieldName, so a field such as HomePageFile2 is accepted for
        // HomePageFile.
        if (strncmp(field.c_str(), fieldName, strlen(fieldName)) != 0) continue;
        wanted = true;
        file.target = UploadTarget(destination, client);
      }
      continue;
    }
    if (file.fd >= 0) {
      ssize_t w = write(file.fd, line.data(), line.size());
      // Counts the bytes really written, since FinishPart works out the final file size from this
      // number.
      if (w > 0) file.length += static_cast<uint64_t>(w);
      VEZO_TRACE(kDbgHttp, "ProcessMultiFormData[%d]: writing %d bytes\n", socketNumber, static_cast<int>(line.size()));
    } else {
      VEZO_TRACE(kDbgHttp, "ProcessMultiFormData[%d]: ignoring %d bytes\n", socketNumber, static_cast<int>(line.size()));
    }
  }
  // No further opening boundary follows the last part, so its file is closed here, whether the
  // loop ended at the closing boundary or because the body ran out.
  FinishPart(block, file, flags, name);
  if (name->empty()) *status = 11;
  return 1;
}

}  // namespace vezo
