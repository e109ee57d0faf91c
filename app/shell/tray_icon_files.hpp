#pragma once

// The tray icon's image files. Indicator hosts read an icon from a file, so each status's image
// is written to a file of its own name, in a folder that belongs to this process (named by its
// id) under the user's runtime folder: every session of the user shares that runtime folder, and
// an instance never writes or removes another's images. The process removes its folder when it
// ends, after which no image is written (a status shown by another thread at the end would make
// the folder again, to outlive the process); a folder whose process no longer exists is removed
// by the next instance that starts.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/tray.hpp"

namespace zorvik::app {

class TrayIconFiles {
  public:
    // The images of process `pid` go to `base`/`pid`.
    TrayIconFiles(std::filesystem::path base, pid_t pid);

    // Writes the image as "zorvik-tray-{badge}-{n}.png", n counting from 1 in this process (a host
    // that keeps images by name still sees the change), and answers its path; the error is the
    // encoder's or the system's text, or kClosedText once the folder is closed. Any thread.
    std::expected<std::filesystem::path, std::string> write(const TrayImage& image, std::string_view badge);
    // Removes one image no longer shown, when it is one of this folder's.
    void remove(const std::filesystem::path& image) const;
    // Refuses every later write, then removes the folder and its images, at the end of the process.
    // A write under way finishes first. Any thread.
    void close();

    static constexpr std::string_view kClosedText = "images de l’icône fermées : le programme se termine";

    const std::filesystem::path& folder() const { return folder_; }

    // Removes the folders in `base` named by the id of a process that no longer exists; anything
    // else there stays.
    static void remove_stale(const std::filesystem::path& base);

  private:
    std::filesystem::path folder_;
    std::mutex mutex_;  // guards the writes, the count and the closing
    unsigned serial_ = 0;
    bool closed_ = false;
};

}  // namespace zorvik::app
