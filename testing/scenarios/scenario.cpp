// The scenario world (a sync root, its store, a sibling folder that nobody may touch, the fake
// service with another device's changes), the operations applied to it, the draw of random
// operations and the final invariants.

#include "scenarios/scenario.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_drive/fake_drive.hpp"
#include "support/signed_in.hpp"
#include "support/temp_dir.hpp"
#include "sync/model/engine.hpp"
#include "sync/pass/sync_pass.hpp"
#include "sync/root/names.hpp"
#include "sync/store/entries.hpp"
#include "sync/store/settings.hpp"
#include "sync/store/store.hpp"
#include "sync_support/ledger.hpp"
#include "sync_support/test_engine.hpp"

namespace zorvik::testing {

namespace fs = std::filesystem;

namespace {

// finish() gives the engine this many passes to reach one that does nothing. A stopped mass
// deletion alone takes two, one to be refused and one to be carried out, so the limit has to leave
// room for several such steps in a row.
constexpr int kMaxQuietPasses = 8;
// pass() compares the start of sync_once's error text with these words to recognise a stopped mass
// deletion. They must stay equal to the engine's own wording, or the confirmation is not written.
constexpr std::string_view kMassDeletion = "suppression massive";

const char* kind_name(Op::Kind kind) {
    switch (kind) {
        case Op::Pass: return "Pass";
        case Op::LocalWrite: return "LocalWrite";
        case Op::LocalMkdir: return "LocalMkdir";
        case Op::LocalDelete: return "LocalDelete";
        case Op::LocalMove: return "LocalMove";
        case Op::LocalReadOnly: return "LocalReadOnly";
        case Op::RemoteWrite: return "RemoteWrite";
        case Op::RemoteMkdir: return "RemoteMkdir";
        case Op::RemoteTrash: return "RemoteTrash";
        case Op::RemoteMove: return "RemoteMove";
        case Op::RemoteReadOnly: return "RemoteReadOnly";
        case Op::FeedReset: return "FeedReset";
        case Op::Fault: return "Fault";
    }
    return "?";
}

// A C++ string literal; bytes beyond ASCII as octal escapes (never more than three digits, so
// a following digit or letter cannot join them).
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass the < 0x20
        // test for the wrong reason and print badly as octal. As unsigned, the first byte of an
        // accented letter, 0xc3, comes out as \303, and a newline as \012.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            out += fmt::format("\\{:03o}", byte);
        } else {
            out += c;
        }
    }
    return out + '"';
}

// "Docs/Sous/b.txt" gives "Docs/Sous". A name without a slash gives "", which stands for the root
// itself throughout this code.
std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
// The empty parent must not leave a leading slash: root_ / "/x" is the absolute path "/x" in
// std::filesystem, so the operation would land outside the root.
std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
}
// Strictly below: a folder is not below itself. The slash test keeps "Docs2/a.txt" out of "Docs",
// since the character at index 4 is '2'. With folder "" a relative path gives false.
bool is_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Lower-case hex, 64 characters. The ledger is filled under these keys, while forget() is also
// called with file_content_hash() results and the service's content_hash, so the three must spell
// a digest in the same way.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// A version's bytes: its own text, and for one version in five enough bytes to arrive in
// several pieces (a download cut in its middle).
std::string version_content(const Op& op, std::string_view side) {
    // The bytes depend on the operation alone, so a replay writes the same version with the same
    // hash. Number, side and path are all in the text so that different writes give different
    // hashes, which is what lets the ledger follow a version by its hash.
    std::string text = fmt::format("version {} ({}) de {}\n", op.version, side, op.path);
    if (op.version % 5 == 0) {
        text.reserve(text.size() + 200 * 1024);
        // Whole lines are added until the text reaches 204800 bytes, so the last line may run a
        // little past it. The version number in each line keeps two long versions different over
        // their whole length.
        for (int line = 0; text.size() < 200 * 1024; ++line) text += fmt::format("{} ligne {}\n", op.version, line);
    }
    return text;
}

// What lies in a folder that the scenario keeps away from the root, with each file's bytes
// and permissions.
std::map<std::string, std::string> snapshot_outside(const fs::path& folder, const std::set<std::string>& skipped) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const auto& entry = *it;
        const std::string rel = fs::relative(entry.path(), folder).string();
        if (skipped.contains(rel)) {
            // The iterator does not enter a skipped folder, but the folder still gets a fixed
            // entry of its own, so its disappearance would show in the comparison while changes
            // inside it do not.
            it.disable_recursion_pending();
            out.emplace(rel, "passé");
            continue;
        }
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The mode comes from lstat, so it carries the type bits of the item itself: a file
        // replaced by a link or a folder changes the entry even before its bytes are compared.
        std::string what = fmt::format("mode {:o}", st.st_mode);
        if (entry.is_regular_file()) what += " " + file_content_hash(entry.path());
        out.emplace(rel, std::move(what));
    }
    return out;
}

