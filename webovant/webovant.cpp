// The extension's page path: every request the server hands to "/webovant".
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "framework/lib.h"
#include "httpserver/vezd.h"
#include "platform/root.h"
#include "webovant/Agent.h"
#include "webovant/DataAcquisition.h"
#include "webovant/DataGroup.h"
#include "webovant/Errors.h"
#include "webovant/HTTPServer.h"
#include "webovant/Render.h"
#include "webovant/Tags.h"
#include "webovant/UnixDef.h"
#include "webovant/PageRequest.h"

namespace webovant {
namespace {


std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

bool IsTemplate(const std::string& path) {
  std::string e = Extension(path);
  return e == ResourceText(IDS_TEMPLATE_EXTENSION) || e == ResourceText(IDS_TPF_EXTENSION);
}

// Settings, account passwords and rendered pages live in the agent's
// directory: a request for one of them is answered as if it did not exist.
// The server answers an extension that ends with an error and sent nothing
// with its status page of the status given.
uint32_t NotFound(IsapiECB* ecb) {
  ecb->dwHttpStatusCode = 404;
  return HSE_STATUS_ERROR;
}

bool RegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The template in its language directory.
std::string InLanguage(std::string path, const std::string& language) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) path.insert(slash, language);
  return path;
}

bool Reply(IsapiECB* ecb, uint32_t type, std::string path) {
  uint32_t length = static_cast<uint32_t>(path.size());
  return ecb->ServerSupportFunction(ecb->ConnID, type, nullptr, &length, path.data()) != 0;
}

std::string AllHttp(IsapiECB* ecb) {
  std::string buffer(4096, '\0');
  uint32_t size = static_cast<uint32_t>(buffer.size());
  if (ecb->GetServerVariable == nullptr ||
      !ecb->GetServerVariable(ecb->ConnID, "ALL_HTTP", buffer.data(), &size))
    return "";
  buffer.resize(strnlen(buffer.data(), buffer.size()));
  return buffer;
}

}  // namespace

// Held while a page is rendered and sent. Recursive: the exported tags run
// inside a request that already holds it.
std::recursive_timed_mutex& RequestMutex() {
  static std::recursive_timed_mutex m;
  return m;
}

bool LockPage(std::unique_lock<std::recursive_timed_mutex>& lock) {
  static const long wait = [] {
    const char* v = getenv("TORVEX_WEBD_PAGE_WAIT_MS");
    char* end = nullptr;
    long n = v != nullptr ? strtol(v, &end, 10) : 0;
    return v != nullptr && end != v && *end == '\0' && n > 0 && n <= 600000 ? n : 20000L;
  }();
  return lock.try_lock_for(std::chrono::milliseconds(wait));
}

void SetRequestRights(IsapiECB* ecb, const std::string& prefix) {
  for (DataGroup* g = FirstGroup(); g != nullptr; g = NextGroup(g->name)) {
    uint32_t value = 0, rights = 0;
    std::string name = prefix + g->name;
    const bool ok = ecb != nullptr &&
                    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CHECK_SECURITY, name.data(), &value, &rights) &&
                    (rights & 0x80000000u);
    g->read = ok && (rights & 1u) ? 1 : 0;
    g->write = ok && (rights & 2u) ? 1 : 0;
  }
}

std::string OwnPropertyPrefix(IsapiECB* ecb) {
  WorkingSet* ws = nullptr;
  if (ecb == nullptr || !ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_HTTP_HANDLE, nullptr, nullptr, &ws) ||
      ws == nullptr)
    return "";
  return ":" + std::to_string(ws->CurrentPort()) + "/" + ResourceText(IDS_ISAPI_SUBDIR) + "/";
}

