// What the deployment agent does to the machine at its server's request:
// commands and programs, pauses, reboots (with the one-time network boot on
// the family's models), the polite reboot after a reconfiguration, the
// self-update from a pushed package and the restart with new settings.
#pragma once

#include <string>
#include <vector>

namespace torvex::deploy {

class EventLink;

// The environment of the programs the agent starts: under a system root,
// PATH begins with the root's tool directories.
std::vector<std::string> program_env();

// The lines of the update script (without line ends): the package and the
// script path quoted for the shell.
std::vector<std::string> update_script_lines(const std::string& package, const std::string& script);
// The lines of the restart script for the install directory dir (ending in "/").
std::vector<std::string> restart_script_lines(const std::string& dir, const std::string& script);
// An SMBIOS product name of the family's models that boot once from PXE.
bool IsPxeModel(const std::string& product);

// Writes DoUpdate in the install directory, runs it and waits; false when it
// cannot be written.
bool ReplaceAndReStartClient(const std::string& package);
// Writes DoUpdate in dir and replaces the process with it; false when it
// cannot be written or started.
bool ReStartClient(const std::string& dir);
// 1 reboot, 2 power off, 3 halt: closes the link, sets the one-time PXE boot
// when a network boot was asked for on a family model, runs the tool and
// waits for the stop signal. Other kinds do nothing.
void ReBoot(int kind, EventLink* link);
// Warns the users (xmessage when X runs, two wall messages 10 and 5 seconds
// before), changes to run level 6 and waits for the stop signal.
void PoliteReboot();

}  // namespace torvex::deploy
