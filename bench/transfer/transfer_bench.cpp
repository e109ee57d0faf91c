// Transfers side by side with curl, each side a whole process against the same fake drive
// service (its own process, on the loopback interface):
//   zorvik_transfer_bench DIR [ROUNDS]
//     upload    1 GiB in 64 MiB parts: upload_one (session, parts, completion) against curl
//               sending the same session request, the same sixteen parts and the same completion
//     download  the same 1 GiB: download_one (as a pass fetches a file: temporary file, length
//               checks, synchronised to disk) against `curl -o`
// Rounds alternate between the two sides; for each: wall time, CPU time (user + system) and
// peak resident memory, best and median. In smoke mode (ZORVIK_BENCH_SMOKE=1) one round of each,
// by default, over the smallest file that goes up in parts (8 MiB in 4 MiB parts). The child
// modes below are what the rounds run.
//   zorvik_transfer_bench upload BASE TOKEN FILE HASH STORE [FILE_ID]
//   zorvik_transfer_bench download BASE TOKEN FILE_ID DEST SIZE

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/api_error.hpp"
#include "api/upload.hpp"
#include "support/client.hpp"
#include "support/process.hpp"
#include "support/smoke.hpp"
#include "sync/root/content_hash.hpp"
#include "sync/transfer/download.hpp"
#include "sync/root/names.hpp"
#include "sync/transfer/upload.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zorvik;
using bench::die;
using bench::ProcessRun;
using bench::Series;

const std::uint64_t kFileSize = bench::sized<std::uint64_t>(1ull << 30, api::kChunkedUploadThreshold);
const std::uint64_t kPartSize = bench::sized<std::uint64_t>(64ull << 20, api::kChunkedUploadThreshold / 2);

// ---- Child modes: our side of a round ----

int child_upload(const std::vector<std::string>& a) {
    const api::ApiClient client = bench::signed_in_client(a[0], a[1]);
    auto store = sync::open_store(a[4]);
    if (!store) die("store");
    const sync::FileHandle file(::open(a[2].c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st{};
    if (::fstat(file.get(), &st) != 0) die("stat " + a[2]);
    api::UploadTarget target{"gros.bin", a[3], std::nullopt, std::nullopt, std::nullopt};
    if (a.size() > 5) target.file_id = a[5];
    const sync::UploadFile upload{file, "gros.bin", static_cast<std::uint64_t>(st.st_size),
                                  sync::local_mtime_ns(sync::metadata_from_stat(st)), target};
    auto commit = sync::upload_one(upload, client, **store);
    if (!commit) die("upload: " + debug_text(commit.error()));
    std::printf("%s\n", commit->id.c_str());
    return 0;
}

int child_download(const std::vector<std::string>& a) {
    const api::ApiClient client = bench::signed_in_client(a[0], a[1]);
    sync::FileHandle tmp(::open(a[3].c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (tmp.get() < 0) die("open " + a[3]);
    auto got = sync::download_one(client, a[2], std::move(tmp), std::stoull(a[4]), std::nullopt, nullptr);
    if (!got) die("download: " + got.error().display());
    return 0;
}

// ---- The driver ----

// The fake service goes with the driver however it ends, a failure included.
pid_t g_fake_pid = 0;
void stop_fake_drive() {
    if (g_fake_pid > 0) ::kill(g_fake_pid, SIGTERM);
}

struct FakeDriveProcess {
    pid_t pid = 0;
    std::string base;

    explicit FakeDriveProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        std::vector<char*> argv;
        for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start the fake drive");
        posix_spawn_file_actions_destroy(&actions);
        g_fake_pid = pid;
        std::atexit(stop_fake_drive);
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') base.push_back(c);
        ::close(fds[0]);
        if (base.empty()) die("the fake drive printed no address");
    }
    ~FakeDriveProcess() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        g_fake_pid = 0;
    }
};

nlohmann::json control(const std::string& base, const std::string& command, const nlohmann::json& body) {
    auto reply = api::build_http_client()
                     .request(api::HttpMethod::Post, base + "/_control/" + command)
                     .header("Content-Type", "application/json")
                     .body(body.dump())
                     .send();
    if (!reply) die("control " + command + ": " + reply.error().display());
    auto text = api::read_body_capped(*reply, 1 << 20);
    if (!text || reply->status() >= 300) die("control " + command + " refused");
    return text->empty() ? nlohmann::json() : nlohmann::json::parse(*text);
}

void write_pseudo_random_file(const fs::path& path, std::uint64_t bytes) {
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + path.string());
    for (std::uint64_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            word = x;
        }
        if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) die("write");
    }
    ::close(fd);
}

