// Passes killed at every step: a tree changed on both sides (creates, edits, folder moves on
// both sides, deletions, an edit on both sides, a file large enough for a chunked upload and a
// download resumed by byte range) is synchronised by a pass in a child process that is killed
// with SIGKILL after its k-th progress event or rename, then by passes until nothing is left to
// do. Every version either side held must still be somewhere, both sides must agree, and the
// store must open and track the tree. The same for a first pass over a store that tracks
// nothing while both sides already hold the tree (it adopts most files, and uploads, downloads
// and keeps both versions of the rest). The passes batch their store writes in batches of a few
// rows, so that kills land between the commits of a batch as well as within one.
//
// One fake service program serves every branch: the state before the killed pass is saved on
// both sides once and put back before each kill. The test process itself never runs a thread
// of its own, so forking it for each pass is safe.
//
// Besides, passes and batches are killed where what they wrote must already be on disk: during
// a long download that follows many adoptions, while a file to upload that follows them is hashed
// again, after a batch's age has committed it, and after a user's command wrote to the store from
// another thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/auth.hpp"
#include "api/client.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "sync/pass/sync_pass.hpp"
#include "sync/root/disk.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"
#include "sync_support/ledger.hpp"
#include "sync_support/test_engine.hpp"

extern char** environ;

namespace zorvik::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Chunked uploads start at 8 MiB; the service hands out parts of 4 MiB.
constexpr std::uint64_t kHugeSize = 8 * 1024 * 1024 + 1;
constexpr std::uint64_t kPartSize = 4 * 1024 * 1024;
// Large enough to arrive in several pieces, so that a download can be cut in its middle.
constexpr std::size_t kBigSize = 512 * 1024;
constexpr int kMaxConvergencePasses = 8;
// Rows per batch of store writes in the killed passes.
constexpr std::int64_t kBatchRows = 3;
// Files found identical on both sides before a download, in the start that adopts many.
constexpr int kManyAdoptions = 200;
// The file here only that follows them in the start that adopts many, then uploads.
constexpr const char* kUploadName = "zz-envoi.txt";
constexpr const char* kUploadContent = "envoi:local";

std::string filler(std::string_view label, std::size_t size) {
    std::string out(label);
    out.resize(size, '.');
    for (std::size_t at = label.size(); at + 8 <= size; at += 4096) {
        std::snprintf(out.data() + at, 9, "%08zx", at);  // distinct pages, cheaply
    }
    return out;
}

// The fake service as a program of its own, stopped with the object.
class ServiceProgram {
  public:
    ServiceProgram() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {ZORVIK_FAKE_DRIVE_EXE, "--no-demo", "--part-size",
                                         std::to_string(kPartSize)};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, ZORVIK_FAKE_DRIVE_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        FILE* in = ::fdopen(out[0], "r");
        char line[256] = {};
        const bool answered = std::fgets(line, sizeof line, in) != nullptr;
        std::fclose(in);
        if (!answered) throw std::runtime_error("service muet");
        base_url_ = line;
        while (!base_url_.empty() && (base_url_.back() == '\n' || base_url_.back() == '\r'))
            base_url_.pop_back();
    }
    ~ServiceProgram() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ServiceProgram(const ServiceProgram&) = delete;
    ServiceProgram& operator=(const ServiceProgram&) = delete;

    const std::string& base_url() const { return base_url_; }

    // The remote tree, changed as another device would.
    std::string folder(const std::string& path) {
        return control("POST", "folders", {{"space", ""}, {"path", path}})["id"];
    }
    std::string file(const std::string& path, const std::string& content) {
        return control("POST", "files", {{"space", ""}, {"path", path}, {"content", content}})["id"];
    }
    void edit(const std::string& id, const std::string& content) {
        HttpRequest request;
        request.method = "PUT";
        request.url = control_url("items/" + id + "/content");
        request.body = content;
        checked(http_send(request));
    }
    void move(const std::string& id, std::optional<std::string> parent) {
        control("POST", "items/" + id + "/move", {{"parent", parent ? json(*parent) : json(nullptr)}});
    }
    void rename(const std::string& id, const std::string& name) {
        control("POST", "items/" + id + "/rename", {{"name", name}});
    }
    void trash(const std::string& id) { control("POST", "items/" + id + "/trash", json::object()); }
    void save() { control("POST", "snapshot", json::object()); }
    void restore() {
        control("POST", "restore", json::object());
        checked(http_json("DELETE", control_url("requests"), json::object()));
    }

    std::vector<FakeItem> items() {
        std::vector<FakeItem> out;
        for (const json& j : checked(http_get(control_url("items?space=&trashed=1"))).json()) {
            FakeItem item;
            item.id = j["id"];
            item.is_folder = j["type"] == "folder";
            item.name = j["name"];
            if (!j["parent_id"].is_null()) item.parent_id = j["parent_id"].get<std::string>();
            if (!j["trashed_at"].is_null()) item.trashed_at = j["trashed_at"].get<std::string>();
            item.content_hash = j["content_hash"];
            out.push_back(std::move(item));
        }
        return out;
    }
    json tokens() { return control("POST", "tokens", json::object()); }
    // "METHOD path range" of every request to the API since the last restore.
    std::vector<std::string> api_requests() {
        std::vector<std::string> out;
        for (const json& r : checked(http_get(control_url("requests"))).json()) {
            const std::string path = r["path"];
            if (!path.starts_with("/api/")) continue;
            std::string range = "-";
            for (const json& header : r["headers"]) {
                if (header[0] == "Range") range = header[1];
            }
            out.push_back(r["method"].get<std::string>() + " " + path + " " + range);
        }
        return out;
    }

  private:
    std::string control_url(const std::string& route) const { return base_url_ + "/_control/" + route; }
    static HttpResponse checked(HttpResponse response) {
        if (response.status >= 300) throw std::runtime_error("contrôle refusé: " + response.body);
        return response;
    }
    json control(const std::string& method, const std::string& route, const json& body) {
        return checked(http_json(method, control_url(route), body)).json();
    }

    pid_t pid_ = -1;
    std::string base_url_;
};

