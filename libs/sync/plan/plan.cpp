#include "sync/plan/plan.hpp"

#include <spdlog/logger.h>

#include <array>
#include <span>
#include <variant>

#include "api/log.hpp"
#include "sync/plan/conflicts.hpp"
#include "sync/plan/local_delete.hpp"
#include "sync/plan/local_folders.hpp"
#include "sync/plan/moves.hpp"
#include "sync/plan/remote_ops.hpp"
#include "sync/plan/transfer_phases.hpp"

namespace zorvik::sync {

namespace {

// The plan split by phase, each list in plan order. Both download kinds share one list, and
// both upload kinds another, so they stay interleaved as the plan lists them.
struct PhaseLists {
    std::vector<MkdirLocal> mkdir_local;
    std::vector<MkdirRemote> mkdir_remote;
    std::vector<MoveLocal> move_local;
    std::vector<MoveRemote> move_remote;
    std::vector<AdoptConverged> adopt;
    std::vector<SyncAction> downloads;
    std::vector<SyncAction> uploads;
    std::vector<Conflict> conflicts;
    std::vector<TrashRemote> trash_remote;
    std::vector<DeleteLocal> delete_local;
    std::vector<ForgetEntry> forget;

    // Gives each list the room of its actions at once: a list of a million adoptions grown by
    // doubling would stand one and a half times over beside the whole plan.
    void reserve_for(std::span<const SyncAction> plan) {
        std::array<std::size_t, std::variant_size_v<SyncAction>> count{};
        for (const SyncAction& action : plan) ++count[static_cast<std::size_t>(action_kind(action))];
        const auto of = [&](ActionKind kind) { return count[static_cast<std::size_t>(kind)]; };
        mkdir_local.reserve(of(ActionKind::MkdirLocal));
        mkdir_remote.reserve(of(ActionKind::MkdirRemote));
        move_local.reserve(of(ActionKind::MoveLocal));
        move_remote.reserve(of(ActionKind::MoveRemote));
        adopt.reserve(of(ActionKind::AdoptConverged));
        downloads.reserve(of(ActionKind::DownloadNew) + of(ActionKind::DownloadEdit));
        uploads.reserve(of(ActionKind::UploadNew) + of(ActionKind::UploadEdit));
        conflicts.reserve(of(ActionKind::Conflict));
        trash_remote.reserve(of(ActionKind::TrashRemote));
        delete_local.reserve(of(ActionKind::DeleteLocal));
        forget.reserve(of(ActionKind::ForgetEntry));
    }

