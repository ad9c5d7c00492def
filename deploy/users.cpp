/*
 * Turns the output of `who` into a list of login names, compares it with the list of the previous
 * check and sends the server an UpdateUser request. GetLoggedInUsers drives that chain through
 * get_changes and get_users down to parse_who, while CheckLoggedInState bypasses it and sends the
 * console user alone. The remembered list is one process-wide static that get_changes reads and
 * replaces, so calls must not overlap.
 */
#include "deploy/users.h"

#include <algorithm>

#include "deploy/event.h"
#include "deploy/runner.h"
#include "deploy/sysinfo.h"
#include "deploy/trace.h"

namespace torvex::deploy {

namespace {

std::vector<std::string>& previous() {
  static std::vector<std::string> list;
  return list;
}

bool has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> parse_who(const std::vector<std::string>& lines) {
  std::vector<std::string> users;
  for (const std::string& line : lines) {
    // The cut comes first, so a name that runs past character 30 is shortened, and a blank line
    // yields no name.
    const std::string cut = line.substr(0, 30);
    const std::size_t start = cut.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    const std::string name = cut.substr(start, cut.find_first_of(" \t\r\n", start) - start);
    if (!name.empty() && !has(users, name)) users.push_back(name);
  }
  return users;
}

std::vector<std::string> get_users() {
  const ToolOutput out = tools().run("who", {}, 4095);
  if (!out.started) return {};
  return parse_who(out.lines);
}

std::vector<UserChange> get_changes() {
  std::vector<std::string> current = get_users();
  std::vector<UserChange> changes;
  for (const auto& name : previous())
    if (!has(current, name)) changes.push_back({name, 0});
  for (const auto& name : current)
    if (!has(previous(), name)) changes.push_back({name, 1});
  // Replaced last, because both loops compare against the old list: {ann, bob} followed by {bob,
  // cy} gives ann with 0 and cy with 1.
  previous() = std::move(current);
  return changes;
}

void reset_users() { previous().clear(); }

void GetLoggedInUsers(EventLink& link) {
  const std::vector<UserChange> changes = get_changes();
  if (changes.empty()) return;
  std::string value;
  for (const auto& c : changes) {
    Trace.Out(17, "%s %s\n", c.action == 1 ? "adding" : "removing", c.name.c_str());
    // Departures add nothing, so a change made of departures alone sends an empty value.
    if (c.action == 1) value += (value.empty() ? "" : ",") + c.name;
  }
  link.Send(("Request=UpdateUser\nLogged-On-User=" + value + "\n").c_str());
}

void CheckLoggedInState(EventLink& link) {
  std::string user;
  if (GetLoggedOnUser(user)) {
    Trace.Out(17, "Logged-on User: %s\n", user.c_str());
  } else {
    Trace.Out(17, "No user logged on!\n");
    user.clear();
  }
  link.Send(("Request=UpdateUser\nLogged-On-User=" + user + "\n").c_str());
}

}  // namespace torvex::deploy
