// The `main` of every collector agent: the skeleton's start and loop.
#include "framework/agent.h"

int main(int argc, char** argv) { agent_main(argc, argv); }
