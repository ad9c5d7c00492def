// httptesthost: one HTTP server instance started from options, with an
// optional "echo" extension that answers text/plain with what it received:
// the control block, the server variables and the results of chosen
// ServerSupportFunction codes. Parks in VEZOWaitForShutdown; SIGTERM ends it.
//
//   httptesthost [-n NAME] [-f FLAGS] [-p PORT] [-l LOW] [-h HIGH] [-w WBEM]
//                [-b EXTBASE] [-d DEBUGOPTIONS]
//                [-e] [-N NAME] [-E FLAGS] [-P NAME:READ:WRITE]... [-g URL]
//
// -g (repeatable) fetches URL through the instance's outgoing client once it listens and
// prints "fetch result=R status=S..." (the status of every round) and the
// body of the last answer, then goes on serving.
// Paths are system paths (under TORVEX_ROOT). Once listening it prints
// "listening <port>" on standard output.
//
// The echo extension reads its query: "ssf=C1,C2" calls those codes and
// reports their results; "exts=1" lists the instance's extension references;
// "status=N" answers with that status; "fail=N" ends with an error having
// sent nothing (status N set); "keep=1" keeps a raw connection. It
// exports the tags "Chain" (nested tag outputs) and "EchoTag" (the instance's
// name) under its name.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "httpserver/filesearch.h"
#include "httpserver/vezd.h"

namespace {

std::string g_instance;
std::string g_echoName;
bool g_keepRaw = false;

std::string QueryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    std::string item = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (item.rfind(key + "=", 0) == 0) return item.substr(key.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return {};
}

void ReportCode(IsapiECB* ecb, uint32_t code, std::string& out) {
  char text[1024] = {};
  uint32_t size = sizeof text;
  uint32_t word = 0;
  void* pointer = nullptr;
  BOOL ok = 0;
  char line[1200];
  switch (code) {
    case HSE_REQ_CHECK_SECURITY:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, const_cast<char*>("Debug"), nullptr, &word);
      snprintf(line, sizeof line, "ssf.%u=%d %08X\n", code, ok, word);
      break;
    case HSE_REQ_GET_NAMESPACE: {
      uint16_t n = 0;
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, nullptr, nullptr, &n);
      snprintf(line, sizeof line, "ssf.%u=%d %u\n", code, ok, n);
      break;
    }
    case HSE_REQ_CLIENT_ADDRESS:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, nullptr, nullptr, &word);
      snprintf(line, sizeof line, "ssf.%u=%d %u.%u.%u.%u\n", code, ok, word & 0xFF, (word >> 8) & 0xFF,
               (word >> 16) & 0xFF, word >> 24);
      break;
    case HSE_REQ_GET_HTTP_HANDLE:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, nullptr, nullptr, &pointer);
      snprintf(line, sizeof line, "ssf.%u=%d %s\n", code, ok, pointer ? "handle" : "none");
      break;
    case HSE_REQ_GET_COOKIE:
    case HSE_REQ_CACHE_FILE:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, &word, &size, text);
      snprintf(line, sizeof line, "ssf.%u=%d %s\n", code, ok, text);
      break;
    case HSE_REQ_ISAPI_REGISTRATION:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, nullptr, nullptr, nullptr);
      snprintf(line, sizeof line, "ssf.%u=%d\n", code, ok);
      break;
    default:
      ok = ecb->ServerSupportFunction(ecb->ConnID, code, nullptr, &size, text);
      snprintf(line, sizeof line, "ssf.%u=%d %u %s\n", code, ok, size, text);
      break;
  }
  out += line;
}

