#pragma once

// The engine of the tests that run whole passes against the fake drive service: its requests go
// out at once (without the program's pacing), a file is uploaded however recently it changed, a
// failed transfer is tried again at the next pass, every pass scans the root, and conflict copies
// carry the device name "PC-1".

#include <filesystem>
#include <memory>

#include "api/client.hpp"
#include "sync/model/engine.hpp"
#include "sync/store/store.hpp"

namespace zorvik::testing {

void prepare_test_engine(sync::SyncEngine& engine, std::shared_ptr<sync::SyncStore> store, api::ApiClient client,
                         const std::filesystem::path& root);

}  // namespace zorvik::testing