// The sync root, its store and the service, at the common start of every scenario.
// The faults a scenario draws, by the name its operations carry.
struct NamedFault {
    // A Fault operation carries this name in its path field, and fault_of() looks it up here. A
    // written-down scenario therefore depends on the name and not on the position in the table.
    std::string_view name;
    Fault fault;
};
// Draw picks a row by index, so adding, removing or reordering rows changes what an existing seed
// draws. Operation lists already printed keep their meaning as long as the names stay.
const NamedFault kFaultTable[] = {
    {"feed", {.method = "GET", .path = "/api/v1/drive/sync/", .status = 503}},
    {"download-error", {.method = "GET", .path = "/api/v1/drive/files/*/stream/", .status = 500}},
    {"download-cut",
     {.method = "GET", .path = "/api/v1/drive/files/*/stream/", .kind = FaultKind::Drop, .after_bytes = 400}},
    {"upload", {.method = "POST", .path = "/api/v1/drive/upload/", .status = 500}},
    {"rename", {.method = "PATCH", .path = "/api/v1/drive/**", .status = 503}},
    {"trash", {.method = "DELETE", .path = "/api/v1/drive/**", .status = 500}},
    {"mkdir", {.method = "POST", .path = "/api/v1/drive/folders/", .status = 500}},
};

// Operations change the disk or the fake service directly, and the engine learns of it when pass()
// runs. Beside them versions_ keeps the hash of each content that must still exist somewhere at
// the end: writes add to it, and a deliberate overwrite or the deletion of a last copy takes from
// it. finish() compares this ledger with both sides.
class World {
  public:
    World() {
        fs::create_directories(root_);
        fs::create_directories(tmp_ / "etat");
        fs::create_directories(outside_ / "dossier");
        write_file(outside_ / "garde.txt", "à ne pas toucher\n");
        write_file(outside_ / "dossier" / "garde2.txt", "pas plus que ceci\n");
        // Names that the root's own items take too: a path mistaken for one outside the root
        // would land here.
        write_file(outside_ / "notes.txt", "voisin\n");
        // Taken before the engine exists, and over the whole temporary folder, not just the
        // sibling one: a stray file written next to the root would show up too. The root and the
        // store's folder are left out because passes change them by design.
        outside_before_ = snapshot_outside(tmp_.path(), {"racine", "etat"});

        auto opened = sync::open_store(store_path_);
        if (!opened) throw std::runtime_error("base: " + sync::format_db_error(opened.error()));
        prepare_test_engine(engine_, *opened, remote_.client(), root_);

        for (const auto& [path, content] : std::map<std::string, std::string>{
                 {"Docs/a.txt", "a de départ\n"},
                 {"Docs/Sous/b.txt", "b de départ\n"},
                 {"Photos/p.jpg", "p de départ\n"},
                 {"notes.txt", "notes de départ\n"},
                 {"Archives/2024/r.txt", "r de départ\n"}}) {
            // The starting files are created on the service and come down through the first pass,
            // so each has a tracked entry before the first operation. Each is recorded as a
            // version to keep, like any later write.
            drive().add_file_at("", path, content);
            record(sha256_hex(content), "départ " + path);
        }
        drive().add_folder_at("", "Vide");
        // Runs the engine directly, with no faults and no mass-deletion handling. A failure throws
        // rather than being reported as a scenario result, because nothing the operations do could
        // be judged from a broken start.
        auto first = sync::sync_once(engine_);
        if (!first || first->failed != 0) throw std::runtime_error("première passe: " + (first ? "échecs" : first.error()));
    }

    FakeDrive& drive() { return remote_.drive(); }
    const fs::path& root() const { return root_; }

    Tree local_tree() const { return read_local_side(root_).tree; }
    Tree remote_tree() const { return remote_side(remote_.drive().items("", true)).tree; }

    // An operation whose target or parent folder is missing does nothing instead of failing.
    // shrink_scenario() relies on this: it drops earlier operations and runs the rest, whose paths
    // may no longer exist.
    void apply(const Op& op) {
        switch (op.kind) {
            // The outcome is dropped on purpose here: with faults armed a pass may well fail in
            // the middle of a scenario. What counts is the state that finish() reaches afterwards.
            case Op::Pass: pass(); break;
            case Op::LocalWrite: local_write(op); break;
            case Op::LocalMkdir: local_mkdir(op.path); break;
            case Op::LocalDelete: local_delete(op.path); break;
            case Op::LocalMove: local_move(op.path, op.to); break;
            case Op::LocalReadOnly: local_read_only(op.path); break;
            case Op::RemoteWrite: remote_write(op); break;
            case Op::RemoteMkdir: remote_mkdir(op.path); break;
            case Op::RemoteTrash: remote_trash(op.path); break;
            case Op::RemoteMove: remote_move(op.path, op.to); break;
            case Op::RemoteReadOnly: remote_read_only(op.path); break;
            case Op::FeedReset: drive().expire_anchors(""); break;
            // A fault is only queued and gets armed by the next pass(), so several in a row act
            // together on that one pass. Requests made outside a pass are not touched.
            case Op::Fault: faults_.push_back(op); break;
        }
    }

