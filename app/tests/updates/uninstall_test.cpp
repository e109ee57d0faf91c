// An uninstallation can always be finished: stopped at every step, each time it comes, as a kill
// stops it (in this process), and the real install command killed by SIGKILL the first and the
// last time each step comes and at random moments, the installation still starts its program, or
// is gone, or the command the README names (current/bin/zorvik-fichiers-install --uninstall)
// finishes the removal; an installation after it starts afresh. The installation of two versions
// is made once and laid out again for each run. Two uninstallations
// at once meet the installation's lock; and what stays behind a folder that cannot be emptied is
// named with that command.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/updates/install_steps.hpp"
#include "app/updates/package_install.hpp"
#include "install_fixture.hpp"
#include "sync/root/disk.hpp"
#include "sync_support/failing_disk.hpp"

namespace zorvik::app {
namespace {

using namespace testing;

// The steps of an uninstallation, in order, with the names ZORVIK_TEST_KILL_AT gives them.
struct Step {
    UninstallStep step;
    std::string name;
};
const std::vector<Step> kSteps = [] {
    std::vector<Step> steps;
    for (const auto& named : kNamedSteps) {
        if (const auto* step = std::get_if<UninstallStep>(&named.step))
            steps.push_back({*step, std::string(named.name)});
    }
    return steps;
}();

// What stands at `current` when the uninstallation starts: the link to the current version; a copy
// of that version's tree, as a restore that does not keep links leaves one, with renameat2's flags
// or without them (NFS); or such a copy alone, the versions gone.
enum class Standing { link, folder, folder_without_exchange, folder_alone };
const std::vector<Standing> kStandings = {Standing::link, Standing::folder, Standing::folder_without_exchange,
                                          Standing::folder_alone};

class StoppedUninstallTest : public InstallTest {
  protected:
    // The two versions of set_up_two_versions, and `standing` at `current`.
    void set_up(Standing standing) {
        set_up_two_versions();
        if (standing == Standing::link) return;
        const auto current = layout_.root / "current";
        fs::remove(current);
        fs::copy(layout_.root / "versions" / "0.2.0", current, fs::copy_options::recursive);
        if (standing != Standing::folder_alone) return;
        for (const auto& version : versions()) fs::remove_all(layout_.root / "versions" / version);
    }
    // The steps an uninstallation reaches from `standing`: what stood at `current` is emptied only
    // when it is no link, and nothing is set aside where no version is.
    static std::set<UninstallStep> steps_from(Standing standing) {
        std::set<UninstallStep> steps;
        for (const auto& s : kSteps) steps.insert(s.step);
        if (standing == Standing::link) steps.erase(UninstallStep::current_copy_emptied);
        if (standing == Standing::folder_alone) {
            for (const auto step : {UninstallStep::command_placed, UninstallStep::switched,
                                    UninstallStep::version_set_aside, UninstallStep::version_folder_emptied})
                steps.erase(step);
        }
        return steps;
    }
    // The README's command, run as the user would.
    CommandOutcome finish() const { return uninstall_with(stable_install_command_path(layout_)); }
    CommandOutcome uninstalled() const {
        return CommandOutcome{0, "Zorvik Fichiers désinstallé : " + layout_.root.string() + "\n", ""};
    }
    // How the README's command is run: as the user runs it, or its uninstallation in this process
    // (where the real command is shown to finish the same states elsewhere).
    enum class Run { as_a_command, in_this_process };
    // Where `current` leads to the README's command, that command removes everything left.
    void finished_by_the_readme_command(Run run) {
        if (!finishing_command_there()) return;
        if (run == Run::as_a_command) {
            EXPECT_EQ(finish(), uninstalled());
        } else {
            const auto finished =
                uninstall_versions(layout_, at_once(), stable_install_command_path(layout_));
            ASSERT_TRUE(finished) << finished.error();
            EXPECT_TRUE(finished->installed && finished->entries.failed.empty());
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
        EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
    }
    // What a stop or a kill left: the program starts, or the README's command finishes the removal
    // and leaves nothing; either way an installation then starts afresh, with nothing of the
    // interrupted run left beside it.
    void expect_finished_by_the_readme_command(Run run = Run::as_a_command) {
        expect_startable_finishable_or_gone();
        finished_by_the_readme_command(run);
        EXPECT_TRUE(nothing_left_that_starts() || !started().empty());
        install("0.3.0");
        EXPECT_EQ(started(), "0.3.0");
        for (const auto& entry : fs::directory_iterator(layout_.root)) {
            const auto name = entry.path().filename().string();
            EXPECT_TRUE(name == "versions" || name == "current" || name == kInstallLockFile) << name;
        }
    }
};

// How many times an uninstallation of the two versions reaches each step.
std::map<UninstallStep, int> times_reached(
    const std::function<std::expected<bool, std::string>(const UninstallCheckpoint&)>& uninstall) {
    std::map<UninstallStep, int> reached;
    const auto done = uninstall([&](UninstallStep step) -> std::expected<void, std::string> {
        ++reached[step];
        return {};
    });
    EXPECT_TRUE(done) << done.error();
    return reached;
}

// Stopped at each step, and each time a step comes again, as a kill stops it, the uninstallation
// leaves the program starting, or `current` leading to the command that finishes it, or nothing
// that starts, whatever stood at `current` (a copy of a version's tree emptied before the command
// that finishes). From there, the command `current` leads to finishes it (run here as it would
// run, in this process; the kills of the real command below run it as the user does), and an
// installation instead starts afresh, the version `current` led to kept as the previous one when it
// still did, nothing of the stopped run left.
TEST_F(StoppedUninstallTest, StoppedAtEachStepTheCommandFinishesItOrAnInstallationStartsAfresh) {
    const auto stopped_state = tmp_.path() / "arret";
    for (const auto standing : kStandings) {
        zorvik::testing::NoRenameFlags without_flags;
        std::optional<sync::ScopedDisk> nfs;
        if (standing == Standing::folder_without_exchange) nfs.emplace(without_flags);
        const auto steps = steps_from(standing);
        for (const auto& s : kSteps) {
            if (!steps.contains(s.step)) continue;
            for (int nth = 1;; ++nth) {
                SCOPED_TRACE(fmt::format("{} {} {}", static_cast<int>(standing), s.name, nth));
                ASSERT_LT(nth, 50);
                set_up(standing);
                int reached = 0;
                const auto stop = [&](UninstallStep step) -> std::expected<void, std::string> {
                    if (step == s.step && ++reached == nth) return std::unexpected(std::string("arrêt"));
                    return {};
                };
                const auto done = uninstall(at_once(), stop);
                if (done) {
                    EXPECT_GT(nth, 1);  // every step is reached once
                    EXPECT_TRUE(nothing_installed());
                    break;
                }
                EXPECT_EQ(done, std::unexpected(std::string("arrêt")));
                expect_startable_finishable_or_gone();
                fs::remove_all(stopped_state);
                fs::copy(tmp_.path() / "data", stopped_state,
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);

                finished_by_the_readme_command(Run::in_this_process);

                fs::remove_all(tmp_.path() / "data");
                fs::copy(stopped_state, tmp_.path() / "data",
                         fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                const bool led_to_a_version =
                    fs::is_symlink(layout_.root / "current") && started() == "0.2.0";
                install("0.3.0");
                expect_unchanged(led_to_a_version ? std::set<std::string>{"0.2.0", "0.3.0"}
                                                  : std::set<std::string>{"0.3.0"},
                                 "0.3.0");
            }
        }
    }
}

// The real install command, killed with SIGKILL at each step of an uninstallation
// (ZORVIK_TEST_KILL_AT), the first time and the last time the step comes, whatever stood at
// `current`: the README's command finishes what it left. (Every time in between is stopped in this
// process above.)
TEST_F(StoppedUninstallTest, KilledAtEachStepTheReadmesCommandFinishesIt) {
    for (const auto standing : kStandings) {
        const std::vector<std::string> nfs = {standing == Standing::folder_without_exchange
                                                  ? "ZORVIK_TEST_RENAME_FLAGS=refused"
                                                  : "ZORVIK_TEST_RENAME_FLAGS="};
        set_up(standing);
        const auto reached = times_reached(
            [&](const UninstallCheckpoint& checkpoint) { return uninstall(at_once(), checkpoint); });
        std::set<UninstallStep> steps;
        for (const auto& [step, times] : reached) steps.insert(step);
        EXPECT_EQ(steps, steps_from(standing));
        for (const auto& s : kSteps) {
            if (!reached.contains(s.step)) continue;
            for (const int nth : std::set<int>{1, reached.at(s.step)}) {
                SCOPED_TRACE(fmt::format("{} {}:{}", static_cast<int>(standing), s.name, nth));
                set_up(standing);
                if (standing != Standing::folder_alone) install_command_of("0.2.0");
                const auto killed =
                    start_uninstall(stable_install_command_path(layout_), {}, LateMarks::not_awaited,
                                    fmt::format("{}:{}", s.name, nth), "commande", nfs)
                        .finish();
                EXPECT_EQ(killed.signal, SIGKILL) << killed;
                expect_finished_by_the_readme_command();
            }
        }
    }
}

// Killed at any moment of its work (SIGKILL after a random delay between the time the command takes
// to start and the time an uninstallation takes), the real install command leaves what the
// README's command finishes (its uninstallation run in this process: the real command finishes
// each kind of state above).
TEST_F(StoppedUninstallTest, KilledAtAnyMomentTheReadmesCommandFinishesIt) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    using std::chrono::steady_clock;
    set_up_two_versions();
    install_command_of("0.2.0");
    auto begun = steady_clock::now();
    ASSERT_EQ(run_command({ZORVIK_INSTALL_COMMAND, "--program-version"}, {}, tmp_.path() / "version").code,
              0);
    const auto starting = duration_cast<microseconds>(steady_clock::now() - begun);
    begun = steady_clock::now();
    ASSERT_EQ(finish(), uninstalled());
    const auto took = duration_cast<microseconds>(steady_clock::now() - begun);
    std::mt19937 draw(57);
    std::uniform_int_distribution<long> delay(std::min(starting, took).count(), took.count());
    for (int run = 0; run < 30; ++run) {
        const std::chrono::microseconds after(delay(draw));
        SCOPED_TRACE(fmt::format("run {}: killed after {} µs of {}", run, after.count(), took.count()));
        set_up_two_versions();
        install_command_of("0.2.0");
        const auto command = start_uninstall(stable_install_command_path(layout_));
        ASSERT_GT(command.pid, 0);
        std::this_thread::sleep_for(after);
        ::kill(command.pid, SIGKILL);
        const auto outcome = command.finish();
        EXPECT_TRUE(outcome.signal == SIGKILL || outcome == uninstalled()) << outcome;
        expect_finished_by_the_readme_command(Run::in_this_process);
    }
}

// Two uninstallations at once, both the installation's own command: one removes everything, the
// other meets the lock and says so (or, started once all was gone, finds nothing installed);
// neither takes the other for a program running from the version.
TEST_F(StoppedUninstallTest, TwoUninstallationsAtOnceMeetTheLock) {
    const std::string busy = std::string(kUpdateBusyText) + "\n";
    const CommandOutcome none{0, "aucune version installée : " + layout_.root.string() + "\n", ""};
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        set_up_two_versions();
        install_command_of("0.2.0");
        const auto first =
            start_uninstall(stable_install_command_path(layout_), {}, LateMarks::not_awaited, "", "une");
        const auto second =
            start_uninstall(stable_install_command_path(layout_), {}, LateMarks::not_awaited, "", "deux");
        std::vector<CommandOutcome> outcomes = {first.finish(), second.finish()};
        if (outcomes[1] == uninstalled()) std::swap(outcomes[0], outcomes[1]);
        EXPECT_EQ(outcomes[0], uninstalled());
        // Started once the first had removed the command: nothing could run.
        const bool not_started = outcomes[1].code == -1 && outcomes[1].signal == 0;
        EXPECT_TRUE(outcomes[1] == (CommandOutcome{1, "", busy}) || outcomes[1] == none || not_started)
            << outcomes[1];
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
    }
}

// A folder of the version `current` names that cannot be emptied (the user may not change it):
// the uninstallation says what stays, where, and the command that finishes, which `current` leads
// to; once the folder may be changed, that command removes everything. Run by the real install
// command as a user without privileges (nobody, where the tests run as root).
TEST_F(StoppedUninstallTest, AFolderThatCannotBeEmptiedIsNamedWithTheCommandThatFinishes) {
    std::vector<std::string> as_user;
    set_up_two_versions();
    install_command_of("0.2.0", CommandFile::copied);  // given to another user below
    if (::geteuid() == 0) {
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        fs::permissions(tmp_.path(), static_cast<fs::perms>(0755));
        for (const auto& top : {tmp_.path() / "data", tmp_.path() / "config"}) {
            fs::create_directories(top);
            ASSERT_EQ(::lchown(top.c_str(), 65534, 65534), 0);
            for (const auto& entry : fs::recursive_directory_iterator(top))
                ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        }
    }
    const auto stuck = layout_.root / "versions" / "0.2.0" / "share" / "applications";
    fs::permissions(stuck, static_cast<fs::perms>(0555));
    const auto refused = uninstall_with(stable_install_command_path(layout_), as_user);
    std::string aside;
    for (const auto& name : versions()) {
        if (name.starts_with(".removing-")) aside = name;
    }
    EXPECT_EQ(refused,
              (CommandOutcome{1, "",
                              fmt::format("désinstallation incomplète : « {}/0.2.0/share/applications/"
                                          "quebec.zorvik.fichiers.desktop » n’a pas pu être supprimé : "
                                          "Permission denied (os error 13) ; ce qui reste est dans '{}' ; "
                                          "une fois la cause levée, '{}' --uninstall termine la "
                                          "désinstallation\n",
                                          aside, (layout_.root / "versions").string(),
                                          stable_install_command_path(layout_).string())}));
    EXPECT_EQ(versions(), std::set<std::string>{aside});
    EXPECT_TRUE(finishing_command_there());
    EXPECT_EQ(started(), "");
    fs::permissions(layout_.root / "versions" / aside / "0.2.0" / "share" / "applications",
                    static_cast<fs::perms>(0755));
    EXPECT_EQ(uninstall_with(stable_install_command_path(layout_), as_user), uninstalled());
    EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.root)));
    EXPECT_FALSE(fs::exists(launcher_entry_path(layout_)));
}

}  // namespace
}  // namespace zorvik::app