    void add(SyncAction&& action) {
        switch (action_kind(action)) {
            case ActionKind::MkdirLocal: mkdir_local.push_back(std::get<MkdirLocal>(std::move(action))); break;
            case ActionKind::MkdirRemote: mkdir_remote.push_back(std::get<MkdirRemote>(std::move(action))); break;
            case ActionKind::DownloadNew:
            case ActionKind::DownloadEdit: downloads.push_back(std::move(action)); break;
            case ActionKind::UploadNew:
            case ActionKind::UploadEdit: uploads.push_back(std::move(action)); break;
            case ActionKind::MoveLocal: move_local.push_back(std::get<MoveLocal>(std::move(action))); break;
            case ActionKind::MoveRemote: move_remote.push_back(std::get<MoveRemote>(std::move(action))); break;
            case ActionKind::DeleteLocal: delete_local.push_back(std::get<DeleteLocal>(std::move(action))); break;
            case ActionKind::TrashRemote: trash_remote.push_back(std::get<TrashRemote>(std::move(action))); break;
            case ActionKind::Conflict: conflicts.push_back(std::get<Conflict>(std::move(action))); break;
            case ActionKind::AdoptConverged: adopt.push_back(std::get<AdoptConverged>(std::move(action))); break;
            case ActionKind::ForgetEntry: forget.push_back(std::get<ForgetEntry>(std::move(action))); break;
        }
    }
};

// Folders to create at or under a path that a local move of the plan empties: the item there
// is live and only moving, so they are made once it has gone.
std::vector<MkdirLocal> folders_in_the_way(PhaseLists& lists) {
    std::vector<MkdirLocal> held;
    if (lists.move_local.empty()) return held;
    const auto vacated = [&](std::string_view path) {
        return std::any_of(lists.move_local.begin(), lists.move_local.end(), [&](const MoveLocal& move) {
            const std::string_view from = move.from_rel;
            return path == from || (path.size() > from.size() && path[from.size()] == '/' && path.starts_with(from));
        });
    };
    for (auto it = lists.mkdir_local.begin(); it != lists.mkdir_local.end();) {
        if (vacated(it->rel_path)) {
            held.push_back(std::move(*it));
            it = lists.mkdir_local.erase(it);
        } else {
            ++it;
        }
    }
    return held;
}

// Paths that the plan took from the scan or the store name where local items stood before the
// local moves; the moves may have carried them along with a folder.
void follow_local_moves(const PlanRun& run, PhaseLists& lists) {
    if (run.local_moves.empty()) return;
    for (SyncAction& action : lists.uploads) {
        if (auto* upload = std::get_if<UploadNew>(&action)) upload->rel_path = run.moved_path(upload->rel_path);
    }
    for (MoveRemote& move : lists.move_remote) {
        move.from_rel = run.moved_path(move.from_rel);
        move.to_rel = run.moved_path(move.to_rel);
    }
    for (TrashRemote& trash : lists.trash_remote) trash.rel_path = run.moved_path(trash.rel_path);
    for (DeleteLocal& deletion : lists.delete_local) deletion.rel_path = run.moved_path(deletion.rel_path);
}

PhaseResult run_phases(PlanRun& run, PhaseLists& lists) {
    std::vector<MkdirLocal> after_moves = folders_in_the_way(lists);
    if (auto done = run_mkdir_local_phase(run, std::move(lists.mkdir_local)); !done) return done;
    if (auto done = run_mkdir_remote_phase(run, std::move(lists.mkdir_remote)); !done) return done;
    if (auto done = run_move_local_phase(run, std::move(lists.move_local)); !done) return done;
    if (auto done = run_mkdir_local_phase(run, std::move(after_moves)); !done) return done;
    follow_local_moves(run, lists);
    if (auto done = run_move_remote_phase(run, lists.move_remote); !done) return done;
    if (auto done = run_adopt_converged_phase(run, lists.adopt); !done) return done;
    if (auto done = run_download_phase(run, lists.downloads); !done) return done;
    if (auto done = run_upload_phase(run, lists.uploads); !done) return done;
    if (auto done = run_conflict_phase(run, std::move(lists.conflicts)); !done) return done;
    if (auto done = run_trash_remote_phase(run, std::move(lists.trash_remote)); !done) return done;
    if (auto done = run_delete_local_phase(run, std::move(lists.delete_local)); !done) return done;
    return run_forget_entry_phase(run, lists.forget);
}

}  // namespace

std::size_t path_depth(std::string_view rel_path) {
    return static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/'));
}

std::shared_ptr<spdlog::logger> engine_log() {
    return log::get("zorvik_sync::engine");
}

PhaseResult PlanRun::report(std::string_view current) {
    ++done;
    return report_progress(engine, "apply", done, total, current);
}

void PlanRun::fail(std::string_view remote_id) {
    ++stats.failed;
    failed_ids.emplace(remote_id);
}

void PlanRun::record_local_move(std::string_view from_rel, std::string_view to_rel) {
    local_moves.insert_or_assign(std::string(from_rel), std::string(to_rel));
}

std::string PlanRun::moved_path(std::string_view rel_path) const {
    // The path itself, then each of its folders, deepest first.
    for (std::string_view probe = rel_path;;) {
        if (const auto moved = local_moves.find(probe); moved != local_moves.end()) {
            return moved->second + std::string(rel_path.substr(probe.size()));
        }
        const std::size_t slash = probe.rfind('/');
        if (slash == std::string_view::npos) return std::string(rel_path);
        probe = probe.substr(0, slash);
    }
}

std::expected<FailedIds, std::string> apply_plan(SyncEngine& engine, std::vector<SyncAction> plan,
                                                 const RemoteInventory& remote, ApplyStats& stats) {
    PlanRun run(engine, remote, stats, plan.size());
    PhaseLists lists;
    lists.reserve_for(plan);
    for (SyncAction& action : plan) lists.add(std::move(action));
    plan = std::vector<SyncAction>();  // its room too (assigning `{}` would keep the room)

    if (auto done = run_phases(run, lists); !done) return std::unexpected(std::move(done.error()));
    // A cancellation that arrived during the last action still ends the run as cancelled.
    if (auto done = report_progress(engine, "done", run.total, run.total); !done) {
        return std::unexpected(std::move(done.error()));
    }
    return std::move(run.failed_ids);
}

}  // namespace zorvik::sync
