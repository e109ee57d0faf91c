// The waits for the user that a quit ends: each one answered as cancelled, every later one at its
// start, and a question that goes away unanswered still closes its channel.

#include "app/user_waits.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::app {
namespace {

using YesNo = std::expected<bool, std::string>;

TEST(UserWaits, TheEndCancelsTheWaitsUnderWayAndRefusesLaterOnes) {
    UserWaits waits;
    std::vector<std::string> cancelled;
    auto first = waits.enter([&] { cancelled.push_back("premier"); });
    {
        auto gone = waits.enter([&] { cancelled.push_back("parti"); });  // over before the end
    }
    auto second = waits.enter([&] { cancelled.push_back("second"); });
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(waits.ended());
    waits.end();
    EXPECT_TRUE(waits.ended());
    EXPECT_EQ(cancelled, (std::vector<std::string>{"premier", "second"}));
    EXPECT_FALSE(waits.enter([&] { cancelled.push_back("après"); }));
    waits.end();  // once only
    EXPECT_EQ(cancelled.size(), 2u);
}

TEST(UserWaits, AQuestionGetsTheUsersAnswerTheCancelOrChannelClosed) {
    struct Case {
        const char* name;
        bool end_before;      // the waits ended before the question
        bool end_while_open;  // the waits end while the question is open
        bool drop;            // what answers drops the sender unanswered
        YesNo expected;
    };
    const Case cases[] = {
        {"réponse", false, false, false, true},
        {"fin pendant la question", false, true, false, false},
        {"fin avant la question", true, false, false, false},
        {"question disparue", false, false, true, std::unexpected(std::string(kChannelClosedText))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserWaits waits;
        if (c.end_before) waits.end();
        bool shown = false;
        std::thread answering;
        const YesNo answer = ask_user(waits, YesNo(false), [&](OneShotSender<YesNo> sender) {
            shown = true;
            if (c.drop) return;
            answering = std::thread([&waits, c, sender = std::move(sender)] {
                if (c.end_while_open) {
                    waits.end();
                } else {
                    sender.send(true);
                }
            });
        });
        if (answering.joinable()) answering.join();
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(shown, !c.end_before);
    }
}

}  // namespace
}  // namespace zorvik::app
