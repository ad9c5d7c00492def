// Compiled MIB files and the tag builder.
#include "webovant/HTTPServer.h"

namespace webovant {

// No compiled MIB file is read yet: the agent starts with an empty tag
// dictionary and no data groups.
void LoadMibFiles(const std::string&) {}

}  // namespace webovant