    // Faults lifted and write access given back, passes until quiet, then the invariants.
    std::vector<std::string> finish() {
        std::vector<std::string> out;
        // Drops faults that were queued after the last Pass operation; otherwise the first pass
        // below would arm them.
        faults_.clear();
        drive().clear_faults();
        for (const FakeItem& item : drive().items("", false)) {
            if (item.role == "reader") {
                try {
                    drive().set_role(item.id, "editor");
                } catch (const std::invalid_argument&) {
                }
            }
        }
        // Items refused for a name collision are reported, and counted as failures, on every
        // pass until someone renames them: a pass is quiet when nothing else happens.
        const auto nothing_done = [this](const sync::ApplyStats& stats) {
            // Failures are set aside and judged apart, and all other counters must equal those of
            // an empty pass. colliding_items() is an upper bound: with two colliding files it
            // allows two failures, although one of the two may hold the path.
            sync::ApplyStats others = stats;
            others.failed = 0;
            return others == sync::ApplyStats{} && stats.failed <= colliding_items();
        };
        bool quiet = false;
        std::vector<std::string> errors;
        // A pass that returns an error is not quiet and uses up one of the tries. Its text is kept
        // for the report, so a deletion gate that stops once and then lets the plan through costs
        // a try without failing the scenario.
        for (int n = 0; n < kMaxQuietPasses && !quiet; ++n) {
            auto stats = pass();
            if (!stats) {
                errors.push_back(stats.error());
            } else if (nothing_done(*stats)) {
                quiet = true;
            }
        }
        // Without a quiet pass the two sides may still be on their way to each other, so comparing
        // them would say little. The errors seen are the whole report and the other invariants are
        // not checked.
        if (!quiet) {
            std::string seen;
            for (const std::string& e : errors) seen += (seen.empty() ? "" : " ; ") + e;
            out.push_back(fmt::format("pas de passe sans action après {} passes ({})", kMaxQuietPasses, seen));
            return out;
        }
        check_sides(out);
        if (snapshot_outside(tmp_.path(), {"racine", "etat"}) != outside_before_) out.push_back("le dossier voisin a changé");
        // One quiet pass could be an accident of timing or order. Two more must also do nothing,
        // which catches an engine that undoes and redoes its own work, or that reacts to state it
        // has just written.
        for (int n = 1; n <= 2; ++n) {
            auto stats = pass();
            if (!stats) {
                out.push_back(fmt::format("passe {} après le calme : {}", n, stats.error()));
            } else if (!nothing_done(*stats)) {
                const sync::ApplyStats& s = *stats;
                out.push_back(fmt::format(
                    "passe {} après le calme : {} téléchargés, {} envoyés, {} dossiers, {} déplacés, {} "
                    "supprimés, {} conflits, {} adoptés, {} échecs",
                    n, s.downloaded, s.uploaded, s.folders_created, s.moved, s.deleted, s.conflicts, s.adopted,
                    s.failed));
            }
        }
        return out;
    }

  private:
    // The same content written twice keeps one entry, with the latest place as its description.
    // That text serves the failure messages; the hash is what identifies the version.
    void record(const std::string& hash, std::string seen_at) { versions_.insert_or_assign(hash, std::move(seen_at)); }
    // The user overwrote or removed the only place of a version: it is no version to keep.
    void forget(const std::string& hash) { versions_.erase(hash); }

    // Order matters. The faults of an earlier pass are cleared before the queued ones are armed,
    // and the queue is emptied so that each acts on one pass. The ledger is then adjusted while
    // the store still describes the last synchronisation, since sync_once() rewrites its entries.
    // Clearing again afterwards removes faults that were armed but not reached.
    std::expected<sync::ApplyStats, std::string> pass() {
        drive().clear_faults();
        for (const Op& fault : faults_) drive().inject_fault(fault_of(fault));
        faults_.clear();
        forget_overwritten_here();
        auto outcome = sync::sync_once(engine_);
        drive().clear_faults();
        // The user confirms a mass deletion that the gate stopped; the next pass carries it out.
        if (!outcome && outcome.error().starts_with(kMassDeletion)) {
            // The plan is copied exactly as the engine stored it, so what gets confirmed is that
            // plan and no other. The error of this pass is still returned, and the deletion waits
            // for a later pass.
            auto pending = sync::get_config(*engine_.store, "pending_deletion_plan");
            if (pending && *pending) (void)sync::set_config(*engine_.store, "confirmed_deletion_plan", **pending);
        }
        return outcome;
    }

    // A tracked file whose every local copy is gone while other content stands at its path
    // (removed or moved away, then written or moved over, before a pass looked) reads to the
    // engine as that file edited, as an editor saving through a new file does: the version last
    // synchronised there is the user's own overwrite.
    void forget_overwritten_here() {
        auto entries = sync::load_all_entries(*engine_.store);
        if (!entries) return;
        const LocalSide side = read_local_side(root_);
        // Quarantined copies count as held on this device, together with the files in the tree.
        std::set<std::string> held(side.quarantined.begin(), side.quarantined.end());
        for (const auto& [path, hash] : side.tree.files) held.insert(hash);
        for (const sync::TrackedEntry& entry : *entries) {
            if (entry.item_type != "file" || !entry.remote_hash) continue;
            const auto at = side.tree.files.find(entry.rel_path);
            // A missing file is no overwrite: it was deleted or moved, and local_delete() has
            // already dealt with the ledger for deletions. The same hash means that nothing
            // changed at this path.
            if (at == side.tree.files.end() || at->second == *entry.remote_hash) continue;
            // Suppose a.txt was synchronised as v1, moved to b.txt, and a new a.txt written. v1 is
            // still held at b.txt and stays in the ledger. If b.txt is deleted too before the next
            // pass, no local copy is left and v1 is forgotten here.
            if (!held.contains(*entry.remote_hash)) forget(*entry.remote_hash);
        }
    }

