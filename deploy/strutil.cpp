/*
 * These are the text and buffer primitives that the rest of the namespace builds on. CString keeps
 * its storage in m_pBuffer and m_iBuffSize, which must change together: growth goes through
 * GetBuffer, and replacement through Empty followed by a new allocation. CBuffer moves one cursor
 * for both reading and writing, while TextParser cuts values out of a private copy, start pattern
 * first and stop pattern second. The free functions work on NUL-terminated texts, and the
 * case-blind ones share the helper lower.
 */
#include "deploy/strutil.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace torvex::deploy {

// ---- CString ----

CString& CString::operator=(const CString& other) {
  if (this == &other) return *this;
  Empty();
  // The copy is sized to the text and not to the other buffer: a 32-byte buffer holding "he" gives
  // a copy of size 3.
  if (other.m_pBuffer != nullptr) Assign(other.m_pBuffer);
  return *this;
}

// The storage comes from malloc or realloc, so it has to go back through free, which accepts null.
CString::~CString() { std::free(m_pBuffer); }

int CString::GetLength() const {
  if (m_pBuffer == nullptr) return 0;
  // The count is bounded by the buffer size, so it stays inside the buffer even when no NUL lies
  // there.
  return static_cast<int>(strnlen(m_pBuffer, static_cast<std::size_t>(m_iBuffSize)));
}

char* CString::GetBuffer(int n) {
  if (n < 0) return nullptr;
  // A request for 0 bytes still asks for 1, since realloc with size 0 may free the block and
  // return null, which would look like a failure. The block may move, so pointers taken earlier
  // are no longer valid after this call.
  void* p = std::realloc(m_pBuffer, n == 0 ? 1 : static_cast<std::size_t>(n));
  if (p == nullptr) return nullptr;
  m_pBuffer = static_cast<char*>(p);
  // Added bytes are zeroed, so a grown text stays terminated. Growing "hello" from 6 to 32 bytes
  // clears indexes 6 to 31.
  if (n > m_iBuffSize) std::memset(m_pBuffer + m_iBuffSize, 0, static_cast<std::size_t>(n - m_iBuffSize));
  m_iBuffSize = n;
  return m_pBuffer;
}

void CString::ReleaseBuffer(int n) {
  if (n == -1 || m_pBuffer == nullptr || n < -1) return;
  if (n + 1 < m_iBuffSize) m_pBuffer[n + 1] = '\0';
}

void CString::Empty() {
  std::free(m_pBuffer);
  m_pBuffer = nullptr;
  m_iBuffSize = 0;
}

void CString::Assign(const char* text) {
  if (text == nullptr) {
    Empty();
    return;
  }
  Assign(text, static_cast<int>(std::strlen(text)));
}

void CString::Assign(const void* bytes, int n) {
  // The bytes may lie inside this string's own buffer.
  std::string copy(static_cast<const char*>(bytes), n > 0 ? static_cast<std::size_t>(n) : 0);
  // The old buffer is dropped before the new one is allocated, so a negative n or a failed malloc
  // leaves the string empty with size 0.
  Empty();
  if (n < 0) return;
  m_pBuffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
  if (m_pBuffer == nullptr) return;
  std::memcpy(m_pBuffer, copy.data(), copy.size());
  m_pBuffer[n] = '\0';
  m_iBuffSize = n + 1;
}

CString& CString::Concat(const CString& other) {
  // The added text is copied first because other may be this same string, whose buffer GetBuffer
  // can move.
  const std::string add(other.m_pBuffer != nullptr ? other.m_pBuffer : "",
                        static_cast<std::size_t>(other.GetLength()));
  const int mine = GetLength();
  // The total includes the NUL: "tail" plus "!" gives 4 + 1 + 1 = 6, the text lands at index 4 and
  // the NUL at index 5. If GetBuffer fails, the string keeps its old text.
  const int total = mine + static_cast<int>(add.size()) + 1;
  if (GetBuffer(total) == nullptr) return *this;
  std::memcpy(m_pBuffer + mine, add.data(), add.size());
  m_pBuffer[total - 1] = '\0';
  return *this;
}

// ---- CBuffer ----

int CBuffer::AddToBuffer(const void* bytes, unsigned n) {
  // Testing n against m_Size first keeps the unsigned subtraction from wrapping. With size 5 and
  // position 3, n = 3 is refused because 3 > 2, and the position does not move.
  if (m_Buffer == nullptr || n > m_Size || m_CurrentPos > m_Size - n) return 1;
  if (n > 0) std::memcpy(m_Buffer + m_CurrentPos, bytes, n);
  m_CurrentPos += n;
  return 0;
}

