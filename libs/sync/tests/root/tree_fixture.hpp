#pragma once

// The world of the tests of the walks over a folder tree (the removal, the measure): a folder that
// the trees lie in and the user's own folder beside it, and what a walk could not do as text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"
#include "sync/root/tree_walk.hpp"

// Its own namespace: other fixtures of this test program define helpers of the same names.
namespace zorvik::sync::tree_testing {

// A kind of walk failure as the tests write it.
inline const char* kind_name(WalkFailure::Kind kind) {
    constexpr const char* kNames[] = {"listing",     "opening", "removing", "moving",
                                      "mount_point", "stopped", "program"};
    return kNames[static_cast<int>(kind)];
}

class TreeFixture : public ::testing::Test {
  protected:
    // The folder that the trees lie in, the tree of most tests, and the user's folder beside them.
    std::filesystem::path folder() const { return tmp_.path() / "corbeille"; }
    std::filesystem::path documents() const { return tmp_.path() / "Documents"; }
    std::filesystem::path item() const { return folder() / "item"; }

    void SetUp() override {
        std::filesystem::create_directories(folder());
        std::filesystem::create_directories(documents());
    }

    zorvik::testing::TempDir tmp_;
};

}  // namespace zorvik::sync::tree_testing