uint32_t EchoProc(IsapiECB* ecb) {
  std::string body;
  if (ecb->lpszMethod[0] == '\0') {
    // A raw message: echo what arrived.
    body = "raw " + std::to_string(ecb->cbAvailable) + ": ";
    body.append(reinterpret_cast<const char*>(ecb->lpbData), strnlen(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable));
    body += "\n";
    uint32_t n = static_cast<uint32_t>(body.size());
    ecb->WriteClient(ecb->ConnID, body.data(), &n, 0);
    return g_keepRaw ? HSE_STATUS_SUCCESS_AND_KEEP_CONN : HSE_STATUS_SUCCESS;
  }
  std::string query = ecb->lpszQueryString;
  // "fail=N": the extension ends with an error having sent nothing, with
  // status N set (0: none).
  if (!QueryValue(query, "fail").empty()) {
    ecb->dwHttpStatusCode = static_cast<uint32_t>(atoi(QueryValue(query, "fail").c_str()));
    return HSE_STATUS_ERROR;
  }
  body += "instance=" + g_instance + "\n";
  body += "method=" + std::string(ecb->lpszMethod) + "\n";
  body += "total=" + std::to_string(ecb->cbTotalBytes) + "\n";
  body += "available=" + std::to_string(ecb->cbAvailable) + "\n";
  body += "path_translated=" + std::string(ecb->lpszPathTranslated) + "\n";
  for (const char* name : vezo::kServerVariableNames) {
    char value[8192];
    uint32_t size = sizeof value;
    if (ecb->GetServerVariable(ecb->ConnID, name, value, &size)) body += std::string(name) + "=" + value + "\n";
  }
  {
    vezo::RequestBlock* block = vezo::BlockOf(ecb->ConnID);
    std::string right = QueryValue(query, "right");
    if (right.empty()) right = "Debug";
    uint32_t rights = 0;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_CHECK_SECURITY, right.data(), nullptr, &rights);
    char line[256];
    snprintf(line, sizeof line, "account=%s\ngroup=%s\nuser=%u\nrights=%08X\n",
             block->UserSession ? block->UserSession->name : "-", block->Group, block->UserNumber, rights);
    body += line;
  }
  std::string codes = QueryValue(query, "ssf");
  for (size_t at = 0; !codes.empty() && at <= codes.size();) {
    size_t comma = codes.find(',', at);
    uint32_t code = static_cast<uint32_t>(strtoul(codes.substr(at, comma - at).c_str(), nullptr, 10));
    ReportCode(ecb, code, body);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  if (!QueryValue(query, "exts").empty()) {
    WorkingSet* ws = nullptr;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_HTTP_HANDLE, nullptr, nullptr, &ws);
    vezo::CriticalSection cs(2, "echo", __LINE__);
    for (VEZOIsapiReference* r = ws ? ws->Extensions : nullptr; r != nullptr; r = r->Next) {
      body += std::string("ext=") + r->Name + " port=" + r->HostInetPort + " redirect=" + r->Redirect +
              " bound=" + (r->HttpExtensionProc ? "yes" : "no") + "\n";
    }
  }
  std::string status = QueryValue(query, "status");
  ecb->dwHttpStatusCode = status.empty() ? 200 : static_cast<uint32_t>(atoi(status.c_str()));
  // The session cookie of the answer, as the server prepared it.
  char cookie[512] = {};
  uint32_t cookieSize = sizeof cookie;
  uint32_t needed = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_COOKIE, &needed, &cookieSize, cookie);
  std::string headers = "Content-type: text/plain\r\nContent-length: " + std::to_string(body.size()) + "\r\n";
  if (cookie[0] != '\0') headers += std::string("Set-Cookie: ") + cookie + "\r\n";
  headers += "\r\n";
  uint32_t hsize = static_cast<uint32_t>(headers.size());
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &hsize, headers.data());
  uint32_t n = static_cast<uint32_t>(body.size());
  ecb->WriteClient(ecb->ConnID, body.data(), &n, 0);
  return HSE_STATUS_SUCCESS;
}

BOOL EchoVersion(HSE_VERSION_INFO* info) {
  info->dwExtensionVersion = 0x00010000;
  snprintf(info->lpszExtensionDesc, sizeof info->lpszExtensionDesc, "echo");
  return 1;
}

BOOL EchoTerminate(uint32_t) { return 1; }