// Where a child pass is killed: after its k-th progress event or rename (0: never), or after the
// first write that continues a file already begun (a download cut in its middle).
struct KillPoint {
    int step = 0;
    bool mid_write = false;
};

struct BatchLimits {
    std::int64_t rows = 0;
    std::chrono::milliseconds age{0};
};
// The program's own limits.
constexpr BatchLimits kProgramBatches{sync::SyncStore::kBatchChanges, sync::SyncStore::kBatchAge};
// Neither count nor age ever commits: only what the pass itself commits is committed.
constexpr BatchLimits kOneBatch{1'000'000'000, std::chrono::hours(24)};
// The cases of a kill whose outcome must not depend on the batches' limits.
struct NamedBatches {
    const char* name;
    BatchLimits batches;
};
constexpr NamedBatches kProgramAndOneBatch[] = {{"lots du programme", kProgramBatches}, {"un seul lot", kOneBatch}};

// How a child pass batches its store writes, and what it does besides at each progress event.
struct ChildOptions {
    // By default batches of `kBatchRows` rows, committed by their count only, so that kills
    // land between the commits.
    BatchLimits batches{kBatchRows, std::chrono::hours(1)};
    std::function<void(const sync::ProgressEvent&, sync::SyncStore&)> on_progress;
};

struct PassReport {
    bool killed = false;
    bool ok = false;
    std::string error;
    sync::ApplyStats stats;
    int steps = 0;  // progress events and renames of a pass that ran to its end
};

// The disk of a child pass: counts renames and kills the process at its point.
class KillingDisk final : public sync::Disk {
  public:
    explicit KillingDisk(KillPoint point) : point_(point) {}
    ssize_t pwrite(int fd, const void* data, std::size_t size, off_t offset) override {
        const ssize_t n = sync::system_disk().pwrite(fd, data, size, offset);
        if (point_.mid_write && offset > 0 && n > 0) ::kill(::getpid(), SIGKILL);
        return n;
    }
    // A killed process loses nothing that the system already holds; only a power cut would
    // need the data on the disk itself, and these crashes keep the power on.
    int fdatasync(int) override { return 0; }
    int renameat(int from_dir, const char* from, int to_dir, const char* to) override {
        const int rc = sync::system_disk().renameat(from_dir, from, to_dir, to);
        step();
        return rc;
    }
    int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
        const int rc = sync::system_disk().renameat2(from_dir, from, to_dir, to, flags);
        step();
        return rc;
    }
    void step() {
        if (++steps_ == point_.step) ::kill(::getpid(), SIGKILL);
    }
    int steps() const { return steps_; }

  private:
    KillPoint point_;
    int steps_ = 0;
};

