// The kept state: a service rebuilt from its state file has the same account, tree, contents,
// feed positions and sign-ins; the file is rewritten on each change only, and an unreadable one
// stops the service instead of starting it empty.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixture.hpp"
#include "support/temp_dir.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

FakeDriveOptions kept_in(const fs::path& file) {
    FakeDriveOptions options;
    options.state_file = file.string();
    return options;
}

// Everything a client can see of a space's items, trashed ones included, in feed order.
std::string described(const FakeDrive& drive, const std::string& space) {
    std::string out;
    for (const FakeItem& i : drive.items(space, true)) {
        out += fmt::format("{} {} {} parent={} size={} hash={} mime={} created={} updated={} trashed={} role={} "
                           "content={}\n",
                           i.id, i.is_folder ? "folder" : "file", i.name, i.parent_id.value_or("-"), i.size,
                           i.content_hash, i.mime_type, i.created_at, i.updated_at, i.trashed_at.value_or("-"),
                           i.role, i.is_folder ? "-" : fake::base64_encode(drive.content(i.id).value_or("?")));
    }
    return out;
}

HttpResponse get_with(const FakeDrive& drive, const std::string& path, const std::string& access_token) {
    return http_get(drive.base_url() + path, {{"Authorization", "Bearer " + access_token}});
}

HttpResponse refresh(const FakeDrive& drive, const std::string& refresh_token) {
    return http_post_form(drive.discovery()["token_endpoint"].get<std::string>(),
                          {{"grant_type", "refresh_token"}, {"client_id", "zorvik-desktop"},
                           {"refresh_token", refresh_token}});
}

TEST(KeptState, ARestartedServiceKeepsTheTreeTheFeedAndTheSignIns) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    std::string personal, organisation, early_anchor, anchor, access, rotated, current, revoked;
    {
        FakeDrive first(kept_in(file));
        EXPECT_FALSE(first.restored_state());
        first.start();
        first.add_organisation("atelier", "Atelier Boréal");
        first.set_quota("atelier", 12345);
        const std::string note = first.add_file_at(kPersonalSpace, "Docs/note.txt", "bonjour");
        first.add_file_at(kPersonalSpace, "Docs/copie.txt", "bonjour");  // the same content twice
        first.add_file_at(kPersonalSpace, "binaire.bin", std::string("\0\xff\x01 fin", 7));
        first.add_file_at(kPersonalSpace, "vide.txt", "");
        first.add_file_at(kPersonalSpace, "Ancien/vieux.txt", "vieux");
        first.trash(*first.find(kPersonalSpace, "Ancien"));
        const std::string shared = first.add_folder_at("atelier", "Charte");
        first.add_file_at("atelier", "Charte/Couleurs.txt", "bleu");
        first.set_role(shared, "reader", true);
        first.rename(note, "note renommée.txt");

        // A sign-in, one refresh (the first refresh token is spent), a session ended at logout.
        const TokenSet signed_in = first.issue_tokens();
        const auto renewed = refresh(first, signed_in.refresh_token);
        ASSERT_EQ(renewed.status, 200u) << renewed.body;
        rotated = signed_in.refresh_token;
        current = renewed.json()["refresh_token"].get<std::string>();
        access = renewed.json()["access_token"].get<std::string>();
        const TokenSet other = first.issue_tokens();
        revoked = other.refresh_token;
        const auto ended = http_post_form(first.discovery()["logout_endpoint"].get<std::string>(),
                                          {{"client_id", "zorvik-desktop"}, {"refresh_token", revoked}});
        ASSERT_EQ(ended.status, 204u);

        // A change through the API between two feed positions, the later one a client keeps.
        const auto before = get_with(first, "/api/v1/drive/sync/?protocol=2", access);
        ASSERT_EQ(before.status, 200u);
        early_anchor = before.json()["sync_anchor"].get<std::string>();
        const auto created = http_json("POST", first.base_url() + "/api/v1/drive/folders/", {{"name", "Nouveau"}},
                                       {{"Authorization", "Bearer " + access}});
        ASSERT_EQ(created.status, 201u) << created.body;
        const auto page = get_with(first, "/api/v1/drive/sync/?protocol=2", access);
        ASSERT_EQ(page.status, 200u);
        anchor = page.json()["sync_anchor"].get<std::string>();

        personal = described(first, kPersonalSpace);
        organisation = described(first, "atelier");
        // The file follows every change while the service runs, not only when it stops.
        FakeDrive reader(kept_in(file));
        EXPECT_TRUE(reader.restored_state());
        EXPECT_EQ(described(reader, kPersonalSpace), personal);
    }

    FakeDrive second(kept_in(file));
    ASSERT_TRUE(second.restored_state());
    second.start();
    EXPECT_EQ(described(second, kPersonalSpace), personal);
    EXPECT_EQ(described(second, "atelier"), organisation);
    EXPECT_FALSE(fs::exists(dir / "etat.json.tmp"));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The access token issued before the restart still works; the account keeps its organisation.
    const auto me = get_with(second, "/api/v1/accounts/me/", access);
    ASSERT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(me.json()["tenants"], json::parse(R"([{"slug":"atelier","name":"Atelier Boréal","role":"member"}])"));
    const auto quota = http_get(second.base_url() + "/api/v1/drive/quota/",
                                {{"Authorization", "Bearer " + access}, {"X-Zorvik-Tenant", "atelier"}});
    EXPECT_EQ(quota.json()["max_bytes"], 12345);

    // The kept feed position: nothing new, then what changes after the restart.
    const std::string since = "/api/v1/drive/sync/?protocol=2&modified_since=" + fake::form_encode(anchor);
    auto quiet = get_with(second, since, access);
    ASSERT_EQ(quiet.status, 200u) << quiet.body;
    EXPECT_TRUE(quiet.json()["items"].empty());
    EXPECT_EQ(quiet.json()["sync_anchor"], anchor);
    // A change made before the restart is listed since a position taken before it.
    const auto since_early =
        get_with(second, "/api/v1/drive/sync/?protocol=2&modified_since=" + fake::form_encode(early_anchor), access);
    ASSERT_EQ(since_early.status, 200u) << since_early.body;
    ASSERT_EQ(since_early.json()["items"].size(), 1u);
    EXPECT_EQ(since_early.json()["items"][0]["name"], "Nouveau");
    const std::string later = second.add_file_at(kPersonalSpace, "après.txt", "après");
    const auto changed = get_with(second, since, access);
    ASSERT_EQ(changed.json()["items"].size(), 1u);
    EXPECT_EQ(changed.json()["items"][0]["id"], later);

    // Refresh tokens: the current one renews, the spent and the ended ones are refused.
    EXPECT_EQ(refresh(second, current).status, 200u);
    for (const auto& refused : {rotated, revoked}) {
        const auto res = refresh(second, refused);
        EXPECT_EQ(res.status, 400u);
        EXPECT_EQ(res.json()["error"], "invalid_grant");
    }
}

