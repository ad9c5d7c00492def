// Reading HTTP messages: the receive buffer, lines, requests (request line,
// headers, body cache) and the responses the server's own client receives;
// the string helpers and the Base64 decoder of Basic credentials.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include "httpserver/vezd.h"

namespace vezo {

namespace {
// Turns bytes from a socket into parsed lines, then into the fields of a RequestBlock or, for the
// client side, a ClientTransaction. ReceiveHttp fills a growing buffer and GetHttpElement cuts it
// in place into terminated lines. Two state machines, VqxVEZOParseHttp and VqxVEZOParseHttpClient,
// feed those lines to the parsers of the first line and of the headers. Both sides share
// RecvBuffer, where bytes below parsed are consumed and bytes up to filled are received. Bytes
// left after the head are taken as the start of the body before the socket is read again.
constexpr char kModule[] = "http";

// The blank belongs to the prefix so that a longer word such as "GETX" does not match. The name is
// kept apart because matching ignores case: "get /" still yields REQUEST_METHOD "GET".
struct MethodName {
  const char* prefix;   // with its blank
  uint32_t method;
  const char* name;
};
constexpr MethodName kMethods[] = {
    {"GET ", M_GET, "GET"},         {"POST ", M_POST, "POST"},     {"HEAD ", M_HEAD, "HEAD"},
    {"PUT ", M_PUT, "PUT"},         {"OPTIONS ", M_OPTIONS, "OPTIONS"},
    {"M-GET ", M_MGET, "M-GET"},    {"M-POST ", M_MPOST, "M-POST"},
};

// Returns null for an unknown method, which the request parser takes as the sign of a raw,
// non-HTTP message.
const MethodName* MatchMethod(const char* line) {
  for (const MethodName& m : kMethods)
    if (strncasecmp(line, m.prefix, strlen(m.prefix)) == 0) return &m;
  return nullptr;
}

// Control characters other than TAB.
bool HasControl(const char* text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    // Through unsigned char, bytes of 0x80 and above stay large; as a signed char they would be
    // negative and count as below 0x20.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// Moves the data to a new block that is larger by chunk (4096 when chunk is 0). Pointers into the
// old block, such as an element returned by GetHttpElement, are invalid afterwards, so callers
// must use a line before they ask for the next one. On failure the old buffer stays as it was.
bool GrowBuffer(uint32_t* root, uint64_t* group, RecvBuffer* b, uint32_t chunk) {
  if (chunk == 0) chunk = 4096;
  uint32_t size = b->size + chunk;
  auto* data = static_cast<char*>(VqxVEZOCallocMemory(root, group, 1, size, kModule, __LINE__));
  if (data == nullptr) return false;
  if (b->data != nullptr) {
    memcpy(data, b->data, b->filled);
    VqxVEZOFreeMemory(b->data, kModule, __LINE__);
  }
  b->data = data;
  b->size = size;
  return true;
}

// recv bounded by the idle and total timeouts of a request; ETIMEDOUT when
// one of them runs out, or when another thread cut the connection for
// slowness (bytes it still sends are not taken).
ssize_t ReceiveBounded(RequestBlock* block, int s, void* buffer, size_t length) {
  // Without a block, as in the client's calls, there is no deadline and no cut flag, and the
  // function is a plain blocking recv that retries on EINTR.
  if (block != nullptr) {
    uint64_t now = NowMs();
    if ((block->Deadline != 0 && now >= block->Deadline) || block->Cut.load()) {
      errno = ETIMEDOUT;
      return -1;
    }
    // Bytes that are there already are taken without a wait.
    ssize_t ready;
    do {
      ready = OSReceive(s, buffer, length, MSG_DONTWAIT);
    } while (ready < 0 && errno == EINTR);
    // Data, an end of stream (0) and a real error all return here; only "nothing there yet" goes
    // on to wait.
    if (ready >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return ready;
    // Set only once the request has really had to wait for its peer.
    block->Waited.store(true);
    uint64_t wait = IdleTimeoutMs();
    // The wait is the idle timeout or the rest of the deadline, whichever is shorter. With 30000
    // ms idle and 5000 ms left, poll gets 5000. The subtraction cannot wrap, since now was found
    // to be below the deadline above.
    if (block->Deadline != 0 && block->Deadline - now < wait) wait = block->Deadline - now;
    pollfd p{s, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, static_cast<int>(wait));
    } while (rc < 0 && errno == EINTR);
    // The cut flag is read again because another thread may set it during the poll. Closing the
    // connection that way can wake the poll with an event instead of a timeout, and this still
    // reports ETIMEDOUT.
    if (rc == 0 || block->Cut.load()) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (rc < 0) return -1;
  }
  ssize_t n;
  do {
    n = OSReceive(s, buffer, length, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}
}  // namespace

// Must hold exactly kServerVariableCount names. A shorter list would compile and leave null
// entries, which ResetServerVariables would pass on as names.
const char* const kServerVariableNames[kServerVariableCount] = {
    "ALL_HTTP",        "AUTH_TYPE",       "CONTENT_LENGTH",  "CONTENT_TYPE",  "GATEWAY_INTERFACE",
    "HTTP_ACCEPT",     "HTTP_AUTHORIZATION", "LOGON_USER",   "PATH_INFO",     "PATH_TRANSLATED",
    "QUERY_STRING",    "REMOTE_ADDR",     "REMOTE_HOST",     "REMOTE_USER",   "REQUEST_METHOD",
    "SCRIPT_NAME",     "SERVER_NAME",     "SERVER_PORT",     "SERVER_PROTOCOL", "SERVER_SOFTWARE",
    "URL",             "USER_AGENT",      "HTTP_COOKIE",     "HTTP_REFERER"};

// Drops the values of the previous request and enters each known name again without a value, in
// table order, allocated from the block's own resource.
void ResetServerVariables(RequestBlock* block) {
  block->Variables.clear();
  block->Variables.reserve(kServerVariableCount);
  for (const char* name : kServerVariableNames) block->Variables.emplace_back(name, &block->resource);
}

// ---------------------------------------------------------------- strings

const char* StrFind(const char* text, const char* pattern, bool ignoreCase) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (!ignoreCase) return strstr(text, pattern);
  // Names are mostly looked for where they begin.
  if (strncasecmp(text, pattern, strlen(pattern)) == 0) return text;
  return strcasestr(text, pattern);
}

// Null passes through as null; a text of blanks only gives a pointer to its terminator, not null.
const char* SkipBlanks(const char* text) {
  while (text && (*text == ' ' || *text == '\t')) text++;
  return text;
}

// The escape is itself escaped: '&' becomes "%2526", which one decoding turns into "%26" and a
// second into '&'. So "a b&c" is appended as "a+b%2526c", and a separator inside a value survives
// one round of decoding.
void PoolStrAppendEscaped(pstring& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    if (c == '&' || c == '=') {
      out += "%25";
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
    } else if (c == ' ') {
      out += '+';
    } else {
      out += c;
    }
  }
}

std::string DecodeBase64(std::string_view text) {
  // Only whole groups of four are decoded, so of 14 characters the last two are dropped.
  size_t length = text.size() / 4 * 4;
  for (size_t i = 0; i < length; i += 4) {
    // The first group with padding ends the data: "QUI=xyzw" is cut to "QUI=" and gives "AB".
    if (text.substr(i, 4).find('=') != std::string_view::npos) {
      length = i + 4;
      break;
    }
  }
  std::string decoded;
  try {
    CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(text.data()), length, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
  } catch (const CryptoPP::Exception&) {
    // A failed decode gives an empty string, not the part decoded so far.
    decoded.clear();
  }
  return decoded;
}

// Rewrites the two older HTTP date forms to the one with a four-digit year and a comma after the
// short day name. Values shorter than 4 or longer than 199 characters, and those with the comma
// already at index 3, are left alone. The upper bound also keeps the result well inside out.
void NormaliseIfModifiedSince(pstring& value) {
  if (value.size() > 199 || value.size() < 4) return;
  if (value[3] == ',') return;
  char out[512];
  // The asctime form, known by its colons at 13 and 16: "Sun Nov  6 08:49:37 1994" becomes "Sun,
  // 06 Nov 1994 08:49:37 GMT".
  if (value[3] == ' ' && value.size() > 16 && value[13] == ':' && value[16] == ':') {
    std::string v(value);
    // Padded to 24 characters so that the fixed offsets below, up to the year at 20, lie inside
    // the string even when the value is cut short.
    v.resize(std::max<size_t>(v.size(), 24), ' ');
    const char* rest = v.size() > 24 ? v.c_str() + 24 : "";
    snprintf(out, sizeof out, "%3.3s, %2.2s %3.3s %4.4s %8.8s GMT%.200s", v.c_str(), v.c_str() + 8,
             v.c_str() + 4, v.c_str() + 20, v.c_str() + 11, rest);
    // A one-digit day comes with a blank before it, which lands at index 5 and is turned into a
    // zero.
    if (out[5] == ' ') out[5] = '0';
    value.assign(out);
    return;
  }
  std::string v(value);
  size_t comma = v.find(',');
  // Shortens the full day name to three letters: in "Sunday, 06-Nov-94 08:49:37 GMT" the comma is
  // at 6, so three characters from index 3 go. The offsets tested below hold only after this.
  if (comma != std::string::npos && comma > 3) v.erase(3, comma - 3);
  // Two digits that are not followed by a third mark a two-digit year; a year of four digits is
  // left as it is.
  if (v.size() > 13 && v[7] == '-' && v[11] == '-' && isdigit(static_cast<unsigned char>(v[12])) &&
      isdigit(static_cast<unsigned char>(v[13])) &&
      (v.size() == 14 || !isdigit(static_cast<unsigned char>(v[14])))) {
    v[7] = ' ';
    v[11] = ' ';
    int year = (v[12] - '0') * 10 + (v[13] - '0');
    // Years 00 to 69 are taken as 20xx and 70 to 99 as 19xx, so "06-Nov-94" ends as "06 Nov 1994".
    v.insert(12, year < 70 ? "20" : "19");
  }
  value.assign(v);
}

// --------------------------------------------------------------- receiving

int ReceiveHttp(RequestBlock* block, std::atomic<int>* socket, uint32_t* root, uint64_t* group,
                RecvBuffer* buffer, uint32_t chunk) {
  // Two free bytes are the least that will do: one for data and one for the terminator written
  // after it. This runs before the test for unparsed bytes, so even a call that receives nothing
  // may move the buffer.
  if (buffer->size - buffer->filled < 2 || buffer->data == nullptr) {
    if (!GrowBuffer(root, group, buffer, chunk)) return 1;
  }
  if (buffer->parsed < buffer->filled) return 0;
  int s = socket->load();
  if (s == -1) return EBADF;
  ssize_t n = ReceiveBounded(block, s, buffer->data + buffer->filled, buffer->size - buffer->filled - 1);
  if (n > 0) {
    buffer->filled += static_cast<uint32_t>(n);
    buffer->data[buffer->filled] = '\0';
    return 0;
  }
  int e = n == 0 ? ECONNRESET : errno;
  // A request too slow is answered (408) before its connection closes.
  if (block != nullptr && e == ETIMEDOUT) return e;
  errno = e;
  int result = Error("recv");
  if (n == 0) result = e;
  if (result != EBADF) CloseHTTP(socket);
  return result == 0 ? e : result;
}

// Cuts the next line out of the buffer by writing terminators over its line end; the element
// points into the buffer and is not a copy. The length counts the line end too: for "GET /
// HTTP/1.1\r\n" it is 16, while strlen gives 14.
int GetHttpElement(RequestBlock* block, std::atomic<int>* socket, uint32_t* root, uint64_t* group,
                   RecvBuffer* buffer, char** element, uint32_t* length, uint32_t limit) {
  // Positions are kept as offsets, not pointers, because ReceiveHttp may move the buffer in the
  // middle of a line.
  uint32_t start = buffer->parsed;
  int64_t cr = -1;
  while (true) {
    if (buffer->parsed >= buffer->filled) {
      int rc = ReceiveHttp(block, socket, root, group, buffer, 0);
      if (rc != 0) return rc;
      continue;
    }
    // The limit applies to the position in the buffer, so it bounds all lines read so far together
    // and not each one. A limit of 0 means none.
    if (limit != 0 && buffer->parsed >= limit) return E2BIG;
    uint32_t at = buffer->parsed++;
    char c = buffer->data[at];
    if (c == '\r') {
      cr = at;
    } else if (c == '\n' || c == '\0') {
      // A NUL ends a line just as a newline does, so a returned line has no NUL inside and strlen
      // sees all of its text.
      buffer->data[at] = '\0';
      // A CR is removed only directly before the newline; one elsewhere stays in the text, where
      // HasControl finds it.
      if (c == '\n' && cr == static_cast<int64_t>(at) - 1) buffer->data[cr] = '\0';
      *element = buffer->data + start;
      *length = buffer->parsed - start;
      return 0;
    } else {
      cr = -1;
    }
  }
}

// ---------------------------------------------------------------- requests

void ParseHttpMethod(const char* line, uint32_t, RequestBlock* block) {
  block->RequestLine.assign(line);
  block->Path.assign(line);
  const MethodName* m = MatchMethod(line);
  if (m == nullptr) {
    block->Method = M_NONE;
    return;
  }
  block->Method = m->method;
  VqxVEZOPutServerVariable(block, "REQUEST_METHOD", "", m->name, true);
  std::string_view rest(line + strlen(m->prefix));
  size_t blank = rest.find(' ');
  std::string_view path = rest.substr(0, blank);
  std::string_view after = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  size_t question = path.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = path.substr(question + 1);
    path = path.substr(0, question);
    // For GET the query takes the place of a body and is copied with its terminator, which the
    // length counts: "/a?x=1" gives the content "x=1" and a ContentLength of 4. POST has a real
    // body, so its query goes to PostQuery instead.
    if (block->Method == M_GET || block->Method == M_MGET) {
      auto* content = static_cast<uint8_t*>(
          VqxVEZOCallocMemory(&block->Ws->Pool, &block->BlockTag, 1, query.size() + 1, kModule, __LINE__));
      if (content == nullptr) throw std::bad_alloc();
      memcpy(content, query.data(), query.size());
      block->Content = content;
      block->ContentLength = static_cast<uint32_t>(query.size() + 1);
    } else if (block->Method == M_POST || block->Method == M_MPOST) {
      block->PostQuery.assign(query);
    }
    VqxVEZOPutServerVariable(block, "QUERY_STRING", "", query, true);
  }
  pstring p(path, &block->resource);
  if (block->Method == M_GET || block->Method == M_POST || block->Method == M_OPTIONS ||
      block->Method == M_MGET || block->Method == M_MPOST) {
    // Splits a script from the path behind it. "/script/bin/run.dll/x" first loses its
    // seven-character prefix; the extension then ends at 12, so ScriptName is "/bin/run.dll" and
    // the path that goes on to PATH_INFO is "/x".
    if (p.size() >= 7 && strncasecmp(p.c_str(), "/script", 7) == 0) {
      p.erase(0, 7);
      static const char* kScriptTypes[] = {".dll", ".exe", ".bat", ".cgi"};
      size_t best = pstring::npos;
      for (const char* t : kScriptTypes) {
        const char* hit = strcasestr(p.c_str(), t);
        if (hit != nullptr) {
          size_t at = static_cast<size_t>(hit - p.c_str()) + 4;
          // The extension that ends earliest wins, whatever its order in the table, so a later
          // ".exe" in the extra path does not stretch the script name.
          if (at < best) best = at;
        }
      }
      if (best != pstring::npos) {
        block->ScriptName.assign(p, 0, best);
        p.erase(0, best);
      }
    }
    if (block->Connection != nullptr) {
      // The connection's flags and path are changed together under the lock.
      CriticalSection cs(2, kModule, __LINE__);
      block->Connection->flags |= 1;
      block->Connection->path.assign(p);
    }
  }
  block->Path.assign(p);
  VqxVEZOPutServerVariable(block, "PATH_INFO", "", p, true);
  if (after.size() >= 5 && strncmp(after.data(), "HTTP/", 5) == 0) {
    std::string version(after.substr(5));
    int major = 0, minor = 0;
    // "HTTP/1.1" sets both numbers. "HTTP/1" sets only the major one and leaves the minor at its
    // earlier value, as text without a number leaves both.
    if (sscanf(version.c_str(), "%d.%d", &major, &minor) == 2) {
      block->HttpMajor = major;
      block->HttpMinor = minor;
    } else if (sscanf(version.c_str(), "%d", &major) == 1) {
      block->HttpMajor = major;
    }
  }
}

namespace {
// A header name with its colon, matched without regard to case as a prefix of the line. For
// Authorization the scheme is part of the name, so credentials of another scheme do not match.
struct HeaderRule {
  const char* name;
  int id;
};
enum {
  H_CONTENT_LENGTH, H_COOKIE, H_AUTHORIZATION, H_CONTENT_TYPE, H_IF_MODIFIED, H_CONNECTION,
  H_USERNAME, H_ACCOUNTNAME, H_FLAGS, H_VERSION, H_USER_AGENT, H_FILE_REDIRECT
};
constexpr HeaderRule kHeaders[] = {
    {"Content-length:", H_CONTENT_LENGTH},
    {"Cookie:", H_COOKIE},
    {"Authorization: Basic", H_AUTHORIZATION},
    {"Content-type:", H_CONTENT_TYPE},
    {"If-Modified-Since:", H_IF_MODIFIED},
    {"Connection:", H_CONNECTION},
    {"Torvex-WBEM-UserName:", H_USERNAME},
    {"Torvex-WBEM-AccountName:", H_ACCOUNTNAME},
    {"Torvex-WBEM-Flags:", H_FLAGS},
    {"Torvex-HTTPServerVersion:", H_VERSION},
    {"User-Agent:", H_USER_AGENT},
    {"File-Redirect:", H_FILE_REDIRECT},
};

// A Content-length value: digits only; 400 for anything else (a sign, a
// letter), 413 beyond the body cap.
uint32_t ParseContentLength(const char* value, uint32_t* out) {
  if (*value == '\0') return 400;
  uint64_t n = 0;
  for (const char* p = value; *p; p++) {
    if (*p == ' ' || *p == '\t') {
      // Blanks may only trail: "12 " is 12, while "1 2" is refused.
      if (*SkipBlanks(p) != '\0') return 400;
      break;
    }
    if (*p < '0' || *p > '9') return 400;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    // Tested after each digit, so a long run of digits is refused as soon as it passes the cap and
    // does not go on accumulating.
    if (n > kMaxBodyBytes) return 413;
  }
  *out = static_cast<uint32_t>(n);
  return 0;
}
}  // namespace

// Tells whether a complete request, head and announced body, can be read without waiting. It only
// peeks, so the bytes remain for the real read. One that does not fit in the 8191 bytes peeked
// counts as not complete.
bool WholeRequestWaiting(int socket) {
  char peek[8192];
  ssize_t n = recv(socket, peek, sizeof peek - 1, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  peek[n] = '\0';
  std::string_view text(peek, static_cast<size_t>(n));
  size_t end = text.find("\r\n\r\n"), endLength = 4;
  size_t bare = text.find("\n\n");
  // The head ends at the earlier of the two blank-line forms, since GetHttpElement accepts bare
  // newlines too; a "\n\n" in the body must not be taken for it.
  if (bare != std::string_view::npos && (end == std::string_view::npos || bare < end)) {
    end = bare;
    endLength = 2;
  }
  if (end == std::string_view::npos) return false;
  const size_t body = end + endLength;
  // The lengths the head announces (a malformed one is answered at once).
  for (size_t at = text.find('\n'); at != std::string_view::npos && at < end; at = text.find('\n', at + 1)) {
    static constexpr std::string_view kLength = "Content-length:";
    std::string_view line = text.substr(at + 1, end - at - 1);
    line = line.substr(0, line.find_first_of("\r\n"));
    if (line.size() < kLength.size() || strncasecmp(line.data(), kLength.data(), kLength.size()) != 0) continue;
    std::string value(line.substr(kLength.size()));
    uint32_t length = 0;
    // With a head of 120 bytes and a length of 50, at least 170 bytes must be there. Each length
    // line is tested, so the largest decides.
    if (ParseContentLength(SkipBlanks(value.c_str()), &length) == 0 && body + length > text.size()) return false;
  }
  return true;
}

// Each header is recorded in ALL_HTTP and Headers; the first rule that matches then sets the
// block's own fields. It runs after ParseHttpMethod, because the content variables are set for
// POST only.
void ParseHttpHeader(const char* line, uint32_t, RequestBlock* block) {
  VqxVEZOPutServerVariable(block, "ALL_HTTP", "HTTP_", line, false);
  {
    std::string_view l(line);
    size_t colon = l.find(':');
    std::string_view name = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    block->Headers.emplace_back(name, value, &block->resource);
  }
  for (const HeaderRule& h : kHeaders) {
    size_t n = strlen(h.name);
    if (strncasecmp(line, h.name, n) != 0) continue;
    // A header that ends right after its name is recorded above but changes no field.
    if (line[n] == '\0') return;
    const char* value = SkipBlanks(line + n);
    bool post = block->Method == M_POST || block->Method == M_MPOST;
    switch (h.id) {
      case H_CONTENT_LENGTH: {
        uint32_t length = 0;
        uint32_t bad = ParseContentLength(value, &length);
        // Two lengths that differ leave the body's end open to either reading.
        if (bad == 0 && block->HaveLength && length != block->ContentLength) bad = 400;
        if (bad != 0) {
          // The first refusal is kept. It is only noted here and answered at the blank line, when
          // the whole head has been read.
          if (block->BadRequest == 0) block->BadRequest = bad;
          return;
        }
        block->HaveLength = true;
        block->ContentLength = length;
        if (post) VqxVEZOPutServerVariable(block, "CONTENT_LENGTH", "", value, true);
        break;
      }
      case H_COOKIE:
        block->Cookie.assign(value);
        VqxVEZOPutServerVariable(block, "HTTP_COOKIE", "", value, true);
        break;
      case H_AUTHORIZATION:
        block->Credentials.assign(DecodeBase64(value));
        break;
      case H_CONTENT_TYPE:
        block->ContentType.assign(value);
        if (post) VqxVEZOPutServerVariable(block, "CONTENT_TYPE", "", value, true);
        break;
      case H_IF_MODIFIED:
        block->IfModifiedSince.assign(value);
        NormaliseIfModifiedSince(block->IfModifiedSince);
        break;
      case H_CONNECTION:
        if (OSCompareNoCase(value, "Keep-Alive") == 0) block->KeepAlive = 1;
        break;
      case H_USERNAME:
        block->UserName.assign(std::string_view(value).substr(0, 32));
        break;
      case H_ACCOUNTNAME:
        block->AccountName.assign(std::string_view(value).substr(0, 32));
        break;
      case H_FLAGS:
        break;
      case H_VERSION:
        // The value is a decimal bit mask that is added to the flags already set, so the order of
        // this header and File-Redirect does not matter.
        block->RequestFlags |= static_cast<uint32_t>(strtoul(value, nullptr, 10));
        block->Forwarded = true;
        break;
      case H_USER_AGENT:
        VqxVEZOPutServerVariable(block, "USER_AGENT", "", value, true);
        break;
      case H_FILE_REDIRECT:
        block->RequestFlags |= 0x80000000u;
        block->Forwarded = true;
        break;
    }
    return;
  }
}

// Stores the body in a new temporary file and leaves its first part in memory as Content. Returns
// 0 or the error, which CacheError holds as well. On a failure after the file is made, its
// descriptor stays open in CacheDescriptor and its name in CacheFile.
int CacheHttpContent(RequestBlock* block) {
  WorkingSet* ws = block->Ws;
  int fd = -1;
  for (int tries = 0; tries < 100 && fd < 0; tries++) {
    std::string name = std::string(ws->ClientCache) + "/" + UniqueName() + ".tmp";
    // Creation is exclusive, so a name already taken fails with EEXIST and another is tried, up to
    // 100 times; any other error ends the search.
    fd = OSCreateExclusive(name.c_str());
    if (fd >= 0) {
      block->CacheFile.assign(name);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    block->CacheError = errno ? errno : EIO;
    return block->CacheError;
  }
  block->CacheDescriptor = fd;
  block->CacheBufferSize = std::max<uint32_t>(kBodyCacheBuffer, block->Buffer.size);
  block->CacheBuffer = static_cast<uint8_t*>(VqxVEZOCallocMemory(&ws->Pool, &block->BlockTag, 1,
                                                                 block->CacheBufferSize, kModule, __LINE__));
  if (block->CacheBuffer == nullptr) {
    block->CacheError = ENOMEM;
    return block->CacheError;
  }
  RecvBuffer& b = block->Buffer;
  // Part of the body often arrives with the head and is already in the buffer. It is capped at
  // ContentLength, so bytes beyond the body stay unparsed.
  uint32_t buffered = std::min(b.filled - b.parsed, block->ContentLength);
  if (buffered > 0) {
    if (write(fd, b.data + b.parsed, buffered) != static_cast<ssize_t>(buffered)) {
      block->CacheError = errno ? errno : EIO;
      return block->CacheError;
    }
    b.parsed += buffered;
    block->BytesReceived = buffered;
  }
  // A body at a minimum rate, after the same allowance as the head, counted
  // on what arrived: a large declared length buys no time.
  const uint64_t start = NowMs();
  while (block->BytesReceived < block->ContentLength) {
    int s = block->Socket.load();
    if (s == -1) {
      block->CacheError = EBADF;
      return block->CacheError;
    }
    // Moved on before each receive: every kMinBodyBytesPerSecond bytes that have arrived add 1000
    // ms to the allowance.
    block->Deadline = start + HeadTimeoutMs() + uint64_t{block->BytesReceived} * 1000 / kMinBodyBytesPerSecond;
    uint32_t want = std::min(block->CacheBufferSize, block->ContentLength - block->BytesReceived);
    ssize_t n = ReceiveBounded(block, s, block->CacheBuffer, want);
    if (n <= 0) {
      int e = n == 0 ? ECONNRESET : errno;
      block->CacheError = e;
      // Too slow: answered (408) by the caller before the close.
      if (e == ETIMEDOUT) return e;
      errno = e;
      Error("OSReceive");
      CloseHTTP(&block->Socket);
      return block->CacheError;
    }
    if (write(fd, block->CacheBuffer, static_cast<size_t>(n)) != n) {
      block->CacheError = errno ? errno : EIO;
      return block->CacheError;
    }
    block->BytesReceived += static_cast<uint32_t>(n);
  }
  // The receive loop used the buffer over and over, so the start of the body is read back from the
  // file. LastCount tells how much of it is in memory; a body larger than the buffer has its rest
  // only in the file.
  ssize_t got = pread(fd, block->CacheBuffer, block->CacheBufferSize, 0);
  if (got < 0) {
    block->CacheError = errno;
    return block->CacheError;
  }
  block->LastCount = static_cast<uint32_t>(got);
  block->Content = block->CacheBuffer;
  close(fd);
  block->CacheDescriptor = -1;
  return 0;
}

namespace {
// Sends the error and closes the connection. The request may be refused before its line was
// understood, so an unusable version falls back to 1.0 and an unknown method to GET before the
// response is built.
void AnswerBadRequest(RequestBlock* block, uint32_t code) {
  block->StatusCode = code;
  block->ResponseLength = 0;
  block->KeepAlive = 0;
  if (block->HttpMajor != 1 || block->HttpMinor < 0) {
    block->HttpMajor = 1;
    block->HttpMinor = 0;
  }
  if (block->Method == M_NONE) block->Method = M_GET;
  VEZO_TRACE(kDbgHttp, "%s[%d]: bad request %u\n", "VqxVEZOParseHttp", block->SocketNumber, code);
  SendHttpResponse(block);
  CloseHTTP(&block->Socket);
}

// A request that did not arrive in time (or was cut to make room) is told
// so before its connection closes.
void AnswerTooSlow(RequestBlock* block, bool rawExchange) {
  DoneReading(block);
  VEZO_TRACE(kDbgHttp, "%s[%d]: too slow\n", "VqxVEZOParseHttp", block->SocketNumber);
  if (rawExchange) {
    CloseHTTP(&block->Socket);
    return;
  }
  AnswerBadRequest(block, 408);
}
}  // namespace

// Reads one request and hands it to ProcessHttpRequest. State 1 waits for the request line, 2
// reads headers, 3 means that head and body are complete. A message that does not begin with a
// known method leaves the loop in state 1 and is passed on raw.
void VqxVEZOParseHttp(RequestBlock* block) {
  WorkingSet* ws = block->Ws;
  // Whichever way the request ends (refused, raw, answered), the files it
  // made go and the named-form section it may hold is released.
  struct Finish {
    RequestBlock* block;
    ~Finish() { FinishRequestFiles(block); }
  } finish{block};
  // A later message of a raw exchange that kept its connection: too slow,
  // it is closed without an HTTP answer.
  const bool rawExchange = block->KeepAlive != 0;
  ResetServerVariables(block);
  // The head arrives whole within a short time (a client that trickles it
  // holds a request pool); the next message of a raw exchange counts anew.
  if (!block->Reading.exchange(true)) ws->ReadingCount.fetch_add(1);
  block->Waited.store(false);
  block->Deadline = NowMs() + HeadTimeoutMs();
  block->HeaderLines = 0;
  int state = 1;
  while (true) {
    char* line = nullptr;
    uint32_t length = 0;
    uint32_t limit = state == 3 ? 0 : kMaxHeaderBytes;
    int rc = GetHttpElement(block, &block->Socket, &ws->Pool, &block->BlockTag, &block->Buffer, &line,
                            &length, limit);
    if (rc == E2BIG) {
      // A raw message may have no line end within the limit. It counts as raw only if the buffer
      // does not begin with a known method; otherwise the head is too long and gets a 400.
      if (state == 1 && block->Method == M_NONE && block->Buffer.parsed > 0 &&
          MatchMethod(block->Buffer.data) == nullptr) {
        break;   // a raw message: handed over as it stands
      }
      AnswerBadRequest(block, 400);
      return;
    }
    if (rc == ETIMEDOUT) {
      AnswerTooSlow(block, rawExchange);
      return;
    }
    if (rc != 0) break;
    // Counts the request line and blank lines as well, so a stream of empty lines before the
    // request also comes to an end.
    if (++block->HeaderLines > kMaxHeaderLines && state != 3) {
      AnswerBadRequest(block, 400);
      return;
    }
    size_t textLength = strlen(line);
    if (textLength > 0) {
      if (state == 1) {
        bool known = MatchMethod(line) != nullptr;
        // A bare CR or other control character in the request line of a
        // known method is refused (it would reach a Location: header).
        if (known && HasControl(line, textLength)) {
          // Parsed even though it is refused, so that the answer carries the method and version of
          // the request.
          ParseHttpMethod(line, length, block);
          AnswerBadRequest(block, 400);
          return;
        }
        ParseHttpMethod(line, length, block);
        if (block->Method != M_NONE) {
          state = 2;
        } else {
          break;
        }
      } else if (state == 2) {
        if (HasControl(line, textLength)) {
          AnswerBadRequest(block, 400);
          return;
        }
        ParseHttpHeader(line, length, block);
      }
    } else if (state == 2) {
      if (block->BadRequest != 0) {
        AnswerBadRequest(block, block->BadRequest);
        return;
      }
      // Only a timeout is answered here. After another failure the request goes on with CacheError
      // set, and ProcessHttpRequest still runs if the socket is open.
      if ((block->Method == M_POST || block->Method == M_MPOST) && block->ContentLength != 0 &&
          CacheHttpContent(block) == ETIMEDOUT) {
        AnswerTooSlow(block, rawExchange);
        return;
      }
      state = 3;
      break;
    }
  }
  DoneReading(block);
  // State 2 here means that the head broke off before its blank line; such a request is dropped
  // without processing.
  if ((state == 1 || state == 3) && block->Socket.load() != -1 && block->Buffer.filled > 0) {
    // The time limit covered the arrival only; with 0, receives made during processing are bound
    // by the idle timeout alone.
    block->Deadline = 0;
    ProcessHttpRequest(block);
  }
}

// -------------------------------------------------------- client responses

void ParseHttpStatus(const char* line, uint32_t, ClientTransaction* t) {
  t->statusLine.assign(line);
  if (strncasecmp(line, "HTTP", 4) != 0) {
    t->status = 500;
  } else {
    const char* blank = strchr(line, ' ');
    t->status = blank ? static_cast<uint32_t>(strtoul(blank + 1, nullptr, 10)) : 500;
  }
  t->progress = 4;
  if (t->progressCallback) t->progressCallback(t);
}

void ParseHttpResponseHeader(const char* line, uint32_t, ClientTransaction* t) {
  std::string_view l(line);
  size_t colon = l.find(':');
  std::string_view name = l.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : l.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->headers.emplace_back(name, value, std::pmr::get_default_resource());
  if (strncasecmp(line, "Content-length:", 15) == 0) {
    const char* v = SkipBlanks(line + 15);
    char* end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    // A length that is no number or does not fit 32 bits is ignored; haveLength stays as it was,
    // and without any length the body is read until the server closes.
    if (end != v && n <= UINT32_MAX) {
      t->contentLength = static_cast<uint32_t>(n);
      t->haveLength = true;
    }
  } else if (strncasecmp(line, "Set-Cookie:", 11) == 0) {
    t->cookies.emplace_back(SkipBlanks(line + 11));
    VqxVEZOClientManageCookie(t, t->cookies.back().c_str());
  } else if (strncasecmp(line, "Location:", 9) == 0) {
    t->location.assign(SkipBlanks(line + 9));
  } else if (strncasecmp(line, "Connection:", 11) == 0) {
    t->keepAlive = OSCompareNoCase(SkipBlanks(line + 11), "Keep-Alive") == 0;
  }
  t->progress = 5;
  if (t->progressCallback) t->progressCallback(t);
}

namespace {
// Without a callback the answer is 1. Callers take 0 as "stop" in the file loop and as "keep the
// file" at the end.
int Report(ClientTransaction* t, uint32_t progress) {
  t->progress = progress;
  return t->progressCallback ? t->progressCallback(t) : 1;
}

// Reads the response body, into contentFile if there is one, and then closes the socket whatever
// keepAlive says.
void CacheHttpClientContent(ClientTransaction* t) {
  RecvBuffer& b = t->buffer;
  if (b.data == nullptr) return;
  int fd = -1;
  if (t->progressCallback != nullptr) {
    uint32_t state = 6;
    // The callback can name the file when it is asked with 6. After a failed open it is asked
    // again with 7 and must clear t->error to get another try; an answer of 0, an empty name or a
    // remaining error ends the loop, and the body is then read but not stored.
    while (fd < 0) {
      if (Report(t, state) == 0) break;
      if (t->contentFile.empty() || t->error != 0) break;
      fd = open(t->contentFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        t->error = errno;
        state = 7;
      }
    }
    if (fd >= 0) Report(t, 8);
  } else if (!t->contentFile.empty()) {
    fd = open(t->contentFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) t->error = errno;
  }
  char* piece = static_cast<char*>(VqxVEZOCallocMemory(&t->root, &t->group, 1, 4096, "client", __LINE__));
  if (piece == nullptr) {
    t->error = 12;
    Report(t, 9);
  } else {
    auto sink = [&](const char* data, size_t n) {
      // Counted even when no file is open, since the loops below end by this count. After a failed
      // write the file is closed and the rest of the body is still read but dropped.
      t->bodyBytes += n;
      if (fd >= 0 && write(fd, data, n) != static_cast<ssize_t>(n)) {
        t->error = errno;
        Report(t, 9);
        close(fd);
        fd = -1;
      }
    };
    uint64_t limit = t->haveLength ? t->contentLength : UINT64_MAX;
    while (b.parsed < b.filled && t->bodyBytes < limit) {
      size_t n = std::min<uint64_t>({4096, b.filled - b.parsed, limit - t->bodyBytes});
      sink(b.data + b.parsed, n);
      b.parsed += static_cast<uint32_t>(n);
      Report(t, 10);
    }
    while (t->bodyBytes < limit) {
      int s = t->socket.load();
      if (s == -1) break;
      size_t want = std::min<uint64_t>(4096, limit - t->bodyBytes);
      ssize_t n = recv(s, piece, want, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        t->error = errno;
        // The exchange takes the descriptor out of the transaction in one step, so two threads
        // cannot both close it.
        int old = t->socket.exchange(-1);
        if (old != -1) close(old);
        Report(t, 12);
        break;
      }
      sink(piece, static_cast<size_t>(n));
      Report(t, 10);
    }
    VqxVEZOFreeMemory(piece, "client", __LINE__);
  }
  if (fd >= 0) {
    close(fd);
    Report(t, 11);
  }
  int old = t->socket.exchange(-1);
  if (old != -1) close(old);
}
}  // namespace

// State 4 waits for the status line, 2 reads headers, 5 means that the body was handled. If the
// head breaks off or exceeds kMaxHeaderBytes, the function returns without calling completion.
void VqxVEZOParseHttpClient(ClientTransaction* t) {
  int state = 4;
  while (state != 5) {
    char* line = nullptr;
    uint32_t length = 0;
    int rc = GetHttpElement(nullptr, &t->socket, &t->root, &t->group, &t->buffer, &line, &length,
                            kMaxHeaderBytes);
    if (rc != 0) break;
    if (line[0] != '\0') {
      if (state == 4) {
        ParseHttpStatus(line, length, t);
        state = 2;
      } else {
        ParseHttpResponseHeader(line, length, t);
      }
    } else if (state == 2) {
      CacheHttpClientContent(t);
      state = 5;
    }
  }
  if (state == 5) {
    if (!t->name.empty() && t->status == 200) Report(t, 21);
    Report(t, 13);
    if (t->completion) t->completion(t);
    // The file is removed after completion has run, so completion must use or move it. Only a
    // callback that answers 0 to report 14 keeps it; without a callback Report gives 1 and the
    // file goes.
    if (Report(t, 14) != 0 && !t->contentFile.empty()) unlink(t->contentFile.c_str());
  }
}

}  // namespace vezo
