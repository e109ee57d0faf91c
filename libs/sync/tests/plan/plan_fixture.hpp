/*
 * Sets up a temporary sync root, opens an engine on it and joins both to the store that the base
 * fixture provides. Tests arrange three views of the same tree: files on disk, tracked entries in
 * the store, and a remote inventory built from plain specs. Running a plan then leaves its traces
 * in the recorded progress events, the captured log lines, the quarantine folder and the activity
 * table, which helpers turn into comparable values. The printers at the top make failed
 * comparisons of these values readable.
 */
#pragma once

// A sync root with its engine and context store for the tests of plan execution: files are
// arranged on disk, entries in the store, and the tests read back progress events, what the
// engine's log target wrote and what went into the quarantine folder.

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/log.hpp"
#include "support/temp_dir.hpp"
#include "sync/model/engine.hpp"
#include "sync/model/inventory.hpp"
#include "sync/root/names.hpp"
#include "sync/root/sync_root.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/tests/store/store_fixture.hpp"

namespace zorvik::sync {

// GoogleTest finds PrintTo by argument-dependent lookup, so these printers must stay in the
// namespace of the types they print. Being static, they are copied into each test source, and
// maybe_unused silences the warning where one is not called.
[[maybe_unused]] static void PrintTo(const ApplyStats& s, std::ostream* os) {
    *os << "{downloaded " << s.downloaded << ", uploaded " << s.uploaded << ", folders_created "
        << s.folders_created << ", moved " << s.moved << ", deleted " << s.deleted << ", conflicts " << s.conflicts
        << ", adopted " << s.adopted << ", failed " << s.failed << "}";
}

[[maybe_unused]] static void PrintTo(const TrackedEntry& e, std::ostream* os) {
    // Takes optionals of numbers and of text alike. An absent value prints as "null", which keeps
    // it apart from 0 or an empty string.
    const auto opt = [](const auto& v) {
        std::ostringstream out;
        if (v) {
            out << *v;
        } else {
            out << "null";
        }
        return out.str();
    };
    *os << "{" << e.remote_id << ", " << e.item_type << ", parent " << opt(e.parent_remote_id) << ", " << e.name
        << ", " << e.rel_path << ", size " << opt(e.size_bytes) << ", updated " << e.remote_updated_at
        << ", rhash " << opt(e.remote_hash) << ", mtime " << opt(e.local_mtime_ns) << ", lsize "
        << opt(e.local_size) << ", lhash " << opt(e.local_hash) << ", " << e.status << ", err "
        << opt(e.last_error) << "}";
}

[[maybe_unused]] static void PrintTo(const ProgressEvent& e, std::ostream* os) {
    *os << "{" << e.phase << ", " << e.done << "/" << e.total << ", " << (e.current ? *e.current : "-") << "}";
}

}  // namespace zorvik::sync

// Its own namespace: other fixtures of this test program define helpers of the same names.
namespace zorvik::sync::plan_testing {

namespace fs = std::filesystem;

// Collects the lines of one log target as "level message".
class TargetLog {
  public:
    // The sink joins the logger's existing ones instead of replacing them. The level drops to
    // debug so that debug messages are captured too, and the pattern yields lines such as "warning
    // mkdir d: ...".
    explicit TargetLog(std::string_view target = "zorvik_sync::engine") : logger_(log::get(target)) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink_->set_pattern("%l %v");
        previous_level_ = logger_->level();
        logger_->set_level(spdlog::level::debug);
        logger_->sinks().push_back(sink_);
    }
    ~TargetLog() {
        // The sink writes into out_ by reference and the logger can outlive this object, so it
        // must leave the logger before out_ is destroyed.
        std::erase(logger_->sinks(), sink_);
        logger_->set_level(previous_level_);
    }
    // A copy would share a sink that still writes into the first object's stream.
    TargetLog(const TargetLog&) = delete;
    TargetLog& operator=(const TargetLog&) = delete;