// Exported tag "Chain=N": writes "[N]" and the tag for N + 1 (up to 39), so a
// page that names it nests tag outputs 40 deep.
int ChainTag(IsapiECB* ecb, VEZOTagWriter writer, int mode) {
  if (writer == nullptr) return 1;
  if (mode == -1) return writer(ecb, "%s", "a chain of tags");
  const char* option = nullptr;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_FORM_VALUE, nullptr, nullptr, &option);
  int n = option ? atoi(option) : 0;
  writer(ecb, "[%d]", n);
  if (n < 39) writer(ecb, "<!.%s/Chain=%d>", g_echoName.c_str(), n + 1);
  return 1;
}
// Exported tag "EchoTag": names the instance that ran it.
int EchoTag(IsapiECB* ecb, VEZOTagWriter writer, int mode) {
  if (writer == nullptr) return 1;
  if (mode == -1) return writer(ecb, "%s", "the instance's name");
  return writer(ecb, "echo tag of %s", g_instance.c_str());
}
const VEZOExportedTag kEchoTags[] = {{"Chain", ChainTag}, {"EchoTag", EchoTag}, {nullptr, nullptr}};

std::string g_fetchStatuses;
std::string g_fetchBody;
int FetchProgress(vezo::ClientTransaction* t) {
  if (t->progress == 13) {
    g_fetchStatuses += " status=" + std::to_string(t->status);
  } else if (t->progress == 14) {
    g_fetchBody.clear();
    FILE* f = t->contentFile.empty() ? nullptr : fopen(t->contentFile.c_str(), "rb");
    if (f != nullptr) {
      char piece[4096];
      size_t n;
      while ((n = fread(piece, 1, sizeof piece, f)) > 0) g_fetchBody.append(piece, n);
      fclose(f);
    }
  }
  return 1;
}

// Prints what the file search reports: each file found, then the completion.
int SearchProgress(WorkingSet* ws) {
  uint32_t status = vezo::FileSearchRequestStatus(ws);
  if (status == vezo::kSearchFound) {
    std::string path, size;
    vezo::VEZOGetFileInfo(ws, 3, &path);
    vezo::VEZOGetFileInfo(ws, 1, &size);
    printf("search found name=%s value=%lu request=%lu path=%s size=%s\n", vezo::FileSearchCurrentName(ws).c_str(),
           static_cast<unsigned long>(vezo::FileSearchNameValue(ws)),
           static_cast<unsigned long>(vezo::FileSearchRequestValue(ws)), path.c_str(), size.c_str());
  } else {
    printf("search progress status=%u\n", status);
  }
  fflush(stdout);
  return 1;
}

