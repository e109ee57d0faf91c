/*
 * Builds the name under which a local version survives a conflict, and performs the rename to it.
 * The device name is cleaned and shortened, the file's own name is cut, then device, date and
 * identifier go in before the extension while the folder part stays as it was. The length limits
 * apply to the pieces before they are joined; the result is not measured again.
 */
#include "sync/plan/conflict_name.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <ctime>

#include "sync/plan/plan.hpp"
#include "sync/root/random_id.hpp"
#include "sync/root/utf8_text.hpp"

namespace zorvik::sync {

namespace {

// With a 16-byte date and a 32-digit identifier the longest name takes 150 + 40 + 48 + 16 bytes of
// fixed text = 254, within the 255 bytes common Linux file systems allow. Raising either byte
// limit breaks that.
constexpr std::size_t kNameBytes = 150;
constexpr std::size_t kDeviceChars = 32;
constexpr std::size_t kDeviceBytes = 40;

bool is_removed_from_device(char32_t cp) {
    return cp == U':' || cp == U'\\' || cp == U'/' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

std::string local_time_label() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::localtime_r(&now, &parts);
    char buffer[32];
    const std::size_t written = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %Hh%M", &parts);
    return std::string(buffer, written);
}

}  // namespace

std::string conflict_device_part(std::string_view device_name) {
    // A stray byte of the system's name counts as one character, written as U+FFFD, so the
    // copy's name stays valid text for the server.
    const std::string text = utf8_lossy(device_name);
    std::string device;
    std::size_t kept = 0;
    // Only kept characters count towards the limit: "PC:1" gives "PC1" and uses three of the 32.
    for (std::size_t pos = 0; pos < text.size() && kept < kDeviceChars;) {
        const Utf8Char c = decode_utf8_at(text, pos);
        if (!is_removed_from_device(c.code_point)) {
            device.append(text, pos, c.length);
            ++kept;
        }
        pos += c.length;
    }
    // The byte limit still matters after the character limit: 32 characters of three bytes each
    // make 96 bytes, of which 13 characters (39 bytes) remain.
    return std::string(utf8_prefix(device, kDeviceBytes));
}

std::string conflict_copy_name_at(std::string_view device_name, std::string_view rel_path,
                                  std::string_view date, std::string_view identifier) {
    const std::size_t slash = rel_path.rfind('/');
    const std::string_view name =
        utf8_prefix(slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1), kNameBytes);
    const std::string device = conflict_device_part(device_name);

    std::string copy;
    const std::size_t dot = name.rfind('.');
    // A leading dot does not start an extension: ".profile" gets the label at its end, while
    // "a.tar.gz" becomes "a.tar (conflit de ...).gz".
    if (dot != std::string_view::npos && dot != 0) {
        copy = fmt::format("{} (conflit de {} {} {}).{}", name.substr(0, dot), device, date, identifier,
                           name.substr(dot + 1));
    } else {
        copy = fmt::format("{} (conflit de {} {} {})", name, device, date, identifier);
    }
    if (slash == std::string_view::npos) return copy;
    return fmt::format("{}/{}", rel_path.substr(0, slash), copy);
}

std::string conflict_copy_name(const SyncEngine& engine, std::string_view rel_path) {
    return conflict_copy_name_at(engine.device_name, rel_path, local_time_label(), random_uuid_hex());
}

std::expected<void, IoError> rename_to_conflict_copy(const SyncRoot& root, std::string_view rel_path,
                                                     std::string_view copy) {
    auto renamed = rename_in_root(root, rel_path, copy);
    if (!renamed && renamed.error().kind == IoErrorKind::AlreadyExists) {
        engine_log()->info("{}: nom de copie de conflit {} déjà pris — rien n'est remplacé, reporté au prochain cycle",
                           rel_path, copy);
    }
    return renamed;
}

std::optional<std::string> conflict_copy_error_text(std::optional<IoError> error) {
    if (!error) return std::nullopt;
    return conflict_copy_failure_text(std::move(*error));
}

std::string conflict_copy_failure_text(IoError error) { return fmt::format("copie de conflit: {}", error.text); }

std::string rename_error_text(IoError error) { return fmt::format("rename: {}", error.text); }

}  // namespace zorvik::sync
