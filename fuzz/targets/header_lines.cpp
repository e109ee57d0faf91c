// The lines of a reply's head as the HTTP client hands them over, one per '\n'. A status line
// gives a code from 0 to 999; a field reads back the same from "name: value"; and the lookup of a
// field by name finds the first field whose name matches without regard to ASCII case.

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

ZORVIK_FUZZ_TARGET(header_lines) {
    using namespace zorvik::api;
    std::vector<HttpHeader> fields;
    std::size_t start = 0;
    while (start < input.size()) {
        const std::size_t end = std::min(input.find('\n', start), input.size() - 1) + 1;
        const std::string_view raw = input.substr(start, end - start);
        start = end;
        const HeaderLine line = read_header_line(raw);
        switch (line.kind) {
            case HeaderLine::Kind::Status:
                ZORVIK_FUZZ_CHECK(raw.starts_with("HTTP/"));
                ZORVIK_FUZZ_CHECK(line.status >= 0 && line.status <= 999);
                break;
            case HeaderLine::Kind::End:
                ZORVIK_FUZZ_CHECK(raw.find_first_not_of("\r\n") == std::string_view::npos);
                break;
            case HeaderLine::Kind::Field: {
                const HttpHeader& f = line.field;
                ZORVIK_FUZZ_CHECK(f.name.find(':') == std::string::npos);
                ZORVIK_FUZZ_CHECK(f.value.empty() || (f.value.front() != ' ' && f.value.front() != '\t' &&
                                                      f.value.back() != ' ' && f.value.back() != '\t'));
                // A value that ends in CR (before blanks that were trimmed) loses it with the line end.
                if (!f.value.ends_with('\r'))
                    ZORVIK_FUZZ_CHECK(read_header_line(f.name + ": " + f.value + "\r\n") == line);
                fields.push_back(f);
                break;
            }
            case HeaderLine::Kind::Other:
                ZORVIK_FUZZ_CHECK(raw.find(':') == std::string_view::npos);
                break;
        }
    }
    const HttpResponse reply(200, fields, std::nullopt, nullptr);
    for (const HttpHeader& f : fields) {
        const HttpHeader* first = nullptr;
        for (const HttpHeader& g : fields) {
            if (same_name(g.name, f.name)) {
                first = &g;
                break;
            }
        }
        ZORVIK_FUZZ_CHECK(reply.header(f.name) == std::optional<std::string_view>(first->value));
    }
}
