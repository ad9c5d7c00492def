// The outgoing client (headers, sending, the self-connect guard, the
// receiving thread), the cookie store and the multipart upload parser.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "httpserver/test_instance.h"
#include "platform/testing/temp_root.h"

namespace vezo {
namespace {

// A file that can't be opened yields an empty string, so a missing file shows up as a failed
// comparison, not as an error here.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Taking the records by value lets a case write them as a brace list and gives MergeCookie a named
// list to work on.
std::vector<StoredCookie> Store(std::vector<StoredCookie> records, const char* url, const char* cookie) {
  return MergeCookie(records, url, cookie);
}

TEST(CookieStore, ParserItemsAndAttributes) {
  CookieItem items[50];
  int count = 0;
  // Five items come out of this text: the first cookie, its expires, its path, the second cookie
  // "other", and Secure. The stray blanks are deliberate, as the checks below pin down which of
  // them survive.
  const char* text = "Torvex-VEZD=ABC; expires=Wed, 13 Jan 2027 02:39:58 GMT; path=/x ; other = 1;Secure";
  EXPECT_FALSE(ParseCookie(text, items, 50, &count));
  ASSERT_EQ(count, 5);
  EXPECT_EQ(items[0].type, 4);
  EXPECT_EQ(std::string(items[0].name, items[0].nameLength), "Torvex-VEZD");
  EXPECT_EQ(std::string(items[0].value, items[0].valueLength), "ABC");
  const CookieItem* path = FindCookieAttribute(items, count, 1, 1);
  ASSERT_NE(path, nullptr);
  // The blank before the semicolon stays in the value, giving three characters, while the blank
  // after the equals sign of "other = 1" is dropped.
  EXPECT_EQ(std::string(path->value, path->valueLength), "/x ");
  EXPECT_EQ(items[3].number, 2);   // "other" starts the second cookie
  EXPECT_EQ(std::string(items[3].value, items[3].valueLength), "1");
  // Secure has no equals sign and is still an item, told apart by its type alone.
  EXPECT_EQ(items[4].type, 3);
  EXPECT_EQ(FindCookieAttribute(items, count, 1, 2), nullptr);
  // SameSite and HttpOnly are attributes of the session cookie, not cookies.
  EXPECT_FALSE(ParseCookie("Torvex-VEZD=ABC; expires=x; path=/; SameSite=Strict; HttpOnly", items, 50, &count));
  // The same array is used again, so the count must start afresh in the parser: one cookie and
  // four attributes make five items, not ten.
  ASSERT_EQ(count, 5);
  for (int i = 0; i < count; i++) EXPECT_EQ(items[i].number, 1) << i;
  EXPECT_EQ(items[3].type, 5);
  EXPECT_EQ(items[4].type, 6);
  // The item limit is reported.
  EXPECT_TRUE(ParseCookie("a=1; b=2; c=3", items, 2, &count));
  // The array has room for 50, but the limit passed is 2. The third cookie is left out and the
  // count stops at the limit, so the true result is the sign that something was dropped.
  EXPECT_EQ(count, 2);
}

TEST(CookieStore, PlacementOfANewCookie) {
  // A host with no records: appended.
  auto r = Store({}, "http://a:1/x", "s=1; path=/");
  ASSERT_EQ(r.size(), 1u);
  // Same host and name: replaced in place.
  r = Store({{"http://a:1/", "s=1; path=/"}, {"http://b:2/", "s=9; path=/"}}, "http://A:1/y", "S=2; path=/");
  // The size stays at two because host and cookie name are both matched without regard to case:
  // "A:1" finds "a:1", and "S" finds "s".
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].cookie, "S=2; path=/");
  EXPECT_EQ(r[1].cookie, "s=9; path=/");
  // A, then B: a new name for A lands between them.
  r = Store({{"http://a:1/", "s=1; path=/q"}, {"http://b:2/", "s=9; path=/"}}, "http://a:1/", "t=2; path=/");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].cookie, "t=2; path=/");
  EXPECT_EQ(r[2].url, "http://b:2/");
  // A record whose path the new cookie's path lies under gets it before it.
  r = Store({{"http://a:1/", "s=1; path=/"}}, "http://a:1/", "t=2; path=/deep");
  ASSERT_EQ(r.size(), 2u);
  // The deeper path comes first, so list order carries meaning and a merge must not simply append.
  EXPECT_EQ(r[0].cookie, "t=2; path=/deep");
  // A port is part of the host.
  r = Store({{"http://a:1/", "s=1; path=/"}}, "http://a:2/", "s=2; path=/");
  EXPECT_EQ(r.size(), 2u);
}