std::string NormalisePath(std::string path) {
  path = LowerSystemPath(path);
  // The system root's own prefix stands as it is: only the request's part of
  // the path is the agent's to change.
  const size_t below = BelowSystemRoot(path);
  size_t last = path.rfind('/');
  if (last != std::string::npos && last > below)
    std::replace(path.begin() + static_cast<long>(below), path.begin() + static_cast<long>(last), '\\', '/');
  size_t q = path.rfind('?');
  if (q != std::string::npos && q >= below) path.erase(q);
  return path;
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HeaderValue(const std::string& text, const std::string& name, bool wholeLine, std::string* value) {
  size_t at = text.find(name);
  if (at == std::string::npos) return false;
  size_t i = at + name.size();
  while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '=' || text[i] == '\t')) i++;
  if (i >= text.size()) return false;
  size_t end = text.find_first_of(wholeLine ? "\r\n" : " \r\n", i);
  *value = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
  return !value->empty();
}

RemoteRequest ReadRemoteParameters(std::string& path, const std::string& allHttp) {
  RemoteRequest r;
  const size_t below = BelowSystemRoot(path);
  size_t at = FindBelowSystemRoot(path, "REMOTE", 0, true);
  if (at == std::string::npos) return r;
  // The marker and the one character in front of it, when there is one
  // below the system root.
  size_t from = at > below ? at - 1 : at;
  path.erase(from, at + 6 - from);
  if (allHttp.empty()) return r;
  std::string v;
  if (!HeaderValue(allHttp, "VISTREL_MACHINE", false, &r.machine)) return r;
  if (!HeaderValue(allHttp, "VISTREL_COMMUNITY", false, &r.community)) return r;
  if (HeaderValue(allHttp, "VISTREL_DEVICE", false, &v)) {
    std::string sub = v == "MIB2" ? ResourceText(IDS_MIB2_DIRECTORY) : v == "NET" ? ResourceText(IDS_NET_DIRECTORY) : "";
    size_t slash = path.rfind('/');
    if (!sub.empty() && slash != std::string::npos && DirectoryExists(path.substr(0, slash) + sub))
      path.insert(slash, sub);
  }
  if (HeaderValue(allHttp, "VISTREL_TIMEOUT", false, &v)) {
    r.timeout = std::atoi(v.c_str());
    if (r.timeout < 12 || r.timeout > 20) r.timeout = 12;
  }
  if (HeaderValue(allHttp, "VISTREL_RETRIES", false, &v)) {
    r.retries = std::atoi(v.c_str());
    if (r.retries < 3 || r.retries > 15) r.retries = 3;
  }
  r.remote = true;
  return r;
}

std::string LanguageDirectory(const std::string& path, const std::string& allHttp) {
  const std::string english = ResourceText(IDS_ENGLISH_DIRECTORY);
  std::string value;
  if (!HeaderValue(allHttp, "HTTP_ACCEPT_LANGUAGE:", true, &value)) return english;
  struct Entry {
    std::string code;
    double quality;
    size_t order;
  };
  std::vector<Entry> entries;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = value.find_first_of(" -;,\r\n", i);
    std::string code = value.substr(i, end == std::string::npos ? std::string::npos : end - i);
    size_t comma = value.find(',', i);
    std::string rest = value.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
    double q = 1.0;
    size_t semi = rest.find(';');
    if (semi != std::string::npos) {
      size_t qa = rest.find('q', semi);
      size_t eq = qa == std::string::npos ? std::string::npos : rest.find('=', qa);
      if (eq != std::string::npos) q = std::atof(rest.c_str() + eq + 1);
    }
    if (q > 0) entries.push_back({code, q, entries.size()});
    if (comma == std::string::npos) break;
    i = comma + 1;
    while (i < value.size() && std::string(" -;,\r\n").find(value[i]) != std::string::npos) i++;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.quality > b.quality; });
  static const std::pair<const char*, int> kTable[] = {
      {"ja", IDS_JAPAN_DIRECTORY}, {"fr", IDS_FRENCH_DIRECTORY}, {"de", IDS_GERMAN_DIRECTORY},
      {"it", IDS_ITALIAN_DIRECTORY}, {"es", IDS_SPANISH_DIRECTORY}};
  size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  for (const Entry& e : entries) {
    if (e.code == "en") return english;
    for (const auto& [code, id] : kTable)
      if (e.code == code && DirectoryExists(dir + ResourceText(id))) return ResourceText(id);
  }
  return english;
}

