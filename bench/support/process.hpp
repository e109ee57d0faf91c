#pragma once

// What the side-by-side benchmarks share: running a whole process (ours or a system tool) and
// measuring its wall time, CPU time and peak resident memory, series of alternating rounds with
// their best and median, the machine's load at the time of the figures, and sizes as text.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik::bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

struct ProcessRun {
    double wall_s = 0;
    double cpu_s = 0;            // user + system
    double max_rss_mib = 0;      // peak resident set of the program run (VmHWM, sampled)
    std::string out;             // standard output, when asked for
};

// Runs `args` (the first is looked up on PATH) to its end; standard output goes to /dev/null
// unless `capture` asks for it. A process that fails ends the benchmark.
inline ProcessRun run_process(const std::vector<std::string>& args, bool capture = false) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot run " + args[0]);
    posix_spawn_file_actions_destroy(&actions);
    ProcessRun run;
    if (capture) {
        ::close(pipe_fds[1]);
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    }
    // The system's own peak count of a child (ru_maxrss) starts from the size of the process that
    // spawned it; the peak of the program the child runs is its VmHWM, read every few
    // milliseconds while it runs.
    const std::string status_path = "/proc/" + std::to_string(pid) + "/status";
    const auto read_hwm_kib = [&status_path]() -> double {
        std::ifstream in(status_path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr);
        }
        return 0;
    };
    int status = 0;
    rusage usage{};
    double hwm_kib = 0;
    for (;;) {
        if (capture) {
            char buffer[4096];
            for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, got);
        }
        if (::wait4(pid, &status, WNOHANG, &usage) == pid) break;
        hwm_kib = std::max(hwm_kib, read_hwm_kib());
        ::usleep(2000);
    }
    if (capture) {
        char buffer[4096];
        for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, got);
        ::close(pipe_fds[0]);
    }
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    run.max_rss_mib = hwm_kib / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        die("failed: " + line + run.out);
    }
    return run;
}

// The last line of a child's output (its log lines come before it).
inline std::string last_line(std::string out) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const std::size_t start = out.rfind('\n');
    return start == std::string::npos ? out : out.substr(start + 1);
}

// The values of one measure over alternating rounds.
struct Series {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double best() const { return *std::min_element(values.begin(), values.end()); }
    double worst() const { return *std::max_element(values.begin(), values.end()); }
    double median() const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }
};

// "1 GiB", "64 MiB": a size in whole mebibytes, in gibibytes from one on.
inline std::string size_text(std::uint64_t bytes) {
    const std::uint64_t mib = bytes >> 20;
    return mib >= 1024 && mib % 1024 == 0 ? std::to_string(mib / 1024) + " GiB" : std::to_string(mib) + " MiB";
}

// "1.23 2.34 3.45" from /proc/loadavg: the figures' conditions on a shared machine.
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

}  // namespace zorvik::bench
