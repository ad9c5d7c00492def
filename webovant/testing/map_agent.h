// For tests and fuzz targets: a stand-in agent's GET and GETNEXT of one
// variable, answered from a map of objects in OID order.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "webovant/SNMPSession.h"

namespace webovant::testing {

using ObjectMap = std::map<std::vector<uint32_t>, SNMPVarBind>;

// A GET takes the object of that name, any other command the next one after
// it; false with status 2 (no such name) when there is none.
inline bool AnswerFromMap(const ObjectMap& values, int command, SNMPVarBind& b, int* status) {
  auto it = command == kSnmpGet ? values.find(b.name) : values.upper_bound(b.name);
  if (it == values.end()) {
    *status = 2;
    return false;
  }
  b = it->second;
  return true;
}

}  // namespace webovant::testing