// The body of a child pass, as a fresh start of the program would run it.
json pass_in_child(const std::string& base_url, const json& tokens, const fs::path& root,
                   const fs::path& store_path, KillingDisk& disk, const ChildOptions& options) {
    const api::HttpClient http = api::http_client_builder().read_timeout(std::chrono::seconds(20)).build();
    auto session = api::fetch_oidc_config(http, base_url);
    if (!session) return {{"ok", false}, {"error", session.error().display()}};
    api::ApiClient client = api::new_api_client(http, base_url, *session);
    (void)api::accept_token_response(**session,
                                     api::TokenResponse{tokens["access_token"], tokens["refresh_token"],
                                                        tokens["expires_in"].get<std::uint64_t>()});
    auto store = sync::open_store(store_path);
    if (!store) return {{"ok", false}, {"error", sync::format_db_error(store.error())}};
    // As for the files: the store's commits need not wait for the disk.
    (void)(*store)->with_connection([](sqlite3* db) -> sync::DbResult<> {
        ::sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        return {};
    });
    (*store)->set_batch_limits(options.batches.rows, options.batches.age);
    sync::SyncEngine engine;
    prepare_test_engine(engine, *store, client, root);
    engine.progress = [&](const sync::ProgressEvent& event) {
        if (options.on_progress) options.on_progress(event, **store);
        disk.step();
    };
    auto outcome = sync::sync_once(engine);
    json report = {
        {"ok", outcome.has_value()}, {"error", outcome ? "" : outcome.error()}, {"steps", disk.steps()}};
    if (outcome) {
        const sync::ApplyStats& s = *outcome;
        report["stats"] = {s.downloaded, s.uploaded,  s.folders_created, s.moved,
                           s.deleted,    s.conflicts, s.adopted,         s.failed};
    }
    return report;
}

