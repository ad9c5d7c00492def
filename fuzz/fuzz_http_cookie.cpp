// Fuzz target: the outgoing client's text parsers. The first byte picks:
// ParseCookie with the COOKIE.DAT walk (records read from the input, a new
// cookie placed among them, the cookies sent for a URL), or the proxy prefix
// "/Proxy/a_b_c_d/port" of forwarded URLs.
#include <cstring>

#include "fuzz/http_fixture.h"

using namespace vezo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    uint8_t address[4] = {};
    uint32_t port = 0;
    std::string c = text.substr(0, text.find('\0'));
    size_t n = ParseProxyPrefix(c.c_str(), address, &port);
    FUZZ_CHECK(n <= c.size());
    if (n > 0) FUZZ_CHECK(port <= 65535);
    return 0;
  }
  // The cookie text is the input up to its first NUL; the rest is the store.
  size_t nul = text.find('\0');
  std::string cookie = text.substr(0, nul);
  std::string store = nul == std::string::npos ? std::string() : text.substr(nul + 1);
  CookieItem items[50];
  int count = 0;
  ParseCookie(cookie.c_str(), items, 50, &count);
  FUZZ_CHECK(count >= 0 && count <= 50);
  for (int i = 0; i < count; i++) {
    FUZZ_CHECK(items[i].name >= cookie.c_str() && items[i].name + items[i].nameLength <= cookie.c_str() + cookie.size());
    FUZZ_CHECK(items[i].value + items[i].valueLength <= cookie.c_str() + cookie.size());
    // 0 expires, 1 path, 2 domain, 3 secure, 4 a cookie, 5 SameSite, 6 HttpOnly.
    FUZZ_CHECK(items[i].type >= 0 && items[i].type <= 6);
  }
  bool damaged = false;
  std::vector<StoredCookie> records =
      ReadCookieRecords(reinterpret_cast<const uint8_t*>(store.data()), store.size(), &damaged);
  FUZZ_CHECK(records.size() <= store.size() / 10 + 1);
  std::vector<StoredCookie> merged = MergeCookie(records, "http://127.0.0.1:2301/a/b", cookie);
  // The new cookie is placed once; at most one old record gives way to it.
  FUZZ_CHECK(merged.size() == records.size() + 1 || merged.size() == records.size());
  size_t placed = 0;
  for (const StoredCookie& r : merged) placed += r.url == "http://127.0.0.1:2301/a/b" && r.cookie == cookie;
  FUZZ_CHECK(placed >= 1);
  for (const std::string& sent : CookiesForUrl(merged, "http://127.0.0.1:2301/a/b/c.htm"))
    FUZZ_CHECK(sent.find_first_of("\r\n") == std::string::npos || cookie.find_first_of("\r\n") != std::string::npos ||
               store.find_first_of("\r\n") != std::string::npos);
  return 0;
}
