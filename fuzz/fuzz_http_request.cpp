// Fuzz target: one request read by the server from a connection (request
// line, headers, ALL_HTTP, If-Modified-Since, Base64 credentials, the body
// cache, duplicate lengths, origin headers) and processed through the
// built-in "/" extension.
#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvex::fuzz::http_root();
  static testing::TestInstance* inst = [] {
    auto* i = new testing::TestInstance("fuzz", 2301);
    i->ws->ClientCache.assign(i->ws->Wbem() + "/cache");
    OSCreateDirectory(i->ws->ClientCache.c_str());
    RegisterBuiltinExtension(i->ws);
    return i;
  }();
  WorkingSet* ws = inst->ws;
  torvex::fuzz::FedSocket fed(data, size);
  uint64_t group = kNoGroup;
  void* memory = VqxVEZOCallocMemory(&ws->Pool, &group, 1, sizeof(RequestBlock), "fuzz", __LINE__);
  auto* b = new (memory) RequestBlock(&ws->Pool);
  b->BlockTag = group;
  b->Ws = ws;
  b->Socket.store(fed.server);
  b->SocketNumber = fed.server;
  try {
    VqxVEZOParseHttp(b);
  } catch (const std::bad_alloc&) {
  }
  FUZZ_CHECK(b->Buffer.parsed <= b->Buffer.filled);
  FUZZ_CHECK(b->Buffer.filled < b->Buffer.size || b->Buffer.size == 0);
  FUZZ_CHECK(b->StatusCode >= 100 && b->StatusCode < 1000);
  // Two Content-length headers that differ: the request is never processed.
  {
    std::string first;
    bool differ = false;
    for (const HeaderEntry& h : b->Headers) {
      if (OSCompareNoCase(h.name.c_str(), "Content-length") != 0) continue;
      std::string v(h.value);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string n = v.substr(std::min(v.find_first_not_of('0'), v.size() - 1));
      if (first.empty()) first = n;
      else if (n != first) differ = true;
    }
    if (differ) FUZZ_CHECK(b->Extension == nullptr);
  }
  // The origin check reads whatever headers came.
  (void)FromAnotherOrigin(b);
  if (b->ContentLength > 0 && b->Method == M_POST) FUZZ_CHECK(b->ContentLength <= kMaxBodyBytes);
  // Headers of every kind decode on their own too.
  DecodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
  pstring ims(std::string_view(reinterpret_cast<const char*>(data), std::min<size_t>(size, 300)),
              std::pmr::get_default_resource());
  NormaliseIfModifiedSince(ims);
  if (!b->CacheFile.empty()) unlink(b->CacheFile.c_str());
  int s = b->Socket.exchange(-1);
  if (s != -1) close(s);
  VqxVEZOClearPool(ws->Pool, group, "fuzz", __LINE__);
  return 0;
}