// A cookie goes out when its host matches without regard to case and its path covers the path of
// the URL. For /dir/page.htm that admits /dir and the default "/", but not /other. The record with
// an empty value is held back although its host and path fit.
TEST(CookieStore, CookiesSentForAUrl) {
  std::vector<StoredCookie> records = {{"http://h:1/", "s=1; path=/dir"},
                                       {"http://h:1/", "t=2; path=/other"},
                                       {"http://h:1/", "u=3"},   // no path: "/"
                                       {"http://g:1/", "v=4; path=/"},
                                       {"http://h:1/", "empty=; path=/"}};
  std::vector<std::string> sent = CookiesForUrl(records, "http://H:1/dir/page.htm");
  // The attributes are stripped, leaving bare name=value pairs in the order of the records.
  EXPECT_EQ(sent, (std::vector<std::string>{"s=1", "u=3"}));
}

TEST(CookieStore, RecordsUpToTheFirstDamagedOne) {
  std::string file;
  auto record = [&](const std::string& url, const std::string& cookie, uint32_t mark) {
    uint32_t length = static_cast<uint32_t>(url.size() + cookie.size() + 2);
    // Both numbers are stored lowest byte first, which is why the mark appears at the start of the
    // file as the text <ok> in the round-trip test.
    for (int i = 0; i < 4; i++) file.push_back(static_cast<char>((mark >> (8 * i)) & 0xFF));
    for (int i = 0; i < 4; i++) file.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    file += url;
    file.push_back('\0');
    file += cookie;
    file.push_back('\0');
  };
  record("http://a/", "s=1", 0x3e6b6f3c);
  // The mark is off by one here. The third record is well formed, yet it must not be returned,
  // because the walk ends at the first bad mark instead of searching for the next good one.
  record("http://b/", "s=2", 0x3e6b6f3d);
  record("http://c/", "s=3", 0x3e6b6f3c);
  bool damaged = false;
  auto r = ReadCookieRecords(reinterpret_cast<const uint8_t*>(file.data()), file.size(), &damaged);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(damaged);
  EXPECT_EQ(r[0].cookie, "s=1");
  // A length past the end stops the walk without reading beyond it.
  std::string cut = file.substr(0, 20);
  // Twenty bytes hold the eight leading bytes and 12 of the 14 announced. The null argument shows
  // that the damage flag is optional.
  EXPECT_TRUE(ReadCookieRecords(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), nullptr).empty());
}

// The instance is deleted in TearDown, while root still exists, because the fixture's members are
// destroyed after that. An instance made by hand in a test would need the same order.
class Client : public ::testing::Test {
 protected:
  torvex::testing::TempRoot root;
  testing::TestInstance* inst = nullptr;
  void SetUp() override {
    inst = new testing::TestInstance("client", 2301);
    // The cookie test looks for COOKIE.DAT under this same directory, so the two must stay in
    // step.
    inst->ws->ClientCache.assign(inst->ws->Wbem());
  }
  void TearDown() override { delete inst; }
};

TEST_F(Client, StoredCookiesRoundTripThroughTheFile) {
  ClientTransaction* t = VqxVEZOClientCreate(inst->ws);
  // No connection is made in this test, so the URL the cookies are stored under and looked up by
  // is set by hand.
  t->fullUrl = "http://127.0.0.1:2301/page.htm";
  VqxVEZOClientManageCookie(t, "Torvex-VEZD=AAAA; path=/");
  VqxVEZOClientManageCookie(t, "Torvex-VEZD=BBBB; path=/");
  std::string file = inst->ws->Wbem() + "/COOKIE.DAT";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Slurp(file).substr(0, 4), "<ok>");
  // A null text turns the call round: the stored cookies for fullUrl are added to the request
  // headers. One header with BBBB proves that the second store replaced the first.
  VqxVEZOClientManageCookie(t, nullptr);
  ASSERT_EQ(t->requestHeaders.size(), 1u);
  EXPECT_EQ(t->requestHeaders[0].second, "Torvex-VEZD=BBBB");
  VqxVEZOClientFreeResources(t);
}