// Runs one pass in a child process and reads its report.
PassReport run_pass(ServiceProgram& service, const fs::path& root, const fs::path& store, KillPoint point,
                    const ChildOptions& options = {}) {
    const json tokens = service.tokens();
    int channel[2];
    if (::pipe(channel) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(channel[0]);
        ::alarm(120);  // a pass that hangs ends with another signal than the kill
        KillingDisk disk(point);
        sync::ScopedDisk in_use(disk);
        const std::string text = pass_in_child(service.base_url(), tokens, root, store, disk, options).dump();
        (void)!::write(channel[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    PassReport out;
    if (WIFSIGNALED(status)) {
        if (WTERMSIG(status) != SIGKILL)
            throw std::runtime_error("passe arrêtée par le signal " + std::to_string(WTERMSIG(status)));
        out.killed = true;
        return out;
    }
    const json report = json::parse(text);
    out.ok = report.value("ok", false);
    out.error = report.value("error", "");
    out.steps = report.value("steps", 0);
    if (report.contains("stats")) {
        const auto& s = report["stats"];
        out.stats = {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]};
    }
    return out;
}

// Copies a tree, keeping modification times: the store compares them.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, (to / fs::relative(it->path(), from)).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

std::string without_conflict_stamp(const std::string& path) {
    static const std::regex stamp(R"( \(conflit de [^)]*\))");
    return std::regex_replace(path, stamp, " (conflit)");
}

// What a killed pass left on both sides, without what differs from one run to the next (times,
// random names): two kills that leave the same state need one convergence check between them.
std::string state_of(ServiceProgram& service, const fs::path& root, const fs::path& store_path) {
    std::string out;
    auto store = sync::open_store(store_path);
    if (!store) return "base illisible";
    (void)(*store)->with_connection([&](sqlite3* db) -> sync::DbResult<> {
        const auto dump = [&](const char* sql) {
            sqlite3_stmt* stmt = nullptr;
            if (::sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return;
            while (::sqlite3_step(stmt) == SQLITE_ROW) {
                for (int c = 0; c < ::sqlite3_column_count(stmt); ++c) {
                    const unsigned char* text = ::sqlite3_column_text(stmt, c);
                    out += text ? reinterpret_cast<const char*>(text) : "∅";
                    out += '|';
                }
                out += '\n';
            }
            ::sqlite3_finalize(stmt);
        };
        dump(
            "SELECT remote_id, item_type, parent_remote_id, name, rel_path, size_bytes, remote_hash, "
            "local_size, "
            "local_hash, status FROM entries ORDER BY remote_id");
        dump("SELECT key, value FROM config ORDER BY key");
        dump("SELECT remote_id, attempts FROM pending_remote ORDER BY remote_id");
        dump("SELECT rel_path, parts_done FROM upload_sessions ORDER BY rel_path");
        return {};
    });
    std::set<std::string> local;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        const bool hidden_name = rel.starts_with(".zorvik/trash/") || rel.starts_with(".zorvik/moves/");
        if (hidden_name) rel = rel.substr(0, rel.find('/', 8));
        std::string line = without_conflict_stamp(rel);
        if (it->is_regular_file()) line += " " + file_content_hash(it->path());
        local.insert(line);
    }
    for (const std::string& line : local) out += line + '\n';
    std::set<std::string> remote;
    for (const FakeItem& item : service.items()) {
        remote.insert(item.id + " " + without_conflict_stamp(item.name) + " " + item.parent_id.value_or("∅") +
                      " " + item.content_hash + (item.trashed_at ? " corbeille" : ""));
    }
    for (const std::string& line : remote) out += line + '\n';
    return out;
}

// Where the branches start.
enum class Start {
    // After a first synchronisation, changes on both sides.
    Changed,
    // Both sides hold the same tree, with a few differences, and the store tracks nothing.
    Adopting,
    // Both sides hold the same `kManyAdoptions` files, the store tracks nothing, and one large
    // file is on the service only: a first pass adopts them all, then downloads it.
    AdoptingThenDownloading,
    // The same `kManyAdoptions` files, and one small file here only (`kUploadName`): a first
    // pass adopts them all, then uploads it.
    AdoptingThenUploading,
};

// The starting point of every branch, kept aside; and the branches.
class Branches {
  public:
    explicit Branches(Start start) {
        switch (start) {
            case Start::Changed:
                start_changed();
                break;
            case Start::Adopting:
                start_adopting();
                break;
            case Start::AdoptingThenDownloading:
            case Start::AdoptingThenUploading:
                start_adopting_many(start);
                break;
        }
        service_.save();
    }

  private:
    // The same folders and files on both sides, as a copied folder or a reinstall leaves them;
    // besides, a file here only, one there only, one of each side's content, and a folder here
    // only.
    void start_adopting() {
        fs::create_directories(start_root());
        const std::vector<std::string> folders = {"docs", "docs/sous", "photos"};
        for (const std::string& folder : folders) {
            service_.folder(folder);
            fs::create_directories(start_root() / folder);
        }
        for (int n = 0; n < 12; ++n) {
            const std::string path = folders[static_cast<std::size_t>(n) % folders.size()] + "/f" + std::to_string(n) + ".txt";
            const std::string content = "f" + std::to_string(n) + ":partout";
            service_.file(path, content);
            write(path, content);
        }
        service_.file("docs/deux.txt", "deux:distant");
        write("docs/deux.txt", "deux:local");
        service_.file("photos/distant.jpg", filler("distant:seul", kBigSize));
        write("notes-locales.txt", "local:seul");
        write("local-dir/l.txt", "l:local");
        ledger_.record_tree(remote_side(service_.items()).tree, "service");
        ledger_.record_tree(read_local_side(start_root()).tree, "local");
    }

    void start_adopting_many(Start start) {
        fs::create_directories(start_root());
        service_.folder("copies");
        fs::create_directories(start_root() / "copies");
        for (int n = 0; n < kManyAdoptions; ++n) {
            const std::string path = "copies/c" + std::to_string(n) + ".txt";
            const std::string content = "c" + std::to_string(n) + ":partout";
            service_.file(path, content);
            write(path, content);
        }
        if (start == Start::AdoptingThenDownloading) {
            service_.file("zz-gros.bin", filler("gros:distant", kBigSize));
        } else {
            write(kUploadName, kUploadContent);
        }
        ledger_.record_tree(remote_side(service_.items()).tree, "service");
        ledger_.record_tree(read_local_side(start_root()).tree, "local");
    }

    // The first synchronisation of a tree, then changes on both sides.
    void start_changed() {
        fs::create_directories(start_root());
        for (const char* folder : {"docs", "photos", "old", "arch", "d", "e", "m"}) service_.folder(folder);
        for (const auto& [path, content] :
             std::map<std::string, std::string>{{"docs/a.txt", "a:depart"},
                                                {"photos/p1.jpg", "p1:depart"},
                                                {"notes.txt", "notes:depart"},
                                                {"shared.txt", "partage:depart"},
                                                {"old/o1.txt", "o1:depart"},
                                                {"gone.txt", "gone:depart"},
                                                {"arch/x.txt", "x:depart"},
                                                {"d/dx.txt", "dx:depart"},
                                                {"m/mx.txt", "mx:depart"},
                                                {"big.bin", filler("big:depart", kBigSize)}}) {
            service_.file(path, content);
        }
        const PassReport first = run_pass(service_, start_root(), start_store(), {});
        if (!first.ok) throw std::runtime_error("première synchronisation: " + first.error);

        const std::vector<FakeItem> items = service_.items();
        std::map<std::string, std::string> id;
        for (const FakeItem& item : items) id[path_of(item, items)] = item.id;

        // Another device: a new file, edits, a folder moved into another, a folder moved away
        // with a new one in its place, a folder renamed while one of its files leaves it, a
        // folder trashed, and an edit of a file also edited here.
        service_.file("docs/r-new.txt", "rnew:distant");
        service_.edit(id["notes.txt"], "notes:distant");
        service_.move(id["photos"], id["docs"]);
        service_.move(id["d"], id["e"]);
        service_.folder("d");
        service_.file("d/nd.txt", "nd:distant");
        service_.rename(id["m"], "n");
        service_.move(id["m/mx.txt"], std::nullopt);
        service_.trash(id["old"]);
        service_.edit(id["shared.txt"], "partage:distant");
        service_.edit(id["big.bin"], filler("big:distant", kBigSize));
        // The service's versions of the files edited here are replaced by those edits: they
        // are no version to keep.
        Tree remote = remote_side(service_.items()).tree;
        remote.files.erase("docs/a.txt");
        ledger_.record_tree(remote, "service");

        // This device: a new file and a new folder, an edit, a folder renamed, a deletion, the edit
        // of the shared file, a file large enough for a chunked upload, and a file added to a
        // folder that the other device moved.
        write("l-new.txt", "lnew:local");
        fs::create_directory(start_root() / "local-dir");
        write("docs/a.txt", "a:local");
        fs::rename(start_root() / "arch", start_root() / "archives");
        fs::remove(start_root() / "gone.txt");
        write("shared.txt", "partage:local");
        write("huge.bin", filler("huge:local", kHugeSize));
        write("photos/p-new.txt", "pnew:local");
        ledger_.record_tree(read_local_side(start_root()).tree, "local");
    }

  public:
    const VersionLedger& ledger() const { return ledger_; }
    ServiceProgram& service() { return service_; }
    fs::path root() const { return dir_ / "branche" / "racine"; }
    fs::path store() const { return dir_ / "branche" / "sync.db"; }

    // Both sides back to the starting point.
    void restore() {
        service_.restore();
        fs::remove_all(dir_ / "branche");
        fs::create_directory(dir_ / "branche");
        copy_tree(start_root(), root());
        for (const auto& file : fs::directory_iterator(dir_ / "depart")) {
            const std::string name = file.path().filename().string();
            if (name.starts_with("sync.db")) fs::copy_file(file.path(), dir_ / "branche" / name);
        }
    }

    PassReport pass(KillPoint point = {}, const ChildOptions& options = {}) {
        return run_pass(service_, root(), store(), point, options);
    }

    // Passes until one finds nothing to do; the failures met on the way.
    std::vector<std::string> converge() {
        std::vector<std::string> failures;
        for (int n = 0; n < kMaxConvergencePasses; ++n) {
            const PassReport next = pass();
            if (!next.ok) {
                failures.push_back(next.error);
            } else if (next.stats == sync::ApplyStats{}) {
                return failures;
            }
        }
        failures.push_back("pas de convergence après " + std::to_string(kMaxConvergencePasses) + " passes");
        return failures;
    }

    std::vector<std::string> broken_invariants() {
        return check_converged(ledger_, read_local_side(root()), remote_side(service_.items()), store());
    }
    std::string state() { return state_of(service_, root(), store()); }

  private:
    fs::path start_root() const { return dir_ / "depart" / "racine"; }
    fs::path start_store() const { return dir_ / "depart" / "sync.db"; }
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories((start_root() / rel).parent_path());
        write_file(start_root() / rel, content);
    }
    static std::string path_of(const FakeItem& item, const std::vector<FakeItem>& items) {
        std::string path = item.name;
        for (auto parent = item.parent_id; parent;) {
            const auto it =
                std::find_if(items.begin(), items.end(), [&](const FakeItem& i) { return i.id == *parent; });
            if (it == items.end()) break;
            path = it->name + "/" + path;
            parent = it->parent_id;
        }
        return path;
    }

    ServiceProgram service_;
    TempDir dir_;
    VersionLedger ledger_;
};

bool any_request(const std::vector<std::string>& requests, std::string_view start,
                 std::string_view part = "") {
    return std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
        return r.starts_with(start) && r.find(part) != std::string::npos;
    });
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : " ; ") + line;
    return out;
}

