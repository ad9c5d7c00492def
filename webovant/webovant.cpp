// The extension's page path: every request the server hands to "/webovant".
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "framework/lib.h"
#include "httpserver/vezd.h"
#include "webovant/Agent.h"
#include "webovant/Errors.h"
#include "webovant/HTTPServer.h"
#include "webovant/UnixDef.h"

namespace webovant {
namespace {

// Held for the whole of one request. Recursive: the exported tags run inside
// a request that already holds it.
std::recursive_mutex g_requestMutex;

std::string Extension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Settings, account passwords and rendered pages live in the agent's
// directory: a request for one of them is answered as if it did not exist.
uint32_t NotFound(IsapiECB* ecb) {
  ecb->dwHttpStatusCode = 404;
  char headers[] = "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n";
  uint32_t size = 0;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, &size, headers);
  return HSE_STATUS_SUCCESS;
}

}  // namespace

std::string NormalisePath(std::string path) {
  path = LowerSystemPath(path);
  size_t last = path.rfind('/');
  if (last != std::string::npos) std::replace(path.begin(), path.begin() + static_cast<long>(last), '\\', '/');
  size_t q = path.rfind('?');
  if (q != std::string::npos) path.erase(q);
  return path;
}

uint32_t ProcessFile(IsapiECB* ecb) {
  const bool tracing = DisplayFilename == kFlagOn;
  if (tracing) Trace(std::string("ProcessFile, before mutex_lock: input filename = ") + ecb->lpszPathTranslated);
  std::lock_guard<std::recursive_mutex> lock(g_requestMutex);
  uint32_t result = HSE_STATUS_ERROR;
  try {
    if (Terminating.exchange(0) != 0) sleep(10);
    std::string path = NormalisePath(ecb->lpszPathTranslated);
    if (tracing) Trace("ProcessFile, normalized and trimmed filename = " + path);
    const std::string url = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
    const std::string ext = Extension(path);
    if (ext == ResourceText(IDS_TEMPLATE_EXTENSION) || ext == ResourceText(IDS_TPF_EXTENSION) ||
        vezo::IsPrivatePath(url))
      return NotFound(ecb);
    if (!path.empty()) {
      uint32_t type = HSE_REQ_SEND_GENERIC_FILE;
      const std::string form = ResourceText(IDS_FORM_EXTENSION);
      size_t at = path.find(form);
      if (at != std::string::npos) {
        type = HSE_REQ_SEND_GENERIC_FORM;
        path.replace(at, form.size(), ResourceText(IDS_HTML_EXTENSION));
        if (tracing) Trace("ProcessFile, HTML-extension filename = " + path);
      }
      uint32_t length = static_cast<uint32_t>(path.size());
      if (tracing) {
        Trace("ProcessFile, ServerSupportFoundtion call filename = " + path);
        Trace("                                         dwLength = " + std::to_string(length));
        Trace("                                    dwRequestType = " + std::to_string(type));
        char id[32];
        snprintf(id, sizeof id, "%p", ecb->ConnID);
        Trace(std::string("                                     pECB->ConnID = ") + id);
      }
      ecb->ServerSupportFunction(ecb->ConnID, type, nullptr, &length, path.data());
      result = HSE_STATUS_SUCCESS;
    }
  } catch (...) {
    ReportCaught(std::current_exception(), "main()", __FILE__, __LINE__);
  }
  return result;
}

}  // namespace webovant