struct Side {
    Series wall, cpu, rss;
    void add(const ProcessRun& run) {
        wall.add(run.wall_s);
        cpu.add(run.cpu_s);
        rss.add(run.max_rss_mib);
    }
};

void report(const char* what, const Side& ours, const Side& curl, double gib) {
    std::printf("%s, %zu rounds (best / median):\n", what, ours.wall.values.size());
    std::printf("  ours: wall %.3f / %.3f s (%.2f / %.2f GiB/s), cpu %.3f / %.3f s, peak RSS %.1f / %.1f MiB\n",
                ours.wall.best(), ours.wall.median(), gib / ours.wall.best(), gib / ours.wall.median(), ours.cpu.best(),
                ours.cpu.median(), ours.rss.best(), ours.rss.median());
    std::printf("  curl: wall %.3f / %.3f s (%.2f / %.2f GiB/s), cpu %.3f / %.3f s, peak RSS %.1f / %.1f MiB\n",
                curl.wall.best(), curl.wall.median(), gib / curl.wall.best(), gib / curl.wall.median(), curl.cpu.best(),
                curl.cpu.median(), curl.rss.best(), curl.rss.median());
    std::printf("  throughput ours/curl: best %.3f, median %.3f; cpu ours/curl: best %.3f, median %.3f\n",
                curl.wall.best() / ours.wall.best(), curl.wall.median() / ours.wall.median(),
                ours.cpu.best() / curl.cpu.best(), ours.cpu.median() / curl.cpu.median());
}

