// The targets linked into a fuzz program, by name.

#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.hpp"

namespace zorvik::fuzz {
namespace {

// Built on first call, since targets register from static initialisers in other files, whose order
// is not fixed; a namespace-level map might not exist yet.
std::map<std::string, TargetBody, std::less<>>& targets() {
    static std::map<std::string, TargetBody, std::less<>> all;
    return all;
}

}  // namespace

bool register_target(std::string_view name, TargetBody body) {
    // A duplicate name keeps its first body, and the result is still true.
    targets().emplace(std::string(name), body);
    return true;
}

TargetBody find_target(std::string_view name) {
    const auto found = targets().find(name);
    return found == targets().end() ? nullptr : found->second;
}

std::string target_names() {
    std::string names;
    for (const auto& [name, body] : targets()) {
        // The separator goes before each name but the first, so none trails.
        if (!names.empty()) names += ' ';
        names += name;
    }
    return names;
}

}  // namespace zorvik::fuzz