// One worker's share of the kill points: every `stride`-th one from `first`, over a start of its
// own (its own service program, its own folders). The points are counted by the worker's pass
// that nobody kills; `stride` workers together kill at every step once.
json run_worker(Start start, int first, int stride) {
    json report = {{"kills", 0}, {"checked", 0}, {"versions", 0}, {"failures", json::array()}};
    const auto fail = [&](const std::string& where, const std::string& what) {
        report["failures"].push_back(where + " : " + what);
    };
    Branches branches(start);
    branches.restore();
    const PassReport whole = branches.pass();
    if (!whole.ok) {
        fail("passe entière", whole.error);
        return report;
    }
    if (whole.stats.failed != 0) fail("passe entière", std::to_string(whole.stats.failed) + " échecs");
    if (start == Start::Changed &&
        !any_request(branches.service().api_requests(), "PUT /api/v1/drive/upload/chunked/")) {
        fail("passe entière", "pas d'upload chunké");
    }
    if (start == Start::Adopting &&
        (whole.stats.adopted != 12 || whole.stats.uploaded != 2 || whole.stats.downloaded != 1 ||
         whole.stats.conflicts != 1)) {
        fail("passe entière", "adoptions, envois, téléchargements ou conflits inattendus");
    }
    if (auto failures = branches.converge(); !failures.empty()) fail("passe entière", joined(failures));
    if (auto broken = branches.broken_invariants(); !broken.empty()) fail("passe entière", joined(broken));
    report["steps"] = whole.steps;

    std::vector<KillPoint> points;
    for (int k = 1; k <= whole.steps; ++k) points.push_back({k, false});
    points.push_back({0, true});
    std::set<std::string> states_checked;
    for (std::size_t n = static_cast<std::size_t>(first); n < points.size();
         n += static_cast<std::size_t>(stride)) {
        const KillPoint point = points[n];
        const std::string where = point.mid_write ? std::string("tuée au milieu d'un téléchargement")
                                                  : "tuée à l'étape " + std::to_string(point.step);
        branches.restore();
        const PassReport killed = branches.pass(point);
        if (!killed.killed) {
            fail(where, "passe non tuée : " + (killed.ok ? std::string("terminée") : killed.error));
            continue;
        }
        report["kills"] = report["kills"].get<int>() + 1;
        // Kills that leave the same state (those during the scan, before anything is written)
        // need one convergence check between them.
        if (!states_checked.insert(branches.state()).second) continue;
        report["checked"] = report["checked"].get<int>() + 1;
        if (auto failures = branches.converge(); !failures.empty()) fail(where, joined(failures));
        if (auto broken = branches.broken_invariants(); !broken.empty()) fail(where, joined(broken));
        report["versions"] = report["versions"].get<std::size_t>() + branches.ledger().versions().size();
        if (point.mid_write &&
            !any_request(branches.service().api_requests(), "GET /api/v1/drive/files/", " bytes=")) {
            fail(where, "le téléchargement coupé n'a pas repris par plage");
        }
    }
    return report;
}

