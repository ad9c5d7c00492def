// The page path's steps, exposed for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "httpserver/vezo.h"
#include "webovant/SNMPSession.h"

namespace webovant {

struct RemoteRequest {
  bool remote = false;
  std::string machine, community;
  int timeout = 12;
  int retries = 3;
};

// Lower-cased, backslashes before the last "/" made "/", cut before the last
// "?": all below the system root (its own prefix stays as it is).
std::string NormalisePath(std::string path);
bool DirectoryExists(const std::string& path);
// A parameter's value in the ALL_HTTP text (to a blank or the line's end).
bool HeaderValue(const std::string& text, const std::string& name, bool wholeLine, std::string* value);
// Removes the "REMOTE" marker (any case, below the system root) from the path
// and reads the remote parameters.
RemoteRequest ReadRemoteParameters(std::string& path, const std::string& allHttp);
// The post-error page of a template's path: the path cut after the agent's
// directory (the first below the system root) and "/posterr.tpl".
std::string PostErrorPath(std::string path);
// The file the server is told to send and how: a page file holding ".frm"
// below the system root is a form page (2001) sent under its ".htm" name,
// anything else is sent as it is (2000).
std::string ReplyPath(std::string path, uint32_t* type);
// The language directory ("/eng", "/fre" ...) for a template path.
std::string LanguageDirectory(const std::string& path, const std::string& allHttp);
// The ready page file bypass mode looks for, and the reply code for it (the
// template's extension found below the system root).
std::string BypassCandidate(const std::string& path, uint32_t* type);
// Whether the request may read or write every data group (code 2005 per
// group); with apply, each group's rights for this request are set too
// (only under the request mutex: rendering reads them).
bool AccessCheck(IsapiECB* ecb, bool remote, bool apply = true);
// The request mutex (recursive): rendered pages and the exported tags that
// read values, one at a time.
std::recursive_timed_mutex& RequestMutex();
// Takes the request mutex within the page wait (TORVEX_WEBD_PAGE_WAIT_MS,
// 20 s); false when another page held it all that time.
bool LockPage(std::unique_lock<std::recursive_timed_mutex>& lock);
// Sets every data group's rights for this request (code 2005 per group); a
// group the request may not read or write gets 0, nothing fails. With a
// prefix (OwnPropertyPrefix) the groups are named as this agent's properties
// in full, which also answers for a request of another extension or of the
// server's own pages; without one, as properties of the request's extension.
void SetRequestRights(IsapiECB* ecb, const std::string& prefix = "");
// ":" port "/webovant/": the prefix naming this agent's properties in full,
// or "" when the server does not say its port.
std::string OwnPropertyPrefix(IsapiECB* ecb);
// Applies a posted form; false sends the post-error page.
bool ApplyForm(const std::string& body, bool remote, SNMPSession* session);

}  // namespace webovant
