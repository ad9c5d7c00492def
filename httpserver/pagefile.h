// Page files, file-name stacks, the URL search and the form processor: the
// calls the form, tag and request units make of each other.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "httpserver/vezd.h"

namespace vezo {

// A file of a request kept in its memory under the file's name: a tag file
// (what a tag wrote, read back as a form, from the tag's run to the end of
// its processing) or a generated page that goes when the request ends. It
// never needs a descriptor and no other request sees it.
struct MemoryFile {
  MemoryFile* next;
  char name[260];
  char* bytes;        // pool block of capacity bytes
  uint32_t length;
  uint32_t capacity;
  time_t written;     // when its writer closed it
};

// One logically open file; linked into the instance's list (a tag file in
// memory is not: it holds no descriptor).
struct PageFile {
  PageFile* next;
  RequestBlock* owner;
  char name[260];
  uint32_t id;
  char* buffer;     // read mode: 8192 bytes
  int capacity;
  int held;
  int position;
  char mode[8];     // "rb" or "wb"; 'w' becomes 'a' once closed behind the owner's back
  long consumed;    // file offset past the buffered bytes
  int writes;
  FILE* stream;
  int error;        // 0, an errno of a failed open, or -1 once a read reached the end
  MemoryFile* memory;   // a tag file in memory: written to, or read from its bytes
};

// Opens a file; "rb" of the name of one of the request's tag files in memory
// reads that.
PageFile* OpenPageFile(RequestBlock* block, const char* name, const char* mode);
// Opens a new file of the request in memory for writing ("wb"); none
// without memory.
PageFile* OpenMemoryPageFile(RequestBlock* block, const char* name);
// The request's file in memory of that name, or none.
MemoryFile* FindMemoryFile(RequestBlock* block, std::string_view name);
// Forgets a file in memory and gives its memory back.
void DropMemoryFile(RequestBlock* block, std::string_view name);
void ClosePageFile(PageFile** file);
void CloseRequestPageFiles(RequestBlock* block);
// The next byte (0..255), or -1 at the end of the file.
int ReadPageByte(PageFile* file);
void UnreadPageByte(PageFile* file, int byte);
// The next token (length; 0 at the end).
int ReadPageToken(PageFile* file, char* buffer, int size);
int WritePageText(PageFile* file, const char* text, size_t length);
int WritePageText(PageFile* file, const char* text);

bool StripSuffix(std::string& text, std::string_view suffix);
// 1 pushed, -1 pushed although missing (keepMissing), 0 not pushed (on the
// stack already, missing, no memory).
int VqxVEZOPushFileName(RequestBlock* block, pvector<pstring>& stack, const std::string& name, bool keepMissing);
void VqxVEZOPopFileName(pvector<pstring>& stack);
void AddFormTag(RequestBlock* block, const char* name, const char* value);

// The stored member (or its ".frm" twin of a ".htm" name) of a ZIP archive:
// 1 with the file positioned at its data.
int FindArchiveMember(int fd, std::string_view member, std::string* entryName, uint32_t* size);
// Extracts a member into the request's cache directory (deleted when the
// request ends); 1 found.
int ExtractArchiveMember(RequestBlock* block, const std::string& archive, std::string_view member,
                         const std::string& alias, std::string* out);

// Receives the search-path display.
struct SearchWriter {
  virtual void Write(const std::string& text) = 0;
  virtual ~SearchWriter() = default;
};
int VqxVEZOSearchHtmlForm(RequestBlock* block, VEZOIsapiReference* ext, std::string* path, std::string* relative,
                          std::string* alias, bool* requestedHtm, bool* fromCache, SearchWriter* writer, int mode);

// HTML text of a value (& < > " ').
std::string Escaped(std::string_view text);
// A value for a double-quoted JavaScript string.
std::string JsEscaped(std::string_view text);

// ------------------------------------------------------------------ forms

// Nesting bound of tag outputs, includes and parameters.
inline constexpr int kFormDepthLimit = 16;

int VqxVEZOProcessHtmlForm(RequestBlock* block, uint32_t code, int search, const char* file,
                           const VEZOExportedTag* tags, PageFile* output, uint32_t* result, int argument);
// Decodes %XX (and "+" when plus holds it) in place.
void DecodeFormText(std::string& text, const char* plus);
// The decoded argument text of a GET (query) or POST (content); null for
// other methods. QUERY_STRING stays as received.
const char* GetRequestArguments(RequestBlock* block, const char* plus);
// The value after key ("name=") in the decoded arguments; the last piece wins.
const char* LookupParameter(RequestBlock* block, const char* key);
// Writes formatted text to the request's open tag file.
int WriteTagFile(IsapiECB* ecb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The built-in tag table (45 entries and the end).
const VEZOExportedTag* BuiltinTags();
// The same string escaped for a form argument ("&" and "=" as %25XX, spaces as "+").
std::string FormEscaped(std::string_view text);
// SetObjectWorkingSet: 1, or 1015 to ask for the login page.
uint32_t SetObjectWorkingSet(RequestBlock* block, const char* arguments, std::string* out);
uint32_t VqxVEZOAddManagementServer(WorkingSet* ws, uint32_t segment, const char* host, uint32_t address,
                                    uint32_t port, bool reset);
void ModifyManagementServer(WorkingSet* ws, uint32_t segment, uint32_t address, uint32_t port, const char* text);
// Held URLs of the debug page.
void HoldUrl(WorkingSet* ws, const char* url, bool hold);

// --------------------------------------------------------- debug module

void DebugToggleCategory(const char* line);
std::string DebugCategoryList();
void DebugHexDump(std::string* out, const char* title, const void* data, size_t size);
std::string DebugCategoryForm();
void DebugCategoryFormInput(const char* text);
void DebugOpen(const char* console, const char* path, int mode);
void DebugConsole();
// Opens the process's debug file when one is asked for (the start-up record's
// DebugOptions or an installed debug form) and runs debug.ini.
void VqxVEZOOpenDebugFile(const VEZOConfiguration* cfg);
void DeleteOldDebugFiles(WorkingSet* ws);
// The debug file's text from its write position round to it again.
std::string DebugFileText(const std::string& path);
// The printer: output appended to a file ("LPT1:" one in the data
// directory); "none" turns it off.
void DebugSetPrinter(const char* name);
// Test seam: console streams.
void DebugSetConsoleStreams(FILE* in, FILE* out);

// ---------------------------------------------------------- INI and home page

void VqxVEZOSaveVqxvezdIniFile(WorkingSet* ws);
struct HomePageFile {
  std::string name;
  uint32_t mode;
};
std::vector<HomePageFile> HomePageFiles(std::string_view iniText);
// "Version=<major>.<minor>" in the first 8192 bytes; false when none.
bool HomePageVersion(const std::string& path, uint32_t* major, uint32_t* minor);
int CheckHomePageVersion(const std::string& source, const std::string& target, bool newer);
void RefreshHomePageFiles(WorkingSet* ws);
struct ComponentIni {
  std::string file;
  std::vector<std::pair<std::string, std::string>> keys;   // Name, Description, ...
};
struct AgentExtension {
  std::string name, directory;
  std::vector<ComponentIni> files;
};
std::vector<AgentExtension> AgentConfiguration(WorkingSet* ws);
ComponentIni ParseComponentIni(const std::string& file, std::string_view text);

}  // namespace vezo
