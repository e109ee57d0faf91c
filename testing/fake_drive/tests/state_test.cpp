// The kept state: a service rebuilt from its state file has the same account, tree, contents,
// feed positions and sign-ins; the file is rewritten on each change only, the contents are
// written once each in their folder, one service at a time keeps a state, and an unreadable one
// stops the service instead of starting it empty.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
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

fs::path contents_of(const fs::path& file) { return fs::path(file).replace_extension(".contents"); }

// The state file and its contents as they are now, copied into `into`: a second service can
// read them while the first one keeps the original.
fs::path copy_of_state(const fs::path& file, const fs::path& into) {
    fs::create_directories(into);
    fs::copy_file(file, into / file.filename());
    fs::copy(contents_of(file), contents_of(into / file.filename()), fs::copy_options::recursive);
    return into / file.filename();
}

// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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
        FakeDrive reader(kept_in(copy_of_state(file, dir / "copie")));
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
    FakeDrive reread(kept_in(copy_of_state(file, dir / "copie")));
    EXPECT_EQ(reread.find(kPersonalSpace, "c.txt"), std::nullopt);
    EXPECT_TRUE(reread.find(kPersonalSpace, "b.txt"));
}

// The state file as the earlier format kept it: the contents inline, in base64 by hash, and no
// sizes in the items.
std::string with_inline_contents(const std::string& state, const fs::path& contents) {
    json j = json::parse(state);
    j["format"] = 1;
    json inline_contents = json::object();
    for (json& item : j["drive"]["items"]) {
        if (!item["folder"].get<bool>()) {
            const std::string hash = item["hash"].get<std::string>();
            inline_contents[hash] = fake::base64_encode(read_file(contents / hash));
        }
        item.erase("size");
    }
    j["drive"]["contents"] = inline_contents;
    return j.dump();
}

TEST(KeptState, ContentsAreWrittenOnceEachBesideTheFileAndReadFromThere) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    const fs::path contents = contents_of(file);
    const std::string big(3 * 1024 * 1024 + 17, 'z');
    const std::string binary("\0\xff\x01 fin", 7);
    std::string a_id, before;
    {
        FakeDrive drive(kept_in(file));
        drive.start();
        a_id = drive.add_file_at(kPersonalSpace, "a.txt", "marqueur-de-contenu");
        drive.add_file_at(kPersonalSpace, "copie de a.txt", "marqueur-de-contenu");
        drive.add_file_at(kPersonalSpace, "gros.bin", big);
        drive.add_file_at(kPersonalSpace, "binaire.bin", binary);
        drive.add_file_at(kPersonalSpace, "vide.txt", "");

        // One file per content, named by its hash, for the user alone; none in the state file.
        const std::vector<std::string> hashes = {fake::sha256_hex(""), fake::sha256_hex(big),
                                                 fake::sha256_hex(binary), fake::sha256_hex("marqueur-de-contenu")};
        std::vector<std::string> expected = hashes;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names_in(contents), expected);
        EXPECT_EQ(read_file(contents / fake::sha256_hex(big)), big);
        EXPECT_EQ(read_file(contents / fake::sha256_hex(binary)), binary);
        struct stat info{};
        ASSERT_EQ(::stat((contents / hashes[1]).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(file).find("marqueur-de-contenu"), std::string::npos);

        // A change to the metadata, or a new file of a content already kept, writes no content
        // again: each file keeps its inode (a write would rename a new one into place).
        const ino_t inode = info.st_ino;
        drive.rename(a_id, "b.txt");
        drive.add_file_at(kPersonalSpace, "encore.bin", big);
        drive.trash(*drive.find(kPersonalSpace, "gros.bin"));
        ASSERT_EQ(::stat((contents / hashes[1]).c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, inode);
        EXPECT_EQ(names_in(contents), expected);

        // A new content gets its file; the replaced one stays while the service runs.
        drive.edit_file(*drive.find(kPersonalSpace, "binaire.bin"), "nouveau");
        drive.edit_file(a_id, "nouveau");
        EXPECT_TRUE(fs::exists(contents / fake::sha256_hex("nouveau")));
        EXPECT_TRUE(fs::exists(contents / fake::sha256_hex(binary)));
        before = described(drive, kPersonalSpace);
    }

    // At the next start: what no item refers to any more and what a crash left half written go;
    // what the folder holds besides is not the service's to remove.
    write_file(contents / (fake::sha256_hex("perdu") + ".tmp"), "per");
    write_file(contents / fake::sha256_hex("orphelin"), "orphelin");
    write_file(contents / "note.txt", "à garder");
    FakeDrive drive(kept_in(file));
    drive.start();
    EXPECT_EQ(described(drive, kPersonalSpace), before);
    EXPECT_FALSE(fs::exists(contents / fake::sha256_hex(binary)));
    EXPECT_TRUE(fs::exists(contents / fake::sha256_hex("marqueur-de-contenu")));  // "copie de a.txt" holds it still
    EXPECT_TRUE(fs::exists(contents / "note.txt"));
    EXPECT_FALSE(fs::exists(contents / fake::sha256_hex("orphelin")));
    EXPECT_FALSE(fs::exists(contents / (fake::sha256_hex("perdu") + ".tmp")));
    EXPECT_TRUE(fs::exists(contents / fake::sha256_hex(big)));  // held by a trashed item and a live one

    // Downloads read the bytes from their file: whole, by range, past the end.
    const TokenSet tokens = drive.issue_tokens();
    const std::string stream = "/api/v1/drive/files/" + *drive.find(kPersonalSpace, "encore.bin") + "/stream/";
    const HttpHeaders bearer = {{"Authorization", "Bearer " + tokens.access_token}};
    const auto whole = http_get(drive.base_url() + stream, bearer);
    ASSERT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, big);
    auto ranged = bearer;
    ranged.emplace_back("Range", "bytes=3145720-");
    const auto tail = http_get(drive.base_url() + stream, ranged);
    ASSERT_EQ(tail.status, 206u);
    EXPECT_EQ(tail.body, big.substr(3145720));
    ranged.back().second = "bytes=4000000-";
    EXPECT_EQ(http_get(drive.base_url() + stream, ranged).status, 416u);
}

