#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/store/store.hpp"

namespace zorvik::sync {

// Settings: text values of the `config` table. An absent key is not an error.
DbResult<std::optional<std::string>> get_config(SyncStore& store, std::string_view key);
// Inserts or replaces the value of `key`.
DbResult<> set_config(SyncStore& store, std::string_view key, std::string_view value);
// Deleting an absent key succeeds.
DbResult<> delete_config(SyncStore& store, std::string_view key);

// A stored value read in place, one chunk at a time, for values of tens of megabytes that are
// only compared with a text made piece by piece: it is never copied whole.
class ConfigValueReader {
  public:
    // Reads the value behind `blob`, of `size` bytes, and closes the handle at the end.
    ConfigValueReader(sqlite3_blob* blob, std::size_t size, std::size_t chunk_bytes);

    // Whether the next bytes of the value are `piece`; the reader moves past them when they are.
    // A failed read answers false and is kept for the caller.
    bool next_is(std::string_view piece) {
        if (piece.empty()) return true;
        if (piece.size() <= end_ - at_) {
            if (std::memcmp(buffer_.get() + at_, piece.data(), piece.size()) != 0) return false;
            at_ += piece.size();
            return true;
        }
        return next_is_across_chunks(piece);
    }

    // Whether every byte of the value has been matched.
    bool at_end() const { return at_ == end_ && read_ == size_; }
    // The failure of a read, if one failed.
    const std::optional<DbError>& error() const { return error_; }

  private:
    bool next_is_across_chunks(std::string_view piece);

    struct BlobCloser {
        void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
    };
    std::unique_ptr<sqlite3_blob, BlobCloser> blob_;
    std::unique_ptr<char[]> buffer_;
    std::size_t chunk_bytes_;
    std::size_t size_;
    std::size_t read_ = 0;  // bytes of the value read so far
    std::size_t at_ = 0;    // position in the buffer, whose bytes end at `end_`
    std::size_t end_ = 0;
    std::optional<DbError> error_;
};

// Compares the value of `key` with a text of `size` bytes that `compare` hands out in order to
// `ConfigValueReader::next_is`, stopping at the first difference. An absent key, or a value of
// another size, compares unequal without reading the value; a value that is not text fails as
// in `get_config`. The value is read `chunk_bytes` at a time.
inline constexpr std::size_t kConfigChunkBytes = std::size_t{256} << 10;
DbResult<bool> config_equals(SyncStore& store, std::string_view key, std::size_t size,
                             const std::function<bool(ConfigValueReader&)>& compare,
                             std::size_t chunk_bytes = kConfigChunkBytes);

// How many journal rows are kept: the newest ones.
inline constexpr int kActivityRowsKept = 500;

// One journal row as the interface receives it.
struct ActivityEntry {
    std::string ts;
    std::string action;
    std::string rel_path;
    std::optional<std::string> direction;
    std::optional<std::string> detail;

    bool operator==(const ActivityEntry&) const = default;
};

// Appends a journal row stamped with the store's own time, then trims the journal. The two
// statements run without a transaction: when only the trim fails, the new row stays.
DbResult<> log_activity(SyncStore& store, std::string_view action, std::string_view rel_path,
                        std::optional<std::string_view> direction, std::optional<std::string_view> detail);

// As `log_activity`, unless the newest row with the same action and path already carries the
// same detail (both absent counts as the same). The direction is not compared.
DbResult<> log_activity_dedup(SyncStore& store, std::string_view action, std::string_view rel_path,
                              std::optional<std::string_view> direction, std::optional<std::string_view> detail);

// The journal query of the interface, newest rows first; parameter 1 is the row count.
inline constexpr const char* kRecentActivitySql =
    "SELECT ts, action, rel_path, direction, detail FROM activity_log ORDER BY id DESC LIMIT ?1";

// Reads the rows of a prepared and bound journal query (columns as in `kRecentActivitySql`)
// in order; the first row that fails to convert fails the call.
DbResult<std::vector<ActivityEntry>> read_activity_rows(Statement& stmt);

}  // namespace zorvik::sync