void Usage() {
  fprintf(stderr,
          "usage: httptesthost [-n NAME] [-f FLAGS] [-p PORT] [-l LOW] [-h HIGH] [-w WBEM] [-b EXTBASE]\n"
          "                    [-d DEBUGOPTIONS] [-e] [-N NAME] [-E FLAGS] [-P NAME:READ:WRITE]... [-k] [-g URL]\n"
          "                    [-s FILENAME]...\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  VEZOConfiguration cfg{};
  cfg.Size = kVEZOConfigurationSize;
  vezo::CopyText(cfg.VEZOName, sizeof cfg.VEZOName, "httptesthost");
  bool echo = false;
  std::string echoName = "/echo";
  uint32_t echoFlags = 0;
  std::vector<std::string> properties;
  std::vector<std::string> fetch;
  std::vector<vezo::FileSearchName> search;
  int c;
  while ((c = getopt(argc, argv, "n:f:p:l:h:w:b:d:eN:E:P:kg:s:")) != -1) {
    switch (c) {
      case 'n': vezo::CopyText(cfg.VEZOName, sizeof cfg.VEZOName, optarg); break;
      case 'f': cfg.Flags = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); break;
      case 'p': cfg.Port = static_cast<uint16_t>(atoi(optarg)); break;
      case 'l': cfg.PortRangeLow = static_cast<uint16_t>(atoi(optarg)); break;
      case 'h': cfg.PortRangeHigh = static_cast<uint16_t>(atoi(optarg)); break;
      case 'w': vezo::CopyText(cfg.WBEMDirectory, sizeof cfg.WBEMDirectory, optarg); break;
      case 'b': vezo::CopyText(cfg.ExtensionBase, sizeof cfg.ExtensionBase, optarg); break;
      case 'd': vezo::CopyText(cfg.DebugOptions, sizeof cfg.DebugOptions, optarg); break;
      case 'e': echo = true; break;
      case 'N': echoName = optarg; echo = true; break;
      case 'E': echoFlags = static_cast<uint32_t>(strtoul(optarg, nullptr, 0)); echo = true; break;
      case 'P': properties.emplace_back(optarg); echo = true; break;
      case 'k': g_keepRaw = true; break;
      case 'g': fetch.emplace_back(optarg); break;
      case 's': search.push_back({optarg, search.size() + 1}); break;
      default: Usage();
    }
  }
  g_instance = cfg.VEZOName;
  g_echoName = echoName;

  // SIGTERM and SIGINT are taken by a thread that releases the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  WorkingSet* ws = nullptr;
  uint32_t rc = VEZOStartupHTTPServer(&cfg, &ws);
  if (rc != 0 || ws == nullptr) {
    fprintf(stderr, "httptesthost: start-up failed: %u (%s)\n", rc, strerror(static_cast<int>(rc)));
    return 1;
  }
  if (echo) {
    VEZOIsapiExtension ext{};
    ext.Size = kVEZOIsapiExtensionSize;
    vezo::CopyText(ext.Name, sizeof ext.Name, echoName.c_str());
    vezo::CopyText(ext.UrlBase, sizeof ext.UrlBase, cfg.ExtensionBase);
    ext.Flags = echoFlags;
    std::vector<std::string> names;
    std::vector<VEZOIsapiProperty> props;
    names.reserve(properties.size());
    for (const std::string& p : properties) {
      unsigned read = 0, write = 0;
      char name[64] = {};
      if (sscanf(p.c_str(), "%63[^:]:%u:%u", name, &read, &write) < 1) continue;
      names.emplace_back(name);
      props.push_back(VEZOIsapiProperty{kVEZOIsapiPropertySize, names.back().data(), 0, nullptr, read, write});
    }
    if (!props.empty()) {
      props.push_back(VEZOIsapiProperty{});
      ext.PropertiesCount = static_cast<uint32_t>(props.size());
      ext.Properties = props.data();
    }
    ext.GetExtensionVersion = EchoVersion;
    ext.HttpExtensionProc = EchoProc;
    ext.TerminateExtension = EchoTerminate;
    if (VEZORegisterIsapiExtension(ws, &ext) != 0) {
      fprintf(stderr, "httptesthost: registration failed\n");
      VEZOShutdownHTTPServer(ws);
      return 1;
    }
    VEZOExportHtmlTags(ws, echoName.c_str(), kEchoTags);
  }
  printf("listening %u\n", ws->CurrentPort());
  fflush(stdout);
  for (const std::string& url : fetch) {
    g_fetchStatuses.clear();
    g_fetchBody.clear();
    uint32_t result = vezo::VqxVEZOClientGetUrl(ws, url.c_str(), FetchProgress, nullptr);
    printf("fetch result=%u%s\n%s\nfetch end\n", result, g_fetchStatuses.c_str(), g_fetchBody.c_str());
    fflush(stdout);
  }
  if (!search.empty()) {
    uint32_t status = vezo::VEZOCheckList(ws, search, SearchProgress, 7);
    printf("search status=%u\n", status);
    fflush(stdout);
  }
  // Each answered registration notice is printed, so that tests can wait
  // until the instance on the well-known port has taken this one in.
  std::atomic<bool> stopWatch{false};
  std::thread watch([ws, &stopWatch] {
    uint32_t last = ws->Registered.load();
    while (!stopWatch.load()) {
      uint32_t now = ws->Registered.load();
      if (now == 1 && last == 0) {
        printf("registered\n");
        fflush(stdout);
      }
      last = now;
      usleep(10000);
    }
  });
  std::thread signals([ws, set] {
    int sig = 0;
    sigwait(&set, &sig);
    VEZOSignalShutdown(ws);
  });
  signals.detach();
  VEZOWaitForShutdown(ws);
  stopWatch.store(true);
  watch.join();
  VEZOShutdownHTTPServer(ws);
  return 0;
}
