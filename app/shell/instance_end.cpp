// The record of an instance's end (see instance_end.hpp): nanoseconds since boot, in decimal.

#include "app/shell/instance_end.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace zorvik::app {

namespace fs = std::filesystem;

namespace {

std::int64_t timespec_nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// When this process was started (exec'd), since boot: the 22nd field of /proc/self/stat, in
// clock ticks; none when it cannot be read.
std::optional<std::int64_t> this_launch() {
    std::ifstream stat_file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The name, in parentheses, may hold spaces: the fields are counted after its end.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return std::nullopt;
    for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
    if (at == std::string::npos) return std::nullopt;
    std::int64_t ticks = 0;
    const auto [end, error] = std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), ticks);
    if (error != std::errc()) return std::nullopt;
    return ticks * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

fs::path instance_end_record(const fs::path& folder, std::string_view instance_id) {
    return folder / ("fin-" + std::string(instance_id));
}

void record_instance_end(const fs::path& record) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return;
    const std::string text = std::to_string(timespec_nanoseconds(now));
    ::mkdir(record.parent_path().c_str(), 0700);
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

bool ended_since_this_launch(const fs::path& record) {
    std::ifstream file(record);
    std::int64_t ended = 0;
    if (!(file >> ended)) return false;
    const auto launched = this_launch();
    return launched && ended >= *launched;
}

std::chrono::steady_clock::time_point this_launch_deadline(std::chrono::nanoseconds limit) {
    const auto now = std::chrono::steady_clock::now();
    timespec boot{};
    const auto launched = this_launch();
    if (!launched || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now + limit;
    const std::chrono::nanoseconds since(std::max<std::int64_t>(timespec_nanoseconds(boot) - *launched, 0));
    return now - since + limit;
}

}  // namespace zorvik::app
