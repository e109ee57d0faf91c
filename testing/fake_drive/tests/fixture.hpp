/*
 * Starts a fake drive for each test, signs in a session, and wraps the HTTP calls the tests make.
 * SetUp must run before the helpers, because they build on the drive's base URL and the access
 * token it stores. The helpers return the raw response so that tests can check refusals as well as
 * successes; feed_all is the exception, as it follows cursors and returns the parsed pages. The
 * multipart builder sits outside the class and puts together upload bodies in the order its caller
 * gives.
 */
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_drive/fake_drive.hpp"
#include "fake_drive/util.hpp"
#include "support/http_client.hpp"

namespace zorvik::testing {

// One form part. The constructor lets parts be written as brace lists with or without a file name,
// such as {"create_only", "true"}.
struct Part {
    Part(std::string n, std::string c, std::optional<std::string> f = std::nullopt)
        : name(std::move(n)), content(std::move(c)), filename(std::move(f)) {}
    std::string name;
    std::string content;
    std::optional<std::string> filename;  // raw, escaped here as the client escapes it
};

// multipart/form-data body with the parts in the given order.
inline std::string multipart_body(const std::string& boundary, const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        // The boundary must not occur inside a part's content; nothing here looks for that.
        body += "--" + boundary + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        // No value leaves the filename parameter out, while an empty string still writes
        // filename="".
        if (p.filename) {
            std::string escaped;
            for (char c : *p.filename) {
                // Puts a backslash before the character and keeps the character itself, so a"b is
                // sent as a\"b.
                if (c == '\\' || c == '"' || c == '\r' || c == '\n') escaped += '\\';
                escaped += c;
            }
            body += "; filename=\"" + escaped + "\"";
        }
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next delimiter, so it does not become part of the uploaded bytes.
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    // The two extra dashes mark the end of the form.
    body += "--" + boundary + "--\r\n";
    return body;
}

// A started fake drive and a signed-in session, with helpers that speak to it over HTTP.
class FakeDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive.start();
        tokens = drive.issue_tokens();
    }

    std::string url(const std::string& path) const { return drive.base_url() + path; }

    // Without a tenant the header is left out and the request concerns the personal space.
    HttpHeaders auth(const std::optional<std::string>& tenant = std::nullopt) const {
        HttpHeaders h{{"Authorization", "Bearer " + tokens.access_token}};
        if (tenant) h.emplace_back("X-Zorvik-Tenant", *tenant);
        return h;
    }

    HttpResponse api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
                     const std::optional<std::string>& tenant = std::nullopt) const {
        return http_json(method, url(path), body, auth(tenant));
    }

    HttpResponse upload(const std::vector<Part>& parts, const std::optional<std::string>& tenant = std::nullopt) const {
        const std::string boundary = "0123456789abcdef-0123456789abcdef-0123456789abcdef-0123456789abcdef";
        HttpRequest r;
        r.method = "POST";
        r.url = url("/api/v1/drive/upload/");
        r.headers = auth(tenant);
        // Must name the same boundary that multipart_body writes, or the server could not split
        // the body.
        r.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        r.body = multipart_body(boundary, parts);
        return http_send(r);
    }

    // Simple upload of a new file (create_only), as a client uploads one.
    HttpResponse upload_new(const std::string& name, const std::string& content,
                            const std::optional<std::string>& folder = std::nullopt) const {
        // The hash is computed from the same content, so it always agrees with the file part.
        // Tests that need a wrong hash or another order call upload directly.
        std::vector<Part> parts = {{"file", content, name}, {"content_hash", fake::sha256_hex(content)}};
        parts.push_back({"create_only", "true"});
        if (folder) parts.push_back({"folder", *folder});
        return upload(parts);
    }

    // The range is passed on as written, for example "bytes=900-" for everything from byte 900.
    HttpResponse download(const std::string& id, const std::optional<std::string>& range = std::nullopt) const {
        HttpHeaders h = auth();
        if (range) h.emplace_back("Range", *range);
        return http_get(url("/api/v1/drive/files/" + id + "/stream/"), h);
    }

    HttpResponse feed(const std::optional<std::string>& anchor, const std::optional<std::string>& cursor,
                      std::size_t limit = 500, const std::optional<std::string>& tenant = std::nullopt) const {
        std::string path = "/api/v1/drive/sync/?protocol=2&limit=" + std::to_string(limit);
        // Positions may be arbitrary text, even garbage on purpose, so they are encoded before
        // they join the query.
        if (anchor) path += "&modified_since=" + fake::form_encode(*anchor);
        if (cursor) path += "&cursor=" + fake::form_encode(*cursor);
        return http_get(url(path), auth(tenant));
    }

    // Every page of one sequence; the pages' JSON in order.
    std::vector<nlohmann::json> feed_all(const std::optional<std::string>& anchor, std::size_t limit = 500) const {
        std::vector<nlohmann::json> pages;
        std::optional<std::string> cursor;
        // The first pass has no cursor; later ones send the anchor together with the cursor of the
        // page before. The cap of 1000 pages ends the loop should the cursors never run out.
        do {
            const auto res = feed(anchor, cursor, limit);
            // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns
            // a value. The break then hands back the pages read so far, possibly none.
            EXPECT_EQ(res.status, 200u) << res.body;
            if (res.status != 200) break;
            pages.push_back(res.json());
            const auto& next = pages.back()["next_cursor"];
            cursor = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
        } while (cursor && pages.size() < 1000);
        return pages;
    }

    FakeDrive drive;
    // The session as issued in SetUp. Refreshing does not update it, so tests can present the old
    // tokens again.
    TokenSet tokens;
};

}  // namespace zorvik::testing