    // Returns what was logged since construction, without clearing it. A message holding a line
    // break comes back as several lines.
    std::vector<std::string> lines() const {
        sink_->flush();
        std::istringstream in(out_.str());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    // Declared before sink_, which refers to it, so that it is destroyed after it.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum previous_level_;
};

// A remote item whose texts live in the test (the views must outlive the inventory build).
struct RemoteSpec {
    // Defaults on the fields let a test name just those it needs. Designated initializers must
    // follow the declaration order.
    std::string id{};
    std::string name{};
    std::optional<std::string> parent_id{};
    // The same time that entry() records, so an item and its entry agree unless a test sets
    // another.
    std::string updated_at = "2025-01-01T00:00:00.000000Z";
    std::optional<std::string> hash{};
    bool is_dir = false;
    bool deleted = false;
    std::optional<std::string> rel_path{};
    std::optional<std::uint64_t> size{};
};

// The items view the strings of `specs`, which live until the caller's full expression ends, and
// thus past build().
inline RemoteInventory make_inventory(const std::vector<RemoteSpec>& specs) {
    RemoteInventory::Builder builder;
    for (const RemoteSpec& s : specs) {
        RemoteItem item;
        item.size = s.size;
        item.is_dir = s.is_dir;
        item.name = s.name;
        // Without a parent the field stays empty, which differs from a parent whose id is the
        // empty string.
        if (s.parent_id) item.parent_id = std::string_view(*s.parent_id);
        item.updated_at = s.updated_at;
        if (s.hash) item.hash = std::string_view(*s.hash);
        item.deleted = s.deleted;
        if (s.rel_path) item.rel_path = std::string_view(*s.rel_path);
        builder.add(s.id, item);
    }
    return std::move(builder).build();
}

class PlanFixture : public fixtures::StoreFixture {
  public:
    using fixtures::StoreFixture::count;
    using fixtures::StoreFixture::dump;
    using fixtures::StoreFixture::exec;
    using fixtures::StoreFixture::store;
    using fixtures::StoreFixture::store_;
    using fixtures::StoreFixture::texts;
    using fixtures::StoreFixture::tmp_;

  protected:
    // The base runs first because its store is handed to the engine below. The assertion on the
    // root matters to meta(), which dereferences engine.root unchecked.
    void SetUp() override {
        fixtures::StoreFixture::SetUp();
        fs::create_directory(root());
        engine.open_root(root().string());
        ASSERT_TRUE(engine.root.has_value()) << engine.root.error();
        engine.store = store_;
        engine.device_name = "PC-1";
        // Tests that install their own callback must record into `events` themselves.
        engine.progress = [this](const ProgressEvent& e) { events.push_back(e); };
    }

  public:
    // A subfolder of the temporary folder, which leaves room beside it for things outside the
    // root.
    fs::path root() const { return tmp_ / "racine"; }
    fs::path at(const std::string& rel) const { return root() / rel; }

    void write(const std::string& rel, const std::string& content) {
        fs::create_directories(at(rel).parent_path());
        zorvik::testing::write_file(at(rel), content);
    }
    void mkdir(const std::string& rel) { fs::create_directories(at(rel)); }
    // Sets the modification time (seconds since 1970, may be negative) without following links.
    void set_mtime(const std::string& rel, std::int64_t sec, long nsec = 0) {
        // The first element is the access time, the second the modification time; both get the
        // same instant.
        const struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
        ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
    }
    // Looks at the name itself without following links, so a dangling link counts as existing.
    bool exists(const std::string& rel) const { return fs::symlink_status(at(rel)).type() != fs::file_type::not_found; }

    // ASSERT cannot be used in a function returning a value, so a failed read is recorded and an
    // empty Metadata is returned.
    Metadata meta(const std::string& rel) {
        auto m = stat_in_root(*engine.root, rel);
        EXPECT_TRUE(m.has_value()) << rel;
        return m.value_or(Metadata{});
    }

