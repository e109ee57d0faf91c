#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "app/one_shot.hpp"

namespace zorvik::app {
namespace {

using Answer = std::expected<std::optional<std::string>, std::string>;

TEST(OneShot, TheFirstAnswerFromAnotherThreadReachesTheWaiter) {
    auto [sender, receiver] = one_shot<Answer>();
    std::thread callback([sender] {
        sender.send(std::optional<std::string>("/home/camille/Projets"));
        sender.send(std::optional<std::string>());  // a second answer is dropped
    });
    const Answer answer = receive_answer(receiver);
    callback.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "/home/camille/Projets");
}

TEST(OneShot, AnErrorAnswerIsPassedOnUnchanged) {
    auto [sender, receiver] = one_shot<Answer>();
    sender.send(std::unexpected(std::string("emplacement non local")));
    const Answer answer = receive_answer(receiver);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "emplacement non local");
}

// A callback that is dropped without being called (a dialog that never showed) closes the
// channel once its last copy is gone.
TEST(OneShot, DroppedSendersCloseTheChannel) {
    std::future<Answer> receiver;
    {
        auto channel = one_shot<Answer>();
        receiver = std::move(channel.receiver);
        std::function<void()> callback = [sender = channel.sender] { sender.send(std::nullopt); };
        auto copy = callback;
        std::thread([moved = std::move(copy)] {}).join();  // one copy dies on another thread
    }
    const Answer answer = receive_answer(receiver);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "channel closed");
}

}  // namespace
}  // namespace zorvik::app
