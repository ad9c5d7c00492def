// Posted forms.
#include "webovant/PageRequest.h"

namespace webovant {

// No form action is applied yet: every post is answered with the post-error page.
bool ApplyForm(const std::string&, bool, SNMPSession*) { return false; }

}  // namespace webovant
