#include "sync/root/content_hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <span>

#include "api/digest.hpp"

namespace zorvik::sync {

namespace {

// Initialised (configuration included) before main, so that no pool thread is the one that
// loads the library's configuration, and the library's clean-up at exit, registered first,
// runs after the pool has joined its threads: their per-thread state is then freed.
[[maybe_unused]] const bool kCryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

api::ApiError os_failure(const char* step, int code) {
    return api::ApiError::protocol(std::string(step) + ": " + os_error_text(code));
}

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

api::ApiError digest_failure() { return api::ApiError::protocol("lecture: échec du calcul SHA-256"); }

}  // namespace

HashResult hash_file_blocking(FileHandle file, const std::atomic<bool>& abort, const CancelFlag& cancel) {
    // `file` closes when this function returns, on every path.
    if (::lseek(file.get(), 0, SEEK_SET) < 0) return std::unexpected(os_failure("seek", errno));

    DigestContext digest;
    if (digest.ctx == nullptr || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1) {
        return std::unexpected(digest_failure());
    }
    // One block buffer per thread, kept between hashes: a first scan hashes many small files,
    // and a fresh 1 MiB buffer for each would cost more than reading most of them.
    thread_local const std::unique_ptr<unsigned char[]> block(new unsigned char[kHashBlockSize]);
    unsigned char* const buffer = block.get();

    for (;;) {
        if (abort.load(std::memory_order_relaxed) || (cancel && cancel->load(std::memory_order_relaxed))) {
            return std::unexpected(api::ApiError::protocol(kHashCancelledText));
        }
        ssize_t got;
        do {
            got = ::read(file.get(), buffer, kHashBlockSize);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return std::unexpected(os_failure("lecture", errno));
        if (got == 0) break;
        if (EVP_DigestUpdate(digest.ctx, buffer, static_cast<std::size_t>(got)) != 1) {
            return std::unexpected(digest_failure());
        }
    }

    std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx, bytes.data(), &length) != 1 || length != 32) {
        return std::unexpected(digest_failure());
    }
    return api::lower_hex(std::span(bytes.data(), length));
}

PendingHash& PendingHash::operator=(PendingHash&& other) noexcept {
    if (this != &other) {
        abandon();
        abort_ = std::move(other.abort_);
        result_ = std::move(other.result_);
    }
    return *this;
}

PendingHash::~PendingHash() { abandon(); }

void PendingHash::abandon() {
    if (abort_) abort_->store(true);
}

HashResult PendingHash::wait() {
    if (!result_.valid()) return std::unexpected(api::ApiError::protocol("tâche hash: résultat déjà lu"));
    try {
        return result_.get();
    } catch (const std::exception& failure) {
        return std::unexpected(api::ApiError::protocol(std::string("tâche hash: ") + failure.what()));
    } catch (...) {
        return std::unexpected(api::ApiError::protocol("tâche hash: échec inconnu"));
    }
}

PendingHash start_hash_file(FileHandle file, CancelFlag cancel, WorkerPool& pool) {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto result = pool.submit([file = std::move(file), abort, cancel = std::move(cancel)]() mutable {
        return hash_file_blocking(std::move(file), *abort, cancel);
    });
    return PendingHash(std::move(abort), std::move(result));
}

HashResult hash_file(FileHandle file, CancelFlag cancel, WorkerPool& pool) {
    return start_hash_file(std::move(file), std::move(cancel), pool).wait();
}

}  // namespace zorvik::sync