int driver(const std::string& self, const fs::path& dir, int rounds) {
    FakeDriveProcess fake({ZORVIK_FAKE_DRIVE_EXE, "--no-demo", "--part-size", std::to_string(kPartSize)});
    const std::string base = fake.base;
    control(base, "settings", {{"access_token_lifetime", 36'000}});
    const std::string token = control(base, "tokens", {{"client_id", "zorvik-desktop"}})["access_token"];
    const std::string auth = "Authorization: Bearer " + token;

    const fs::path file = dir / "gros.bin";
    write_pseudo_random_file(file, kFileSize);
    std::string hash;
    {
        auto computed = sync::hash_file(sync::FileHandle(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), nullptr);
        if (!computed) die("hash");
        hash = *computed;
    }
    // curl sends files: the same parts, cut beforehand.
    std::vector<std::string> part_files;
    {
        const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        for (std::uint64_t offset = 0, n = 1; offset < kFileSize; offset += kPartSize, ++n) {
            part_files.push_back((dir / ("part-" + std::to_string(n))).string());
            const int out = ::open(part_files.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            loff_t from = static_cast<loff_t>(offset);
            for (std::uint64_t left = kPartSize; left > 0;) {
                const ssize_t moved = ::copy_file_range(in, &from, out, nullptr, left, 0);
                if (moved <= 0) die("copy_file_range");
                left -= static_cast<std::uint64_t>(moved);
            }
            ::close(out);
        }
        ::close(in);
    }

    // The first upload creates the file; every measured one replaces it, so that the fake keeps
    // one copy only.
    const fs::path store = dir / "sync-bench.db";
    const std::string file_id =
        bench::last_line(bench::run_process({self, "upload", base, token, file.string(), hash, store.string()}, true).out);
    api::UploadTarget target{"gros.bin", hash, file_id, std::nullopt, std::nullopt};
    const std::string init_body = api::chunked_init_body(target, kFileSize).dump();
    const std::string complete_body = nlohmann::json{{"content_hash", hash}}.dump();

    const auto curl_upload = [&] {
        ProcessRun total;
        const auto add = [&](const ProcessRun& run) {
            total.wall_s += run.wall_s;
            total.cpu_s += run.cpu_s;
            total.max_rss_mib = std::max(total.max_rss_mib, run.max_rss_mib);
            return run;
        };
        const ProcessRun init = add(bench::run_process({"curl", "-sSf", "-H", auth, "-H", "Content-Type: application/json",
                                                        "--data-binary", init_body, base + std::string(api::kChunkedInitPath)},
                                                       true));
        const std::string upload_id = nlohmann::json::parse(init.out)["upload_id"];
        // One process, one connection, one PUT per part (`--next` between them), each part
        // streamed from its file. `-T` adds the file's name to a URL that ends with a slash: the
        // URL names the server only and the part's path goes as the request target.
        std::vector<std::string> parts = {"curl"};
        for (std::size_t n = 0; n < part_files.size(); ++n) {
            if (n > 0) parts.push_back("--next");
            parts.insert(parts.end(), {"-sSf", "-o", "/dev/null", "-H", auth, "-H",
                                       "Content-Type: application/octet-stream", "-H", "Expect:", "-T", part_files[n],
                                       "--request-target", api::chunked_part_path(upload_id, n + 1), base + "/x"});
        }
        add(bench::run_process(parts));
        add(bench::run_process({"curl", "-sSf", "-o", "/dev/null", "-H", auth, "-H", "Content-Type: application/json",
                                "--data-binary", complete_body, base + api::chunked_complete_path(upload_id)}));
        return total;
    };
    const auto our_upload = [&] {
        return bench::run_process({self, "upload", base, token, file.string(), hash, store.string(), file_id});
    };
    const fs::path dest = dir / "recu.bin";
    const auto curl_download = [&] {
        return bench::run_process({"curl", "-sSf", "-o", dest.string(), "-H", auth, base + "/api/v1/drive/files/" + file_id + "/stream/"});
    };
    const auto our_download = [&] {
        return bench::run_process({self, "download", base, token, file_id, dest.string(), std::to_string(kFileSize)});
    };

    std::printf("load before: %s\n", bench::load_average().c_str());
    Side up_ours, up_curl, down_ours, down_curl;
    // ZORVIK_BENCH_ONLY=download or =upload measures one direction only.
    const char* only_env = std::getenv("ZORVIK_BENCH_ONLY");
    const std::string only = only_env != nullptr ? only_env : "";
    const int upload_rounds = only == "download" ? 0 : rounds;
    const int download_rounds = only == "upload" ? 0 : rounds;
    if (upload_rounds > 0) curl_upload();  // warms the page cache and the fake's allocations
    const auto show = [](const char* what, int round, const Side& side) {
        std::printf("  %s round %d: wall %.3f s, cpu %.3f s, peak RSS %.1f MiB\n", what, round, side.wall.values.back(),
                    side.cpu.values.back(), side.rss.values.back());
        std::fflush(stdout);
    };
    for (int round = 0; round < upload_rounds; ++round) {
        if (round % 2 == 0) {
            up_ours.add(our_upload());
            up_curl.add(curl_upload());
        } else {
            up_curl.add(curl_upload());
            up_ours.add(our_upload());
        }
        show("upload ours", round, up_ours);
        show("upload curl", round, up_curl);
    }
    // The parts served curl's uploads only; the download's copy takes their room.
    for (const std::string& part : part_files) fs::remove(part);
    if (download_rounds > 0) curl_download();
    for (int round = 0; round < download_rounds; ++round) {
        if (round % 2 == 0) {
            down_ours.add(our_download());
            down_curl.add(curl_download());
        } else {
            down_curl.add(curl_download());
            down_ours.add(our_download());
        }
        show("download ours", round, down_ours);
        show("download curl", round, down_curl);
    }
    const double gib = static_cast<double>(kFileSize) / (1ull << 30);
    if (upload_rounds > 0) {
        const std::string what =
            "upload of " + bench::size_text(kFileSize) + " in " + bench::size_text(kPartSize) + " parts";
        report(what.c_str(), up_ours, up_curl, gib);
        std::printf("  peak RSS target: one part + 32 MiB = %.0f MiB\n", static_cast<double>(kPartSize >> 20) + 32);
    }
    if (download_rounds > 0) report(("download of " + bench::size_text(kFileSize)).c_str(), down_ours, down_curl, gib);
    std::printf("load after: %s\n", bench::load_average().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "upload" && args.size() >= 6) {
        return child_upload(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (!args.empty() && args[0] == "download" && args.size() == 6) {
        return child_download(std::vector<std::string>(args.begin() + 1, args.end()));
    }
    if (args.size() == 1 || args.size() == 2) {
        const int rounds = args.size() == 2 ? std::stoi(args[1]) : bench::sized(5, 1);
        return driver(fs::canonical("/proc/self/exe").string(), args[0], rounds);
    }
    std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
    return 2;
}