    static Fault fault_of(const Op& op) {
        for (const auto& [name, armed] : kFaultTable) {
            if (name != op.path) continue;
            Fault fault = armed;
            // The version field has a second use for faults: it carries the skip count. Draw gives
            // it 0, 1 or 2, so that a fault does not always strike at the first matching request.
            fault.skip = op.version;
            return fault;
        }
        throw std::invalid_argument("faute inconnue: " + op.path);
    }

    // --- This device ---------------------------------------------------------------------

    bool local_folder(const std::string& path) const {
        // symlink_status does not follow links, so a link to a folder is not taken for a folder
        // and an operation cannot be led out of the root through its parent.
        return path.empty() || (fs::is_directory(fs::symlink_status(root_ / path)));
    }
    std::optional<std::string> local_hash(const std::string& path) const {
        if (!fs::is_regular_file(fs::symlink_status(root_ / path))) return std::nullopt;
        return file_content_hash(root_ / path);
    }
    // Whether the other side holds the version anywhere, its trash included.
    bool service_holds(const std::string& hash) const {
        for (const FakeItem& item : remote_.drive().items("", true)) {
            if (!item.is_folder && item.content_hash == hash) return true;
        }
        return false;
    }
    bool local_holds(const std::string& hash) const {
        const LocalSide side = read_local_side(root_);
        if (side.quarantined.contains(hash)) return true;
        return std::any_of(side.tree.files.begin(), side.tree.files.end(),
                           [&](const auto& file) { return file.second == hash; });
    }

