#include "app/loop/watcher.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "api/log.hpp"
#include "app/tests/app_fixture.hpp"

namespace zorvik::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::AppFixture;
using testing::personal;
using testing::space;

// Short durations keep the tests quick; the order of magnitude between them is the real one.
constexpr DebounceSettings kFast{std::chrono::milliseconds(80), std::chrono::milliseconds(10)};

TEST(MetadataFolder, OnlyAWholeComponentNamedExactlyDotZorvikMatches) {
    struct Case {
        const char* path;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"/r/.zorvik/tmp/part", true},
        {"/r/.zorvik", true},
        {".zorvik", true},
        {"/r/.zorvik/", true},
        {"/home/u/.zorvik/racine/fichier.txt", true},  // a root inside a metadata folder
        {"/r/.zorvik.bak/x", false},
        {"/r/.zorvikx", false},
        {"/r/a.zorvik", false},
        {"/r/.ZORVIK/x", false},
        {"/r/.Zorvik", false},
        {"/r/zorvik/x", false},
        {"/r/doc.txt", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(lies_in_metadata_folder(c.path), c.inside) << c.path;
}

TEST(OnDebouncedEvents, WakesOnceForTheFirstPathOutsideMetadataFolders) {
    using Events = std::vector<DebouncedEvent>;
    struct Case {
        const char* label;
        DebounceBatch batch;
        bool wakes;
    };
    const std::vector<Case> cases = {
        {"error batch", DebounceBatch(std::unexpect, std::vector<std::string>{"/r/doc.txt", "erreur"}),
         false},
        {"no path", Events{{{}}, {{}}}, false},
        {"empty batch", Events{}, false},
        {"all inside", Events{{{"/r/.zorvik/tmp/a", "/r/.zorvik/moves/b"}}, {{"/r/.zorvik/trash/c"}}}, false},
        {"one outside among many",
         Events{{{"/r/.zorvik/tmp/a", "/r/.zorvik/tmp/b"}},
                {{"/r/.zorvik/trash/c", "/r/doc.txt", "/r/.zorvik/x"}}},
         true},
        {"suffixed name", Events{{{"/r/.zorvik.txt"}}}, true},
        {"capitals", Events{{{"/r/.ZORVIK/a"}}}, true},
    };
    for (const Case& c : cases) {
        Notify wake;
        bool error_logged = true;
        on_debounced_events(c.batch, wake, error_logged);
        EXPECT_EQ(wake.try_take(), c.wakes) << c.label;
        EXPECT_FALSE(wake.try_take()) << c.label;
    }
}

// Log lines of the watcher's target written while the object lives.
class WatcherLog {
  public:
    WatcherLog() : logger_(log::get("zorvik_drive_lib::watcher")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~WatcherLog() { std::erase(logger_->sinks(), sink_); }
    // Log lines written since the last call.
    std::string take() {
        std::string text = out_.str();
        out_.str("");
        return text;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST(OnDebouncedEvents, TheFirstErrorOfADebouncerIsLoggedOnce) {
    WatcherLog log;
    Notify wake;
    bool error_logged = false;
    const std::vector<std::string> first{"/r/a: No space left on device (os error 28)",
                                         "/r/b: No space left on device (os error 28)"};
    on_debounced_events(DebounceBatch(std::unexpect, first), wake, error_logged);
    on_debounced_events(DebounceBatch(std::unexpect, std::vector<std::string>{"/r/c: autre"}), wake,
                        error_logged);
    EXPECT_FALSE(wake.try_take());
    EXPECT_EQ(log.take(),
              "warning surveillance incomplète: /r/a: No space left on device (os error 28); "
              "scan périodique toutes les cinq minutes\n");
}

// The queue on a clock of the test's own: times are offsets from an arbitrary start.
TEST(DebounceQueue, APathIsDeliveredTheTimeoutAfterItsFirstUndeliveredChange) {
    using Clock = DebounceQueue::Clock;
    const Clock::time_point t0{};
    DebounceQueue queue(2000ms);
    const auto due_at = [&](std::chrono::milliseconds at) {
        std::vector<std::string> paths;
        for (const DebouncedEvent& event : queue.take_due(t0 + at))
            paths.insert(paths.end(), event.paths.begin(), event.paths.end());
        return paths;
    };
    using Paths = std::vector<std::string>;

    // A file written every 500 ms for 6 s: delivered at 2 s, then 2 s after the first change
    // that followed, and so on, however long the writes go on.
    std::vector<std::chrono::milliseconds> times;
    for (auto at = 0ms; at <= 6000ms; at += 500ms) {
        queue.record("/r/journal.log", t0 + at);
        if (!due_at(at).empty()) times.push_back(at);
    }
    EXPECT_EQ(times, (std::vector<std::chrono::milliseconds>{2000ms, 4500ms}));
    EXPECT_EQ(due_at(6999ms), Paths{});
    EXPECT_EQ(due_at(7000ms), Paths{"/r/journal.log"});
    EXPECT_TRUE(queue.empty());

    // Two paths, each on its own wait; nothing is delivered before its time.
    queue.record("/r/b", t0 + 10'000ms);
    queue.record("/r/a", t0 + 10'500ms);
    queue.record("/r/b", t0 + 11'900ms);
    EXPECT_EQ(due_at(11'999ms), Paths{});
    EXPECT_EQ(due_at(12'000ms), Paths{"/r/b"});
    EXPECT_EQ(due_at(12'500ms), Paths{"/r/a"});
    EXPECT_TRUE(queue.empty());
}

TEST(RootComponents, SeparatorsAndDotsDoNotCountCaseDoes) {
    EXPECT_EQ(root_components("/a/b/"), root_components("/a/b"));
    EXPECT_EQ(root_components("/a//b/./"), root_components("/a/b"));
    EXPECT_NE(root_components("/a/B"), root_components("/a/b"));
    EXPECT_NE(root_components("/a/b"), root_components("a/b"));
    EXPECT_EQ(root_components("/"), std::vector<std::string>{"/"});
}

// Batches received by a debouncer's handler.
class Recorder {
  public:
    DebounceHandler handler() {
        return [this](const DebounceBatch& batch) {
            std::lock_guard lock(mutex_);
            batches_.push_back({Clock::now(), batch});
            changed_.notify_all();
        };
    }
    // Waits until `count` batches have arrived or the deadline passed; true when they did.
    bool wait_for(std::size_t count, Clock::duration limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return batches_.size() >= count; });
    }
    std::vector<std::pair<Clock::time_point, DebounceBatch>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    // Every path of the event batches received so far.
    std::multiset<std::string> paths() {
        std::multiset<std::string> out;
        for (const auto& [at, batch] : batches()) {
            if (!batch) continue;
            for (const auto& event : *batch) out.insert(event.paths.begin(), event.paths.end());
        }
        return out;
    }
    // Each path received so far, once. A file whose last event comes more than the quiet period
    // after its first is rightly delivered twice: after a whole run of tests, the close of a small
    // file written to /tmp was seen 156 ms after its creation.
    std::set<std::string> distinct_paths() {
        const auto all = paths();
        return {all.begin(), all.end()};
    }
    void clear() {
        std::lock_guard lock(mutex_);
        batches_.clear();
    }
    // Waits until `path` has been delivered or the deadline passed; true when it was.
    bool wait_for_path(const std::string& path, Clock::duration limit = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            return std::ranges::any_of(batches_, [&](const auto& received) {
                return received.second &&
                       std::ranges::any_of(*received.second, [&](const DebouncedEvent& event) {
                           return std::ranges::find(event.paths, path) != event.paths.end();
                       });
            });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Clock::time_point, DebounceBatch>> batches_;
};

class InotifyDebouncerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = tmp_.path() / "racine";
        fs::create_directories(root_ / "sous");
        auto created = create_inotify_debouncer(settings_, recorder_.handler());
        ASSERT_TRUE(created) << created.error();
        debouncer_ = std::move(*created);
    }
    // Waits until the watcher has been quiet for longer than a delivery takes.
    void settle() {
        for (std::size_t seen = recorder_.batches().size();;) {
            std::this_thread::sleep_for(settings_.timeout + 4 * settings_.tick);
            const std::size_t now = recorder_.batches().size();
            if (now == seen) return;
            seen = now;
        }
    }
    // Waits until every change made so far below the root has been delivered, however slow the
    // watcher's thread: a link made now is a single event read after all of them, and each
    // change waits the same quiet period, so none comes later than the link. Returns the link.
    fs::path drain() {
        const fs::path probe = root_ / ("sonde-" + std::to_string(++probes_));
        fs::create_symlink("nulle-part", probe);
        EXPECT_TRUE(recorder_.wait_for_path(probe.string())) << probe;
        return probe;
    }

    zorvik::testing::TempDir tmp_;
    fs::path root_;
    DebounceSettings settings_ = kFast;
    Recorder recorder_;
    std::unique_ptr<Debouncer> debouncer_;
    int probes_ = 0;
};

TEST_F(InotifyDebouncerTest, SeveralChangesToOneFileGiveOneDebouncedEvent) {
    // A longer quiet period here, so that a slow machine still writes every version within it.
    settings_ = {std::chrono::milliseconds(300), std::chrono::milliseconds(10)};
    debouncer_ = create_inotify_debouncer(settings_, recorder_.handler()).value();
    ASSERT_TRUE(debouncer_->watch_recursive(root_));
    drain();
    recorder_.clear();
    const fs::path file = root_ / "sous" / "doc.txt";
    const auto first_write = Clock::now();
    for (int i = 0; i < 5; ++i) testing::write_file(file, "version " + std::to_string(i));
    const auto last_write = Clock::now();
    const fs::path probe = drain();

    std::vector<Clock::time_point> deliveries;
    for (const auto& [at, batch] : recorder_.batches()) {
        ASSERT_TRUE(batch);
        for (const DebouncedEvent& event : *batch) {
            if (event.paths == std::vector<std::string>{file.string()}) {
                deliveries.push_back(at);
            } else {
                EXPECT_EQ(event.paths, std::vector<std::string>{probe.string()});
            }
        }
    }
    ASSERT_FALSE(deliveries.empty());
    // Delivered once the whole period had passed since the first change.
    EXPECT_GE(deliveries[0] - first_write, settings_.timeout - 5ms);
    // Every change read before the first delivery joins it; a machine so slow that the writes
    // outlasted the period may see the file again, but never sooner than a period later.
    if (last_write - first_write < settings_.timeout) {
        EXPECT_EQ(deliveries.size(), 1u);
    }
    for (std::size_t i = 1; i < deliveries.size(); ++i) {
        EXPECT_GE(deliveries[i] - deliveries[i - 1], settings_.timeout - 5ms);
    }
}

TEST_F(InotifyDebouncerTest, ARootCountsAsChangedWhenItsWatchStarts) {
    // A file saved just before the watch started is seen by nothing else.
    testing::write_file(root_ / "sous" / "avant.txt", "x");
    ASSERT_TRUE(debouncer_->watch_recursive(root_.string() + "/"));
    ASSERT_TRUE(recorder_.wait_for(1));
    settle();
    EXPECT_EQ(recorder_.paths(), (std::multiset<std::string>{root_.string()}));
}

TEST_F(InotifyDebouncerTest, NothingInsideMetadataFoldersIsWatched) {
    fs::create_directories(root_ / ".zorvik" / "trash" / "1");
    fs::create_directories(root_ / "sous" / ".zorvik" / "tmp");
    ASSERT_TRUE(debouncer_->watch_recursive(root_));
    drain();
    recorder_.clear();

    // Existing metadata folders, and one created after the watch started.
    testing::write_file(root_ / ".zorvik" / "tmp.part", "x");
    testing::write_file(root_ / ".zorvik" / "trash" / "1" / "a.txt", "x");
    fs::create_directories(root_ / ".zorvik" / "trash" / "2" / "profond");
    testing::write_file(root_ / "sous" / ".zorvik" / "tmp" / "b.part", "x");
    fs::create_directories(root_ / "neuf" / ".zorvik" / "moves");
    drain();
    testing::write_file(root_ / "neuf" / ".zorvik" / "moves" / "c", "x");
    testing::write_file(root_ / "neuf" / "d.txt", "x");
    drain();
    // At most the metadata folders' own entries in their parents are reported, never what lies
    // inside them.
    const auto paths = recorder_.paths();
    EXPECT_TRUE(paths.contains((root_ / "neuf" / "d.txt").string()));
    for (const std::string& path : paths) {
        EXPECT_TRUE(!lies_in_metadata_folder(path) || path.ends_with("/.zorvik")) << path;
    }
}

TEST_F(InotifyDebouncerTest, AFolderThatCannotBeWatchedIsReportedAndTheOthersStayWatched) {
    for (const char* dir : {"a/a1", "b/b1", "c/c1"}) fs::create_directories(root_ / dir);
    // The system's limit on watches is reached at folder "b".
    const AddWatch add_watch = [](int fd, const char* path, std::uint32_t mask) {
        if (std::string_view(path).ends_with("/b")) {
            errno = ENOSPC;
            return -1;
        }
        return ::inotify_add_watch(fd, path, mask);
    };
    debouncer_ = create_inotify_debouncer_using(settings_, recorder_.handler(), add_watch).value();
    ASSERT_TRUE(debouncer_->watch_recursive(root_));
    settle();
    testing::write_file(root_ / "a" / "a1" / "x.txt", "x");
    testing::write_file(root_ / "c" / "c1" / "y.txt", "y");
    drain();  // both delivered, in one batch or two

    std::vector<std::string> errors;
    for (const auto& [at, batch] : recorder_.batches()) {
        if (!batch) errors.insert(errors.end(), batch.error().begin(), batch.error().end());
    }
    EXPECT_EQ(errors,
              std::vector<std::string>{(root_ / "b").string() + ": No space left on device (os error 28)"});
    const auto paths = recorder_.paths();
    EXPECT_TRUE(paths.contains((root_ / "a" / "a1" / "x.txt").string()));
    EXPECT_TRUE(paths.contains((root_ / "c" / "c1" / "y.txt").string()));
}

TEST_F(InotifyDebouncerTest, FoldersCreatedOrMovedInAreWatchedToo) {
    ASSERT_TRUE(debouncer_->watch_recursive(root_.string() + "/"));
    fs::create_directories(root_ / "neuf" / "profond");
    drain();
    recorder_.clear();

    testing::write_file(root_ / "neuf" / "profond" / "a.txt", "a");
    const fs::path first = drain();
    EXPECT_EQ(recorder_.distinct_paths(),
              (std::set<std::string>{(root_ / "neuf" / "profond" / "a.txt").string(), first.string()}));
    recorder_.clear();

    // A folder moved in from outside, and one renamed inside: reported under their new names.
    fs::create_directories(tmp_.path() / "dehors" / "d");
    fs::rename(tmp_.path() / "dehors", root_ / "arrive");
    fs::rename(root_ / "neuf", root_ / "renomme");
    drain();
    recorder_.clear();
    testing::write_file(root_ / "arrive" / "d" / "b.txt", "b");
    testing::write_file(root_ / "renomme" / "profond" / "c.txt", "c");
    const fs::path second = drain();
    EXPECT_EQ(recorder_.distinct_paths(),
              (std::set<std::string>{(root_ / "arrive" / "d" / "b.txt").string(),
                                     (root_ / "renomme" / "profond" / "c.txt").string(), second.string()}));
    recorder_.clear();

    // A folder moved out is no longer reported.
    fs::rename(root_ / "arrive", tmp_.path() / "parti");
    drain();
    recorder_.clear();
    testing::write_file(tmp_.path() / "parti" / "d" / "e.txt", "e");
    const fs::path third = drain();
    EXPECT_EQ(recorder_.distinct_paths(), (std::set<std::string>{third.string()}));
}

TEST_F(InotifyDebouncerTest, ARootThatIsMissingOrNoFolderCannotBeWatched) {
    testing::write_file(tmp_.path() / "fichier", "x");
    for (const fs::path& path : {tmp_.path() / "absent", tmp_.path() / "fichier"}) {
        auto watched = debouncer_->watch_recursive(path);
        ASSERT_FALSE(watched) << path;
        EXPECT_TRUE(watched.error().find("(os error ") != std::string::npos) << watched.error();
    }
    // The debouncer still works for a valid root.
    ASSERT_TRUE(debouncer_->watch_recursive(root_));
    testing::write_file(root_ / "x", "x");
    EXPECT_TRUE(recorder_.wait_for(1));
}

TEST_F(InotifyDebouncerTest, NoDeliveryOnceDestroyed) {
    ASSERT_TRUE(debouncer_->watch_recursive(root_));
    testing::write_file(root_ / "x", "x");
    debouncer_.reset();
    std::this_thread::sleep_for(kFast.timeout + 4 * kFast.tick);
    EXPECT_TRUE(recorder_.batches().empty());
}

// A debouncer standing in for the real one, so that failures can be chosen.
struct FakeWatching {
    int created = 0;
    std::optional<std::string> creation_error;
    std::set<std::string> failing;  // roots whose watch fails
    std::vector<std::string> watched;
};

class FakeDebouncer : public Debouncer {
  public:
    explicit FakeDebouncer(FakeWatching& log) : log_(log) {}
    std::expected<void, std::string> watch_recursive(const fs::path& root) override {
        if (log_.failing.contains(root.string())) return std::unexpected(std::string("limite atteinte"));
        log_.watched.push_back(root.string());
        return {};
    }

  private:
    FakeWatching& log_;
};

class RootWatcherTest : public AppFixture {
  protected:
    DebouncerFactory factory() {
        return [this](const DebounceSettings&,
                      DebounceHandler) -> std::expected<std::unique_ptr<Debouncer>, std::string> {
            ++fake_.created;
            if (fake_.creation_error) return std::unexpected(*fake_.creation_error);
            return std::make_unique<FakeDebouncer>(fake_);
        };
    }
    std::string take_log() { return log_.take(); }

    FakeWatching fake_;
    RootWatcher watcher_{state_->watch_wake, kFast, factory()};
    WatcherLog log_;
};

TEST_F(RootWatcherTest, NothingIsWatchedWithoutAnExistingAcceptedRoot) {
    watcher_.cycle(*state_);
    store_contexts({personal(at("Perso"), false), space("a", at("Acme")), space("h", home_.string())});
    watcher_.cycle(*state_);
    fs::create_directories(home_ / "Perso");  // exists, but disabled
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 0);
    EXPECT_FALSE(watcher_.watching());
    EXPECT_EQ(take_log(), "");

    // Created later: watched from the next cycle on.
    fs::create_directories(home_ / "Acme");
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 1);
    EXPECT_TRUE(watcher_.watching());
    EXPECT_EQ(fake_.watched, std::vector<std::string>{at("Acme")});
    EXPECT_EQ(take_log(), "info surveillance active sur 1 dossier(s)\n");
}

TEST_F(RootWatcherTest, RebuildsOnlyWhenTheRootSetChanges) {
    fs::create_directories(home_ / "A");
    fs::create_directories(home_ / "B");
    store_contexts({space("a", at("A")), space("b", at("B"))});
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 1);
    EXPECT_EQ(fake_.watched, (std::vector<std::string>{at("A"), at("B")}));
    EXPECT_EQ(take_log(), "info surveillance active sur 2 dossier(s)\n");

    // Same set: another order, another spelling of the same components.
    store_contexts({space("b", at("B") + "/"), space("a", at("A"))});
    watcher_.cycle(*state_);
    store_contexts({space("a", home_.string() + "//A/."), space("b", at("B"))});
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 1);
    EXPECT_EQ(take_log(), "");

    // A new root that appears: rebuilt with the new count.
    fs::create_directories(home_ / "C");
    store_contexts({space("a", at("A")), space("b", at("B")), space("c", at("C"))});
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 2);
    EXPECT_EQ(take_log(), "info surveillance active sur 3 dossier(s)\n");
    EXPECT_EQ(watcher_.recorded_roots(), (std::vector<std::string>{at("A"), at("B"), at("C")}));

    // Disabling every space drops the debouncer.
    store_contexts({space("a", at("A"), false)});
    watcher_.cycle(*state_);
    EXPECT_FALSE(watcher_.watching());
    EXPECT_TRUE(watcher_.recorded_roots().empty());
    EXPECT_EQ(take_log(), "");
}

TEST_F(RootWatcherTest, ARootThatCannotBeWatchedIsLoggedAndLeftOut) {
    fs::create_directories(home_ / "A");
    fs::create_directories(home_ / "B");
    fake_.failing = {at("B")};
    store_contexts({space("a", at("A")), space("b", at("B"))});
    watcher_.cycle(*state_);
    EXPECT_TRUE(watcher_.watching());
    EXPECT_EQ(take_log(), "warning surveillance de " + at("B") +
                              " impossible: limite atteinte; scan périodique toutes les cinq minutes\n"
                              "info surveillance active sur 1 dossier(s)\n");
}

TEST_F(RootWatcherTest, FailedRebuildKeepsThePreviousDebouncerAndIsNotRetried) {
    fs::create_directories(home_ / "A");
    fs::create_directories(home_ / "B");
    store_contexts({space("a", at("A"))});
    watcher_.cycle(*state_);
    ASSERT_TRUE(watcher_.watching());
    take_log();

    // Every root fails: one warn line each, no count, the old debouncer stays.
    fake_.failing = {at("A"), at("B")};
    store_contexts({space("a", at("A")), space("b", at("B"))});
    watcher_.cycle(*state_);
    EXPECT_TRUE(watcher_.watching());
    const std::string tail = " impossible: limite atteinte; scan périodique toutes les cinq minutes\n";
    EXPECT_EQ(take_log(),
              "warning surveillance de " + at("A") + tail + "warning surveillance de " + at("B") + tail);
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 2);
    EXPECT_EQ(take_log(), "");

    // A creation failure: logged, old debouncer kept, the new set recorded anyway.
    fake_.creation_error = "inotify indisponible";
    store_contexts({space("b", at("B"))});
    watcher_.cycle(*state_);
    EXPECT_TRUE(watcher_.watching());
    EXPECT_EQ(watcher_.recorded_roots(), std::vector<std::string>{at("B")});
    EXPECT_EQ(take_log(), "warning watcher: inotify indisponible\n");
    watcher_.cycle(*state_);
    EXPECT_EQ(fake_.created, 3);
}

TEST_F(RootWatcherTest, FromIdleAFailedRebuildStaysIdle) {
    fs::create_directories(home_ / "A");
    fake_.failing = {at("A")};
    store_contexts({space("a", at("A"))});
    watcher_.cycle(*state_);
    EXPECT_FALSE(watcher_.watching());
    EXPECT_EQ(watcher_.recorded_roots(), std::vector<std::string>{at("A")});
}

class WatcherThreadTest : public AppFixture {};

TEST_F(WatcherThreadTest, ChangesOutsideMetadataFoldersWakeTheLoop) {
    const fs::path root = home_ / "Zorvik";
    fs::create_directories(root / ".zorvik" / "tmp");
    store_contexts({personal(root.string())});

    WatcherThreadSettings settings;
    settings.cycle_pause = 20ms;
    settings.debounce = kFast;
    std::jthread thread(
        [state = state_, settings](std::stop_token stop) { run_watcher_thread(state, stop, settings); });

    // The first cycle may not have started its watch yet: write until the wake-up comes.
    Notify& wake = *state_->watch_wake;
    bool woken = false;
    for (int i = 0; i < 50 && !woken; ++i) {
        testing::write_file(root / "doc.txt", std::to_string(i));
        woken = wake.wait_until(Clock::now() + kFast.timeout + 10 * kFast.tick);
    }
    ASSERT_TRUE(woken);
    // Let the last writes be delivered, then only touch the metadata folder.
    while (wake.wait_until(Clock::now() + kFast.timeout + 10 * kFast.tick)) {
    }
    testing::write_file(root / ".zorvik" / "tmp" / "part", "x");
    fs::create_directories(root / ".zorvik" / "trash" / "123");
    EXPECT_FALSE(wake.wait_until(Clock::now() + kFast.timeout + 10 * kFast.tick));
    testing::write_file(root / ".zorvik.txt", "x");
    EXPECT_TRUE(wake.wait_until(Clock::now() + 5s));
}

TEST_F(WatcherThreadTest, StartingToWatchARootWakesTheLoop) {
    const fs::path root = home_ / "Zorvik";
    fs::create_directories(root);
    testing::write_file(root / "avant.txt", "enregistré avant la surveillance");
    store_contexts({personal(root.string())});

    WatcherThreadSettings settings;
    settings.cycle_pause = 20ms;
    settings.debounce = kFast;
    std::jthread thread(
        [state = state_, settings](std::stop_token stop) { run_watcher_thread(state, stop, settings); });
    EXPECT_TRUE(state_->watch_wake->wait_until(Clock::now() + 5s));
}

TEST_F(WatcherThreadTest, AFailedCycleIsLoggedAndTheNextOneRuns) {
    fs::create_directories(home_ / "Zorvik");
    store_contexts({personal(at("Zorvik"))});
    WatcherLog log;
    std::atomic<int> calls = 0;
    std::atomic<bool> watched = false;
    WatcherThreadSettings settings;
    settings.cycle_pause = 1ms;
    settings.factory = [&](const DebounceSettings&,
                           DebounceHandler) -> std::expected<std::unique_ptr<Debouncer>, std::string> {
        if (calls++ == 0) throw std::runtime_error("panne imprévue");
        struct Quiet : Debouncer {
            std::atomic<bool>& watched;
            explicit Quiet(std::atomic<bool>& w) : watched(w) {}
            std::expected<void, std::string> watch_recursive(const fs::path&) override {
                watched = true;
                return {};
            }
        };
        return std::make_unique<Quiet>(watched);
    };
    {
        std::jthread thread(
            [state = state_, settings](std::stop_token stop) { run_watcher_thread(state, stop, settings); });
        for (int i = 0; i < 5000 && !watched; ++i) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watched);
    EXPECT_EQ(log.take(),
              "error watcher: erreur interne: panne imprévue\ninfo surveillance active sur 1 dossier(s)\n");
}

}  // namespace
}  // namespace zorvik::app
