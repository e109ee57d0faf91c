// The engine of whole-pass tests (see test_engine.hpp).

#include "sync_support/test_engine.hpp"

#include <chrono>
#include <utility>

#include "api/throttle.hpp"

namespace zorvik::testing {

void prepare_test_engine(sync::SyncEngine& engine, std::shared_ptr<sync::SyncStore> store, api::ApiClient client,
                         const std::filesystem::path& root) {
    // The clock is real but the wait callback does nothing, so a pause asked of it returns at
    // once. The throttle must be set before the client is moved into the engine below.
    client.throttle = std::make_shared<api::RequestThrottle>([] { return std::chrono::steady_clock::now(); },
                                                             [](std::chrono::nanoseconds) {});
    engine.client = std::move(client);
    engine.store = std::move(store);
    engine.device_name = "PC-1";
    // With both delays at zero, neither a recent change nor a failed try makes a test wait.
    engine.upload_settle_delay = std::chrono::nanoseconds(0);
    engine.retry_base_delay = std::chrono::nanoseconds(0);
    engine.scan_requested = true;
    engine.root_path = root.string();
    engine.open_root(root.string());
}

}  // namespace zorvik::testing
