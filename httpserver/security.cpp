// Users and rights of a request.
#include "httpserver/vezd.h"

namespace vezo {

bool IsAnonymous(RequestBlock* block) { return block->User == nullptr; }

uint32_t AccessRights(RequestBlock*, const char*) { return 0x80000000u; }

void RenewSession(RequestBlock*) {}

}  // namespace vezo
