/*
 * Small helpers shared by the plan's phases: path depth, the engine's logger, and the run's
 * progress and failure counts.
 */
#include "sync/plan.hpp"

#include <spdlog/logger.h>

#include "api/log.hpp"

namespace zorvik::sync {

std::size_t path_depth(std::string_view rel_path) {
    return static_cast<std::size_t>(std::count(rel_path.begin(), rel_path.end(), '/'));
}

std::shared_ptr<spdlog::logger> engine_log() {
    return log::get("zorvik_sync::engine");
}

PhaseResult PlanRun::report(std::string_view current) {
    // Counted before the report, so the first action shows as 1, not 0.
    ++done;
    return report_progress(engine, "apply", done, total, current);
}

void PlanRun::fail(std::string_view remote_id) {
    ++stats.failed;
    failed_ids.emplace(remote_id);
}

}  // namespace zorvik::sync
