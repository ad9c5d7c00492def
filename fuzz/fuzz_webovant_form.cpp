// The web agent's posted forms: the body parsed and its action carried out
// on a session whose requests a stand-in answers (a small alarm table that
// takes every SET), with a writable tag and the alarm-status tag in place.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "webovant/Agent.h"
#include "webovant/DataGroup.h"
#include "webovant/FormData.h"
#include "webovant/SNMPSession.h"
#include "webovant/Tags.h"
#include "webovant/Threshold.h"
#include "webovant/testing/map_agent.h"

using namespace webovant;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  DataGroup* group = AddGroup("Default", 1, 1);
  new VqxLeafTag("model", new MIBMgmtDataItem(3, {1, 3, 6, 1, 4, 1, 232, 5, 2, 2, 1, 1}, group));
  new VqxTableLeafTag("vqxMeAlarmStatus", new MIBMgmtDataTable(11, {1, 3, 6, 1, 4, 1, 232, 10, 2, 2, 2, 1}, group));
  testing::ObjectMap values;
  int requests = 0;
  SNMPSession session([&](int command, SNMPVarList& list, int* status, int* index) {
    *status = 0;
    *index = 0;
    for (SNMPVarBind& b : list) {
      if (++requests > 2000) {
        *status = 5;
        return false;
      }
      if (command == kSnmpSet) {
        values[b.name] = b;
      } else if (!testing::AnswerFromMap(values, command, b, status)) {
        return false;
      }
    }
    return true;
  });
  SetClaimPauseMs(0);
  ResetClaimedRow();
  FormData form(body);
  // One field at most per "&"-separated piece (blanks decoded and trimmed may leave a field empty).
  Check(form.Fields().size() <= static_cast<size_t>(std::count(body.begin(), body.end(), '&')) + 1);
  std::string error;
  form.Apply(size % 2 == 0, &session, error);
  SetDataCache(true);
  DeleteAllTagsAndGroups();
  return 0;
}
