#pragma once

// Randomized sync scenarios: a list of operations on both sides of a sync root (the user's
// changes here, another device's on the service, passes, feed resets and faults), replayed
// against the real engine and the in-process fake service, then the invariants that every
// scenario keeps once its passes have gone quiet.
//
//   auto drawn = run_drawn_scenario(seed, 30);      // draws and runs; drawn.ops replays it
//   auto failures = run_scenario(drawn.ops);        // the same operations again
//   auto shrunk = shrink_scenario(drawn.ops, 150);  // fewer operations, still failing

#include <cstdint>
#include <string>
#include <vector>

namespace zorvik::testing {

// One operation. Paths are relative to the root (the service's tree for Remote* ops); an
// operation whose path no longer fits the tree (gone, taken, not a folder) does nothing, so
// any sub-list of a scenario can be replayed.
struct Op {
    enum Kind {
        Pass,            // one synchronisation pass
        LocalWrite,      // creates or overwrites `path` with version `version`
        LocalMkdir,      // creates the folder `path`
        LocalDelete,     // removes `path`, a file or a whole folder
        LocalMove,       // renames or moves `path` to `to`
        LocalReadOnly,   // takes the write permission off the file `path`
        RemoteWrite,     // another device creates or replaces `path` with version `version`
        RemoteMkdir,     // another device creates the folder `path`
        RemoteTrash,     // another device puts `path` in the service's trash
        RemoteMove,      // another device renames or moves `path` to `to`
        RemoteReadOnly,  // the account may only read `path` and what it holds
        FeedReset,       // the service forgets every feed position (410 on the next pass)
        Fault,           // the next pass meets the fault named by `path` after `version` requests
    };
    Kind kind = Pass;
    std::string path{};
    std::string to{};
    int version = 0;

    bool operator==(const Op&) const = default;
};

// The operation as a C++ initializer, for a row of the regression table.
std::string format_op(const Op& op);
std::string format_ops(const std::vector<Op>& ops);

// Runs the operations from the common start (a synchronised tree), then passes until quiet and
// the invariants; one line per broken invariant, none when all hold.
std::vector<std::string> run_scenario(const std::vector<Op>& ops);

struct DrawnScenario {
    std::vector<Op> ops;
    std::vector<std::string> failures;
};

// Draws `count` operations from `seed`, each one from the state that the earlier ones left,
// and runs them as run_scenario does.
DrawnScenario run_drawn_scenario(std::uint64_t seed, int count);

// Drops operations while the scenario still breaks an invariant (delta debugging), within
// `max_runs` replays.
std::vector<Op> shrink_scenario(std::vector<Op> ops, int max_runs);

}  // namespace zorvik::testing
