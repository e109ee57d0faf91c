// Writes the tray icon of each badge as it is handed to the panel, one PNG file per badge
// ("none.png", "syncing.png", "paused.png", "error.png"), for tray_preview.py to show them at
// panel size on light and dark panels.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/shell/tray.hpp"

int main(int argc, char** argv) {
    using zorvik::app::TrayBadge;
    if (argc != 2) {
        std::fputs("usage: zorvik_tray_icons DOSSIER\n", stderr);
        return 2;
    }
    const std::filesystem::path folder(argv[1]);
    const std::pair<TrayBadge, std::string_view> badges[] = {
        {TrayBadge::None, "none"}, {TrayBadge::Syncing, "syncing"}, {TrayBadge::Paused, "paused"},
        {TrayBadge::Error, "error"}};
    for (const auto& [badge, name] : badges) {
        auto png = zorvik::app::encode_png_rgba(zorvik::app::render_tray_icon(badge));
        if (!png) {
            std::fprintf(stderr, "%s: %s\n", std::string(name).c_str(), png.error().c_str());
            return 1;
        }
        std::ofstream out(folder / (std::string(name) + ".png"), std::ios::binary | std::ios::trunc);
        if (!(out << *png) || !out.flush()) {
            std::fprintf(stderr, "%s: écriture impossible\n", std::string(name).c_str());
            return 1;
        }
    }
    return 0;
}
