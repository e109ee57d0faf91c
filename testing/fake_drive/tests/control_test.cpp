// The control surface over HTTP (what local runs and scripts use) and the zorvik-fake-drive
// program itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "fixture.hpp"
#include "support/blocked_lock.hpp"
#include "support/temp_dir.hpp"

// Exercises the control surface at two levels. The ControlTest cases change an in-process
// FakeDrive over HTTP and compare the replies with what its accessors report, so a route is
// checked against the service's own state. The FakeDriveProgram cases spawn the real executable
// through Program, read its address from the first line of its output, talk to it over HTTP and
// judge it by its exit status. Within a test the steps build on each other: ids, tokens and faults
// made early are used later, so their order matters.
extern char** environ;

namespace zorvik::testing {
namespace {

using nlohmann::json;

class ControlTest : public FakeDriveTest {
protected:
    // Takes the route without a leading slash. Commands that need no arguments leave the body as
    // JSON null.
    HttpResponse control(const std::string& method, const std::string& route, const json& body = nullptr) {
        return http_json(method, url("/_control/" + route), body);
    }
};

TEST_F(ControlTest, ChangesTheTreeAsAnotherDevice) {
    const auto made = control("POST", "files", {{"space", ""}, {"path", "Docs/a.bin"}, {"content_base64", "AAEC/w=="}});
    ASSERT_EQ(made.status, 201u) << made.body;
    const std::string id = made.json()["id"];
    // The explicit length matters: the first byte is zero, so a plain C string would compare as
    // empty.
    EXPECT_EQ(drive.content(id), std::string("\x00\x01\x02\xff", 4));
    // Nobody created Docs: posting a file by path made the folder on the way.
    const std::string docs = drive.find(kPersonalSpace, "Docs").value();

    const auto folder = control("POST", "folders", {{"space", ""}, {"parent", docs}, {"name", "Sous"}});
    ASSERT_EQ(folder.status, 201u);
    const std::string sub = folder.json()["id"];

    // The content goes as raw bytes, not JSON, so this request is built by hand instead of through
    // control().
    HttpRequest put;
    put.method = "PUT";
    put.url = url("/_control/items/" + id + "/content");
    put.body = "nouveau contenu";
    ASSERT_EQ(http_send(put).status, 200u);
    EXPECT_EQ(http_get(url("/_control/items/" + id + "/content")).body, "nouveau contenu");

    EXPECT_EQ(control("POST", "items/" + id + "/rename", {{"name", "b.txt"}}).json()["name"], "b.txt");
    EXPECT_EQ(control("POST", "items/" + id + "/move", {{"parent", sub}}).json()["parent_id"], sub);
    // The file was just moved into this folder, so its role can only become reader through the
    // recursive flag.
    EXPECT_EQ(control("POST", "items/" + sub + "/role", {{"role", "reader"}, {"recursive", true}}).status, 200u);
    EXPECT_EQ(drive.item(id)->role, "reader");
    EXPECT_TRUE(control("POST", "items/" + docs + "/trash").json()["trashed_at"].is_string());
    // Trashing Docs reaches the file two levels down, at Docs/Sous/b.txt.
    EXPECT_TRUE(drive.item(id)->trashed_at.has_value());
    EXPECT_TRUE(control("POST", "items/" + docs + "/restore").json()["trashed_at"].is_null());

    const auto listed = http_get(url("/_control/items?space=")).json();
    // The listing is flat and covers nested items: Docs, Sous and b.txt.
    EXPECT_EQ(listed.size(), 3u);
    EXPECT_EQ(http_get(url("/_control/items/" + id)).json()["name"], "b.txt");
}

TEST_F(ControlTest, RefusesWhatCannotBeDone) {
    struct Case {
        const char* what;
        std::string method;
        std::string route;
        json body;
        unsigned status;
    };
    // Bad arguments to an existing command give 400; an item or a command that does not exist
    // gives 404.
    const Case cases[] = {
        {"unknown parent", "POST", "folders", {{"space", ""}, {"parent", "inconnu"}, {"name", "x"}}, 400},
        {"unknown space", "POST", "files", {{"space", "inconnu"}, {"name", "x"}}, 400},
        {"name missing", "POST", "folders", {{"space", ""}}, 400},
        {"unknown item", "POST", "items/inconnu/trash", nullptr, 404},
        {"unknown command", "POST", "inconnu", nullptr, 404},
        {"bad fault kind", "POST", "faults", {{"path", "/x"}, {"kind", "boum"}}, 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control(c.method, c.route, c.body).status, c.status) << c.what;
    }
    // A json value always serialises to valid JSON, so malformed text has to be sent through a raw
    // request.
    HttpRequest bad;
    bad.method = "POST";
    bad.url = url("/_control/folders");
    bad.body = "pas du JSON";
    EXPECT_EQ(http_send(bad).status, 400u);
}

TEST_F(ControlTest, DrivesIdentityFeedUploadsAndFaults) {
    ASSERT_EQ(control("POST", "organisations", {{"slug", "atelier"}, {"name", "Atelier"}}).status, 200u);
    // The user changes before the tokens are issued, since the claims of an access token carry the
    // email.
    ASSERT_EQ(control("POST", "user", {{"email", "autre@exemple.test"}}).status, 200u);
    const json issued = control("POST", "tokens").json();
    const HttpHeaders bearer = {{"Authorization", "Bearer " + issued["access_token"].get<std::string>()}};
    const json me = http_get(url("/api/v1/accounts/me/"), bearer).json();
    EXPECT_EQ(me["email"], "autre@exemple.test");
    EXPECT_EQ(me["tenants"][0]["slug"], "atelier");

    ASSERT_EQ(control("POST", "quota", {{"space", "atelier"}, {"max_bytes", 1234}}).status, 200u);
    // A copy gets the tenant header, so that bearer stays without it for the later calls.
    HttpHeaders org = bearer;
    org.emplace_back("X-Zorvik-Tenant", "atelier");
    EXPECT_EQ(http_get(url("/api/v1/drive/quota/"), org).json()["max_bytes"], 1234);

    ASSERT_EQ(control("POST", "faults", {{"method", "GET"}, {"path", "/api/v1/drive/quota/"}, {"status", 503},
                                         {"body", {{"error", "maintenance"}}}, {"times", 1}})
                  .status,
              200u);
    // With times at 1 this request uses the fault up; the next failure has to come from the drop
    // fault set below.
    const auto faulted = http_get(url("/api/v1/drive/quota/"), bearer);
    EXPECT_EQ(faulted.status, 503u);
    EXPECT_EQ(faulted.json()["error"], "maintenance");
    // A dropped connection yields no status, so the client throws. The pattern covers /api/v1/
    // only, which leaves the control route free to remove the fault again.
    ASSERT_EQ(control("POST", "faults", {{"path", "/api/v1/**"}, {"kind", "drop"}, {"times", -1}}).status, 200u);
    EXPECT_THROW(http_get(url("/api/v1/drive/quota/"), bearer), std::runtime_error);
    ASSERT_EQ(control("DELETE", "faults").status, 200u);
    EXPECT_EQ(http_get(url("/api/v1/drive/quota/"), bearer).status, 200u);

    const json log = http_get(url("/_control/requests")).json();
    ASSERT_FALSE(log.empty());
    // Control calls stay out of the log: neither the DELETE of the faults nor this read of the log
    // comes after the quota request, and clearing the log below leaves it empty.
    EXPECT_EQ(log.back()["path"], "/api/v1/drive/quota/");
    EXPECT_EQ(log.back()["status"], 200);
    EXPECT_EQ(control("DELETE", "requests").status, 200u);
    EXPECT_TRUE(drive.requests().empty());

    ASSERT_EQ(control("POST", "settings", {{"part_size", 7}}).status, 200u);
    const auto init = http_json("POST", url("/api/v1/drive/upload/chunked/init/"),
                                {{"content_hash", fake::sha256_hex("abc")}, {"filename", "f"}, {"total_size", 3}},
                                bearer);
    EXPECT_EQ(init.json()["part_size"], 7);
    ASSERT_EQ(control("POST", "expire-upload-sessions").status, 200u);
    // Expiring an upload session does not remove it: the one opened by init is still counted.
    EXPECT_EQ(control("GET", "state").json()["upload_sessions"], 1);

    // Expiry is checked before revocation, so the 401 can only come from the expired token.
    // Expiring access tokens raises the lowest accepted generation and leaves the sessions alone;
    // it takes the revocation to bring their count to 0.
    ASSERT_EQ(control("POST", "expire-access-tokens").status, 200u);
    EXPECT_EQ(http_get(url("/api/v1/drive/quota/"), bearer).status, 401u);
    ASSERT_EQ(control("POST", "revoke-tokens").status, 200u);
    EXPECT_EQ(control("GET", "state").json()["active_sessions"], 0);
    ASSERT_EQ(control("POST", "deny-authorizations", {{"error", "temporarily_unavailable"}}).status, 200u);
}

TEST(ControlDisabled, ControlPathsAreOrdinaryPaths) {
    FakeDrive drive(FakeDriveOptions{.control_http = false});
    drive.start();
    EXPECT_EQ(http_get(drive.base_url() + "/_control/state").status, 404u);
    // With the control surface off, the path is logged like any other request, unlike in the tests
    // above.
    EXPECT_EQ(drive.requests().size(), 1u);
}

TEST(FakeDriveLifecycle, StartFailsOnABadAddressAndStopIsIdempotent) {
    FakeDrive bad(FakeDriveOptions{.address = "pas une adresse"});
    EXPECT_THROW(bad.start(), std::runtime_error);

    FakeDrive drive;
    drive.start();
    const std::string base = drive.base_url();
    EXPECT_EQ(base, "http://127.0.0.1:" + std::to_string(drive.port()));
    drive.stop();
    drive.stop();
    EXPECT_THROW(http_get(base + "/api/v1/auth/config/"), std::runtime_error);
}

// The program as a local run starts it.
class Program {
public:
    // Starts the program with its standard output on a pipe and its standard error discarded. The
    // file actions run in the child in the order they are added.
    explicit Program(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // The program reads its options from index 1, so without a name in front the first option
        // would be skipped.
        args.insert(args.begin(), ZORVIK_FAKE_DRIVE_EXE);
        std::vector<char*> argv;
        // These pointers refer into the strings of args, which must not change or move until the
        // spawn is done.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, ZORVIK_FAKE_DRIVE_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write end: otherwise first_line() would never see end of
        // file, and would hang when the child dies before printing.
        close(out[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn");
        out_ = fdopen(out[0], "r");
    }
    ~Program() {
        // The guard is essential: kill() with a pid of -1 would signal every process the user may
        // signal. This path serves tests that end early on a failed ASSERT.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    // Blocks until the child prints a line or closes its output; the latter gives an empty string,
    // which fails the prefix checks of the callers.
    std::string first_line() {
        char buf[512] = {};
        if (!fgets(buf, sizeof buf, out_)) return {};
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
    pid_t pid() const { return pid_; }
    // Waits without a time limit. A clean stop gives 0, because main takes SIGTERM through sigwait
    // and returns normally; death by the signal itself would give -1.
    int terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Once reaped, the pid may be reused by another process, so the destructor must not signal
        // it.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The exit status; -1 when it ended by a signal, or still ran a minute later (the destructor
    // then kills it).
    int wait() {
        int status = 0;
        // 6000 rounds of 10 ms make the minute.
        for (int i = 0; i < 6000; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10'000);
        }
        return -1;
    }

private:
    // Above zero only while there is a child to kill and reap.
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(FakeDriveProgram, PrintsItsAddressAnswersDiscoveryAndStopsOnSigterm) {
    Program program({"--address", "127.0.0.1", "--port", "0"});
    const std::string base = program.first_line();
    // rfind with position 0 only matches at the start, so a result of 0 means the line begins with
    // this prefix.
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

    const auto res = http_get(base + "/api/v1/auth/config/");
    ASSERT_EQ(res.status, 200u);
    const json config = res.json();
    EXPECT_EQ(config["token_endpoint"].get<std::string>().rfind(base + "/", 0), 0u);
    EXPECT_EQ(config["api_base_url"], base);

    // The demo account has something to show in both spaces.
    const json tokens = http_json("POST", base + "/_control/tokens", nullptr).json();
    const HttpHeaders bearer = {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}};
    const json me = http_get(base + "/api/v1/accounts/me/", bearer).json();
    // The single tenant is the organisation that seed_demo adds.
    ASSERT_EQ(me["tenants"].size(), 1u);
    EXPECT_FALSE(http_get(base + "/api/v1/drive/folders/", bearer).json()["results"].empty());

    EXPECT_EQ(program.terminate(), 0);
}

// With a state file, a second start finds the demo account as the first one left it, ids and
// sign-ins included, instead of seeding it again.
TEST(FakeDriveProgram, KeepsTheDemoAccountAcrossRestartsWithAStateFile) {
    TempDir dir;
    const std::string state = (dir / "etat.json").string();
    json before;
    std::string refresh_token;
    {
        // The first run must have ended before the second starts, because a running service keeps
        // the state file locked.
        Program program({"--port", "0", "--state", state});
        const std::string base = program.first_line();
        ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
        http_json("POST", base + "/_control/files", {{"space", ""}, {"path", "Ajouté.txt"}, {"content", "ici"}});
        refresh_token = http_json("POST", base + "/_control/tokens", nullptr).json()["refresh_token"];
        // Taken after the extra file is added, so the comparison below also proves that a change
        // made over HTTP was kept.
        before = http_get(base + "/_control/items?space=").json();
        EXPECT_EQ(program.terminate(), 0);
    }
    Program again({"--port", "0", "--state", state});
    const std::string base = again.first_line();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    EXPECT_EQ(http_get(base + "/_control/items?space=").json(), before);
    // The token was issued by the first process; accepting it shows that refresh tokens are part
    // of the kept state.
    const auto renewed = http_post_form(base + "/realms/zorvik/protocol/openid-connect/token",
                                        {{"grant_type", "refresh_token"},
                                         {"client_id", "zorvik-desktop"},
                                         {"refresh_token", refresh_token}});
    EXPECT_EQ(renewed.status, 200u) << renewed.body;
    EXPECT_EQ(again.terminate(), 0);

    // A damaged file is never taken for a first start.
    write_file(state, "{");
    // The previous program has already stopped, so the failure comes from the truncated JSON and
    // not from a held lock.
    EXPECT_EQ(Program({"--port", "0", "--state", state}).wait(), 1);
}

// A script tells a port another program holds (exit status 3) from the other failures.
TEST(FakeDriveProgram, ExitsWithItsOwnStatusWhenThePortIsTaken) {
    TempDir dir;
    const std::string state = (dir / "etat.json").string();
    FakeDrive holder(FakeDriveOptions{.state_file = state});
    holder.start();
    const std::string port = std::to_string(holder.port());
    EXPECT_EQ(Program({"--port", port}).wait(), 3);
    // Port 0 rules out a port conflict, which leaves the state lock as the reason for the failure.
    EXPECT_EQ(Program({"--port", "0", "--state", state}).wait(), 1);  // the state is kept by `holder`
    EXPECT_EQ(Program({"--address", "pas une adresse"}).wait(), 1);
}

// Each program that uses the service holds a shared lock on a file; the service serves while
// one of them does, then stops by itself once the last one has let go, whoever started it.
TEST(FakeDriveProgram, StopsOnceNoUserHoldsItsLockFile) {
    TempDir dir;
    const auto users = dir / "utilisateurs.lock";
    std::vector<int> holders;
    for (int i = 0; i < 2; ++i) {
        // Each open makes a separate lock owner, so the two shared locks count as two users.
        // O_CLOEXEC keeps the spawned program from inheriting the descriptors; it would otherwise
        // hold the locks itself, and closing them here would release nothing.
        holders.push_back(::open(users.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(holders.back(), 0);
        ASSERT_EQ(::flock(holders.back(), LOCK_SH), 0);
    }
    Program program({"--port", "0", "--while-locked", users.string()});
    const std::string base = program.first_line();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
    // The address is printed before the watching thread starts, so the test waits until the
    // exclusive request is really blocked before it lets a user go.
    ASSERT_TRUE(wait_for_blocked_lock_request(users, program.pid()));

    ::close(holders[0]);  // one user left: the service stays
    EXPECT_EQ(http_get(base + "/api/v1/auth/config/").status, 200u);
    // An exclusive lock needs every shared one gone, so the request still waits on the second
    // user.
    EXPECT_TRUE(lock_request_blocked(users, program.pid()));
    ::close(holders[1]);
    // The thread that gets the lock sends SIGTERM to its own process, so this ends as an ordinary
    // stop with status 0.
    EXPECT_EQ(program.wait(), 0);

    // A lock file that cannot be made stops the start.
    EXPECT_EQ(Program({"--port", "0", "--while-locked", (dir / "absent" / "x.lock").string()}).wait(), 1);
}

TEST(FakeDriveProgram, RefusesUnknownArguments) {
    EXPECT_EQ(Program({"--inconnu"}).wait(), 2);
    EXPECT_EQ(Program({"--port", "soixante"}).wait(), 2);
    // 70000 parses as a number but exceeds 65535; it ends in the same handler as the text that is
    // no number.
    EXPECT_EQ(Program({"--port", "70000"}).wait(), 2);
}

}  // namespace
}  // namespace zorvik::testing
