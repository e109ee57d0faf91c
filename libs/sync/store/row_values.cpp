/*
 * Reads one column of a statement's current row and refuses a value whose SQL type differs from
 * the one asked for. Each reader takes the type before the content, because SQLite's own accessors
 * convert silently and the type reported after a conversion is undefined. The optional readers
 * turn NULL into an empty optional ahead of the type test, so NULL is an error only for the plain
 * ones. A mismatch comes back as a SQLITE_MISMATCH error.
 */
#include "sync/store/row_values.hpp"

#include <fmt/format.h>

namespace zorvik::sync {

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

// Takes the type the caller has already read, and a zero-based column. SQLite may return a null
// name when memory runs out, hence the empty fallback. An integer in column 2 named size reads
// "Invalid column type Integer at index: 2, name: size".
DbError invalid_type(const Statement& stmt, int column, int type) {
    const char* name = sqlite3_column_name(stmt.handle(), column);
    return DbError::sqlite(SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                                        type_name(type), column, name ? name : ""));
}

// The pointer is fetched before the length: fetching the text may convert its encoding, and the
// byte count must describe the converted text.
std::string_view text_in_place(const Statement& stmt, int column) {
    const unsigned char* p = sqlite3_column_text(stmt.handle(), column);
    const int n = sqlite3_column_bytes(stmt.handle(), column);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

}  // namespace

DbResult<std::string> column_text(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type != SQLITE_TEXT) return std::unexpected(invalid_type(stmt, column, type));
    return stmt.text(column);
}

DbResult<std::optional<std::string>> column_optional_text(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return std::unexpected(invalid_type(stmt, column, type));
    return std::optional<std::string>(stmt.text(column));
}

DbResult<std::string_view> column_text_view(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type != SQLITE_TEXT) return std::unexpected(invalid_type(stmt, column, type));
    return text_in_place(stmt, column);
}

DbResult<std::optional<std::string_view>> column_optional_text_view(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type == SQLITE_NULL) return std::optional<std::string_view>();
    if (type != SQLITE_TEXT) return std::unexpected(invalid_type(stmt, column, type));
    return std::optional<std::string_view>(text_in_place(stmt, column));
}

DbResult<std::int64_t> column_int64(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type != SQLITE_INTEGER) return std::unexpected(invalid_type(stmt, column, type));
    return stmt.int64(column);
}

DbResult<std::optional<std::int64_t>> column_optional_int64(const Statement& stmt, int column) {
    const int type = sqlite3_column_type(stmt.handle(), column);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) return std::unexpected(invalid_type(stmt, column, type));
    return std::optional<std::int64_t>(stmt.int64(column));
}

}  // namespace zorvik::sync
