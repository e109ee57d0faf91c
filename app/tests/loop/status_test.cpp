/*
 * Pins the JSON text of a sync status: the order of its keys, and null in place of an absent
 * value, both at the top level and inside the progress and the guard. The dumped text is compared
 * rather than parsed objects, because that makes the key order count.
 */
#include "app/loop/status.hpp"

#include <gtest/gtest.h>

namespace zorvik::app {
namespace {

TEST(SyncStatusJson, EveryKeyInOrderWithNulls) {
    SyncStatus idle;
    idle.state = "idle";
    EXPECT_EQ(serialize_sync_status(idle).dump(),
              R"({"state":"idle","detail":null,"last_sync":null,"progress":null,"guard":null,"needs_2fa":false})");
    const SyncStatus full{"error", "Erreur", "2026-12-14T05:00:00Z", SyncProgress{3, 10, std::nullopt},
                          SyncGuard{std::nullopt, "Personnel", "suspendue par sécurité"}, true};
    EXPECT_EQ(serialize_sync_status(full).dump(),
              R"({"state":"error","detail":"Erreur","last_sync":"2026-12-14T05:00:00Z",)"
              R"("progress":{"done":3,"total":10,"current":null},)"
              R"("guard":{"slug":null,"name":"Personnel","message":"suspendue par sécurité"},"needs_2fa":true})");
}

}  // namespace
}  // namespace zorvik::app
