#pragma once

// The download and upload phases of plan execution: every transfer behind its retry gate, and
// every outcome turned into a retry record, a counter, a log line and an activity row.
//
//   outcome                 record    counter                               log      activity
//   download success        cleared   downloaded                            -        (the action's own)
//   download failure        recorded  failed, remote id kept as failed      warn     "error", "down"
//   (deduplicated) upload success          cleared   uploaded                              -        (the
//   action's own) upload 412              cleared   conflicts                             info     - upload
//   refused          recorded  failed                                -        "blocked", "up" (deduplicated)
//   upload other failure    recorded  failed                                warn     "error", "up"
//   (deduplicated) not yet due             kept      failed (downloads: remote id kept)    -        -
//
// A failure to build a gate or to read, record or clear a retry record ends the run. A transfer
// that fails once the cancel flag is set (given up for the stop, its session or temporary file
// kept) is no failure: the run ends as cancelled, recording and counting nothing.

#include <vector>

#include "sync/model/actions.hpp"
#include "sync/plan/plan.hpp"

namespace zorvik::sync {

// DownloadNew and DownloadEdit actions, in plan order.
PhaseResult run_download_phase(PlanRun& run, const std::vector<SyncAction>& actions);

// UploadNew and UploadEdit actions, in plan order.
PhaseResult run_upload_phase(PlanRun& run, const std::vector<SyncAction>& actions);

}  // namespace zorvik::sync
