/*
 * Exercises how a command finds its space, takes its turn against a running pass and gets a client
 * to speak with the server. The lookup runs on plain lists; the rest uses the fixture's AppState.
 * A stopping command raises cancel_flag before it waits for sync_lock, so the tests watch the flag
 * and the lock together. The client tests put a session on the state and read the tenant that each
 * derived client carries.
 */
#include "app/commands/command_frame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/tests/app_fixture.hpp"
#include "support/signed_in.hpp"

namespace zorvik::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(ContextLookup, FirstExactMatchInListOrder) {
    // Two slugs are equal, one differs in letter case, one is empty and two entries have none, so
    // the index found tells which rule picked it.
    const std::vector<SyncContext> contexts = {
        space("acme", "/a"),
        personal("/p", false),
        space("Acme", "/b"),
        space("acme", "/c"),
        space("", "/e"),
        personal("/q"),
    };
    struct Case {
        std::optional<std::string> slug;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {std::nullopt, 1},  // the personal space, even disabled
        {"acme", 0},        // the first of two equal slugs
        {"Acme", 2},        // letter case counts
        {"", 4},            // the empty slug is a slug like any other
        {" acme", std::nullopt},
        {"inconnu", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slug.value_or("<null>"));
        auto found = find_context_index(contexts, c.slug);
        if (c.index) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_EQ(*found, *c.index);
            EXPECT_EQ(find_context(contexts, c.slug).value(), contexts[*c.index]);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error(), "contexte inconnu");
        }
    }
    // An empty slug does not stand for a missing one or match "x", and an empty list fails even
    // for the personal space.
    EXPECT_EQ(find_context({space("x", "/x")}, "").error(), "contexte inconnu");
    EXPECT_EQ(find_context({}, std::nullopt).error(), "contexte inconnu");
}

class CommandFrame : public AppFixture {};

TEST_F(CommandFrame, StopSetsTheFlagAndTakesTheLockAtOnceWhenNoPassRuns) {
    {
        // The inner scope gives the lock back before the next block asks for it.
        auto lock = stop_running_pass(*state_);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_TRUE(state_->cancel_flag->load());
    }
    // The flag stays for the loop to clear at its next pass.
    EXPECT_TRUE(state_->cancel_flag->load());
    {
        // Cleared by hand, so that the check below shows that wait_for_pass takes the lock without
        // raising the flag.
        state_->cancel_flag->store(false);
        auto lock = wait_for_pass(*state_);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_FALSE(state_->cancel_flag->load());
    }
}

TEST_F(CommandFrame, StopWaitsForTheRunningPassAndStoppingCommandsNeverInterleave) {
    std::unique_lock pass(state_->sync_lock);  // a pass is running
    std::atomic<int> inside{0};
    // Highest number of commands seen holding the lock at once; 1 at the end means that the second
    // entered after the first had left.
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::vector<std::jthread> commands;
    for (int i = 0; i < 2; ++i) {
        commands.emplace_back([&] {
            auto lock = stop_running_pass(*state_);
            const int now = ++inside;
            most = std::max(most.load(), now);
            std::this_thread::sleep_for(20ms);
            --inside;
            ++done;
        });
    }
    while (!state_->cancel_flag->load()) std::this_thread::sleep_for(1ms);
    // The flag proves that at least one command has started; the pause leaves time for a command
    // to slip past the held lock.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);  // nobody got in while the pass held the lock
    // Must come before clear(), which joins the threads: they cannot finish while this thread
    // holds the lock.
    pass.unlock();
    commands.clear();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(most.load(), 1);
}

TEST_F(CommandFrame, NobodySignedIn) {
    EXPECT_EQ(signed_in_client(*state_).error(), "non connecté");
    EXPECT_EQ(context_client(*state_, "acme").error(), "non connecté");
}

TEST_F(CommandFrame, ClientsShareTheSessionAndSpeakForTheirSpace) {
    zorvik::testing::SignedInDrive remote;
    state_->set_session(remote.client());

    auto account = signed_in_client(*state_);
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->auth, remote.client().auth);
    EXPECT_EQ(account->tenant->read(), std::nullopt);

    auto acme = context_client(*state_, "acme");
    ASSERT_TRUE(acme) << acme.error();
    EXPECT_EQ(acme->tenant->read(), "acme");
    EXPECT_EQ(acme->auth, remote.client().auth);
    EXPECT_EQ(acme->throttle, remote.client().throttle);
    // The session's own client keeps speaking for nobody.
    EXPECT_EQ(state_->signed_in_client()->tenant->read(), std::nullopt);
    EXPECT_EQ(context_client(*state_, std::nullopt)->tenant->read(), std::nullopt);
}

}  // namespace
}  // namespace zorvik::app::testing
