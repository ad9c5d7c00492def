// Text, buffer and time helpers.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "framework/lib.h"

// The text is cut to 1023 characters. It is then passed as an argument to "%s", so a '%' produced
// by the formatting is not read as a conversion again. The newline is added here, so callers leave
// it out.
void die(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  agentlog_fprintf(stderr, "%s", text);
  std::fputc('\n', stderr);
  std::exit(1);
}

// A negative size is caught before the cast, which would turn it into a huge request.
void* newspace(int size) { return size < 0 ? nullptr : std::calloc(static_cast<size_t>(size), 1); }

// The buffer is zeroed and one byte longer than the text, so copying n bytes leaves it terminated.
// Null in gives null out.
char* newstr(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  auto* s = static_cast<char*>(std::calloc(n + 1, 1));
  if (s != nullptr) std::memcpy(s, text, n);
  return s;
}

// memmove lets the two ranges overlap. No terminator is added.
unsigned int bufcpy(char* to, const char* from, unsigned short count) {
  std::memmove(to, from, count);
  return count;
}

unsigned int zero_it(char* buffer, unsigned short count) {
  std::memset(buffer, 0, count);
  return count;
}

// Puts the tens digit in the high four bits: 59 becomes 5 * 16 + 9 = 89, which is 0x59.
int ctobcd(unsigned char* bytes, int count) {
  for (int i = 0; i < count; ++i)
    bytes[i] = static_cast<unsigned char>((bytes[i] / 10) * 16 + bytes[i] % 10);
  return count;
}

// Writes six bytes whatever count is, so out must have room for them; count matters only for the
// BCD step.
void unix_time_date(unsigned char* out, char mode, int count) {
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  out[0] = static_cast<unsigned char>(tm.tm_mon + 1);
  out[1] = static_cast<unsigned char>(tm.tm_mday);
  // Years count from 1900: 2024 is stored as 124.
  out[2] = static_cast<unsigned char>(tm.tm_year & 0xff);
  out[3] = static_cast<unsigned char>(tm.tm_hour);
  out[4] = static_cast<unsigned char>(tm.tm_min);
  out[5] = static_cast<unsigned char>(tm.tm_sec);
  // The cap keeps the conversion within the six bytes written above.
  if (mode == 1) ctobcd(out, count < 6 ? count : 6);
}

// The next call in the same thread overwrites the returned text.
char* asciitime() {
  static thread_local char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  if (asctime_r(&tm, text) == nullptr) text[0] = '\0';
  const size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return text;
}

// Needs a first call with a null text to set the position, and the buffer must be terminated by
// then, since its length is measured. buffer is ignored when text is given.
int append_buf(char* buffer, const char* text, unsigned int limit) {
  // The limit counts from the buffer remembered by the last call with a null
  // text, so repeated appends can never run past it.
  static thread_local char* start = nullptr;
  static thread_local char* pos = nullptr;
  if (text == nullptr) {
    start = pos = buffer;
    return 0;
  }
  if (pos == nullptr || *text == '\0') return -1;
  const size_t used = static_cast<size_t>(pos - start) + std::strlen(pos);
  const size_t add = std::strlen(text);
  // Keeps a byte for the terminator: with limit 10 and 3 characters used, 6 more fit but 7 are
  // refused, and nothing is written.
  if (used + add >= limit) return -1;
  std::memcpy(pos, text, add + 1);
  // pos now stands on the terminator, so the next append overwrites it and joins the texts.
  pos += add;
  return 0;
}

int match_pattern(const char* text, const char* pattern) {
  // Iterative wildcard match: on a mismatch go back to the last '*' and let
  // it take one more character. Same result as trying every run, in linear
  // space and without deep recursion.
  const char* t = text;
  const char* p = pattern;
  const char* star = nullptr;
  const char* star_text = nullptr;
  while (*t != '\0') {
    if (*p == '*') {
      star = p++;
      star_text = t;
    } else if (*p == '?' || (*p != '\0' && *p == *t)) {
      ++p;
      ++t;
    } else if (star != nullptr) {
      // For "aab" and "*ab", 'b' fails against the second 'a'; the '*' then takes the first 'a'
      // and "ab" matches from there.
      p = star + 1;
      t = ++star_text;
    } else {
      return -1;
    }
  }
  while (*p == '*') ++p;
  // The text is used up, so the pattern must be too, apart from trailing '*' that match nothing.
  return *p == '\0' ? 0 : -1;
}

int convert_intoid_to_str(char* out, unsigned int out_size, const int* ids,
                          unsigned int byte_count) {
  std::string s;
  for (unsigned i = 0; i < byte_count / 4; ++i) {
    if (i > 0) s += '.';
    s += std::to_string(ids[i]);
  }
  static constexpr char kPrefix[] = "1.3.6.1.4.1.";
  // The prefix ends in a dot, so 1.3.6.1.4.1.5 becomes "enterprises.5" while 1.3.6.1.4.10 stays as
  // it is.
  if (s.compare(0, sizeof kPrefix - 1, kPrefix) == 0) s.replace(0, sizeof kPrefix - 1, "enterprises.");
  // Checked after the shortening and before the copy, so a failed call leaves out unchanged.
  if (s.size() + 1 > out_size) return -1;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return 0;
}
