/*
 * Hands the command line to peer_main and returns its status.
 */
#include "peer/peer.h"

int main(int argc, char** argv) { return torvex::peer::peer_main(argc, argv); }