    void local_write(const Op& op) {
        if (op.path.empty() || !local_folder(parent_of(op.path))) return;
        const fs::path at = root_ / op.path;
        if (fs::exists(fs::symlink_status(at)) && !fs::is_regular_file(fs::symlink_status(at))) return;
        if (auto old = local_hash(op.path)) forget(*old);
        const std::string content = version_content(op, "local");
        // Written in place, as an editor saving over the file would.
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) return;
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
        // Recorded after the file has been opened and written, so that an open which is refused,
        // for instance on a file without write permission, adds no version that was never on disk.
        record(sha256_hex(content), fmt::format("local v{} {}", op.version, op.path));
    }
    void local_mkdir(const std::string& path) {
        if (path.empty() || !local_folder(parent_of(path)) || fs::exists(fs::symlink_status(root_ / path))) return;
        fs::create_directory(root_ / path);
    }
    void local_delete(const std::string& path) {
        const fs::path at = root_ / path;
        if (path.empty() || !fs::exists(fs::symlink_status(at))) return;
        // The hashes have to be read before the removal, while the files still exist. For a folder
        // this covers the regular files at every depth.
        std::vector<std::string> hashes;
        if (fs::is_directory(fs::symlink_status(at))) {
            for (const auto& entry : fs::recursive_directory_iterator(at)) {
                if (entry.is_regular_file()) hashes.push_back(file_content_hash(entry.path()));
            }
        } else {
            hashes.push_back(file_content_hash(at));
        }
        fs::remove_all(at);
        for (const std::string& hash : hashes) {
            // Asked after the removal, because local_holds() reads the disk as it is now. A
            // version with another copy here, in quarantine or on the service, trash included,
            // stays in the ledger and must survive to the end.
            if (!service_holds(hash) && !local_holds(hash)) forget(hash);
        }
    }
    void local_move(const std::string& from, const std::string& to) {
        // A folder cannot move into itself, as "Docs" to "Docs/x" would. The ledger needs no
        // change for a move, since versions are kept by hash and not by path.
        if (from.empty() || to.empty() || from == to || is_below(to, from)) return;
        if (!fs::exists(fs::symlink_status(root_ / from)) || !local_folder(parent_of(to))) return;
        // A case-only or normal-form-only rename names the same item; anything else there
        // stays.
        if (fs::exists(fs::symlink_status(root_ / to))) return;
        std::error_code ec;
        // The error code form keeps a refused rename from throwing; the item then stays where it
        // was and the scenario goes on.
        fs::rename(root_ / from, root_ / to, ec);
    }
    void local_read_only(const std::string& path) {
        if (!local_hash(path)) return;
        ::chmod((root_ / path).c_str(), 0444);
    }

    // --- Another device ------------------------------------------------------------------

    std::optional<std::string> remote_folder_id(const std::string& path, bool& found) {
        // Two results share an empty id, and found tells them apart: the root gives no id with
        // found true, a missing path gives no id with found false. A file at the path gives its
        // id, but found is false, so callers must test found first.
        found = true;
        if (path.empty()) return std::nullopt;
        const auto id = drive().find("", path);
        if (!id || !drive().item(*id)->is_folder) found = false;
        return id;
    }
    void remote_write(const Op& op) {
        const std::string content = version_content(op, "service");
        try {
            if (const auto id = drive().find("", op.path)) {
                // A copy, not a reference: edit_file() replaces the content, and the old hash is
                // needed after it. Forgetting after the edit means that an edit refused with an
                // exception leaves the ledger as it was.
                const FakeItem item = *drive().item(*id);
                if (item.is_folder) return;
                drive().edit_file(*id, content);
                forget(item.content_hash);
            } else {
                bool found = false;
                const auto parent = remote_folder_id(parent_of(op.path), found);
                if (!found) return;
                drive().add_file("", parent, name_of(op.path), content);
            }
        } catch (const std::invalid_argument&) {
            return;
        }
        record(sha256_hex(content), fmt::format("service v{} {}", op.version, op.path));
    }
    void remote_mkdir(const std::string& path) {
        bool found = false;
        const auto parent = remote_folder_id(parent_of(path), found);
        if (!found) return;
        try {
            drive().add_folder("", parent, name_of(path));
        } catch (const std::invalid_argument&) {
        }
    }
    // The ledger is left alone: a trashed file is still listed when the final check asks for the
    // items with the trash, so its version still has to be found.
    void remote_trash(const std::string& path) {
        const auto id = drive().find("", path);
        if (!id) return;
        try {
            drive().trash(*id);
        } catch (const std::invalid_argument&) {
        }
    }
    void remote_move(const std::string& from, const std::string& to) {
        const auto id = drive().find("", from);
        if (!id || to.empty() || is_below(to, from)) return;
        bool found = false;
        const auto parent = remote_folder_id(parent_of(to), found);
        if (!found) return;
        try {
            // Folder and name change in two separate calls, each made when needed: "Docs/a.txt" to
            // "Photos/b.txt" is a move followed by a rename, "Docs/a.txt" to "Docs/b.txt" just a
            // rename. If the rename is refused, the move before it stands.
            if (parent_of(from) != parent_of(to)) drive().move(*id, parent);
            if (name_of(from) != name_of(to)) drive().rename(*id, name_of(to));
        } catch (const std::invalid_argument&) {
        }
    }
    void remote_read_only(const std::string& path) {
        const auto id = drive().find("", path);
        if (!id) return;
        drive().set_role(*id, "reader", true);
    }

    // --- Invariants ----------------------------------------------------------------------

    void check_sides(std::vector<std::string>& out) {
        const LocalSide local = read_local_side(root_);
        const std::vector<FakeItem> items = drive().items("", true);
        RemoteSide remote = remote_side(items);
        // Must come before check_converged(), which would otherwise report refused items as
        // missing here. It changes the remote side read for this check, not the service.
        excuse_refused_collisions(sync::name_folding_of(engine_), local.tree, remote.tree, remote.trashed);
        VersionLedger ledger;
        for (const auto& [hash, seen_at] : versions_) ledger.record(hash, seen_at);
        for (std::string& line : check_converged(ledger, local, remote, store_path_)) out.push_back(std::move(line));

        // Every tracked row names a live item of the service at the row's own path.
        std::map<std::string, std::string> remote_paths;
        // Holds pointers into items, which therefore must not be changed while this map is in use.
        std::map<std::string, const FakeItem*> by_id;
        for (const FakeItem& item : items) by_id.emplace(item.id, &item);
        for (const FakeItem& item : items) {
            std::string path = item.name;
            bool live = !item.trashed_at;
            // Climbs from the item to the top and puts each parent's name in front: "b.txt",
            // "Sous/b.txt", "Docs/Sous/b.txt". A trashed ancestor makes the whole branch count as
            // not live, even when the item itself carries no trash date.
            for (auto parent = item.parent_id; parent;) {
                const auto it = by_id.find(*parent);
                if (it == by_id.end()) break;
                path = it->second->name + "/" + path;
                live = live && !it->second->trashed_at;
                parent = it->second->parent_id;
            }
            if (live) remote_paths.emplace(item.id, path);
        }
        auto store = sync::open_store(store_path_);
        if (!store) return;
        auto entries = sync::load_all_entries(**store);
        if (!entries) return;
        for (const sync::TrackedEntry& e : *entries) {
            // The lookup goes by remote id, so a row can fail in two ways: its item is gone or
            // trashed, or it lives at another path than the row says, as after a remote move that
            // was never applied here.
            const auto it = remote_paths.find(e.remote_id);
            if (it == remote_paths.end()) {
                out.push_back(fmt::format("entrée sans élément sur le service : {} ({})", e.rel_path, e.remote_id));
            } else if (it->second != e.rel_path) {
                out.push_back(fmt::format("entrée {} à un autre chemin sur le service : {}", e.rel_path, it->second));
            }
        }
    }

    // Live items of the service whose path shares its folded form with another's on the root's
    // disk, and what such folders hold; none on a disk that keeps names byte for byte.
    std::uint64_t colliding_items() const {
        const sync::NameFolding folding = sync::name_folding_of(engine_);
        if (!folding.any()) return 0;
        const Tree remote = remote_tree();
        // Files and folders are counted in one map, because a file and a folder whose names fold
        // alike compete for the same place on disk.
        std::map<std::string, std::uint64_t> keys;
        for (const auto& [path, hash] : remote.files) ++keys[sync::folded_key(path, folding)];
        for (const std::string& folder : remote.folders) ++keys[sync::folded_key(folder, folding)];
        std::vector<std::string> colliding;
        for (const auto& [path, hash] : remote.files) {
            if (keys[sync::folded_key(path, folding)] > 1) colliding.push_back(path);
        }
        for (const std::string& folder : remote.folders) {
            if (keys[sync::folded_key(folder, folding)] > 1) colliding.push_back(folder);
        }
        // What a refused folder holds is refused with it.
        std::uint64_t count = 0;
        // On a disk that folds case, take the folders Docs and docs with Docs/a.txt and
        // docs/b.txt. The files have different keys, but both folders collide, so all four items
        // are counted.
        const auto in_collision = [&](const std::string& path) {
            return std::any_of(colliding.begin(), colliding.end(),
                               [&](const std::string& c) { return path == c || is_below(path, c); });
        };
        for (const auto& [path, hash] : remote.files) count += in_collision(path) ? 1 : 0;
        for (const std::string& folder : remote.folders) count += in_collision(folder) ? 1 : 0;
        return count;
    }

    // Items of the service whose paths differ only in a spelling variant that the root's disk
    // folds land on one local file: one of them keeps its path, the others stay on the service
    // alone. A disk that keeps names byte for byte holds every spelling as its own file.
    static void excuse_refused_collisions(sync::NameFolding folding, const Tree& local, Tree& remote,
                                          std::multiset<std::string>& kept_there) {
        if (!folding.any()) return;
        std::map<std::string, int> keys;
        const auto count = [&](const std::string& path) { ++keys[sync::folded_key(path, folding)]; };
        for (const auto& [path, hash] : remote.files) count(path);
        for (const std::string& folder : remote.folders) count(folder);
        std::vector<std::string> refused;
        const auto judge = [&](const std::string& path, bool here) {
            // Two conditions together excuse an item: it is absent here and its key is shared. An
            // item that is missing without a collision stays in the tree and is reported by the
            // check.
            if (!here && keys[sync::folded_key(path, folding)] > 1) refused.push_back(path);
        };
        for (const auto& [path, hash] : remote.files) judge(path, local.files.contains(path));
        for (const std::string& folder : remote.folders) judge(folder, local.folders.contains(folder));
        // The hashes are copied before the files are erased. Since erased files are gone from the
        // tree, a file that is refused itself and also lies in a refused folder adds its hash
        // once. With Note.txt here and note.txt refused, note.txt leaves the remote tree and its
        // hash joins the kept ones.
        for (const std::string& path : refused) {
            // Still on the service: their versions are kept there.
            for (const auto& [file, hash] : remote.files) {
                if (file == path || is_below(file, path)) kept_there.insert(hash);
            }
            std::erase_if(remote.files, [&](const auto& file) { return file.first == path || is_below(file.first, path); });
            std::erase_if(remote.folders, [&](const std::string& f) { return f == path || is_below(f, path); });
        }
    }

    // Declared first because the paths below are built from it. Members are destroyed in reverse
    // order, so the engine goes before the drive it talks to, and both before the folder that
    // holds its root and store.
    TempDir tmp_;
    fs::path root_ = tmp_ / "racine";
    fs::path outside_ = tmp_ / "voisin";
    fs::path store_path_ = tmp_ / "etat" / "sync.db";
    SignedInDrive remote_;
    sync::SyncEngine engine_;
    std::vector<Op> faults_;
    std::map<std::string, std::string> versions_;  // content hash -> where it was written
    std::map<std::string, std::string> outside_before_;
};

