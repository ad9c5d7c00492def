// An agent's clean start.
//
// A crash, the OOM killer or a power loss skips an agent's clean-up, so the
// registry keeps what its last run wrote, and the peer would go on answering
// for devices that are no longer there. Before it writes its first object an
// agent therefore removes what an earlier run of it left:
//   - agent_dir, its own registry directory, with everything in it;
//   - in storage_dir, the directory the storage agents share (null: none),
//     only the files whose names match one of own_files (`match_pattern`
//     patterns such as "ss.*" or "mib"), and the hidden temporaries of an
//     interrupted write of such a file (".<name>.XXXXXX"); every other file
//     there, another agent's, stays.
// Paths are absolute or relative to the working directory and must lie in the
// package's registry root. Nothing is created: the agent makes its
// directories afterwards. 0, or -1 when something could not be removed (each
// failure is logged; the agent may go on).
#pragma once

#include <span>

int clean_start(const char* agent_dir, const char* storage_dir = nullptr,
                std::span<const char* const> own_files = {});
