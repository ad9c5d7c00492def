// POST error messages: the `postmsg_cond` object with the nine code bytes of
// the ROM variable JXHPMS, one `postmsg.<n>` object per code with its text,
// trap 6027 at start-up when there are any, and the SET that clears them.
#pragma once

#include <string>

#include "framework/obj.h"

namespace zaghealthd {

class HealthAgent;

// The text of a POST error code; empty for a code without one.
const char* postmsg_text(int code);

class PostModule {
 public:
  explicit PostModule(HealthAgent& agent) : agent_(agent) {}
  // At start-up: the objects, the roll-up and the trap. -1 when an object
  // cannot be created.
  int init();
  // SET of vqxHePostMsgEv: clears JXHPMS whatever the value.
  int set_action(int phase, obj_t* obj, info_t* info);

 private:
  HealthAgent& agent_;
};

}  // namespace zaghealthd