// --- The draw --------------------------------------------------------------------------------

const std::vector<std::string> kFileNames = {
    "a.txt", "b.txt", "Note.txt", "note.txt", "caf\xc3\xa9.txt", "cafe\xcc\x81.txt", "rapport.pdf", "z",
};
// Both pools hold pairs that differ in case alone or in Unicode normal form alone, so that
// collisions come up often. Several names also exist in the starting tree. Draws pick by index, so
// a change to a pool changes what a seed produces.
const std::vector<std::string> kFolderNames = {
    "Docs", "docs", "Photos", "\xc3\x89t\xc3\xa9", "E\xcc\x81te\xcc\x81", "Archives", "x",
};

// The same name in another letter case, or in the other Unicode normal form when it has an
// accented letter of the pools.
std::string variant_of(const std::string& name, bool normal_form) {
    const std::vector<std::pair<std::string, std::string>> forms = {{"\xc3\xa9", "e\xcc\x81"},
                                                                    {"\xc3\x89", "E\xcc\x81"}};
    if (normal_form) {
        for (const auto& [nfc, nfd] : forms) {
            if (name.find(nfc) != std::string::npos) {
                std::string out = name;
                // Replaces every occurrence of that letter. The loop ends because the replacement
                // does not contain the sequence searched for. "caf\xc3\xa9.txt" becomes
                // "cafe\xcc\x81.txt", and the second branch goes the other way.
                for (std::size_t at; (at = out.find(nfc)) != std::string::npos;) out.replace(at, nfc.size(), nfd);
                return out;
            }
            if (name.find(nfd) != std::string::npos) {
                std::string out = name;
                for (std::size_t at; (at = out.find(nfd)) != std::string::npos;) out.replace(at, nfd.size(), nfc);
                return out;
            }
        }
    }
    // Reached also when a normal-form variant was asked for but the name has no such letter. Just
    // the first ASCII letter changes case: "note.txt" becomes "Note.txt". Bytes of accented
    // letters are skipped over.
    std::string out = name;
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            return out;
        }
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            return out;
        }
    }
    return out;
}

