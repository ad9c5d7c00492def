// Fuzz target: an EX file of another instance, reloaded into this instance's
// extension list (entries, descriptions, properties, status lists).
#include <netinet/in.h>

#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

namespace {
// Port 0 makes the kernel choose a free port, which getsockname reads back. The socket is never
// closed, so the port keeps listening for the whole run.
int ListeningPort() {
  static int port = [] {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    listen(s, 1);
    return static_cast<int>(ntohs(a.sin_port));
  }();
  return port;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  std::string error;
  std::vector<DecodedExtension> decoded = DecodeExtensionFile(data, size, &error);
  // Integer division: fewer bytes than one record allow no entries.
  FUZZ_CHECK(decoded.size() <= size / kVEZOIsapiReferenceSize);
  static testing::TestInstance inst("fuzz", 2301);
  inst.ClearExtensions();
  const uint32_t id = 77;
  torvex::fuzz::write_file(ExtensionFileName(inst.ws, id), data, size);
  // A last byte of 0x41 gives -1; 0x40 gives the listening port, as does an empty input.
  int32_t port = size > 0 && (data[size - 1] & 1) ? -1 : ListeningPort();
  VqxVEZOReloadIsapiExtension(inst.ws, id, port);
  size_t count = 0;
  for (VEZOIsapiReference* r = inst.ws->Extensions; r != nullptr; r = r->Next) {
    count++;
    FUZZ_CHECK(r->Size == kVEZOIsapiReferenceSize);
    FUZZ_CHECK(memchr(r->Name, 0, sizeof r->Name) != nullptr);
    // A function address written by another process means nothing here, so none may be taken over.
    FUZZ_CHECK(r->HttpExtensionProc == nullptr);
    // The list ends in an entry of Size 0 that PropertiesCount includes.
    if (r->Properties != nullptr) FUZZ_CHECK(r->Properties[r->PropertiesCount - 1].Size == 0);
  }
  FUZZ_CHECK(count <= decoded.size());
  return 0;
}