// A repeated name, whatever its case, is joined to the existing header with a comma. A null name
// means the text holds both name and value, split at the colon. A value with a line break is
// refused whole, not trimmed, so two headers remain from four calls.
TEST_F(Client, HeadersJoinAndNeverCarryLineBreaks) {
  ClientTransaction* t = VqxVEZOClientCreate(inst->ws);
  VqxVEZOClientAddHeader(t, "Cookie", "a=1", nullptr);
  VqxVEZOClientAddHeader(t, "cookie", "b=2", nullptr);
  VqxVEZOClientAddHeader(t, nullptr, "X-Split: value", nullptr);
  VqxVEZOClientAddHeader(t, "X-Bad", "v\r\nInjected: 1", nullptr);
  ASSERT_EQ(t->requestHeaders.size(), 2u);
  EXPECT_EQ(t->requestHeaders[0].second, "a=1, b=2");
  EXPECT_EQ(t->requestHeaders[1].first, "X-Split");
  EXPECT_EQ(t->requestHeaders[1].second, "value");
  VqxVEZOClientFreeResources(t);
}

TEST_F(Client, NoConnectionToItselfWithoutTheMark) {
  uint8_t loopback[4] = {127, 0, 0, 1};
  // The fixture gave the instance port 2301, so this address and port are its own.
  EXPECT_EQ(VqxVEZOClientConnect(inst->ws, nullptr, loopback, 2301), nullptr);
  // Another port is tried (and here refused: nothing listens).
  EXPECT_EQ(VqxVEZOClientConnect(inst->ws, nullptr, loopback, 1), nullptr);
}

// A listener that answers one request with a fixed reply and keeps what came.
struct OneShotServer {
  int listener = -1;
  uint16_t port = 0;
  std::string received;
  std::thread thread;
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back for
  // the test. The socket listens before the thread starts, so a client can connect at once, even
  // before accept runs. The reply is captured by copy because the parameter is gone when the
  // thread uses it.
  explicit OneShotServer(std::string reply) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    socklen_t n = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread = std::thread([this, reply] {
      int s = accept(listener, nullptr, nullptr);
      if (s < 0) return;
      char piece[4096];
      // The request ends with its body's last byte or the client's half close.
      while (received.find("\r\n\r\n") == std::string::npos ||
             received.size() < received.find("\r\n\r\n") + 4 + BodyLength()) {
        // A result of zero is the client's half close and a negative one an error. Either ends the
        // request with what has come so far.
        ssize_t got = recv(s, piece, sizeof piece, 0);
        if (got <= 0) break;
        received.append(piece, static_cast<size_t>(got));
      }
      // MSG_NOSIGNAL turns a client that has already gone into a failed send. Without it the
      // signal would end the whole test program.
      send(s, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(s);
    });
  }
  // The loop calls this only once the blank line has arrived, so the number is complete. The name
  // and its separator take 16 characters, and stoul stops at the line's end. Without the header
  // the body counts as empty.
  size_t BodyLength() const {
    size_t at = received.find("Content-Length: ");
    return at == std::string::npos ? 0 : std::stoul(received.substr(at + 16));
  }
  // Joining comes before closing, since the thread may still be using the listener. The thread
  // waits in accept, so a client must have connected by now. A test that joined the thread itself
  // passes the check.
  ~OneShotServer() {
    if (thread.joinable()) thread.join();
    close(listener);
  }
};

