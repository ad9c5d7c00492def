// The generator of the agent's compiled MIB file: a tree of named objects
// (scalars and table columns, each with its package) whose interior nodes are
// named by one rule, written as a compiled MIB file, listed, and turned into
// one browse template per package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "webovant/MibWriter.h"

namespace webovant::gen {

struct Object {
  std::string name;
  std::vector<uint32_t> oid;   // without instance
  bool column = false;
  std::string package;         // the browse page it belongs to
  uint32_t syntax = 0;         // MibSyntax
};

// Every object the suite publishes: the three peers' tables, the NIC agent's
// variables and the standard system group, each with its syntax: the times
// of the system group are TimeTicks (the peers answer none: their registry
// items are numbers and octet strings), the objects of BinaryObjects binary,
// every other one plain.
std::vector<Object> SuiteObjects();
// The suite's octet strings that hold bytes, not text: addresses, dates,
// identifiers, maps and raw records.
const std::vector<std::string>& BinaryObjects();

// Builds the tree from the root 1 ("iso"). Interior nodes are named from the
// common word prefix of the object names below them: the parent of columns
// "<prefix>Entry", its parent "<prefix>Table", others "<prefix>Group"; a name
// already taken gets the node's sub-identifier appended (then its whole OID).
// An OID already present keeps its first name. A node that would read as a
// table of scalars gets its only child written a second time (see ToText).
MibTextNode BuildTree(const std::vector<Object>& objects);

// "name OID kind" a line, in file order, as the web agent classifies the file.
std::string Listing(const std::string& fileBytes);

// One browse template per package: every group, table and lone scalar tag the
// web agent makes from the file whose objects belong to the package.
std::map<std::string, std::string> BrowseTemplates(const std::string& fileBytes,
                                                   const std::vector<Object>& objects);

}  // namespace webovant::gen