TEST(KeptState, AFileWithTheContentsInlineIsConvertedAtItsFirstStart) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    std::string before;
    {
        FakeDrive drive(kept_in(file));
        drive.add_file_at(kPersonalSpace, "Docs/note.txt", "bonjour");
        drive.add_file_at(kPersonalSpace, "Docs/copie.txt", "bonjour");
        drive.add_file_at(kPersonalSpace, "binaire.bin", std::string("\0\xff\x01 fin", 7));
        drive.add_file_at(kPersonalSpace, "vide.txt", "");
        drive.trash(*drive.find(kPersonalSpace, "vide.txt"));
        drive.issue_tokens();
        before = described(drive, kPersonalSpace);
    }
    const std::string earlier = with_inline_contents(read_file(file), contents_of(file));
    fs::remove_all(contents_of(file));
    write_file(file, earlier);

    {
        FakeDrive drive(kept_in(file));
        ASSERT_TRUE(drive.restored_state());
        EXPECT_EQ(described(drive, kPersonalSpace), before);
        EXPECT_EQ(drive.active_sessions(), 1u);
    }
    // Written again at once in the present format, the contents in their folder.
    const json converted = json::parse(read_file(file));
    EXPECT_EQ(converted["format"], 2);
    EXPECT_FALSE(converted["drive"].contains("contents"));
    EXPECT_EQ(names_in(contents_of(file)).size(), 3u);
    FakeDrive again(kept_in(file));
    EXPECT_EQ(described(again, kPersonalSpace), before);
}

TEST(KeptState, AnUnreadableFileStopsTheService) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    const fs::path contents = contents_of(file);
    std::string good;
    {
        FakeDrive drive(kept_in(file));
        drive.add_file_at(kPersonalSpace, "a.txt", "contenu");
        good = read_file(file);
    }
    const std::string hash = fake::sha256_hex("contenu");
    const std::string earlier = with_inline_contents(good, contents);
    auto edited = [](const std::string& text, const std::function<void(json&)>& edit) {
        json j = json::parse(text);
        edit(j);
        return j.dump();
    };
    auto the_file = [](json& j) -> json& {
        for (json& item : j["drive"]["items"]) {
            if (!item["folder"].get<bool>()) return item;
        }
        throw std::logic_error("no file");
    };
    struct Case {
        std::string name;
        std::string text;
        std::function<void()> damage = [] {};
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"format\": 2,"},
        {"another format", edited(good, [](json& j) { j["format"] = 3; })},
        {"content file missing", good, [&] { fs::remove(contents / hash); }},
        {"content file of another size", good, [&] { write_file(contents / hash, "contenu plus long"); }},
        {"content that is a folder", good, [&] {
             fs::remove(contents / hash);
             fs::create_directory(contents / hash);
         }},
        {"hash that is not a content's name", edited(good, [&](json& j) { the_file(j)["hash"] = "../etat.json"; })},
        {"size missing", edited(good, [&](json& j) { the_file(j).erase("size"); })},
        {"no personal space", edited(good, [](json& j) { j["drive"]["spaces"] = json::array(); })},
        {"signing key missing", edited(good, [](json& j) { j["identity"].erase("signing_key"); })},
        {"a session of the wrong type", edited(good, [](json& j) { j["identity"]["sessions"]["x"] = 3; })},
        {"inline content not matching its hash",
         edited(earlier, [&](json& j) { j["drive"]["contents"][hash] = "YXV0cmU="; })},
        {"inline content missing", edited(earlier, [](json& j) { j["drive"]["contents"] = json::object(); })},
    };
    for (const auto& c : cases) {
        fs::remove_all(contents);
        fs::create_directory(contents);
        write_file(contents / hash, "contenu");
        c.damage();
        write_file(file, c.text);
        try {
            FakeDrive drive(kept_in(file));
            ADD_FAILURE() << c.name << ": the service started";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("faux service: état illisible dans " + file.string()))
                << c.name << ": " << e.what();
        }
        EXPECT_EQ(read_file(file), c.text) << c.name << ": the file was changed";
    }
}