TEST_F(Client, BodyFileSentWholeAndReplyRead) {
  std::string body(10000, 'b');
  // The running alphabet exposes lost or repeated blocks: dropping 4096 bytes, for instance,
  // shifts the letters after the gap by 14.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  std::string file = inst->ws->Wbem() + "/body.bin";
  {
    std::ofstream(file, std::ios::binary) << body;
  }
  OneShotServer server("HTTP/1.0 200 Ok\r\nContent-length: 5\r\nSet-Cookie: s=1; path=/\r\n\r\nhello");
  uint8_t loopback[4] = {127, 0, 0, 1};
  ClientTransaction* t = VqxVEZOClientConnect(inst->ws, nullptr, loopback, server.port);
  ASSERT_NE(t, nullptr);
  VqxVEZOClientPrepare(t, "POST", "/target", nullptr, 0x20000000u, nullptr);
  VqxVEZOClientAddHeader(t, "Content-Length", "10000", nullptr);
  VqxVEZOClientSendRequest(t, nullptr, 0, file.c_str());
  // SendRequest has already read the reply when it returns here, so the results can be checked at
  // once and t is still the test's to free.
  EXPECT_EQ(t->status, 200u);
  EXPECT_EQ(t->bodyBytes, 5u);
  // The thread writes to received, so the test must join it before reading that string.
  server.thread.join();
  // Searching backwards from position 0 can match only at the start, so this pins the request
  // line, the Accept header the test never added, and their order.
  EXPECT_EQ(server.received.rfind("POST /target HTTP/1.0\r\nAccept: */*\r\nContent-Length: 10000\r\n\r\n", 0), 0u);
  EXPECT_EQ(server.received.substr(server.received.find("\r\n\r\n") + 4), body);
  VqxVEZOClientFreeResources(t);
}

// The callback gets nothing but the transaction and runs on the receiving thread, so its results
// pass through atomics at file level.
std::atomic<int> g_completed{0};
std::atomic<uint32_t> g_status{0};
// The status is copied because t does not outlive its thread. It is stored before the count rises,
// so whoever sees the new count sees the status too.
void Completed(ClientTransaction* t) {
  g_status = t->status;
  g_completed++;
}

TEST_F(Client, ReceivingThreadAnswersAndFreesItsClient) {
  OneShotServer server("HTTP/1.0 404 Not Found\r\n\r\n");
  uint8_t loopback[4] = {127, 0, 0, 1};
  ClientTransaction* t = VqxVEZOClientConnect(inst->ws, nullptr, loopback, server.port);
  ASSERT_NE(t, nullptr);
  g_completed = 0;
  // Passing a callback makes Prepare start the receiving thread and count the request, both before
  // anything is sent.
  VqxVEZOClientPrepare(t, "GET", "/x", nullptr, 0, Completed);
  ASSERT_NE(t->thread, 0u);
  EXPECT_EQ(inst->ws->ClientRequestCount.load(), 1u);
  VqxVEZOClientSendRequest(t, nullptr, 0, nullptr);   // t belongs to its thread now
  // The wait watches the instance's counter, since t may already be freed. 2000 rounds of 5 ms
  // limit it to about ten seconds.
  for (int i = 0; i < 2000 && inst->ws->ClientRequestCount.load() != 0; i++) usleep(5000);
  EXPECT_EQ(g_completed.load(), 1);
  EXPECT_EQ(g_status.load(), 404u);
  EXPECT_EQ(inst->ws->ClientRequestCount.load(), 0u);
}

TEST(Upload, TargetOfAClientFileName) {
  const char* dest = "/w/homepage/";
  struct Row {
    const char* client;
    // An empty target means the name is refused. Otherwise the last component, after either kind
    // of slash, is put under the destination. A longer path is kept only if it starts with the
    // destination and holds no "..".
    const char* target;
  } rows[] = {
      {"f.htm", "/w/homepage/f.htm"},
      {"C:\\Users\\me\\pages\\f.htm", "/w/homepage/f.htm"},
      {"..\\..\\x.htm", "/w/homepage/x.htm"},
      {"/w/homepage/sub/g.htm", "/w/homepage/sub/g.htm"},
      {"/W/HOMEPAGE/g.htm", "/w/homepage/g.htm"},   // the destination's own spelling
      {"/w/homepage/../../etc/passwd", "/w/homepage/passwd"},
      {"/w/homepage/sub\\..\\..\\x", "/w/homepage/x"},
      {"dir/..", ""},
      {"a/.", ""},
      {"", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(UploadTarget(dest, r.client), r.target) << r.client;
}


// A body handed over in two pieces: what the control block holds, then the
// rest through ReadClient in small reads.
std::string g_rest;
size_t g_restAt = 0;
// Handing out at most 7 bytes a call splits boundaries and header lines across reads. The end of
// the body is a successful call with size 0, not a failure.
BOOL ReadRest(HCONN, void* buffer, uint32_t* size) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>({*size, 7, g_rest.size() - g_restAt}));
  memcpy(buffer, g_rest.data() + g_restAt, n);
  g_restAt += n;
  *size = n;
  return 1;
}

