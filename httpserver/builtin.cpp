// The instance's own extension for "/": serves the mapped page and gives the
// canned error answers.
#include <cstring>

#include "httpserver/vezd.h"
#include "platform/root.h"

namespace vezo {

namespace {
constexpr char kModule[] = "server";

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

uint32_t Canned(IsapiECB* ecb, uint32_t status, const char* text, const char* trace) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  VEZO_TRACE(0x204, trace, block ? block->SocketNumber : -1);
  ecb->dwHttpStatusCode = status;
  SendResponseText(ecb, nullptr, text);
  return 1;
}
}  // namespace

void SendResponseText(IsapiECB* ecb, const VEZOExportedTag* tags, const char* text) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  if (block == nullptr) return;
  block->ResponseText.assign(text ? text : "");
  if (ecb->dwHttpStatusCode != 0 && ecb->dwHttpStatusCode != 200) block->StatusCode = ecb->dwHttpStatusCode;
  uint32_t size = static_cast<uint32_t>(block->ResponseText.size());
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

BOOL BuiltinTerminateExtension(uint32_t) { return 1; }

uint32_t VqxVEZOGenericProxyServer(IsapiECB* ecb) {
  RequestBlock* block = BlockOf(ecb->ConnID);
  const char* url = ecb->lpszPathInfo;
  if (block == nullptr || url == nullptr) return 1;
  std::string name = ecb->lpszPathTranslated ? ecb->lpszPathTranslated : "";
  VEZO_TRACE(0x4000004, "VqxVEZOGenericProxyServer[%d]: %s\n", block->SocketNumber, url);
  // The server does not proxy to arbitrary URLs.
  if (strncasecmp(url, "http://", 7) == 0) return 4;
  if (name.empty()) return 1;
  // The extension base holds settings with passwords and rendered pages.
  if (IsPrivatePath(url)) {
    ecb->dwHttpStatusCode = 404;
    SendResponseText(ecb, nullptr, "");
    return 1;
  }
  uint32_t size = static_cast<uint32_t>(name.size());
  ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_GENERIC_FORM, nullptr, &size, name.data());
  return 1;
}

void RegisterBuiltinExtension(WorkingSet* ws) {
  auto* c = new VEZOIsapiReference{};
  c->Size = kVEZOIsapiReferenceSize;
  CopyText(c->Name, sizeof c->Name, "/");
  CopyText(c->UrlBase, sizeof c->UrlBase, torvex::root_path(ws->Configuration->ExtensionBase).c_str());
  c->GetExtensionVersion = BuiltinGetExtensionVersion;
  c->HttpExtensionProc = VqxVEZOGenericProxyServer;
  c->TerminateExtension = BuiltinTerminateExtension;
  {
    CriticalSection cs(2, kModule, __LINE__);
    VqxVEZORegisterIsapiReference(ws, c, nullptr);
  }
  delete c;
}

}  // namespace vezo
