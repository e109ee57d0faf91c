#pragma once

// Update signing for tests: a minisign key pair made at run time with libsodium (never
// stored), signatures in both minisign forms, and the Debian `minisign` command run without a
// shell for the signatures that must come from the real tool.

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/minisign_signing.hpp"

extern char** environ;

namespace zorvik::app::testing {

inline std::string base64(std::string_view bytes) {
    return zorvik::testing::minisign_base64(bytes);
}

// The trusted comment that names a package: "version:{}\tfile:{}".
inline std::string package_comment(std::string_view version, std::string_view file) {
    return "timestamp:1700000000\tversion:" + std::string(version) + "\tfile:" + std::string(file);
}

class TestSigningKey {
  public:
    TestSigningKey() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium");
        crypto_sign_keypair(public_.data(), secret_.data());
        randombytes_buf(key_id_.data(), key_id_.size());
    }

    // Base64 of the public key file, as the program's configuration holds it.
    std::string public_key_base64() const {
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string id_hex;
        for (auto it = key_id_.rbegin(); it != key_id_.rend(); ++it) {
            id_hex += digits[*it >> 4];
            id_hex += digits[*it & 0x0f];
        }
        using zorvik::testing::bytes_of;
        const std::string key_line = base64(std::string("Ed") + bytes_of(key_id_) + bytes_of(public_));
        return base64("untrusted comment: minisign public key: " + id_hex + "\n" + key_line + "\n");
    }

    // The text of a .minisig file for `message`: prehashed ("ED") or not ("Ed").
    std::string sign(std::string_view message, std::string_view trusted_comment,
                     bool prehashed = true) const {
        return zorvik::testing::minisign_signature_text(secret_, key_id_, message, trusted_comment,
                                                        prehashed);
    }

  private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
};

// Runs a program found on PATH with these arguments (no shell), output discarded; its exit
// status, or -1 when it could not be started.
inline int run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace zorvik::app::testing
