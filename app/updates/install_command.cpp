#include "app/updates/install_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/updates/package_install.hpp"
#include "sync/root/io.hpp"

namespace zorvik::app {

namespace {

constexpr std::string_view kUsage = "usage : zorvik-fichiers-install --package PAQUET --version VERSION";

std::unexpected<std::string> unreadable(int code) {
    return std::unexpected(fmt::format("paquet de mise à jour illisible : {}", sync::os_error_text(code)));
}

}  // namespace

std::expected<std::string, std::string> read_package_file(const std::string& path) {
    const sync::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return unreadable(errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return unreadable(errno);
    if (!S_ISREG(st.st_mode)) return unreadable(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > kUpdateSizeLimit)
        return std::unexpected(std::string("mise à jour trop volumineuse"));
    auto bytes = sync::read_at_most(file.get(), static_cast<std::size_t>(st.st_size));
    if (!bytes) return unreadable(bytes.error().code);
    return std::move(*bytes);
}

int run_install_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    std::string package;
    std::string version;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto arg = args[i];
        if ((arg == "--package" || arg == "--version") && i + 1 < args.size()) {
            (arg == "--package" ? package : version) = std::string(args[++i]);
            continue;
        }
        err << fmt::format("argument inconnu : {}\n{}\n", arg, kUsage);
        return 2;
    }
    if (package.empty() || version.empty()) {
        err << kUsage << '\n';
        return 2;
    }
    const auto layout = user_install_layout();
    if (!layout) {
        err << "installation impossible : dossier personnel inconnu (HOME)\n";
        return 1;
    }
    auto bytes = read_package_file(package);
    if (!bytes) {
        err << bytes.error() << '\n';
        return 1;
    }
    if (auto installed = install_package(*layout, version, *bytes); !installed) {
        err << installed.error() << '\n';
        return 1;
    }
    out << fmt::format("Zorvik Fichiers {} installé : {}\n", version, stable_program_path(*layout).string());
    return 0;
}

}  // namespace zorvik::app