// Chooses each operation from the seeded generator and the trees as they stand. Any extra, missing
// or reordered call to the generator shifts everything drawn after it, so a change here gives old
// seeds another scenario; a saved operation list is not affected.
class Draw {
  public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}

    Op next(const World& world) {
        const Tree local = world.local_tree();
        const Tree remote = world.remote_tree();
        const int roll = below(100);
        // Raised for each draw, even for operations that carry no version, so the first number is
        // 1 and a write never gets 0, which format_op() treats as absent.
        ++version_;
        // The limits are cumulative, so each share is the difference from the one before: a pass
        // has 14 chances in 100, a local write 14 (rolls 14 to 27), a remote write 12 (28 to 39),
        // and a fault the last 7.
        if (roll < 14) return {Op::Pass};
        if (roll < 28) return {Op::LocalWrite, write_target(local), "", version_};
        if (roll < 40) return {Op::RemoteWrite, write_target(remote), "", version_};
        if (roll < 44) return {Op::LocalMkdir, new_path(local, kFolderNames, recent_local_)};
        if (roll < 48) return {Op::RemoteMkdir, new_path(remote, kFolderNames, recent_remote_)};
        if (roll < 53) return {Op::LocalDelete, any_item(local, recent_local_)};
        if (roll < 58) return {Op::RemoteTrash, any_item(remote, recent_remote_)};
        if (roll < 69) return move(Op::LocalMove, local, recent_local_, recent_remote_);
        if (roll < 80) return move(Op::RemoteMove, remote, recent_remote_, recent_local_);
        if (roll < 85) {
            // The same file edited on both sides before a pass sees either.
            const std::string path = pick_file(local, recent_local_).value_or("notes.txt");
            // With version_ at 7 the remote write takes 8 and the local write returned below takes
            // 7, so the two contents differ. The local one is applied first and the queued one
            // right after it, through follow_up().
            pending_.push_back({Op::RemoteWrite, path, "", ++version_});
            return {Op::LocalWrite, path, "", version_ - 1};
        }
        if (roll < 87) return {Op::LocalReadOnly, pick_file(local, recent_local_).value_or("")};
        if (roll < 89) return {Op::RemoteReadOnly, any_item(remote, recent_remote_)};
        if (roll < 93) return {Op::FeedReset};
        return {Op::Fault, std::string(kFaultTable[below(std::size(kFaultTable))].name), "", below(3)};
    }

    // An operation that the previous one asked to follow it, if any.
    std::optional<Op> follow_up() {
        // The caller must empty this before the next draw; otherwise a pass could come between the
        // two edits and they would no longer conflict.
        if (pending_.empty()) return std::nullopt;
        Op op = pending_.back();
        pending_.pop_back();
        return op;
    }

  private:
    // Gives 0 to n - 1. n must not be zero, as the remainder would be undefined.
    int below(std::size_t n) { return static_cast<int>(rng_() % n); }
    bool chance(int percent) { return below(100) < percent; }

    template <class T>
    const T& pick(const std::vector<T>& from) {
        // The list must not be empty. The result refers into it, so when a temporary such as
        // folders(...) is passed, it has to be used or copied within the same expression.
        return from[static_cast<std::size_t>(below(from.size()))];
    }

    // Conflict copies carry the time of their making: a replay names them differently, so
    // operations leave them alone.
    static bool stable(const std::string& path) { return path.find("(conflit") == std::string::npos; }

    // Folders of the tree, the root ("") included, favouring the folders that moved lately
    // and what they hold.
    std::vector<std::string> folders(const Tree& tree, const std::vector<std::string>& recent) {
        // The root is in the list from the start, so the result is never empty and pick() can take
        // it directly.
        std::vector<std::string> all{""};
        std::vector<std::string> moved;
        for (const std::string& f : tree.folders) {
            if (!stable(f)) continue;
            all.push_back(f);
            for (const std::string& r : recent) {
                if (f == r || is_below(f, r)) moved.push_back(f);
            }
        }
        // The draw for the 40 percent happens just when some moved folder exists, because of the
        // short circuit. A folder matching several recent paths is listed several times and is
        // picked more often.
        return !moved.empty() && chance(40) ? moved : all;
    }
    std::optional<std::string> pick_file(const Tree& tree, const std::vector<std::string>& recent) {
        std::vector<std::string> all;
        std::vector<std::string> moved;
        for (const auto& [path, hash] : tree.files) {
            if (!stable(path)) continue;
            all.push_back(path);
            for (const std::string& r : recent) {
                if (is_below(path, r)) moved.push_back(path);
            }
        }
        if (all.empty()) return std::nullopt;
        return !moved.empty() && chance(40) ? pick(moved) : pick(all);
    }
    std::string any_item(const Tree& tree, const std::vector<std::string>& recent) {
        if (chance(70)) {
            // Without a usable file this falls through to the folders. The result may be empty:
            // move() then draws a pass instead, and local_delete() ignores it.
            if (auto file = pick_file(tree, recent)) return *file;
        }
        const auto all = folders(tree, recent);
        return all.size() > 1 ? pick(all) : "";
    }
    std::string new_path(const Tree& tree, const std::vector<std::string>& names, const std::vector<std::string>& recent) {
        return join(pick(folders(tree, recent)), pick(names));
    }
    std::string write_target(const Tree& tree) {
        // Half the time an existing file is overwritten. The other half builds a path from a
        // folder and a pool name, which may happen to exist as well.
        if (chance(50)) {
            if (auto file = pick_file(tree, {})) return *file;
        }
        return new_path(tree, kFileNames, {});
    }
    // A folder moved on one side is favoured on both: here at its new place, on the other side
    // at the old one, which that side still sees until a pass.
    Op move(Op::Kind kind, const Tree& tree, std::vector<std::string>& recent, std::vector<std::string>& other) {
        const std::string from = any_item(tree, recent);
        if (from.empty()) return {Op::Pass};
        const bool folder = tree.folders.contains(from);
        std::string to;
        const int how = below(100);
        if (how < 25) {
            to = join(parent_of(from), variant_of(name_of(from), chance(50)));  // case or normal form only
        } else if (how < 45) {
            // May pick the name the item already has; source and target are then equal and
            // local_move() does nothing.
            to = join(parent_of(from), pick(folder ? kFolderNames : kFileNames));  // renamed in place
        } else {
            // Moved elsewhere, under its own name or another.
            to = join(pick(folders(tree, recent)),
                      chance(70) ? name_of(from) : pick(folder ? kFolderNames : kFileNames));
        }
        if (folder) {
            // Noted at the draw, before the move is tried, so a refused move leaves its path here
            // as well. That does no harm: these lists just weigh the choice among folders found in
            // the tree. Each keeps its three newest paths.
            recent.push_back(to);
            if (recent.size() > 3) recent.erase(recent.begin());
            other.push_back(from);
            if (other.size() > 3) other.erase(other.begin());
        }
        return {kind, from, to};
    }

    std::mt19937_64 rng_;
    int version_ = 0;
    std::vector<std::string> recent_local_;
    std::vector<std::string> recent_remote_;
    std::vector<Op> pending_;
};

}  // namespace

