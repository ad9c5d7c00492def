// Fuzz target: a response received by the server's own outgoing client
// (status line, headers with Set-Cookie into the cookie store and Location,
// the body written to its content file).
#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

namespace {
int Progress(ClientTransaction* t) {
  if (t->progress == 6) t->contentFile = torvex::fuzz::scratch_dir() + "/client.body";
  return 1;
}
int g_completions = 0;
void Completion(ClientTransaction*) { g_completions++; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  torvex::fuzz::FedSocket fed(data, size);
  auto* t = new ClientTransaction();
  t->socket.store(fed.server);
  t->progressCallback = Progress;
  t->completion = Completion;
  t->name = size > 0 && (data[0] & 1) ? "named" : "";
  // A request by URL: its Set-Cookie headers go through the cookie store.
  static testing::TestInstance* inst = new testing::TestInstance("fuzz", 2301);
  if (size > 0 && (data[0] & 2)) {
    unlink((inst->ws->Wbem() + "/COOKIE.DAT").c_str());
    t->ws = inst->ws;
    t->fullUrl = "http://127.0.0.1:2301/page.htm";
  }
  int before = g_completions;
  VqxVEZOParseHttpClient(t);
  FUZZ_CHECK(g_completions - before <= 1);
  FUZZ_CHECK(t->buffer.parsed <= t->buffer.filled);
  if (t->haveLength) FUZZ_CHECK(t->bodyBytes <= t->contentLength);
  int s = t->socket.exchange(-1);
  if (s != -1) close(s);
  VqxVEZOFreePools(t->root, "fuzz", __LINE__);
  delete t;
  return 0;
}
