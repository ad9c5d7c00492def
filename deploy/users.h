// The logged-in user watch of the deployment agent: the server is told the
// console user after each registration answer, and who arrived whenever the
// connection was idle through a 5 s wait.
#pragma once

#include <string>
#include <vector>

namespace torvex::deploy {

class EventLink;

struct UserChange {
  std::string name;
  int action;  // 0 the user left, 1 the user arrived
};

// The login names of `who` output lines, in order of first appearance,
// without duplicates (at most 30 characters of each line are read).
std::vector<std::string> parse_who(const std::vector<std::string>& lines);
// The current login names (empty when `who` cannot be started).
std::vector<std::string> get_users();
// Departures (in the previous list's order), then arrivals (in the current
// list's order); the current list replaces the previous one.
std::vector<UserChange> get_changes();
// Forgets the previous list (tests).
void reset_users();
// The idle check: "Request=UpdateUser" with the arriving users joined by ","
// when anything changed.
void GetLoggedInUsers(EventLink& link);
// The console user (LOGNAME), or an empty value, in "Request=UpdateUser".
void CheckLoggedInState(EventLink& link);

}  // namespace torvex::deploy