std::string format_op(const Op& op) {
    std::string out = fmt::format("{{Op::{}", kind_name(op.kind));
    // The fields are positional, so an earlier one must be printed, even empty, whenever a later
    // one is set. A pass gives {Op::Pass}, and a write of version 3 gives {Op::LocalWrite,
    // "a.txt", "", 3}.
    if (!op.path.empty() || !op.to.empty() || op.version != 0) out += ", " + literal(op.path);
    if (!op.to.empty() || op.version != 0) out += ", " + literal(op.to);
    if (op.version != 0) out += fmt::format(", {}", op.version);
    return out + "}";
}

std::string format_ops(const std::vector<Op>& ops) {
    std::string out = "{\n";
    for (const Op& op : ops) out += "    " + format_op(op) + ",\n";
    return out + "}";
}

// Each run builds its own world, so runs share no files, store or service. An empty result means
// that every invariant held.
std::vector<std::string> run_scenario(const std::vector<Op>& ops) {
    World world;
    for (const Op& op : ops) world.apply(op);
    return world.finish();
}

DrawnScenario run_drawn_scenario(std::uint64_t seed, int count) {
    DrawnScenario drawn;
    World world;
    Draw draw(seed);
    for (int n = 0; n < count; ++n) {
        // Drawn from the world as the previous operations left it, so drawing and applying must
        // alternate. Follow-ups are stored in the list too, which can thus grow longer than count,
        // and the list can be replayed by run_scenario() without the seed.
        Op op = draw.next(world);
        world.apply(op);
        drawn.ops.push_back(std::move(op));
        while (auto follow = draw.follow_up()) {
            world.apply(*follow);
            drawn.ops.push_back(std::move(*follow));
        }
    }
    drawn.failures = world.finish();
    return drawn;
}

// Removes ever smaller runs of operations while the rest still fails. Eight operations are first
// tried without 0 to 3, then without 4 to 7, later in twos and singly. A list that does not fail
// comes back unchanged.
std::vector<Op> shrink_scenario(std::vector<Op> ops, int max_runs) {
    int runs = 0;
    // At least 1: with a single operation the half would be 0, and a candidate that drops nothing
    // would be run.
    std::size_t chunk = std::max<std::size_t>(1, ops.size() / 2);
    for (;;) {
        bool dropped = false;
        for (std::size_t start = 0; start < ops.size() && runs < max_runs;) {
            std::vector<Op> candidate(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(start));
            candidate.insert(candidate.end(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(ops.size(), start + chunk)),
                             ops.end());
            ++runs;
            // Any failure counts, not necessarily the one the list started with. After a success
            // start stays put, because the operations behind the removed ones have moved into that
            // place.
            if (!run_scenario(candidate).empty()) {
                ops = std::move(candidate);
                dropped = true;
            } else {
                start += chunk;
            }
        }
        // The run limit ends the search with the shortest failing list found so far, which may
        // still hold operations that could go.
        if (runs >= max_runs) break;
        if (!dropped) {
            // A full sweep in single steps removed nothing, so no operation can be dropped on its
            // own any more. While a sweep still drops something, the same size is tried again,
            // since a removal can make another one possible.
            if (chunk == 1) break;
            chunk /= 2;
        }
    }
    return ops;
}

}  // namespace zorvik::testing