    // A file entry in sync with the file on disk as it is now (size and time).
    TrackedEntry synced_file(const std::string& id, const std::string& rel) {
        // Reads the disk at the time of the call: the file must exist already, and writing to it
        // afterwards makes it look edited locally.
        const Metadata m = meta(rel);
        TrackedEntry e = entry(id, "file", rel);
        e.size_bytes = static_cast<std::int64_t>(m.size);
        e.local_size = static_cast<std::int64_t>(m.size);
        e.local_mtime_ns = local_mtime_ns(m);
        return e;
    }
    static TrackedEntry entry(const std::string& id, const std::string& type, const std::string& rel,
                              std::optional<std::string> parent = std::nullopt) {
        TrackedEntry e;
        e.remote_id = id;
        e.item_type = type;
        e.parent_remote_id = std::move(parent);
        // "e/d/x.txt" has its last slash at 3, so the name starts at 4: "x.txt". Without a slash
        // the whole path is the name.
        e.name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
        e.rel_path = rel;
        e.remote_updated_at = "2025-01-01T00:00:00.000000Z";
        e.status = "synced";
        return e;
    }
    // A failed assertion returns from this helper alone; the calling test goes on.
    void put(const TrackedEntry& e) {
        auto done = upsert_entry(store(), e);
        ASSERT_TRUE(done) << format_db_error(done.error());
    }
    // A store error fails the test, while a path without an entry gives nullopt, so tests can
    // assert absence.
    std::optional<TrackedEntry> by_path(const std::string& rel) {
        auto got = get_entry_by_rel_path(store(), rel);
        EXPECT_TRUE(got) << format_db_error(got.error());
        return got.value_or(std::nullopt);
    }
    std::optional<TrackedEntry> by_id(const std::string& id) {
        auto got = get_entry_by_remote_id(store(), id);
        EXPECT_TRUE(got) << format_db_error(got.error());
        return got.value_or(std::nullopt);
    }

    // Names in the quarantine folder, without their time and identifier prefix.
    std::multiset<std::string> quarantined() const {
        // A multiset, so that two copies of the same name are both seen.
        std::multiset<std::string> names;
        const fs::path trash = root() / ".zorvik/trash";
        if (!fs::exists(trash)) return names;
        for (const auto& e : fs::directory_iterator(trash)) {
            const std::string name = e.path().filename().string();
            // Cuts after the second dash, so dashes in the name survive: "1-2-a-b.txt" gives
            // "a-b.txt".
            const std::size_t first = name.find('-');
            names.insert(name.substr(name.find('-', first + 1) + 1));
        }
        return names;
    }
    // The quarantined copy whose name ends with `last`.
    fs::path quarantined_path(const std::string& last) const {
        // Throws if the folder is missing, unlike quarantined(). With several matches the
        // directory order decides; with none the path is empty.
        for (const auto& e : fs::directory_iterator(root() / ".zorvik/trash")) {
            const std::string name = e.path().filename().string();
            if (name.ends_with("-" + last)) return e.path();
        }
        return {};
    }

    // Makes every statement of one kind on a table fail with "sqlite: refus".
    void fail_sql(const std::string& when, const std::string& table = "entries") {
        // `when` is the trigger's timing and event, such as "BEFORE DELETE". The trigger's name is
        // fixed, so one call per database.
        exec("CREATE TRIGGER refus " + when + " ON " + table + " BEGIN SELECT RAISE(FAIL, 'refus'); END;");
    }

    std::vector<ActivityEntry> activity() {
        std::vector<ActivityEntry> rows;
        // Joining with NULL would make the whole line NULL in SQL, hence the ifnull markers.
        for (const std::string& line : texts("SELECT action || '|' || rel_path || '|' || ifnull(direction, 'NULL') "
                                             "|| '|' || ifnull(detail, 'NULL') FROM activity_log ORDER BY id")) {
            std::vector<std::string> parts;
            std::size_t pos = 0;
            // Splits at the first three bars and keeps the rest whole: "x|a.txt|NULL|p|q" gives no
            // direction and the detail "p|q".
            for (int i = 0; i < 3; ++i) {
                const std::size_t bar = line.find('|', pos);
                parts.push_back(line.substr(pos, bar - pos));
                pos = bar + 1;
            }
            parts.push_back(line.substr(pos));
            const auto opt = [](const std::string& s) { return s == "NULL" ? std::nullopt : std::optional(s); };
            rows.push_back(ActivityEntry{"", parts[0], parts[1], opt(parts[2]), opt(parts[3])});
        }
        return rows;
    }

    SyncEngine engine;
    std::vector<ProgressEvent> events;
};

// Leaves the first field empty as activity() does, so the two compare equal.
inline ActivityEntry row(std::string action, std::string rel, std::optional<std::string> direction,
                         std::optional<std::string> detail = std::nullopt) {
    return ActivityEntry{"", std::move(action), std::move(rel), std::move(direction), std::move(detail)};
}

}  // namespace zorvik::sync::plan_testing