// Kills a pass from `start` at every step, shared among a few worker processes, and checks
// each outcome; the figures are recorded with the test and printed.
void kill_everywhere(Start start, int least_steps) {
    // Workers share the kill points: each forks its own passes from a process without threads.
    const int workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 3u));
    std::vector<std::pair<pid_t, int>> running;
    for (int w = 0; w < workers; ++w) {
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(channel[0]);
            json report;
            try {
                report = run_worker(start, w, workers);
            } catch (const std::exception& e) {
                report = {{"failures", json::array({std::string("exception : ") + e.what()})}};
            }
            const std::string text = report.dump();
            (void)!::write(channel[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(channel[1]);
        running.emplace_back(pid, channel[0]);
    }

    int kills = 0;
    int checked = 0;
    std::size_t versions = 0;
    std::set<int> steps;
    for (const auto& [pid, fd] : running) {
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "le processus de travail s'est arrêté sur un signal";
        const json report = json::parse(text);
        EXPECT_EQ(report["failures"], json::array()) << report["failures"].dump(2);
        kills += report.value("kills", 0);
        checked += report.value("checked", 0);
        versions += report.value("versions", std::size_t{0});
        steps.insert(report.value("steps", 0));
    }
    // Every start has the same steps, counted alike.
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_GT(*steps.begin(), least_steps);
    EXPECT_EQ(kills, *steps.begin() + 1);
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("states_checked", checked);
    ::testing::Test::RecordProperty("versions_checked", static_cast<int>(versions));
    std::printf("passes tuées : %d ; états distincts vérifiés : %d ; versions vérifiées : %zu\n", kills,
                checked, versions);
}

TEST(CrashedPasses, EveryVersionSurvivesAndBothSidesAgree) { kill_everywhere(Start::Changed, 40); }

TEST(CrashedPasses, AFirstPassThatAdoptsBothSidesLosesNothingWhereverItIsKilled) {
    kill_everywhere(Start::Adopting, 30);
}

// One number the store file holds, read as a fresh start of the program would.
std::int64_t stored_number(const fs::path& store_path, const char* sql) {
    auto store = sync::open_store(store_path);
    if (!store) throw std::runtime_error(sync::format_db_error(store.error()));
    auto number = (*store)->with_connection([&](sqlite3* db) -> sync::DbResult<std::int64_t> {
        auto stmt = sync::Statement::prepare(db, sql);
        if (!stmt) return std::unexpected(stmt.error());
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        return *row ? stmt->int64(0) : -1;
    });
    if (!number) throw std::runtime_error(sync::format_db_error(number.error()));
    return *number;
}

// Runs `body` in a child process that kills itself with SIGKILL once `body` returns.
void killed_child(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);
        body();
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "statut " << status;
}