TEST(KeptState, TheFileIsWrittenOnChangesOnly) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    FakeDrive drive(kept_in(file));
    drive.start();
    EXPECT_FALSE(fs::exists(file));  // nothing changed yet
    const TokenSet tokens = drive.issue_tokens();
    ASSERT_TRUE(fs::exists(file));

    // Reading the tree, the feed and the account changes nothing kept.
    fs::remove(file);
    const std::string id = drive.add_file_at(kPersonalSpace, "a.txt", "a");
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
    for (const char* path : {"/api/v1/accounts/me/", "/api/v1/drive/sync/?protocol=2", "/api/v1/drive/folders/"}) {
        EXPECT_EQ(get_with(drive, path, tokens.access_token).status, 200u) << path;
    }
    (void)drive.items(kPersonalSpace);
    (void)drive.content(id);
    EXPECT_FALSE(fs::exists(file));

    // Each kind of change writes it: a control call, an API call, a token exchange.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"control", [&] { drive.rename(id, "b.txt"); }},
        {"api",
         [&] {
             EXPECT_EQ(http_json("POST", drive.base_url() + "/api/v1/drive/folders/", {{"name", "D"}},
                                 {{"Authorization", "Bearer " + tokens.access_token}})
                           .status,
                       201u);
         }},
        {"token", [&] { EXPECT_EQ(refresh(drive, tokens.refresh_token).status, 200u); }},
        {"expired anchors", [&] { drive.expire_anchors(kPersonalSpace); }},
    };
    for (const auto& [name, change] : changes) {
        change();
        EXPECT_TRUE(fs::exists(file)) << name;
        fs::remove(file);
    }

    // A snapshot put back is written even though its revisions were written before.
    drive.save_state();
    drive.add_file_at(kPersonalSpace, "c.txt", "c");
    drive.restore_state();
    ASSERT_TRUE(fs::exists(file));
    FakeDrive reread(kept_in(file));
    EXPECT_EQ(reread.find(kPersonalSpace, "c.txt"), std::nullopt);
    EXPECT_TRUE(reread.find(kPersonalSpace, "b.txt"));
}

TEST(KeptState, AnUnreadableFileStopsTheService) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    std::string good;
    {
        FakeDrive drive(kept_in(file));
        drive.add_file_at(kPersonalSpace, "a.txt", "contenu");
        good = read_file(file);
    }
    const std::string hash = fake::sha256_hex("contenu");
    auto edited = [&](const std::function<void(json&)>& edit) {
        json j = json::parse(good);
        edit(j);
        return j.dump();
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"format\": 1,"},
        {"another format", edited([](json& j) { j["format"] = 2; })},
        {"content not matching its hash", edited([&](json& j) { j["drive"]["contents"][hash] = "YXV0cmU="; })},
        {"content missing", edited([](json& j) { j["drive"]["contents"] = json::object(); })},
        {"no personal space", edited([](json& j) { j["drive"]["spaces"] = json::array(); })},
        {"signing key missing", edited([](json& j) { j["identity"].erase("signing_key"); })},
        {"a session of the wrong type", edited([](json& j) { j["identity"]["sessions"]["x"] = 3; })},
    };
    for (const auto& [name, text] : cases) {
        write_file(file, text);
        try {
            FakeDrive drive(kept_in(file));
            ADD_FAILURE() << name << ": the service started";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("faux service: état illisible dans " + file.string()))
                << name << ": " << e.what();
        }
        EXPECT_EQ(read_file(file), text) << name << ": the file was changed";
    }
}

TEST(KeptState, AFailedWriteIsToldOnceAndTheServiceGoesOn) {
    TempDir dir;
    write_file(dir / "fichier", "");
    FakeDrive drive(kept_in(dir / "fichier" / "etat.json"));
    drive.start();
    ::testing::internal::CaptureStderr();
    const std::string id = drive.add_file_at(kPersonalSpace, "a.txt", "a");
    drive.rename(id, "b.txt");
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(told.starts_with("faux service: état non enregistré: création impossible de ")) << told;
    EXPECT_EQ(told.find("faux service", 1), std::string::npos) << told;
    EXPECT_EQ(drive.item(id)->name, "b.txt");
}

}  // namespace
}  // namespace zorvik::testing