int CBuffer::GetFromBuffer(void* out, unsigned n) {
  if (m_Buffer == nullptr || n > m_Size || m_CurrentPos > m_Size - n) return 1;
  if (n > 0) std::memcpy(out, m_Buffer + m_CurrentPos, n);
  m_CurrentPos += n;
  return 0;
}

unsigned CBuffer::GetNextLength(std::uint8_t delimiter) const {
  if (m_Buffer == nullptr || m_CurrentPos >= m_Size) return 0;
  // The scan stops on the last byte whether or not it is the delimiter, so adding 1 is right in
  // both cases. At position 3 of 5 with no delimiter left, i ends at 4 and the result is 2.
  unsigned i = m_CurrentPos;
  while (i < m_Size - 1 && m_Buffer[i] != delimiter) ++i;
  return i - m_CurrentPos + 1;
}

// ---- TextParser ----

TextParser::TextParser(const char* text, int length) {
  if (length < 0) length = 0;
  bufSize = length;
  buf = static_cast<char*>(std::calloc(static_cast<std::size_t>(length) + 32, 1));
  if (buf == nullptr) std::abort();
  if (text != nullptr && length > 0) std::memcpy(buf, text, static_cast<std::size_t>(length));
  startExtract = buf;
  endExtract = buf + length;
}

TextParser::~TextParser() { std::free(buf); }

int TextParser::StartExtractionAfter(const char* pattern) {
  if (pattern == nullptr) return -1;
  // The search runs over the whole copy up to its first NUL. When it fails, the previous window
  // start stays in force.
  char* found = std::strstr(buf, pattern);
  if (found == nullptr) return -1;
  startExtract = found + std::strlen(pattern);
  return static_cast<int>(startExtract - buf);
}

int TextParser::StopExtractionAt(const char* pattern, char* out, std::size_t out_size) {
  if (startExtract == nullptr || pattern == nullptr) return -1;
  char* found = std::strstr(startExtract, pattern);
  if (found == nullptr) return -1;
  endExtract = found;
  const std::size_t len = static_cast<std::size_t>(endExtract - startExtract);
  if (out != nullptr && out_size > 0) {
    const std::size_t n = len < out_size - 1 ? len : out_size - 1;
    std::memcpy(out, startExtract, n);
    out[n] = '\0';
  }
  // The full window length is returned even when the output was cut, so a result of out_size or
  // more tells the caller that text was lost.
  return static_cast<int>(len);
}

// ---- texts ----

namespace {
// tolower is only defined for unsigned char values and EOF, so a negative char must be converted
// first.
int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }
}  // namespace

char* strlwr(char* s) {
  for (char* p = s; *p != '\0'; ++p) *p = static_cast<char>(lower(*p));
  return s;
}

int stricmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const int d = lower(*a) - lower(*b);
    // Equal characters that are both NUL end the loop with 0; a shorter text differs at its NUL.
    if (d != 0 || *a == '\0') return d;
  }
}