// A first pass that adopts many files and then downloads a large one is killed in the middle of
// the download: the batch was committed before the download began, so the next pass adopts
// nothing again; it only resumes the download. So with the program's batches, and with one
// batch that neither its count nor its age would ever commit.
TEST(KilledBatches, AdoptionsBeforeALongDownloadSurviveAKillDuringIt) {
    for (const NamedBatches& c : kProgramAndOneBatch) {
        SCOPED_TRACE(c.name);
        Branches branches(Start::AdoptingThenDownloading);
        branches.restore();
        const ChildOptions options{.batches = c.batches, .on_progress = {}};
        const PassReport killed = branches.pass({0, true}, options);
        ASSERT_TRUE(killed.killed) << (killed.ok ? std::string("terminée") : killed.error);
        const std::int64_t kept = stored_number(branches.store(), "SELECT count(*) FROM entries");
        const PassReport next = branches.pass({}, options);
        ASSERT_TRUE(next.ok) << next.error;
        std::printf(
            "%s : lignes gardées après l'arrêt : %lld ; passe suivante : %llu adoptions, %llu "
            "téléchargement(s)\n",
            c.name, static_cast<long long>(kept), static_cast<unsigned long long>(next.stats.adopted),
            static_cast<unsigned long long>(next.stats.downloaded));
        std::fflush(stdout);  // the next passes' child processes would print it again
        EXPECT_EQ(kept, kManyAdoptions + 1) << "every file adopted, and their folder";
        EXPECT_EQ(next.stats.adopted, 0u);
        EXPECT_EQ(next.stats.downloaded, 1u);
        EXPECT_TRUE(any_request(branches.service().api_requests(), "GET /api/v1/drive/files/", " bytes="))
            << "the download cut in its middle resumes by range";
        EXPECT_EQ(joined(branches.converge()), "");
        EXPECT_EQ(joined(branches.broken_invariants()), "");
    }
}

// Kills the process with SIGKILL as soon as anything reads `path`, from a thread that watches it.
void kill_at_first_read(const fs::path& path) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, path.c_str(), IN_ACCESS) < 0) std::abort();
    std::thread([watch] {
        alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
        while (::read(watch, event, sizeof event) < 0 && errno == EINTR) {
        }
        ::kill(::getpid(), SIGKILL);
    }).detach();
}

