// The web agent's resource texts (messages and settings, fetched by IDS_
// identifier) and the small platform services its code expects: integer
// settings, the refresh timeout, the local SNMP community, number-to-text
// conversion with a radix, case-insensitive comparison and a wildcard
// directory search that fills a fixed file-information record.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace webovant {

enum ResourceId : int {
  IDS_NO_DATA = 200,
  IDS_MIB_FILE_NOT_FOUND = 201,
  IDS_OUT_OF_MEMORY = 202,
  IDS_MIB_BIN_READ_ERROR = 203,
  IDS_SYS_DIR_NOT_FOUND = 204,
  IDS_HTML_OPEN_ERR = 205,
  IDS_HTML_CREATE_ERR = 206,
  IDS_TMPL_NOT_TMPL = 207,
  IDS_TMPL_OPEN_ERR = 208,
  IDS_UNKNOWN_VQX_TAG = 209,
  IDS_BAD_CAST = 210,
  IDS_INTERNAL_ERROR = 211,
  IDS_SNMP_CONNECT_ERR = 212,
  IDS_UNKNOWN_ERROR = 213,
  IDS_ERROR_REPORTED = 214,
  IDS_ERROR_ENCOUNTERED = 215,
  IDS_INCLUDE_OPEN_ERR = 216,
  IDS_EXT_DESCRIPTION = 217,
  IDS_BAD_DATA = 218,
  IDS_AGENT_NAME = 220,
  IDS_VQXMGMT_KEY = 221,
  IDS_SNMP_COMMUNITY_KEY = 222,
  IDS_TEMP_SUBDIR = 223,
  IDS_DEFAULT_ROOT = 224,
  IDS_REGISTRY_KEY = 225,
  IDS_ISAPI_SUBDIR = 226,
  IDS_SNMP_COMPUTER = 227,
  IDS_TEMPLATE_EXTENSION = 229,
  IDS_HTTP_PORT_KEY = 230,
  IDS_MIB_BIN = 231,
  IDS_HTML_EXTENSION = 232,
  IDS_ITERATION_ONE = 233,
  IDS_RUNNING_EVENT = 234,
  IDS_HTTPPORT_ID = 235,
  IDS_DESKTOP_SNMP_KEY = 236,
  IDS_ENGLISH = 237,
  IDS_JAPAN = 238,
  IDS_REGISTRATION_STR = 239,
  IDS_TIMEOUT = 240,
  IDS_CIRCULAR_INCLUDE_FILE = 241,
  IDS_MIB_BIN_DUPLICATE = 242,
  IDS_TORVEX_MIB_BIN = 243,
  IDS_MENU_EXTENSIONS = 244,
  IDS_EXTENSIONS_DIR = 245,
  IDS_CONFIG_OPEN_ERR = 246,
  IDS_CONFIG_FILE = 247,
  IDS_EXT_CONFIG_FILE = 248,
  IDS_CONFIG_READ_ACCESS = 249,
  IDS_CONFIG_DEFAULT = 250,
  IDS_CONFIG_WRITE_ACCESS = 251,
  IDS_CONFIG_GROUPS = 252,
  IDS_ENGLISH_DIRECTORY = 253,
  IDS_JAPAN_DIRECTORY = 254,
  IDS_FRENCH_DIRECTORY = 255,
  IDS_GERMAN_DIRECTORY = 256,
  IDS_SPANISH_DIRECTORY = 257,
  IDS_ITALIAN_DIRECTORY = 258,
  IDS_MIB2_DIRECTORY = 259,
  IDS_NET_DIRECTORY = 260,
  IDS_POST_ERROR_PAGE = 261,
  IDS_SET_CACHE_PAGE = 262,
  IDS_PROPERTY_DESC = 263,
  IDS_SERVICE_KEY = 264,
  IDS_IMAGE_PATH = 265,
  IDS_TEMP_DIR_ERROR = 266,
  IDS_SNMP_VQXSNMP_KEY = 267,
  IDS_SNMP_ERROR_PAGE = 268,
  IDS_TPF_EXTENSION = 269,
  IDS_FORM_EXTENSION = 270,
  IDS_EXT_INI_FILE = 271,
  IDS_CONFIG_CONFIG = 272,
  IDS_INI_START_JX = 273,
  IDS_INI_START_VQX = 274,
  IDS_INI_CFG_NAME = 275,
  IDS_INI_CFG_MANUFACTURER = 276,
  IDS_INI_CFG_DESCRIPTION = 277,
  IDS_INI_CFG_LINK = 278,
  IDS_INI_CFG_MIB = 279,
  IDS_INI_CFG_MENU = 280,
  IDS_INI_CFG_CONTENTS = 281,
  IDS_INI_CFG_INDEX = 282,
  IDS_INI_CFG_MAP = 283,
  IDS_VYR_CONFIG = 284,
  IDS_EXPTAG_INSTCOMP = 285,
  IDS_STARTUP_LOG = 286,
  IDS_WEBHELP_PARAM_START = 287,
  IDS_WEBHELP_PARAM_END = 288,
  IDS_WEBHELP_NAME_EQ_NAME = 289,
  IDS_WEBHELP_VALUE_START = 290,
  IDS_WEBHELP_VALUE_END = 291,
  IDS_LOGMSG_BADHELPPATH = 292,
  IDS_LOGMSG_FILEOPENERR = 293,
  IDS_WEBHELP_LIST_START = 294,
  IDS_WEBHELP_LIST_END = 295,
  IDS_WEBHELP_ITEM_START = 296,
  IDS_LOGMSG_BADHELPFILE = 297,
  IDS_WEBOV_SYS_DIR = 298,
  IDS_LOGMSG_NOHELPFOUND = 299,
  IDS_HELP_CONTENTS_FILE = 300,
  IDS_HELP_INDEX_FILE = 301,
  IDS_HELP_MAP_FILE = 302,
  IDS_LOGMSG_DIRCREATEERR = 303,
  IDS_WEBHELP_LOCAL = 304,
  IDS_HELP_FILE_LOG = 305,
  IDS_INI_CFG_VERSION = 306,
  IDS_EXPTAG_SNMPTAGS = 307,
  IDS_TAGMODE_RAW = 308,
  IDS_TAGMODE_ACCESS = 309,
  IDS_AGENT_NOT_INIT = 400,
  IDS_SERVER_NO_START = 401,
  IDS_USAGE = 402,
};

