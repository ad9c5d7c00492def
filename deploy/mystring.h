// The deployment agent's text utilities: trimming and case, number
// conversions, splitting, tokens read from text files, key-value maps,
// substitution and templates, XML and URL escaping, dotted IPv4 addresses,
// 64-bit hexadecimal and XML date-time texts. Functions answer new values
// and leave their arguments alone unless they say "in place".
#pragma once

#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace torvex::deploy {

using StringMap = std::map<std::string, std::string>;

// ---- trimming, case, small conversions ----
// In place: trailing / leading blanks and tabs; answers the last kept character.
char* TrimRight(char* text);
char* TrimLeft(char* text);
// In place: blanks, tabs, newlines and carriage returns.
void TrimLeft(std::string& s);
void TrimRight(std::string& s);
void Trim(std::string& s);
std::string Trim(const std::string& s, int);  // trimmed copy (the int selects the copy form)
std::string TrimLeft(const std::string& s, char c);
std::string TrimRight(const std::string& s, char c);
void MakeLower(std::string& s);
std::string StrToLower(const std::string& s);
std::string PossAddSep(const std::string& text, char sep);
std::string itoStr(int v);
std::string ltoStr(long v);
long Strtol(const std::string& s);
int Strtoi(const std::string& s);
long StrHextol(const std::string& s);
bool StrIsNumeric(const std::string& s);
bool StrArgIs(const std::string& arg, const std::string& name, bool ignore_case);
char c2x(int v);

// ---- splitting ----
std::string BreakStrFirst(const std::string& text, char sep);
std::string BreakStrFirst(const std::string& text, const std::string& sep);
std::string BreakStrSecond(const std::string& text, char sep);
std::string BreakStrSecond(const std::string& text, const std::string& sep);
void ParseSepString(const std::string& text, std::string& first, std::string& second, std::string& third, char sep);
// Comma-separated parts as new character arrays (delete[]); missing parts null.
void ParseControlString(const char* text, char** first, char** second);
void ParseControlString(const char* text, char** first, char** second, char** third);
void ParseControlString(const char* text, char** first, char** second, char** third, char** fourth);
void GetDirAndFileNameFromURL(const std::string& url, std::string& first, std::string& second);
void ExtractToken(std::string& line, std::string& token, const std::string& delimiters);
void ExtractHead(std::string& text, std::string& head, const std::string& delimiter, bool flag);
void ExtractHeadPair(std::string& text, std::string& key, std::string& value, const std::string& delimiter,
                     char assign);
std::vector<std::string> LoadDelimVecFromString(const std::string& text, const std::string& delimiters);

// ---- files and parameters ----
std::string ReadWholeFile(const std::string& path);
long GetFileSize(const std::string& path);
int GetFilePermissions(const std::string& path);
// Throws std::string "Unable to generate filename at:<path>" when none is free.
std::string GenerateFilename(const std::string& dir, const std::string& base, const std::string& ext);
// The next token of a text file across lines (one reader at a time).
bool GetStrTok(std::FILE* file, std::string& token, const std::string& delimiters, bool skip_comments);
bool GetParam(std::FILE* file, std::string& out, const std::string& delimiters, bool skip_comments);
bool GetParam(std::FILE* file, long& out, const std::string& delimiters, bool skip_comments);
bool GetParam(std::FILE* file, double& out, const std::string& delimiters, bool skip_comments);
void GetParamReset();
bool GetParamS(const std::string& text, std::string& out, const std::string& delimiters, bool first);

// ---- maps and substitution ----
using Transform = std::string (*)(const std::string&);
void ExtractDelimFileData(std::FILE* file, StringMap& map, const std::string& delimiters, char assign,
                          Transform transform = nullptr);
void ExtractDelimStringData(const std::string& text, StringMap& map, const std::string& delimiters, char assign,
                            Transform transform = nullptr);
// Runs a program by argument vector and maps its output; throws std::string
// "Error: unable to execute command:..." or "Error: executing command:..."
// (a non-zero exit, unless accepted).
StringMap ExecCmdIntoMap(const std::vector<std::string>& argv, const std::string& delimiters, char assign,
                         bool accept_failure);
void MapSSCat(StringMap& map, const StringMap& other);
std::string stringReplace(const std::string& text, const std::string& find, const std::string& replace);
std::string MultiSub(const std::string& text, const std::string& find, const std::string& replace, bool digit_guard);
std::string StrProcessTemplates(const std::string& text, const StringMap& values, const StringMap& templates,
                                Transform transform = nullptr);
// Writes StrProcessTemplates' result to the file; false when it cannot.
bool ProcessTemplates(const std::string& path, const std::string& text, const StringMap& values,
                      const StringMap& templates, Transform transform = nullptr);

// ---- escaping, addresses, numbers, dates ----
std::string escapeXmlText(const std::string& s);
std::string unescapeXmlText(const std::string& s);
std::string escapeXmlCDATA(const std::string& s);
std::string unescapeXmlCDATA(const std::string& s);
std::string URLEscapeChar(unsigned char c);
std::string URLEncode(const std::string& s);
std::string GenerateDottedAddress(const std::string& text);
std::string GenerateDottedAddress(unsigned long v);
unsigned long IPStringToLong(const std::string& text);
std::string DecToHex64(const std::string& text, bool prefix);
std::string GenXMLDateTimeFromLong(std::time_t t);
std::string GenXMLDateTimeFromStr(const std::string& date, const std::string& time, int order);

}  // namespace torvex::deploy
