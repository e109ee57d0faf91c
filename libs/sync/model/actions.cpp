/*
 * Renders sync actions, local file metadata and remote items as single-line text in a debug style.
 * render_action takes the name from the action's kind, and std::visit picks the write_fields
 * overload that appends the fields through a RecordWriter. The writer appends straight to the
 * caller's string, so the order of calls is the order of the text. Field names, their order, the
 * separators and the quoting are all part of the output, and changing one changes every
 * fingerprint built from it.
 */
#include "sync/model/actions.hpp"

#include "api/debug_text.hpp"

#include <fmt/format.h>

#include <array>

namespace zorvik::sync {
namespace {

// Ticks of 100 ns between 1601-01-01 and 1970-01-01 (UTC).
constexpr std::int64_t unix_epoch_in_file_time = 116'444'736'000'000'000;

// Builds "Name { field: value, ... }".
class RecordWriter {
public:
    // Writes the opening at once, so each writer needs exactly one close() after its last field.
    // It keeps a reference to `out`, which must outlive it.
    RecordWriter(std::string& out, std::string_view name) : out_(out) {
        out_ += name;
        out_ += " { ";
    }

    RecordWriter& text(std::string_view field, std::string_view value) {
        begin(field);
        api::append_debug_quoted(out_, value);
        return *this;
    }

    // The Some(...) wrapper keeps an absent text apart from an empty one: a hash of "ab" gives
    // `hash: Some("ab")`, no hash gives `hash: None`.
    template <class Text>
    RecordWriter& optional_text(std::string_view field, const std::optional<Text>& value) {
        begin(field);
        if (value) {
            out_ += "Some(";
            api::append_debug_quoted(out_, *value);
            out_ += ')';
        } else {
            out_ += "None";
        }
        return *this;
    }

    template <class Number>
    RecordWriter& optional_number(std::string_view field, const std::optional<Number>& value) {
        begin(field);
        out_ += value ? fmt::format("Some({})", *value) : std::string("None");
        return *this;
    }

    RecordWriter& boolean(std::string_view field, bool value) {
        begin(field);
        out_ += value ? "true" : "false";
        return *this;
    }

    void close() { out_ += " }"; }

private:
    // The separator goes in front of every field but the first, so close() has no trailing comma
    // to remove.
    void begin(std::string_view field) {
        if (!first_) out_ += ", ";
        first_ = false;
        out_ += field;
        out_ += ": ";
    }

    std::string& out_;
    bool first_ = true;
};

// Indexed by the tag of ActionKind, so the names must stand in the enum's order. A swapped pair
// would still compile and label actions wrongly.
constexpr std::array<std::string_view, 13> kind_names{
    "MkdirLocal", "MkdirRemote", "DownloadNew", "DownloadEdit",  "UploadNew",      "UploadEdit",  "MoveLocal",
    "MoveRemote", "DeleteLocal", "TrashRemote", "Conflict",      "AdoptConverged", "ForgetEntry",
};

// There is one overload for each alternative of SyncAction; a new alternative without one stops
// the visit in render_action from compiling.
void write_fields(RecordWriter& w, const MkdirLocal& a) { w.text("remote_id", a.remote_id).text("rel_path", a.rel_path); }
void write_fields(RecordWriter& w, const MkdirRemote& a) { w.text("rel_path", a.rel_path); }
void write_fields(RecordWriter& w, const DownloadNew& a) {
    w.text("remote_id", a.remote_id).text("rel_path", a.rel_path).optional_text("hash", a.hash);
}
void write_fields(RecordWriter& w, const DownloadEdit& a) {
    w.text("remote_id", a.remote_id).text("rel_path", a.rel_path).optional_text("hash", a.hash);
}
void write_fields(RecordWriter& w, const UploadNew& a) { w.text("rel_path", a.rel_path); }
void write_fields(RecordWriter& w, const UploadEdit& a) {
    w.text("remote_id", a.remote_id).text("rel_path", a.rel_path).text("expected_updated_at", a.expected_updated_at);
}
void write_fields(RecordWriter& w, const MoveLocal& a) {
    w.text("remote_id", a.remote_id).text("from_rel", a.from_rel).text("to_rel", a.to_rel);
}
void write_fields(RecordWriter& w, const MoveRemote& a) {
    w.text("remote_id", a.remote_id).text("from_rel", a.from_rel).text("to_rel", a.to_rel);
}
void write_fields(RecordWriter& w, const DeleteLocal& a) { w.text("remote_id", a.remote_id).text("rel_path", a.rel_path); }
void write_fields(RecordWriter& w, const TrashRemote& a) { w.text("remote_id", a.remote_id).text("rel_path", a.rel_path); }
void write_fields(RecordWriter& w, const Conflict& a) {
    w.text("remote_id", a.remote_id).text("rel_path", a.rel_path).optional_text("remote_hash", a.remote_hash);
}
// Two actions that differ only in `seen` render alike, although operator== tells them apart.
void write_fields(RecordWriter& w, const AdoptConverged& a) {
    w.text("remote_id", a.remote_id).text("rel_path", a.rel_path);
}
void write_fields(RecordWriter& w, const ForgetEntry& a) { w.text("remote_id", a.remote_id); }

// Division rounding down, where the built-in one rounds toward zero: for -150 and 100, q is -1
// with a remainder, so the result is -2. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// There is no range check: `kind` must be one of the enum's named values.
std::string_view action_kind_name(ActionKind kind) { return kind_names[static_cast<std::size_t>(kind)]; }

std::string render_action(const SyncAction& action) {
    std::string out;
    out.reserve(160);
    std::visit(
        [&out, &action](const auto& a) {
            RecordWriter writer(out, action_kind_name(action_kind(action)));
            write_fields(writer, a);
            writer.close();
        },
        action);
    return out;
}

std::string render_local_metadata(const std::optional<LocalFileMetadata>& metadata) {
    if (!metadata) return "None";
    std::string time = "None";
    if (metadata->mtime_ns) {
        // Rounding down keeps times before 1970 in the interval that contains them: -1 ns becomes
        // -1 interval, giving 116444735999999999, where truncation would give the epoch itself.
        // The sum cannot overflow, since dividing by 100 leaves at most about 9.2e16 on either
        // side of zero.
        const std::int64_t intervals = unix_epoch_in_file_time + floor_div(*metadata->mtime_ns, 100);
        time = fmt::format("Some(SystemTime {{ intervals: {} }})", intervals);
    }
    return fmt::format("Some(({}, {}))", metadata->size, time);
}

std::string render_remote_item(const RemoteItem* item) {
    if (item == nullptr) return "None";
    std::string out = "Some(";
    // The writer closes only the record's brace; the parenthesis of "Some(" is opened before it
    // and must be closed after writer.close().
    RecordWriter writer(out, "RemoteItem");
    writer.optional_number("size", item->size)
        .boolean("is_dir", item->is_dir)
        .optional_text("rel_path", item->rel_path)
        .text("name", item->name)
        .optional_text("parent_id", item->parent_id)
        .text("updated_at", item->updated_at)
        .optional_text("hash", item->hash)
        .boolean("deleted", item->deleted);
    writer.close();
    out += ')';
    return out;
}

}  // namespace zorvik::sync
