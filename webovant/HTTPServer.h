// The web agent's binding to the embedded HTTP server in its own process:
// agent start-up and shutdown, the server's start-up record, the extension
// registration under "/webovant" (one access property per data group), the
// exported form tags and the extension's callbacks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpserver/vezo.h"

namespace webovant {

bool InitializeAgent();
int UninitializeAgent();
// Loads the installed components, their compiled MIB files and the data groups.
void LoadMibFiles(const std::string& root);

// The registration record with the storage it points to.
struct Registration {
  VEZOIsapiExtension record{};
  std::vector<VEZOMessage> description;
  std::vector<VEZOMessage> propertyDescription;
  std::vector<std::string> propertyNames;
  std::vector<VEZOIsapiProperty> properties;
};
// Builds the registration from the data groups and installed components.
std::unique_ptr<Registration> BuildRegistration();

// The start-up record of the agent's server instance.
VEZOConfiguration StartupRecord(const std::string& root);

// Extension callbacks.
BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
uint32_t HttpExtensionProc(IsapiECB* ecb);
BOOL TerminateExtension(uint32_t flags);
// The page path: answers one request under the agent's URL.
uint32_t ProcessFile(IsapiECB* ecb);

// Exported tags "InstalledComponents" and "SNMPTags".
int InstalledComponentsCallback(IsapiECB* ecb, VEZOTagWriter writer, int mode);
int SNMPTagsCallback(IsapiECB* ecb, VEZOTagWriter writer, int mode);
const VEZOExportedTag* ExportedTags();

class HTTPServer {
 public:
  // Starts the server, registers the agent and its tags, then blocks until the
  // server terminates (returns at once when it does not start).
  explicit HTTPServer(const std::string& root);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  bool Running() const { return Server != nullptr && Registered; }

  WorkingSet* Server = nullptr;
  bool Registered = false;
};

}  // namespace webovant
