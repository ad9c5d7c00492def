// Small building blocks of the deployment agent: a heap string with an
// explicit buffer size, a cursor over a caller's byte buffer, a text parser
// with an extraction window, the exception of the link code and the NIC table,
// and helpers for NUL-terminated texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace torvex::deploy {

// A heap string whose buffer size is kept apart from its text length.
class CString {
 public:
  CString() = default;
  explicit CString(const char* text) { Assign(text); }
  CString(const CString& other) { *this = other; }
  CString& operator=(const CString& other);
  virtual ~CString();

  int GetSize() const { return m_iBuffSize; }
  int GetLength() const;
  // Resizes the buffer to n bytes, keeping its content; null (and nothing
  // changed) when that fails.
  char* GetBuffer(int n);
  // n == -1: nothing; otherwise the character at n + 1 becomes NUL when it
  // lies inside the buffer.
  void ReleaseBuffer(int n);
  operator const char*() const { return m_pBuffer; }
  const char* c_str() const { return m_pBuffer; }
  char* data() { return m_pBuffer; }
  bool IsEmpty() const { return m_pBuffer == nullptr || m_pBuffer[0] == '\0'; }
  void Empty();
  void Assign(const char* text);
  void Assign(const void* bytes, int n);
  CString& Concat(const CString& other);
  CString& operator+=(const CString& other) { return Concat(other); }

 private:
  char* m_pBuffer = nullptr;
  int m_iBuffSize = 0;
};

// A cursor over a buffer the caller owns (never copied, never freed).
class CBuffer {
 public:
  CBuffer(void* buffer, unsigned size) : m_Size(size), m_Buffer(static_cast<std::uint8_t*>(buffer)) {}
  void Reset() { m_CurrentPos = 0; }
  // 1 when the bytes do not fit (nothing copied), else 0.
  int AddToBuffer(const void* bytes, unsigned n);
  int GetFromBuffer(void* out, unsigned n);
  // Bytes from the position up to and including the first delimiter (or to
  // the end of the buffer); 0 at the end or without a buffer.
  unsigned GetNextLength(std::uint8_t delimiter) const;
  unsigned Length() const { return m_CurrentPos; }
  unsigned Size() const { return m_Size; }
  std::uint8_t* GetBuffer() const { return m_Buffer; }

 private:
  bool m_NeedToDelete = false;
  unsigned m_Size = 0;
  unsigned m_CurrentPos = 0;
  std::uint8_t* m_Buffer = nullptr;
};

// A copy of a text with an extraction window.
class TextParser {
 public:
  // length counts the text's NUL; the copy has 32 more (zero) bytes, so it
  // is always terminated whatever the text held.
  TextParser(const char* text, int length);
  ~TextParser();
  TextParser(const TextParser&) = delete;
  TextParser& operator=(const TextParser&) = delete;

  // Searches from the start of the copy; -1 when absent, else the offset of
  // the window's new start.
  int StartExtractionAfter(const char* pattern);
  // -1 without a window start or when the pattern is absent; else ends the
  // window at the match, copies the window (cut to out_size - 1 characters)
  // with a NUL into out when given, and answers the window's length.
  int StopExtractionAt(const char* pattern, char* out, std::size_t out_size);

 private:
  char* buf = nullptr;
  char* startExtract = nullptr;
  char* endExtract = nullptr;
  int bufSize = 0;
};

// Thrown by value by the link code and the NIC table.
class CGenException {
 public:
  CGenException(int error_no, int line, const char* file_name, const char* text)
      : m_pszText(text), m_pszFileName(file_name), m_iFileLine(line), m_iErrorNo(error_no) {}
  CGenException(const CGenException&) = default;
  virtual ~CGenException() = default;
  const char* GetText() const { return m_pszText; }
  const char* GetFileName() const { return m_pszFileName; }
  int GetFileLine() const { return m_iFileLine; }
  int GetErrorNo() const { return m_iErrorNo; }

 private:
  const char* m_pszText;
  const char* m_pszFileName;
  int m_iFileLine;
  int m_iErrorNo;
};

// ---- NUL-terminated texts ----
char* strlwr(char* s);
int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, std::size_t n);
// Position in s of the first occurrence of t, compared without case; null when none.
const char* stristr(const char* s, const char* t);
char* stristr(char* s, const char* t);
// Base 2 to 36 (else null); "-" only for a negative value in base 10, other
// bases take the value as unsigned. A null buffer is replaced by a new one of
// the exact size (new[], freed by the caller with delete[]); a given buffer
// must hold 34 bytes.
char* itoa(int value, char* buffer, int base);
void Replace(char* s, char c, char d);
void RemoveChar(char* s, char c);
// UTC "MM-DD-YYYY HH:MMx" (x: 'p' after 12 o'clock, else 'a'), in one buffer
// that each call overwrites.
const char* FileDate(std::time_t t);

// ---- white space (NUL is a member of every set) ----
bool IsLinearWhiteSpace(char c);     // blank, tab
bool IsNonLinearWhiteSpace(char c);  // CR, LF, VT, FF
bool IsWhiteSpace(char c);
bool IsEOL(char c);                  // CR, LF
const char* FindEOL(const char* s);
const char* SkipEOL(const char* s);
const char* FindDelimiter(const char* s, char c);
// First position that is not white space; stops at the end of the text.
const char* SkipWhiteSpace(const char* s);
// First white-space position, or the end.
const char* SkipNonWhiteSpace(const char* s);
// Start of the n-th white-space separated column, counted from 1.
const char* GetNthColumn(const char* s, int n);
// Cuts s at its first line feed.
void RemoveEOL(char* s);
// s without the blanks and tabs around it.
std::string TrimBlanks(const std::string& s);

// ---- protocol texts ("Key=value" lines) ----
// The value after the first occurrence of key, up to the next line feed.
// False when the key is absent, or when line_end is set and no line feed
// follows (a value without one then runs to the end of the text).
bool FindKeyValue(const std::string& text, const char* key, std::string& value, bool line_end = true);

// A seconds count given as decimal text (digits only) as local time in
// strftime's form fmt. False, out unchanged, when the text is not such a
// number, does not fit a time, or its local time has no four-digit year.
bool LocalTimeText(const std::string& seconds, const char* fmt, std::string& out);

// printf into a string (at most 4095 characters).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Copies text into a buffer of size bytes, cut and NUL-terminated (nothing
// when size is 0). Answers dst.
char* copy_text(char* dst, std::size_t size, const char* text);

}  // namespace torvex::deploy