// A first pass that adopts many files and then uploads one that grew after the scan hashed it
// hashes that file again before the upload, which for a large file takes a while: the batch was
// committed before that hashing began, so a kill during it loses none of the adoptions, and the
// next pass only uploads the file.
TEST(KilledBatches, AdoptionsBeforeHashingAChangedFileSurviveAKillDuringIt) {
    // Long enough to hash (a sparse file: nothing is written) that the kill lands within it.
    constexpr std::uintmax_t kLongHashSize = std::uintmax_t{1} << 30;
    for (const NamedBatches& c : kProgramAndOneBatch) {
        SCOPED_TRACE(c.name);
        Branches branches(Start::AdoptingThenUploading);
        branches.restore();
        const fs::path upload = branches.root() / kUploadName;
        ChildOptions options{.batches = c.batches, .on_progress = {}};
        options.on_progress = [&](const sync::ProgressEvent& event, sync::SyncStore&) {
            if (event.phase != "apply" || event.current != kUploadName) return;
            fs::resize_file(upload, kLongHashSize);
            kill_at_first_read(upload);
        };
        const PassReport killed = branches.pass({}, options);
        ASSERT_TRUE(killed.killed) << (killed.ok ? std::string("terminée") : killed.error);
        const std::int64_t kept = stored_number(branches.store(), "SELECT count(*) FROM entries");
        write_file(upload, kUploadContent);  // back to the version both sides' records know
        const PassReport next = branches.pass({}, {.batches = c.batches, .on_progress = {}});
        ASSERT_TRUE(next.ok) << next.error;
        EXPECT_EQ(kept, kManyAdoptions + 1) << "every file adopted, and their folder";
        EXPECT_EQ(next.stats.adopted, 0u);
        EXPECT_EQ(next.stats.uploaded, 1u);
        EXPECT_EQ(joined(branches.converge()), "");
        EXPECT_EQ(joined(branches.broken_invariants()), "");
    }
}

// The age of a batch commits it at the first store call past that age, on a real clock: a kill
// right after that call loses none of the rows written before it.
TEST(KilledBatches, ABatchCommittedByItsAgeLosesNothingToAKill) {
    TempDir dir;
    const fs::path path = dir.path() / "sync.db";
    constexpr std::chrono::milliseconds kAge{100};
    killed_child([&] {
        auto store = sync::open_store(path);
        if (!store) return;
        (*store)->set_batch_limits(1'000'000, kAge);
        sync::StoreBatch batch(**store);
        for (int n = 0; n < 3; ++n) (void)sync::set_config(**store, "avant-" + std::to_string(n), "v");
        std::this_thread::sleep_for(kAge + std::chrono::milliseconds(20));
        (void)sync::set_config(**store, "après-l-age", "v");
    });
    EXPECT_EQ(
        stored_number(path, "SELECT count(*) FROM config WHERE key LIKE 'avant-%' OR key = 'après-l-age'"),
        4);
}

// A user's command that writes to a space's store while a pass of it holds an open batch (the
// retry records that "sync now" deletes, say) runs on a thread of its own: its write is on disk
// when it returns, and a kill of the pass right after keeps it.
TEST(KilledBatches, ACommandsWriteDuringAPassSurvivesAKillOfThePass) {
    Branches branches(Start::AdoptingThenDownloading);
    branches.restore();
    int applied = 0;
    ChildOptions options{.batches = kOneBatch, .on_progress = {}};
    options.on_progress = [&](const sync::ProgressEvent& event, sync::SyncStore& store) {
        if (event.phase != "apply" || ++applied != kManyAdoptions / 2) return;
        // Half of the adoptions are written, in the batch; the command runs meanwhile.
        std::thread command([&] { (void)sync::set_config(store, "commande", "écrite"); });
        command.join();
        ::kill(::getpid(), SIGKILL);
    };
    const PassReport killed = branches.pass({}, options);
    ASSERT_TRUE(killed.killed) << (killed.ok ? std::string("terminée") : killed.error);
    EXPECT_EQ(stored_number(branches.store(), "SELECT count(*) FROM config WHERE key = 'commande'"), 1);
    EXPECT_EQ(joined(branches.converge()), "");
    EXPECT_EQ(joined(branches.broken_invariants()), "");
}

}  // namespace
}  // namespace zorvik::testing
