// webmibgen: writes the web agent's compiled MIB files.
//   webmibgen suite OUT.bin [BROWSE_DIR]   every object of the suite; with a
//                                          directory, browse_<package>.tpl there
//   webmibgen text IN.txt OUT.bin          from an indented text tree
//                                          ("name subId [plain|binary|time]" a
//                                          line, two blanks a level)
//   webmibgen list FILE.bin                name, OID and kind of every node
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "webovant/Errors.h"
#include "webovant/tools/MibGen.h"

namespace {

// Exit status 2 marks a wrong command line, 1 a command that failed.
int Usage() {
  std::cerr << "usage: webmibgen suite OUT.bin [BROWSE_DIR] | text IN.txt OUT.bin | list FILE.bin\n";
  return 2;
}

// Binary mode keeps the bytes as they are. An empty file is a success with an empty string; false
// means the file could not be opened.
bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Writes beside the target and renames, so a failed write leaves an existing target as it was. The
// inner block closes the stream before the rename.
bool WriteFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // From here on argv[2] exists, which the handler at the end relies on as well.
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  try {
    if (cmd == "suite" && (argc == 3 || argc == 4)) {
      auto objects = webovant::gen::SuiteObjects();
      // The objects are kept for BrowseTemplates(): the tags come from the finished bytes, but
      // only the objects know their package.
      std::string bytes = webovant::WriteMibFile(webovant::gen::BuildTree(objects));
      if (!WriteFile(argv[2], bytes)) {
        std::cerr << "webmibgen: cannot write " << argv[2] << "\n";
        return 1;
      }
      if (argc == 4) {
        for (const auto& [package, page] : webovant::gen::BrowseTemplates(bytes, objects)) {
          // The directory must exist already, since opening a stream does not create it. The MIB
          // file is written by now and stays if a page fails.
          const std::string path = std::string(argv[3]) + "/browse_" + package + ".tpl";
          if (!WriteFile(path, page)) {
            std::cerr << "webmibgen: cannot write " << path << "\n";
            return 1;
          }
        }
      }
      return 0;
    }
    if (cmd == "text" && argc == 4) {
      std::string text;
      webovant::MibTextNode root;
      // The text is parsed only if it could be read; both failures share one message.
      if (!ReadFile(argv[2], &text) || !webovant::ParseMibText(text, &root)) {
        std::cerr << "webmibgen: " << argv[2] << ": not an indented tree\n";
        return 1;
      }
      return WriteFile(argv[3], webovant::WriteMibFile(root)) ? 0 : 1;
    }
    if (cmd == "list" && argc == 3) {
      std::string bytes;
      if (!ReadFile(argv[2], &bytes)) {
        std::cerr << "webmibgen: cannot read " << argv[2] << "\n";
        return 1;
      }
      std::cout << webovant::gen::Listing(bytes);
      return 0;
    }
  } catch (const std::exception&) {
    std::cerr << "webmibgen: " << argv[2] << ": damaged file\n";
    return 1;
  }
  // Reached by an unknown command or a wrong number of arguments, such as list with two files.
  return Usage();
}
