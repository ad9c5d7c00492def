// Posted forms.
#include "webovant/FormData.h"
#include "webovant/PageRequest.h"

namespace webovant {

// The caller learns only success or failure; the error text stays here.
bool ApplyForm(const std::string& body, bool remote, SNMPSession* session) {
  std::string error;
  return FormData(body).Apply(remote, session, error);
}

}  // namespace webovant
