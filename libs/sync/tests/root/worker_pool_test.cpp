#include "sync/root/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::sync {
namespace {

TEST(WorkerPoolTest, ResultsAndExceptionsComeBackThroughTheFutures) {
    WorkerPool pool(2);
    auto value = pool.submit([] { return std::string("fait"); });
    auto nothing = pool.submit([] {});
    auto failing = pool.submit([]() -> int { throw std::runtime_error("échec du travail"); });
    auto owned = std::make_unique<int>(7);
    auto move_only = pool.submit([p = std::move(owned)] { return *p * 6; });

    EXPECT_EQ(value.get(), "fait");
    nothing.get();
    EXPECT_EQ(move_only.get(), 42);
    try {
        failing.get();
        FAIL() << "the job's exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "échec du travail");
    }
}

TEST(WorkerPoolTest, JobsRunSideBySideUpToThePoolSize) {
    // Each job waits for all the others: this only completes when four run at once.
    WorkerPool pool(4);
    std::latch all_running(4);
    std::vector<std::future<void>> jobs;
    for (int i = 0; i < 4; ++i) {
        jobs.push_back(pool.submit([&] { all_running.arrive_and_wait(); }));
    }
    for (auto& job : jobs) job.get();
    EXPECT_EQ(pool.size(), 4u);
    EXPECT_EQ(WorkerPool(0).size(), 1u);
}

TEST(WorkerPoolTest, ShutdownFinishesRunningJobsAndDropsQueuedOnes) {
    WorkerPool pool(1);
    std::promise<void> release;
    std::promise<void> started;
    auto running = pool.submit([&, gate = release.get_future()]() mutable {
        started.set_value();
        gate.wait();
        return 1;
    });
    started.get_future().wait();

    // Queued behind the running job; what it owns must be released when it is dropped.
    auto resource = std::make_shared<int>(0);
    auto queued = pool.submit([resource] { return 2; });
    EXPECT_EQ(resource.use_count(), 2);

    std::thread stopper([&] { pool.shutdown(); });
    // With the only thread held, a job can only be ready at once when the pool refused it:
    // from then on the pool is stopping. Probes queued before that are dropped as well.
    std::future<int> refused;
    for (;;) {
        refused = pool.submit([] { return 3; });
        if (refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        std::this_thread::yield();
    }
    // The running job is never abandoned: shutdown waits for it.
    EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    release.set_value();
    stopper.join();

    EXPECT_EQ(running.get(), 1);
    EXPECT_EQ(resource.use_count(), 1);
    // A job dropped from the queue and a job refused report alike: callers that fall back to
    // doing the work themselves catch one kind.
    for (auto* never_ran : {&queued, &refused}) {
        try {
            never_ran->get();
            FAIL() << "a job of a stopped pool reported a result";
        } catch (const PoolStopped& e) {
            EXPECT_STREQ(e.what(), "pool de travail arrêté");
        }
    }
    pool.shutdown();  // a second call is harmless
}

TEST(WorkerPoolTest, TheSharedPoolIsOneInstance) {
    EXPECT_EQ(&blocking_pool(), &blocking_pool());
    EXPECT_EQ(blocking_pool().submit([] { return 5; }).get(), 5);
}

}  // namespace
}  // namespace zorvik::sync
