/*
 * Checks how a command call travels from a name and JSON arguments to a single answer: lookup in a
 * registry, the choice between a spawned task and an immediate run, argument decoding, the body,
 * then the callback. The fixture registers small command bodies that report what they decoded, and
 * its helper invokes one and drains the tasks the fake host has queued. Commands that use the
 * program state need app_setup on the host first. Two tests leave that setting: one uses a host
 * whose task threads cannot start, the other looks at the program's own command table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/dispatcher.hpp"
#include "app/tests/captured_log.hpp"
#include "app/tests/no_thread_left.hpp"
#include "app/tests/fake_host.hpp"
#include "app/thread_barrier.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::app {
namespace {

using nlohmann::json;
using testing::FakeHost;

class DispatcherTest : public ::testing::Test {
  protected:
    DispatcherTest() {
        // The state is asked for before the argument, so a call that lacks both reports the state.
        // The counter rises after both have succeeded, which separates a body that got its
        // parameters from one that stopped early.
        registry_.add_task("set_paused", [](CommandInput& input) -> CommandResult {
            auto state = input.state();
            if (!state) return std::unexpected(state.error());
            auto paused = input.args().boolean("paused");
            if (!paused) return std::unexpected(paused.error());
            ++bodies_run_;
            return nullptr;
        });
        registry_.add_task("open_context_folder", [](CommandInput& input) -> CommandResult {
            auto slug = input.args().slug();
            if (!slug) return std::unexpected(slug.error());
            ++bodies_run_;
            // The test is on presence, not on content: an absent or null slug answers JSON null,
            // while "" is present and comes back as "".
            return *slug ? json(**slug) : json(nullptr);
        });
        registry_.add_task("set_selective_sync", [](CommandInput& input) -> CommandResult {
            auto slug = input.args().slug();
            if (!slug) return std::unexpected(slug.error());
            auto excluded = input.args().texts("excluded");
            if (!excluded) return std::unexpected(excluded.error());
            return json(*excluded);
        });
        // This body fails even when its argument decodes. Its sentence must reach the caller as it
        // is, without the "invalid args" prefix that decoding errors carry.
        registry_.add_task("install_update", [](CommandInput& input) -> CommandResult {
            auto version = input.args().text("version");
            if (!version) return std::unexpected(version.error());
            return std::unexpected("aucune mise à jour disponible");
        });
        registry_.add_inline("get_update_status", [](CommandInput&) -> CommandResult {
            return nlohmann::ordered_json{{"phase", "unchecked"}};
        });
    }

    // Invokes and runs the spawned tasks; the answer, or none when the call was not taken.
    std::optional<CommandResult> call(const std::string& name, json args, bool* taken = nullptr) {
        // The callback writes to these two locals by reference, so the queued tasks have to run
        // before this function returns.
        std::optional<CommandResult> answer;
        int answers = 0;
        const bool handled = invoke_handler(registry_, host_, {name, std::move(args), [&](CommandResult r) {
                                                                   answer = std::move(r);
                                                                   ++answers;
                                                               }});
        if (taken != nullptr) *taken = handled;
        host_.run_tasks();
        // At most one and not exactly one: a name that is not registered gives no answer. Tests
        // that need an answer assert on the returned optional.
        EXPECT_LE(answers, 1);
        return answer;
    }

    // Static, so the count carries over from one test to the next within a process. A test must
    // reset it or compare with a value read beforehand. The registered lambdas can reach it
    // without capturing the fixture.
    static inline std::atomic<int> bodies_run_{0};
    zorvik::testing::TempDir tmp_;
    // Built from the path of tmp_, which therefore has to be declared above it. Destruction runs
    // the other way, so the directory outlives the host.
    FakeHost host_{tmp_.path()};
    CommandRegistry registry_;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
    // Near misses of "set_paused": another case, a trailing space, a missing last letter. None may
    // be trimmed, folded or completed into a match.
    for (const char* name : {"Set_paused", "set_paused ", "set_pause", "", "plugin:event|emit"}) {
        bool taken = true;
        EXPECT_FALSE(call(name, json::object(), &taken)) << name;
        EXPECT_FALSE(taken) << name;
    }
    // An unknown name is turned down before a task is spawned.
    EXPECT_TRUE(host_.calls.empty());
    EXPECT_EQ(command_not_found_text("Set_paused"), "Command Set_paused not found");
}

TEST_F(DispatcherTest, TaskCommandsRunOnTheRuntimeAndInlineOnesAtOnce) {
    std::optional<CommandResult> answer;
    ASSERT_TRUE(invoke_handler(registry_, host_, {"open_context_folder", json::object(), [&](CommandResult r) {
                                                      answer = std::move(r);
                                                  }}));
    EXPECT_FALSE(answer);  // not before the task ran
    EXPECT_EQ(host_.calls, (std::vector<std::string>{"spawn"}));
    host_.run_tasks();
    ASSERT_TRUE(answer);
    EXPECT_EQ(**answer, json(nullptr));

    answer.reset();
    // Cleared so that the check at the end speaks of the inline call alone.
    host_.calls.clear();
    ASSERT_TRUE(invoke_handler(registry_, host_, {"get_update_status", json::object(), [&](CommandResult r) {
                                                      answer = std::move(r);
                                                  }}));
    // No run_tasks in between: the inline body has to answer before invoke_handler returns.
    ASSERT_TRUE(answer);
    EXPECT_EQ((**answer)["phase"], "unchecked");
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(DispatcherTest, ArgumentDecoding) {
    struct Case {
        const char* name;
        json args;
        CommandResult expected;
    };
    // For the optional slug, absent and null both mean none, but a number is an error. For
    // required arguments, a missing key and a wrong type give different sentences, and a bad list
    // element is reported by its own type: {"a", 2} says number. Unknown keys such as "autre" are
    // ignored.
    const Case cases[] = {
        {"open_context_folder", json::object(), json(nullptr)},
        {"open_context_folder", json{{"slug", nullptr}}, json(nullptr)},
        {"open_context_folder", json::array(), json(nullptr)},  // not an object: no slug
        {"open_context_folder", json{{"slug", ""}}, json("")},
        {"open_context_folder", json{{"slug", "acme"}, {"autre", 1}}, json("acme")},
        {"open_context_folder", json{{"slug", 5}},
         std::unexpected("invalid args `slug` for command `open_context_folder`: invalid type: number, expected a "
                         "string or null")},
        {"set_selective_sync", json{{"excluded", {"a", "b"}}}, json({"a", "b"})},
        {"set_selective_sync", json{{"excluded", {"a", 2}}},
         std::unexpected(
             "invalid args `excluded` for command `set_selective_sync`: invalid type: number, expected a string")},
        {"set_selective_sync", json::object(),
         std::unexpected("invalid args `excluded` for command `set_selective_sync`: command set_selective_sync "
                         "missing required key excluded")},
        {"install_update", json{{"version", true}},
         std::unexpected("invalid args `version` for command `install_update`: invalid type: boolean, expected a "
                         "string")},
        {"install_update", json{{"version", "0.2.0"}}, std::unexpected("aucune mise à jour disponible")},
        {"install_update", json("0.2.0"),
         std::unexpected("invalid args `version` for command `install_update`: invalid type: string, expected a map "
                         "of arguments")},
    };
    for (const auto& c : cases) {
        const auto answer = call(c.name, c.args);
        ASSERT_TRUE(answer) << c.name << " " << c.args.dump();
        EXPECT_EQ(answer->has_value(), c.expected.has_value()) << c.args.dump();
        if (c.expected) {
            // Both sides are turned into json, so the comparison does not depend on the JSON type
            // that the result holds.
            EXPECT_EQ(json(**answer), json(*c.expected)) << c.args.dump();
        } else if (!answer->has_value()) {
            // The expectation on has_value does not stop the test, so the branch above keeps
            // error() away from a result that holds a value.
            EXPECT_EQ(answer->error(), c.expected.error());
        }
    }
}

TEST_F(DispatcherTest, BodyDoesNotRunWhenAParameterFails) {
    bodies_run_ = 0;
    // No state registered yet: the state parameter fails first.
    auto answer = call("set_paused", json{{"paused", true}});
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_EQ(answer->error(),
              "state not managed for field `state` on command `set_paused`. You must call `.manage()` before using "
              "this command");
    // The same command now gets past its state parameter and fails on the argument instead.
    ASSERT_TRUE(app_setup(host_, true));
    answer = call("set_paused", json::object());
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_EQ(answer->error(), "invalid args `paused` for command `set_paused`: command set_paused missing required key "
                               "paused");
    // Neither failed call reached the counter, which stands after both parameter checks.
    EXPECT_EQ(bodies_run_, 0);
    answer = call("set_paused", json{{"paused", false}});
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(bodies_run_, 1);
}

TEST_F(DispatcherTest, TwoQuickCallsRunTwoTasks) {
    int answers = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(invoke_handler(registry_, host_, {"open_context_folder", json::object(), [&](CommandResult r) {
                                                          EXPECT_TRUE(r);
                                                          ++answers;
                                                      }}));
    }
    // Both calls are queued before either runs, so the second is neither merged with the first nor
    // refused.
    EXPECT_EQ(host_.tasks.size(), 2u);
    host_.run_tasks();
    EXPECT_EQ(answers, 2);
}

TEST_F(DispatcherTest, AThrowingBodyStillAnswersOnce) {
    registry_.add_task("sync_now", [](CommandInput&) -> CommandResult { throw std::runtime_error("panne"); });
    const auto answer = call("sync_now", json::object());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "panne");
    // Something that is not an exception of the standard library either.
    registry_.add_task("get_quota", [](CommandInput&) -> CommandResult { throw 42; });
    const auto other = call("get_quota", json::object());
    ASSERT_TRUE(other);
    // A thrown int has no what() to quote, so a fixed sentence takes its place.
    EXPECT_EQ(other->error(), "erreur interne: exception inconnue");
}

// The program's shell starts each task on a thread of its own; when no thread can be started,
// the call is still answered, once, with the internal error, and the body never runs.
TEST_F(DispatcherTest, ACommandWhoseThreadCannotStartIsAnsweredWithTheInternalError) {
    testing::DetachingHost host(tmp_.path());
    // Created after the host and destroyed before it, so the host is built and torn down outside
    // this guard.
    const testing::NoThreadLeft no_thread_left;
    testing::CapturedLog log;
    const int bodies_before = bodies_run_;
    std::vector<CommandResult> answers;
    ASSERT_TRUE(invoke_handler(registry_, host, {"open_context_folder", json::object(), [&](CommandResult r) {
                                                     answers.push_back(std::move(r));
                                                 }}));
    // Nothing is drained here: the answer must be there when invoke_handler returns. A vector is
    // used so that a second answer would show.
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0]);
    EXPECT_EQ(answers[0].error(), "erreur interne: Resource temporarily unavailable");
    EXPECT_EQ(bodies_run_, bodies_before);
    EXPECT_EQ(log.text(), "error tâche: erreur interne: Resource temporarily unavailable\n");
}

TEST(ProgramCommands, LoginIsRegisteredAndNeedsTheState) {
    const auto registry = program_commands();
    ASSERT_NE(registry.find("login"), nullptr);
    EXPECT_EQ(registry.find("Login"), nullptr);
    zorvik::testing::TempDir tmp;
    FakeHost host(tmp.path());
    std::optional<CommandResult> answer;
    // app_setup was not called on this host, so the command stops at its state parameter and no
    // sign-in begins.
    ASSERT_TRUE(invoke_handler(registry, host, {"login", json::object(), [&](CommandResult r) { answer = r; }}));
    host.run_tasks();
    ASSERT_TRUE(answer && !answer->has_value());
    EXPECT_NE(answer->error().find("`login`"), std::string::npos);
}

}  // namespace
}  // namespace zorvik::app