TEST(KeptState, OneServiceAtATimeKeepsAStateAndItsLockSaysWhereItAnswers) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    const fs::path lock = dir / "etat.lock";
    std::optional<FakeDrive> first(std::in_place, kept_in(file));
    EXPECT_EQ(read_file(lock), "");  // not listening yet
    first->start();
    EXPECT_EQ(read_file(lock), first->base_url() + "\n");
    try {
        FakeDrive second(kept_in(file));
        ADD_FAILURE() << "a second service kept the same state";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), fmt::format("faux service: état inutilisable dans {}: un autre faux "
                                                     "service le garde déjà (verrou {})",
                                                     file.string(), lock.string()));
    }
    first->stop();
    EXPECT_EQ(read_file(lock), "");
    first.reset();
    FakeDrive next(kept_in(file));
    next.start();
    EXPECT_EQ(read_file(lock), next.base_url() + "\n");
}

TEST(KeptState, AFailedWriteIsToldOnceAndTheServiceGoesOn) {
    TempDir dir;
    FakeDrive drive(kept_in(dir / "etat.json"));
    drive.start();
    fs::create_directory(dir / "etat.json.tmp");  // the new file cannot be made
    ::testing::internal::CaptureStderr();
    const std::string id = drive.add_file_at(kPersonalSpace, "a.txt", "a");
    drive.rename(id, "b.txt");
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(told.starts_with("faux service: état non enregistré: création impossible de ")) << told;
    EXPECT_EQ(told.find("faux service", 1), std::string::npos) << told;
    EXPECT_EQ(drive.item(id)->name, "b.txt");
}

// A content is on the disk before anything refers to it: one that cannot be written leaves the
// tree as it was, and a client is told.
TEST(KeptState, AContentThatCannotBeWrittenChangesNothing) {
    TempDir dir;
    const fs::path file = dir / "etat.json";
    FakeDrive drive(kept_in(file));
    drive.start();
    const std::string kept = drive.add_file_at(kPersonalSpace, "a.txt", "ancien");
    const std::string before = described(drive, kPersonalSpace);
    const std::string state = read_file(file);
    fs::create_directory(contents_of(file) / (fake::sha256_hex("nouveau") + ".tmp"));

    EXPECT_THROW(drive.add_file_at(kPersonalSpace, "b.txt", "nouveau"), std::runtime_error);
    EXPECT_THROW(drive.edit_file(kept, "nouveau"), std::runtime_error);
    const TokenSet tokens = drive.issue_tokens();
    HttpRequest upload;
    upload.method = "POST";
    upload.url = drive.base_url() + "/api/v1/drive/upload/";
    upload.headers = {{"Authorization", "Bearer " + tokens.access_token},
                      {"Content-Type", "multipart/form-data; boundary=frontiere"}};
    upload.body = multipart_body(
        "frontiere", {{"file", "nouveau", "c.txt"}, {"content_hash", fake::sha256_hex("nouveau")}});
    const HttpResponse uploaded = http_send(upload);
    EXPECT_EQ(uploaded.status, 500u) << uploaded.body;

    EXPECT_EQ(described(drive, kPersonalSpace), before);
    EXPECT_EQ(json::parse(read_file(file))["drive"], json::parse(state)["drive"]);
}

}  // namespace
}  // namespace zorvik::testing