struct Parsed {
  uint32_t status;
  std::string name;
};
// The first held bytes sit in the control block and the rest waits for ReadRest, while the total
// covers both. The block points into the local string first, so that string must live until the
// parser returns.
Parsed RunMultipart(const std::string& body, size_t held, const std::string& dest, uint32_t flags = 1) {
  std::string first = body.substr(0, held);
  g_rest = body.substr(held);
  g_restAt = 0;
  IsapiECB ecb{};
  ecb.ConnID = nullptr;
  ecb.cbTotalBytes = static_cast<uint32_t>(body.size());
  ecb.cbAvailable = static_cast<uint32_t>(first.size());
  ecb.lpbData = reinterpret_cast<uint8_t*>(first.data());
  ecb.ReadClient = ReadRest;
  Parsed p{};
  ProcessMultiFormData(&ecb, "XyZ", flags, "HomePageFile", dest.c_str(), &p.status, &p.name);
  return p;
}

TEST(Upload, MultipartPartsOverReadClient) {
  torvex::testing::TempRoot root;
  std::string dest = torvex::root_path("/up") + "/";
  mkdir(dest.c_str(), 0700);
  // The data holds a CR LF, a lone CR and a lone LF, so bytes that merely begin like a delimiter
  // must come through unchanged.
  std::string data = "line one\r\nline two with a \rCR\n" + std::string(5000, 'x');
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"Other\"; filename=\"o.htm\"\r\n\r\nignored\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"HomePageFile\"; filename=\"C:\\tmp\\page.htm\"\r\n"
      "Content-Type: text/html\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  // The three splits are everything at once, a cut after "--XyZ", the line break and "Con", and
  // nothing held at all.
  for (size_t held : {body.size(), size_t{10}, size_t{0}}) {
    Parsed p = RunMultipart(body, held, dest);
    EXPECT_EQ(p.status, 0u) << held;
    EXPECT_EQ(p.name, dest + "page.htm");
    EXPECT_EQ(Slurp(dest + "page.htm"), data) << held;
    EXPECT_FALSE(std::ifstream(dest + "o.htm").good());
  }
  // The last part without its closing boundary is still saved, its last two
  // bytes cut.
  std::string open = "--XyZ\r\nContent-Disposition: form-data; name=\"HomePageFile\"; filename=\"n.htm\"\r\n\r\nabcdef";
  Parsed p = RunMultipart(open, open.size(), dest);
  EXPECT_EQ(p.status, 0u);
  EXPECT_EQ(Slurp(dest + "n.htm"), "abcd");
  // Nothing of the wanted field: status 11.
  std::string none = "--XyZ\r\nContent-Disposition: form-data; name=\"Other\"; filename=\"o.htm\"\r\n\r\nx\r\n--XyZ--\r\n";
  EXPECT_EQ(RunMultipart(none, none.size(), dest).status, 11u);
  // A read-only target is written and made read-only again.
  chmod((dest + "page.htm").c_str(), 0444);
  // The target exists from the loop above, so this run replaces a file whose mode forbids writing.
  p = RunMultipart(body, body.size(), dest);
  struct stat st {};
  stat((dest + "page.htm").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // A link in the destination is not followed out of it.
  std::string outside = torvex::root_path("/outside");
  mkdir(outside.c_str(), 0700);
  symlink(outside.c_str(), (dest + "link").c_str());
  // The name starts with the destination and has no "..", so by its text it is as acceptable as
  // sub/g.htm in the table above. Only the link itself gives a reason to refuse it.
  std::string linked = "--XyZ\r\nContent-Disposition: form-data; name=\"HomePageFile\"; filename=\"" + dest +
                       "link/evil.htm\"\r\n\r\nx\r\n--XyZ--\r\n";
  p = RunMultipart(linked, linked.size(), dest);
  EXPECT_EQ(p.status, 11u);
  EXPECT_FALSE(std::ifstream(outside + "/evil.htm").good());
}

}  // namespace
}  // namespace vezo
