// Form pages: the hooks request processing calls for form arguments, form
// values and form tags.
#include "httpserver/vezd.h"

namespace vezo {

void* FormHook(RequestBlock*, uint32_t, void*, void*) { return nullptr; }

}  // namespace vezo
