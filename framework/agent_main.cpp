// The `main` of every collector agent: the skeleton's start and loop, under
// the program's own name (TORVEX_AGENT_PROGRAM, its target's name, given by
// framework/agent.cmake), never the name it was started by.
#include "framework/agent.h"

int main(int argc, char** argv) { agent_main(TORVEX_AGENT_PROGRAM, argc, argv); }