bool AccessCheck(IsapiECB* ecb, bool remote, bool apply) {
  bool readWrite = false;
  if (!remote) {
    std::string community;
    if (!LocalCommunity(community, &readWrite)) return false;
  }
  for (DataGroup* g = FirstGroup(); g != nullptr; g = NextGroup(g->name)) {
    uint32_t value = 0, rights = 0;
    std::string name = g->name;
    if (!ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CHECK_SECURITY, name.data(), &value, &rights)) return false;
    if (!(rights & 0x80000000u) || !(rights & 3u)) return false;
    if (!apply) continue;
    if (!remote && !readWrite) rights &= ~2u;
    g->read = (rights & 1u) ? 1 : 0;
    g->write = (rights & 2u) ? 1 : 0;
  }
  return true;
}

namespace {
// "/webovant", "/webovant/" and its default documents.
bool IsAgentRoot(const std::string& url) {
  const std::string root = "/" + ResourceText(IDS_ISAPI_SUBDIR);
  for (const char* tail : {"", "/", "/default.htm", "/index.htm"})
    if (strcasecmp(url.c_str(), (root + tail).c_str()) == 0) return true;
  return false;
}

uint32_t RedirectHome(IsapiECB* ecb) {
  std::string home = "/" + ResourceText(IDS_ISAPI_SUBDIR) + "/index" + ResourceText(IDS_TEMPLATE_EXTENSION);
  uint32_t size = static_cast<uint32_t>(home.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_URL_REDIRECT_RESP, home.data(), &size, nullptr);
  return HSE_STATUS_SUCCESS;
}

uint32_t Busy(IsapiECB* ecb) {
  ecb->dwHttpStatusCode = 503;
  return HSE_STATUS_ERROR;
}
}  // namespace

uint32_t ProcessFile(IsapiECB* ecb) {
  const bool tracing = DisplayFilename == kFlagOn;
  uint32_t result = HSE_STATUS_ERROR;
  try {
    std::string path = NormalisePath(ecb->lpszPathTranslated);
    if (tracing) Trace("ProcessFile, normalized and trimmed filename = " + path);
    const std::string url = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
    // A request for a private file of the agent's directory is never answered
    // with the file (templates are rendered, never sent as they are).
    if (!IsTemplate(path) && vezo::IsPrivatePath(url)) return NotFound(ecb);
    const std::string allHttp = AllHttp(ecb);
    // Pages are rendered one at a time and may wait on the SNMP daemon: the
    // access check, which reads no value, comes before that wait, and a file
    // that needs no rendering never waits.
    std::unique_lock<std::recursive_timed_mutex> lock(RequestMutex(), std::defer_lock);
    if (Bypass == kFlagOn) {
      uint32_t type = HSE_REQ_SEND_GENERIC_FILE;
      std::string candidate = BypassCandidate(path, &type);
      Trace("sActualFilename = " + candidate);
      Trace("dwLength_Bypass = " + std::to_string(candidate.size()));
      Trace("dwRequestType_Bypass = " + std::to_string(type));
      if (RegularFile(candidate)) {
        // A ready page holds the data of the groups it shows: only a user
        // with the rights gets it.
        if (IsTemplate(path) && !AccessCheck(ecb, false, false)) return VEZO_RESULT_LOGIN;
        Reply(ecb, type, candidate);
        return HSE_STATUS_SUCCESS;
      }
      Trace("File: " + candidate + "not found, proceed with normal processing...");
    }
    RemoteRequest remote = ReadRemoteParameters(path, allHttp);
    uint32_t type = HSE_REQ_SEND_GENERIC_FILE;
    if (!IsTemplate(path)) {
      if (!RegularFile(path)) {
        // No file of the agent's: never one of the server's forms of the
        // same name. The agent's directory itself leads to its home page.
        if (IsAgentRoot(url)) return RedirectHome(ecb);
        return NotFound(ecb);
      }
    }
    if (IsTemplate(path)) {
      if (!AccessCheck(ecb, remote.remote, false)) return VEZO_RESULT_LOGIN;
      // A template that is not there is answered at once, not behind pages
      // that wait on the SNMP daemon.
      if (!RegularFile(InLanguage(path, LanguageDirectory(path, allHttp)))) return NotFound(ecb);
      if (tracing) Trace(std::string("ProcessFile, before mutex_lock: input filename = ") + ecb->lpszPathTranslated);
      if (!LockPage(lock)) return Busy(ecb);
      if (Terminating.exchange(0) != 0) sleep(10);
      if (!AccessCheck(ecb, remote.remote)) return VEZO_RESULT_LOGIN;
      // Only a request that passed the check may switch the data cache off.
      if (remote.remote && DataCacheOn()) {
        SetDataCache(false);
        InvalidateAllTags();
      }
      SNMPSession* source = DataAcquisition(remote.machine, remote.community, remote.timeout, remote.retries);
      if (strcasecmp(ecb->lpszMethod ? ecb->lpszMethod : "", "POST") == 0) {
        std::string body(reinterpret_cast<const char*>(ecb->lpbData ? ecb->lpbData : reinterpret_cast<uint8_t*>(const_cast<char*>(""))),
                         ecb->lpbData ? ecb->cbAvailable : 0);
        if (!ApplyForm(body, remote.remote, source)) {
          path = PostErrorPath(path);
          source = nullptr;
        }
      }
      std::string language = LanguageDirectory(path, allHttp);
      SetDoubleBytePage(language == ResourceText(IDS_JAPAN_DIRECTORY));
      path = InLanguage(path, language);
      if (tracing) Trace("ProcessFile, language-path-added filename = " + path);
      if (!RegularFile(path)) return NotFound(ecb);
      if (source != nullptr) {
        Render render(path);
        path = render.op();
      }
    }
    if (!path.empty()) {
      path = ReplyPath(path, &type);
      if (tracing && type == HSE_REQ_SEND_GENERIC_FORM) Trace("ProcessFile, HTML-extension filename = " + path);
      if (tracing) {
        Trace("ProcessFile, ServerSupportFoundtion call filename = " + path);
        Trace("                                         dwLength = " + std::to_string(path.size()));
        Trace("                                    dwRequestType = " + std::to_string(type));
        char id[32];
        snprintf(id, sizeof id, "%p", ecb->ConnID);
        Trace(std::string("                                     pECB->ConnID = ") + id);
      }
      Reply(ecb, type, path);
      result = HSE_STATUS_SUCCESS;
    }
  } catch (...) {
    ReportCaught(std::current_exception(), "main()", __FILE__, __LINE__);
  }
  return result;
}