struct ResourceEntry {
  int id;
  const char* name;
  const char* text;
};

// The two tables (constant data), with their sizes.
extern const ResourceEntry kMessageTable[];
extern const int kMessageCount;
extern const ResourceEntry kSettingsTable[];
extern const int kSettingsCount;

// The message with that identifier; "" when there is none.
std::string MessageText(int id);
// The settings table first, then the messages; "" when neither has it.
std::string ResourceText(int id);
// atoi of ResourceText(id); the key (a registry key elsewhere) is unused.
int ResourceInt(int id, int key = 0);
// IDS_TIMEOUT (milliseconds) in whole seconds, computed once and held.
int RefreshTimeoutSeconds();
// The community of the local SNMP daemon with its read-write flag, looked up
// once and held (a failed look-up is tried again next time); true when it is
// not empty. The community never appears in any message.
bool LocalCommunity(std::string& out, bool* readWrite);
// Test seam: forget the held timeout and community.
void ResetHeldSettings();

// Number to text in radix 2..16 (upper-case digits) into buffer (at least 34
// bytes for 32-bit values). Any other radix writes "" and one log line.
char* ultoa(unsigned long value, char* buffer, int radix);
char* utoa(unsigned int value, char* buffer, int radix);
char* ltoa(long value, char* buffer, int radix);
char* itoa(int value, char* buffer, int radix);

int stricmp(const char* a, const char* b);
int strnicmp(const char* a, const char* b, size_t n);
char* strupr(char* text);
int SystemDirectory(char* buffer, int length);
// Lower-cases a path as the agent's file names are, leaving the system root's
// own prefix (TORVEX_ROOT) as it stands.
std::string LowerSystemPath(const std::string& path);
// Where the part of path below the system root's own prefix begins (0 when
// the path does not begin with the root). Every search of a request's path
// for a word of its own (the agent's directory, the remote marker, an
// extension, the query's "?") looks there only: a root whose path holds such
// a word keeps its pages.
size_t BelowSystemRoot(const std::string& path);
// Where word first stands in path at or after from, below the system root's
// own prefix (ignoreCase: without regard to ASCII case); npos when it does not.
size_t FindBelowSystemRoot(const std::string& path, const std::string& word, size_t from = 0,
                           bool ignoreCase = false);

// Directory search with a wildcard pattern (fnmatch, no flags).
struct _finddata_t {
  uint32_t attrib;   // the file's mode word (0x4000: a directory)
  time_t time_create;
  time_t time_access;
  time_t time_write;
  uint32_t size;
  char name[260];
};
// "dir/pattern": a handle (>= 0) filled with the first match, or -1. Each
// handle keeps its own directory and pattern, so searches may be nested.
intptr_t _findfirst(const char* pattern, _finddata_t* out);
int _findnext(intptr_t handle, _finddata_t* out);
int _findclose(intptr_t handle);

}  // namespace webovant
