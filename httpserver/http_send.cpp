// Sending answers: the send primitive, header lines, status lines with their
// reason phrases, the fixed order of headers, bodies from memory or a file,
// and the built-in response page.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "httpserver/pagefile.h"
#include "httpserver/vezd.h"

namespace vezo {

namespace {
constexpr char kModule[] = "http";

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

struct Phrase {
  uint32_t code;
  const char* text;
};
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocol"},
    {200, "Ok"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request Uri Too Large"},
    {415, "Unsupported Media Type"},
    {450, "Vyr Login Required"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service unavailable"},
    {504, "Gateway Timeout"},
    {505, "Version Not Supported"},
    {510, "Not Extended"},
};

// The built-in response page, in the form tag language.
constexpr const char kResponsePage[] =
    "<!.DOCFORM=vqxhsrf>\r\n"
    "<html>\r\n<head>\r\n"
    "<meta http-equiv=\"content-type\" content=\"text/html; charset=<!=CharSet>iso-8859-1<!/CharSet>\">\r\n"
    "<meta http-equiv=\"pragma\" content=\"no-cache\">\r\n"
    "<meta http-equiv=\"expires\" content=\"Tue, 01 Jan 1981 01:00:00 GMT\">\r\n"
    "<title><!=Title>HTTP Status<!/Title> <!.StringHttpRequest=StatusCode></title>\r\n"
    "</head>\r\n<body>\r\n"
    "<h2><!=HttpStatus>HTTP Status<!/HttpStatus> <!.StringHttpRequest=StatusCode> "
    "<!.StringHttpRequest=StatusPhrase></h2>\r\n"
    "<table border=0>\r\n"
    "<tr><td><!=User>User:<!/User></td><td><!.StringHttpRequest=UserId></td></tr>\r\n"
    "<tr><td><!=Group>Group: <!/Group></td><td><!.StringHttpRequest=UserGroup></td></tr>\r\n"
    "<tr><td><!=Request>Request: <!/Request></td><td><!.StringHttpRequest=Url></td></tr>\r\n"
    "<tr><td><!.StringSystemName></td><td><script language=\"JavaScript\">\r\n"
    "<!.ObjectIpAddresses>\r\n"
    "for (var i = 0; i < IpAddressCount; i++) document.write(IpAddress[i] + ' ');\r\n"
    "</script></td></tr>\r\n"
    "<tr><td colspan=2><script language=\"JavaScript\">document.write(new Date().toLocaleString());"
    "</script></td></tr>\r\n"
    "</table>\r\n"
    "<p><!.StringHttpRequest=Response></p>\r\n"
    "<p><!.DebugFormAvailable></p>\r\n"
    "<p><a href=\"/\"><!=DeviceHome>Device Home<!/DeviceHome></a> | "
    "<a href=\"javascript:history.back()\"><!=PreviousPage>Previous Page<!/PreviousPage></a></p>\r\n"
    "<hr><small><!.StringWorkingSet=HTTPServerVersion></small>\r\n"
    "</body>\r\n</html>\r\n";

bool Open(const RequestBlock* block) { return block->Socket.load() != -1; }

// While a response is sent, its header lines are held back and leave with
// the first bytes of its body (or at its end): one send instead of one per
// line. Any other send on the same socket takes the held lines first, so the
// order of the bytes never changes.
struct Gather {
  std::atomic<int>* socket;
  std::string held;
};
// One slot per thread. The send functions compare the socket's address with it, so a send to
// another socket on the same thread goes straight out and leaves the held lines alone.
thread_local Gather* t_gather = nullptr;

// Scope guard that turns holding on for one socket. Only the outermost guard of a thread fills the
// slot; a nested one keeps its own gather_ empty, so its Flush returns 0 and its end sends
// nothing. The slot points into the object itself, which is why copying is deleted.
class Gathering {
 public:
  explicit Gathering(std::atomic<int>* socket) : gather_{socket, {}}, outer_(t_gather) {
    if (outer_ == nullptr) t_gather = &gather_;
  }
  // The slot is cleared because gather_ is about to go away and no later send may find it. The
  // result of Flush is lost here, so a caller who needs it calls Flush first.
  ~Gathering() {
    if (outer_ != nullptr) return;
    t_gather = nullptr;
    Flush();
  }
  // Sends what is held; 0 when nothing was or it went out.
  int Flush() {
    if (gather_.held.empty()) return 0;
    std::string held;
    // The text is moved out before the send, because the slot may still point at gather_. Left in
    // place, VqxVEZOSendHttp would put the held lines ahead of themselves and send them twice.
    held.swap(gather_.held);
    return VqxVEZOSendHttp(gather_.socket, held.data(), static_cast<uint32_t>(held.size()), nullptr);
  }
  Gathering(const Gathering&) = delete;
  Gathering& operator=(const Gathering&) = delete;

 private:
  Gather gather_;
  Gather* outer_;
};
}  // namespace

// The form processor runs on form bodies once it is installed.
int (*g_formProcessor)(RequestBlock* block, const char* form, uint32_t code) = ProcessForm;

namespace {
// Writes the two digits of a value 0-99.
char* TwoDigits(char* at, int v) {
  at[0] = static_cast<char>('0' + v / 10);
  at[1] = static_cast<char>('0' + v % 10);
  return at + 2;
}
}  // namespace

// Every answer carries two or three of these: the fields are written by hand
// when they are in their ordinary ranges, by the formatter otherwise.
std::string FormatHttpDate(const struct tm& t) {
  int year = t.tm_year + 1900;
  if (t.tm_mday >= 0 && t.tm_mday <= 99 && year >= 0 && year <= 9999 && t.tm_hour >= 0 && t.tm_hour <= 99 &&
      t.tm_min >= 0 && t.tm_min <= 99 && t.tm_sec >= 0 && t.tm_sec <= 99) {
    // The text has exactly 29 characters, as in "Sun, 06 Nov 1994 08:49:37 GMT". No ending zero is
    // written; the string is built from the length.
    char out[32];
    char* at = out;
    // The double remainder keeps the index inside the table: weekday 8 becomes 1 (Mon), and -1
    // becomes -1 + 7 = 6 (Sat). The month is folded the same way over 12.
    memcpy(at, kDays[(t.tm_wday % 7 + 7) % 7], 3);
    at += 3;
    *at++ = ',';
    *at++ = ' ';
    at = TwoDigits(at, t.tm_mday);
    *at++ = ' ';
    memcpy(at, kMonths[(t.tm_mon % 12 + 12) % 12], 3);
    at += 3;
    *at++ = ' ';
    at = TwoDigits(TwoDigits(at, year / 100), year % 100);
    *at++ = ' ';
    at = TwoDigits(at, t.tm_hour);
    *at++ = ':';
    at = TwoDigits(at, t.tm_min);
    *at++ = ':';
    at = TwoDigits(at, t.tm_sec);
    memcpy(at, " GMT", 4);
    at += 4;
    return std::string(out, static_cast<size_t>(at - out));
  }
  char out[64];
  // Fields outside the ranges may need more places or a sign: the year 12026 prints five digits,
  // and a second of -1 prints as "-1".
  snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[(t.tm_wday % 7 + 7) % 7],
           t.tm_mday, kMonths[(t.tm_mon % 12 + 12) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
           t.tm_sec);
  return out;
}

std::string HttpDateNow() {
  time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  return FormatHttpDate(t);
}

std::string FormatLongDate(const struct tm& t) {
  char out[64];
  // Hours 0 and 12 both leave 0 and show as 12, told apart by AM and PM; hour 13 shows as 01 with
  // PM.
  int hour = t.tm_hour % 12;
  if (hour == 0) hour = 12;
  snprintf(out, sizeof out, "%s %02d, %04d %02d:%02d:%02d %s", kLongMonths[(t.tm_mon % 12 + 12) % 12],
           t.tm_mday, t.tm_year + 1900, hour, t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
  return out;
}

std::string TimeText() {
  time_t now = time(nullptr);
  char buffer[64];
  ctime_r(&now, buffer);
  return buffer;
}

const char* VqxVEZOReasonPhrase(uint32_t code, char* out, size_t size) {
  for (const Phrase& p : kPhrases) {
    if (p.code == code) {
      CopyText(out, size, p.text);
      return out;
    }
  }
  static const char* kClasses[] = {"Reserved", "Informational", "Success", "Redirection",
                                   "Client Error", "Server Error"};
  // 410 / 100 = 4 gives "Client Error". 99 gives class 0 and 650 gives class 6, which is past the
  // table; both read "Reserved".
  uint32_t cls = code / 100;
  snprintf(out, size, "Status Code Class, %s, Code %d", cls <= 5 ? kClasses[cls] : "Reserved",
           static_cast<int>(code));
  return out;
}

// Stores a copy of the page in the block, where SendHttpStatus prefers it to the built-in one. The
// returned pointer holds only until ResponsePage changes. If either argument is null, nothing is
// stored.
const char* VqxVEZOResponsePage(RequestBlock* block, const char* page) {
  if (page != nullptr && block != nullptr) {
    block->ResponsePage.assign(page);
    return block->ResponsePage.c_str();
  }
  return kResponsePage;
}

// The status, header and content steps all ask this, so they agree on which answers may carry a
// body. A HEAD request gets none, whatever the code.
bool AnswerWithoutBody(const RequestBlock* block, uint32_t code) {
  return (code >= 100 && code < 200) || code == 204 || code == 304 || block->Method == M_HEAD;
}

// Returns 0 on success, 1 for a socket already closed, and otherwise the error of the failed send,
// after CloseHTTP has been called. An empty send returns before the held lines are looked at, so
// it does not push them out.
int VqxVEZOSendHttp(std::atomic<int>* socket, const void* data, uint32_t length, uint32_t* sent) {
  if (sent) *sent = 0;
  int s = socket->load();
  if (s == -1) return 1;
  if (length == 0) return 0;
  std::string joined;
  uint32_t ahead = 0;
  if (t_gather != nullptr && t_gather->socket == socket && !t_gather->held.empty()) {
    // The held header lines go first, in the same send.
    joined.swap(t_gather->held);
    // Keeps the held bytes out of the caller's count: with 120 held and 50 of data, 170 bytes sent
    // are reported as 50, and 100 bytes sent as 0.
    ahead = static_cast<uint32_t>(joined.size());
    joined.append(static_cast<const char*>(data), length);
    data = joined.data();
    length = static_cast<uint32_t>(joined.size());
  }
  ssize_t n = OSSend(s, data, length, 0);
  if (n < 1) {
    // errno is saved first, since the logging calls below may change it. A send that returned 0
    // may leave errno at 0; 1 is returned then, because callers read 0 as success.
    int e = errno;
    Error("VqxVEZOSendHttp");
    VEZO_TRACE(kDbgSocket, "%s[%d]: error %d\n", "VqxVEZOSendHttp", s, e);
    CloseHTTP(socket);
    return e != 0 ? e : 1;
  }
  if (static_cast<uint32_t>(n) != length)
    VEZO_TRACE(kDbgSocket, "%s[%d]: sent %d of %d\n", "VqxVEZOSendHttp", s, static_cast<int>(n),
               static_cast<int>(length));
  if (sent) *sent = static_cast<uint32_t>(n) > ahead ? static_cast<uint32_t>(n) - ahead : 0;
  return 0;
}

// Sends or holds one line with its line end added. The result is the reverse of VqxVEZOSendHttp: 1
// for success, 0 for a refused format or a failed send.
int VqxVEZOSendHttpString(std::atomic<int>* socket, const char* format, ...) {
  if (format == nullptr) {
    VEZO_TRACE(kDbgHttp, "%s: no format\n", "VqxVEZOSendHttpString");
    return 0;
  }
  // The whole format is checked before any argument is read, because a wrong specifier would make
  // va_arg read the wrong type. Only %s, %d and %3d pass; "%%" is refused as well. The loop below
  // relies on this and takes whatever is neither %s nor %d as %3d.
  for (const char* p = strchr(format, '%'); p != nullptr; p = strchr(p, '%')) {
    if (strncmp(p, "%s", 2) == 0 || strncmp(p, "%d", 2) == 0) {
      p += 2;
    } else if (strncmp(p, "%3d", 3) == 0) {
      p += 3;
    } else {
      VEZO_TRACE(kDbgHttp, "%s: format '%s' refused\n", "VqxVEZOSendHttpString", format);
      return 0;
    }
  }
  std::string line;
  va_list args;
  va_start(args, format);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      line += *p++;
      continue;
    }
    char number[32];
    if (p[1] == 's') {
      const char* v = va_arg(args, const char*);
      line += v ? v : "";
      p += 2;
    } else if (p[1] == 'd') {
      snprintf(number, sizeof number, "%d", va_arg(args, int));
      line += number;
      p += 2;
    } else {
      snprintf(number, sizeof number, "%3d", va_arg(args, int));
      line += number;
      p += 3;
    }
  }
  va_end(args);
  line += "\r\n";
  // A held line returns 1 although nothing has left yet; a failure to send it shows only in the
  // later body send or Flush. A closed socket is reported at once.
  if (t_gather != nullptr && t_gather->socket == socket) {
    if (socket->load() == -1) return 0;
    t_gather->held += line;
    return 1;
  }
  return VqxVEZOSendHttp(socket, line.data(), static_cast<uint32_t>(line.size()), nullptr) == 0 ? 1 : 0;
}

// For a status other than 200 that may have a body, the prepared answer is replaced by the
// response page. This happens ahead of the other headers, so the type they announce is the page's.
// The minor version stays 0 unless the extension has one of the two flags.
int SendHttpStatus(RequestBlock* block, uint32_t code) {
  int minor = 0;
  if (block->Extension != nullptr && (block->Extension->Flags & (VEZO_EXT_EXTENDED | VEZO_EXT_OPTIONS_STAR)))
    minor = block->HttpMinor;
  char phrase[96];
  VqxVEZOReasonPhrase(code, phrase, sizeof phrase);
  if (block->StatusCode != 200 && !AnswerWithoutBody(block, block->StatusCode)) {
    const char* page = block->ResponsePage.empty() ? kResponsePage : block->ResponsePage.c_str();
    block->Body.assign(page);
    block->HasBody = true;
    block->ResponseKind = 1;
    block->ResponseLength = static_cast<uint32_t>(block->Body.size());
    block->ResponseType.assign("text/html");
    block->ResponseFile.clear();
  }
  return VqxVEZOSendHttpString(&block->Socket, "HTTP/%d.%d %3d %s", 1, minor, static_cast<int>(code), phrase);
}

// Finds the first marker, in any letter case, and returns the name after it: 1 to 8 letters,
// digits or underscores, closed by ">". The first marker decides: if its name is bad, the result
// is empty and the search stops.
std::string DocFormName(std::string_view body) {
  static constexpr std::string_view kMarker = "<!.DOCFORM=";
  for (size_t at = 0; at + kMarker.size() <= body.size(); at++) {
    if (strncasecmp(body.data() + at, kMarker.data(), kMarker.size()) != 0) continue;
    size_t start = at + kMarker.size();
    size_t end = start;
    // The scan may take a ninth character, which is how a name that is too long is told from one
    // of exactly 8.
    while (end < body.size() && end - start <= 8 &&
           (isalnum(static_cast<unsigned char>(body[end])) || body[end] == '_'))
      end++;
    if (end == start || end - start > 8 || end >= body.size() || body[end] != '>') return {};
    return std::string(body.substr(start, end - start));
  }
  return {};
}

// Hands a body of kind 1 to the form processor, including a page SendHttpStatus has just put in
// place. SendHttpHeaders reads ResponseLength only after this call, so a length the processor
// stores there is the one announced. A nonzero result ends the answer.
int SendHttpForm(RequestBlock* block) {
  if (!block->HasBody || block->ResponseKind != 1) return 0;
  if (g_formProcessor == nullptr) return 0;
  return g_formProcessor(block, nullptr, HSE_REQ_SEND_GENERIC_FORM);
}

int SendHttpHeaders(RequestBlock* block) {
  if (!Open(block)) return 1;
  block->Sent = true;
  // A request without a version (or of another major version) gets no
  // status line and no headers; its body still goes out.
  if (block->HttpMajor != 1 || block->HttpMinor < 0) return 0;
  uint32_t code = block->StatusCode;
  if (!SendHttpStatus(block, code)) return 1;
  if (SendHttpForm(block) != 0) return 1;
  if (code == 401) {
    // The realm is copied under the lock and sent after its release, so a slow client does not
    // keep the lock held.
    std::string realm;
    {
      CriticalSection cs(2, kModule, __LINE__);
      realm = block->Ws->Realm;
    }
    VqxVEZOSendHttpString(&block->Socket, "WWW-Authenticate: Basic realm=\"%s\"", realm.c_str());
  }
  VqxVEZOSendHttpString(&block->Socket, "Date: %s", HttpDateNow().c_str());
  VqxVEZOSendHttpString(&block->Socket, "Server: %s/%d.%d", kServerName, 2, 1);
  // Worked out only now, because SendHttpStatus may have put a body in place and cleared the file.
  bool content = (block->HasBody || !block->ResponseFile.empty()) && !AnswerWithoutBody(block, code);
  if (code != 401 && content) {
    if (!block->ResponseType.empty())
      VqxVEZOSendHttpString(&block->Socket, "Content-type: %s", block->ResponseType.c_str());
    if (block->ResponseLength != 0)
      VqxVEZOSendHttpString(&block->Socket, "Content-length: %d", static_cast<int>(block->ResponseLength));
    if (code == 200 && !block->LastModified.empty())
      VqxVEZOSendHttpString(&block->Socket, "Last-modified: %s", block->LastModified.c_str());
  }
  if (!block->SetCookie.empty()) VqxVEZOSendHttpString(&block->Socket, "Set-Cookie: %s", block->SetCookie.c_str());
  for (const HeaderEntry& h : block->ExtraHeaders)
    if (!h.name.empty() && !h.value.empty())
      VqxVEZOSendHttpString(&block->Socket, "%s: %s", h.name.c_str(), h.value.c_str());
  return VqxVEZOSendHttpString(&block->Socket, "") ? 0 : 1;
}

// A body in memory goes before ResponseFile, and a file written in the request's memory before one
// on disk. A body of a kind other than 1 is not sent and gives 232.
int SendHttpContent(RequestBlock* block) {
  if (!Open(block)) return 1;
  // Every answer whose headers announced a body carries it (a 405 to PUT
  // included); HEAD, 1xx, 204 and 304 answers carry none.
  if (AnswerWithoutBody(block, block->StatusCode)) return 0;
  if (block->HasBody) {
    if (block->ResponseKind != 1) return 232;
    return VqxVEZOSendHttp(&block->Socket, block->Body.data(), static_cast<uint32_t>(block->Body.size()),
                           nullptr);
  }
  if (block->ResponseFile.empty()) return 0;
  if (const MemoryFile* page = FindMemoryFile(block, block->ResponseFile)) {
    // A page written in the request's memory, sent in the same pieces.
    uint32_t offset = block->FileOffset < page->length ? block->FileOffset : 0;
    int rc = 0;
    // 10000 bytes go out as 4096, 4096 and 1808; the first piece takes the held header lines
    // along. An offset at or past the end has become 0 above.
    while (offset < page->length && rc == 0) {
      uint32_t n = std::min<uint32_t>(4096, page->length - offset);
      rc = VqxVEZOSendHttp(&block->Socket, page->bytes + offset, n, nullptr);
      offset += n;
    }
    return rc;
  }
  int fd = open(block->ResponseFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long size = OSFileSize(fd);
  // In a file of 5000 bytes an offset of 1000 leaves 4000 to send, and one of 6000 falls back to
  // 0. A negative size also gives offset 0, and the loop below then sends nothing.
  long offset = block->FileOffset < static_cast<uint32_t>(size > 0 ? size : 0) ? block->FileOffset : 0;
  long remaining = size - offset;
  char* piece = static_cast<char*>(
      VqxVEZOCallocMemory(&block->Ws->Pool, &block->BlockTag, 1, 4096, kModule, __LINE__));
  int rc = 0;
  if (piece == nullptr) {
    rc = 1;
  } else {
    while (remaining > 0) {
      // The offset is passed in, so the file position does not matter. Reading 0 bytes while some
      // remain means the file got shorter after its size was taken, which counts as a failure.
      ssize_t n = pread(fd, piece, static_cast<size_t>(std::min<long>(4096, remaining)), offset);
      if (n <= 0) {
        rc = 1;
        break;
      }
      rc = VqxVEZOSendHttp(&block->Socket, piece, static_cast<uint32_t>(n), nullptr);
      if (rc != 0) break;
      offset += n;
      remaining -= n;
    }
    VqxVEZOFreeMemory(piece, kModule, __LINE__);
  }
  close(fd);
  return rc;
}

int SendHttpResponse(RequestBlock* block) {
  Gathering gathering(&block->Socket);
  int rc = SendHttpHeaders(block);
  if (rc == 0) rc = SendHttpContent(block);
  // Sends header lines that no body bytes took along, as for HEAD or 304. The destructor could not
  // return this result; an earlier error takes precedence over it.
  int flushed = gathering.Flush();
  return rc != 0 ? rc : flushed;
}

}  // namespace vezo
