// The management board's identity for the registration: firmware, serial
// number, login name and network settings. Older boards are reached through
// "/dev/krid" (the request-and-reply ioctl of board_abi.h), channel boards
// through the board channel library. Replies are copied at most up to the
// 4096-byte buffer; the line makers read a field only when the reply holds
// it, and a text only up to its field's size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvex::deploy {

using Reply = std::vector<std::uint8_t>;

// 0 none, 1 a board served through /dev/krid ("vqxrid" in /proc/modules),
// 2 a channel board ("vqxci").
int get_vqx_board_type();
// A query (2 status, 0x32 network, 8 or 0x0C user) through the transport the
// first board module found chooses; empty when none or it fails.
Reply get_vqx_info(int command, int parameter);
Reply get_rjb_info(int command, int parameter);
Reply get_lmx_info(int command, int parameter);
// Forgets the chosen transport (tests).
void board_reset();

// The registration's board lines from the replies ("" when a reply is too
// short for its fields).
std::string board_firmware_lines(const Reply& status);
std::string board_login_line(int board_type, const Reply& user);
std::string board_network_lines(const Reply& network);
// All board lines of a registration, each block only when its query answers.
std::string board_lines();

}  // namespace torvex::deploy
