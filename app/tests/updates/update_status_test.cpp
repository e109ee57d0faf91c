// The update status record: its JSON form, its initial value, values replaced as a whole at
// every publication under a growing sequence number, the order of the events, and a record
// poisoned by a failed publication.

#include "app/updates/update_status.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/tests/fake_shell.hpp"

namespace zorvik::app {
namespace {

using testing::RecordingHandle;

TEST(UpdateStatus, JsonFormKeepsItsKeysInOrderAndWritesAbsentValuesAsNull) {
    EXPECT_EQ(
        update_status_to_json({"0.1.0-beta.5", "unchecked", std::nullopt, std::nullopt}).dump(),
        R"({"installed_version":"0.1.0-beta.5","phase":"unchecked","version":null,"detail":null,"sequence":0})");
    EXPECT_EQ(
        update_status_to_json({"0.1.0-beta.5", "available", "0.2.0", "Notes\nsur deux lignes", 7}).dump(),
        R"({"installed_version":"0.1.0-beta.5","phase":"available","version":"0.2.0","detail":"Notes\nsur deux lignes","sequence":7})");
}

TEST(UpdateStatus, PublicationsReplaceBothValuesAndReachTheInterfaceInOrder) {
    RecordingHandle app;
    UpdateStatusRecord record("0.1.0-beta.5");
    EXPECT_EQ(record.snapshot(), (UpdateStatus{"0.1.0-beta.5", "unchecked", std::nullopt, std::nullopt, 0}));

    record.publish(app, kPhaseAvailable, "0.2.0", "Corrections");
    record.publish(app, kPhaseCurrent);
    EXPECT_EQ(record.snapshot(), (UpdateStatus{"0.1.0-beta.5", "current", std::nullopt, std::nullopt, 2}));
    record.publish(app, kPhaseDownloading, "0.2.0");
    record.publish(app, kPhaseError, std::nullopt, std::string(kInstallFailedDetail));
    EXPECT_EQ(record.snapshot(),
              (UpdateStatus{"0.1.0-beta.5", "error", std::nullopt, std::string(kInstallFailedDetail), 4}));

    // Each event carries the number of its publication, so that the interface can tell an older
    // status (an answer that crossed a later event) from a newer one.
    const auto events = app.events();
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> phases;
    std::uint64_t sequence = 0;
    for (const auto& event : events) {
        EXPECT_EQ(event.name, "update-status");
        EXPECT_EQ((*event.payload)["installed_version"], "0.1.0-beta.5");
        EXPECT_EQ((*event.payload)["sequence"], ++sequence);
        phases.push_back((*event.payload)["phase"].get<std::string>());
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"available", "current", "downloading", "error"}));
    EXPECT_TRUE((*events[1].payload)["detail"].is_null());
    EXPECT_TRUE((*events[3].payload)["version"].is_null());

    // A failure to send is dropped; the record is stored regardless.
    app.emit_failure = "fenêtre fermée";
    record.publish(app, kPhaseChecking);
    EXPECT_EQ(record.snapshot()->phase, "checking");
}

class ThrowingHandle : public testing::StubAppHandle {
  public:
    std::expected<void, std::string> open_url(std::string_view) override { return {}; }
    std::expected<void, std::string> emit(std::string_view,
                                          const std::optional<nlohmann::ordered_json>&) override {
        throw std::runtime_error("panne pendant l’envoi");
    }
};

TEST(UpdateStatus, APublicationThatFailedHalfWayPoisonsTheRecord) {
    ThrowingHandle failing;
    RecordingHandle app;
    UpdateStatusRecord record("0.1.0-beta.5");
    EXPECT_THROW(record.publish(failing, kPhaseChecking), std::runtime_error);
    EXPECT_EQ(record.snapshot(), std::unexpected(std::string("poisoned lock: another task failed inside")));
    record.publish(app, kPhaseCurrent);  // silently nothing
    EXPECT_TRUE(app.events().empty());
    EXPECT_FALSE(record.snapshot());
}

}  // namespace
}  // namespace zorvik::app
