// Dotted OID texts, as they come from registry items, object files and MIB
// tables: each parser either refuses the text or gives an OID whose printed
// form parses back to the same OID.
#include <cstring>
#include <string>
#include <vector>

#include "framework/vqxoid.h"
#include "fuzz/fuzz_common.h"
#include "peer/requests.h"
#include "xsocket/xsock_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Framework: the text up to its first NUL, as a C string.
  if (vqxoid* oid = vqx_make_oid_from_dot(text.c_str())) {
    FUZZ_CHECK(oid->length >= 1 && oid->length <= VQX_MAX_OID_LEN);
    std::vector<char> dot(12u * static_cast<unsigned>(oid->length) + 1);
    vqx_make_dot_from_oid(oid, dot.data());
    vqxoid* again = vqx_make_oid_from_dot(dot.data());
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(vqx_compare_oids(oid, again) == 0 && vqx_compare_oids(again, oid) == 0);
    vqxoid* copy = vqx_make_oid_from_oid(oid);
    FUZZ_CHECK(copy != nullptr && vqx_compare_oids(copy, oid) == 0);
    (void)vqx_same_branch_oids(oid, again);
    vqx_delete_oid(copy);
    vqx_delete_oid(again);
    vqx_delete_oid(oid);
  }
  (void)vqx_mib_datatype(text.c_str());
  (void)vqx_mib_access(text.c_str());
  (void)vqx_mib_status(text.c_str());

  // X-socket codec and the peer (which also knows "enterprises").
  if (auto o = torvex::xsock::parse_oid(text)) {
    const std::string printed = torvex::xsock::format_oid(*o);
    auto again = torvex::xsock::parse_oid(printed);
    FUZZ_CHECK(again && *again == *o);
  }
  if (auto o = torvex::peer::parse_dotted(text)) {
    auto again = torvex::peer::parse_dotted(torvex::xsock::format_oid(*o));
    FUZZ_CHECK(again && *again == *o);
  }
  return 0;
}
