// The web agent's reading of request headers: the ALL_HTTP text as the server
// hands it over, for the Accept-Language choice, the parameter look-ups and
// the remote parameters (with the "REMOTE" marker in a path).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webovant/Agent.h"
#include "webovant/PageRequest.h"
#include "webovant/UnixDef.h"

using namespace webovant;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string lang = LanguageDirectory("/nonexistent/webovant/index.tpl", text);
  Check(lang == ResourceText(IDS_ENGLISH_DIRECTORY));   // no language directory exists
  std::string value;
  if (HeaderValue(text, "HTTP_ACCEPT_LANGUAGE:", true, &value)) Check(!value.empty());
  if (HeaderValue(text, "VISTREL_MACHINE", false, &value)) Check(value.find(' ') == std::string::npos);
  std::string path = "/nonexistent/webovant/REMOTE/" + text.substr(0, 64) + "/x.tpl";
  const size_t before = path.size();
  RemoteRequest r = ReadRemoteParameters(path, text);
  Check(path.size() <= before);
  Check(r.timeout >= 12 && r.timeout <= 20 && r.retries >= 3 && r.retries <= 15);
  SetDataCache(true);
  return 0;
}