int strnicmp(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const int d = lower(a[i]) - lower(b[i]);
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

const char* stristr(const char* s, const char* t) {
  if (s == nullptr || t == nullptr) return nullptr;
  std::string ls(s), lt(t);
  for (auto& c : ls) c = static_cast<char>(lower(c));
  for (auto& c : lt) c = static_cast<char>(lower(c));
  // Lowering changes no lengths, so an offset in the lowered copy is also valid in s.
  const auto at = ls.find(lt);
  return at == std::string::npos ? nullptr : s + at;
}

char* stristr(char* s, const char* t) {
  return const_cast<char*>(stristr(static_cast<const char*>(s), t));
}

char* itoa(int value, char* buffer, int base) {
  if (base < 2 || base > 36) return nullptr;
  char digits[40];
  int n = 0;
  const bool negative = value < 0 && base == 10;
  // Negating in unsigned arithmetic also covers the smallest int, whose positive counterpart does
  // not fit an int.
  unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  // Digits come out lowest first and are reversed below. The body runs at least once, so 0 gives
  // "0".
  do {
    const unsigned d = magnitude % static_cast<unsigned>(base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  const int total = n + (negative ? 1 : 0);
  if (buffer == nullptr) buffer = new char[static_cast<std::size_t>(total) + 1];
  int at = 0;
  if (negative) buffer[at++] = '-';
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at] = '\0';
  return buffer;
}

void Replace(char* s, char c, char d) {
  for (; *s != '\0'; ++s)
    if (*s == c) *s = d;
}

void RemoveChar(char* s, char c) {
  // The write position never passes the read position, so the text can be compacted in place.
  char* out = s;
  for (; *s != '\0'; ++s)
    if (*s != c) *out++ = *s;
  *out = '\0';
}

const char* FileDate(std::time_t t) {
  // The buffer is shared by all calls, so a caller that needs the text longer must copy it.
  static char buffer[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::snprintf(buffer, sizeof buffer, "%02d-%02d-%02d %02d:%02d%c", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                tm.tm_hour, tm.tm_min, tm.tm_hour > 12 ? 'p' : 'a');
  return buffer;
}

// ---- protocol texts ----

bool FindKeyValue(const std::string& text, const char* key, std::string& value, bool line_end) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return false;
  // The value begins right after the key, so key must include its "=". In "Request=Copy\nFile=a\n"
  // the key "File=" is found at 13, and the value runs from 18 to 19.
  const std::size_t start = at + std::strlen(key);
  const std::size_t end = text.find('\n', start);
  if (end == std::string::npos && line_end) return false;
  value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  return true;
}

bool LocalTimeText(const std::string& seconds, const char* fmt, std::string& out) {
  // Nineteen digits can still exceed a long long, which strtoll reports through errno; that is why
  // errno is cleared beforehand.
  if (seconds.empty() || seconds.size() > 19 ||
      seconds.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  const long long n = std::strtoll(seconds.c_str(), nullptr, 10);
  const std::time_t t = static_cast<std::time_t>(n);
  if (errno != 0 || static_cast<long long>(t) != n) return false;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999) return false;
  char text[256];
  const std::size_t len = std::strftime(text, sizeof text, fmt, &tm);
  // strftime returns 0 when the result does not fit the array, whose content is then unspecified.
  if (len == 0) return false;
  out.assign(text, len);
  return true;
}

// ---- white space ----

bool IsLinearWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\0'; }
bool IsNonLinearWhiteSpace(char c) { return c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == '\0'; }
bool IsWhiteSpace(char c) { return IsLinearWhiteSpace(c) || IsNonLinearWhiteSpace(c); }
bool IsEOL(char c) { return c == '\r' || c == '\n' || c == '\0'; }

const char* FindEOL(const char* s) {
  if (s == nullptr) return nullptr;
  for (; *s != '\0'; ++s)
    if (*s == '\r' || *s == '\n') return s;
  // The closing NUL is not reported as a line end here, although IsEOL accepts it.
  return nullptr;
}

const char* SkipEOL(const char* s) {
  if (s == nullptr || *s == '\0') return nullptr;
  return FindEOL(s);
}

const char* FindDelimiter(const char* s, char c) {
  if (s == nullptr) return nullptr;
  return std::strchr(s, c);
}

const char* SkipWhiteSpace(const char* s) {
  while (*s != '\0' && IsWhiteSpace(*s)) ++s;
  return s;
}

const char* SkipNonWhiteSpace(const char* s) {
  while (!IsWhiteSpace(*s)) ++s;
  return s;
}

const char* GetNthColumn(const char* s, int n) {
  // Each pass drops one column and the white space after it; n of 1 or less returns s unchanged.
  for (int i = 1; i < n; ++i) {
    if (!IsWhiteSpace(*s)) s = SkipNonWhiteSpace(s);
    s = SkipWhiteSpace(s);
  }
  return s;
}

void RemoveEOL(char* s) {
  char* lf = std::strchr(s, '\n');
  if (lf != nullptr) *lf = '\0';
}

std::string TrimBlanks(const std::string& s) {
  // NUL counts as linear white space, but a std::string may hold one as data, so both loops stop
  // at it.
  std::size_t begin = 0, end = s.size();
  while (begin < end && s[begin] != '\0' && IsLinearWhiteSpace(s[begin])) ++begin;
  while (end > begin && s[end - 1] != '\0' && IsLinearWhiteSpace(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

char* copy_text(char* dst, std::size_t size, const char* text) {
  if (dst == nullptr || size == 0) return dst;
  if (text == nullptr) text = "";
  // At most size - 1 characters are examined, which leaves room for the NUL.
  const std::size_t n = strnlen(text, size - 1);
  std::memcpy(dst, text, n);
  dst[n] = '\0';
  return dst;
}

}  // namespace torvex::deploy