std::string PostErrorPath(std::string path) {
  // The agent's own directory: the first below the system root (a template's
  // own name may hold the directory's name too).
  const std::string sub = ResourceText(IDS_ISAPI_SUBDIR);
  size_t at = FindBelowSystemRoot(path, sub);
  if (at != std::string::npos) path.erase(at + sub.size());
  return path + ResourceText(IDS_POST_ERROR_PAGE);
}

std::string ReplyPath(std::string path, uint32_t* type) {
  *type = HSE_REQ_SEND_GENERIC_FILE;
  const std::string form = ResourceText(IDS_FORM_EXTENSION);
  size_t at = FindBelowSystemRoot(path, form);
  if (at != std::string::npos) {
    *type = HSE_REQ_SEND_GENERIC_FORM;
    path.replace(at, form.size(), ResourceText(IDS_HTML_EXTENSION));
  }
  return path;
}

std::string BypassCandidate(const std::string& path, uint32_t* type) {
  std::string candidate = path;
  *type = HSE_REQ_SEND_GENERIC_FILE;
  const std::string dir = torvex::root_path("/opt/torvex/webovant/html_data");
  std::string copy = path;
  size_t at = FindBelowSystemRoot(copy, ".tpl");
  if (at != std::string::npos) {
    copy.replace(at, 4, ".htm");
    candidate = dir + copy.substr(copy.rfind('/'));
  }
  at = FindBelowSystemRoot(copy, ".tpf");
  if (at != std::string::npos) {
    copy.replace(at, 4, ".htm");
    size_t slash = copy.rfind('/');
    size_t dot = copy.find('.', slash);
    candidate = dir + copy.substr(slash, dot - slash) + ".frm";
    *type = HSE_REQ_SEND_GENERIC_FORM;
  }
  return candidate;
}

}  // namespace webovant
