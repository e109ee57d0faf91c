// The drive tree through the API: spaces, folder and file operations, the server trash, roles
// and the quota.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace zorvik::testing {
namespace {

using nlohmann::json;

// Checks the drive tree from two sides: requests as a client sends them, and direct calls on the
// server object `drive`, which play the part of another device or of the test's own set-up. A test
// usually prepares the tree directly, acts through the API, then looks at the reply and at the
// stored item. Personal and organisation spaces are told apart by the tenant passed with a
// request; without one, the personal space is meant. Several tables change the tree as they go, so
// the order of their rows matters. The class adds nothing to the common fixture and only names the
// suite.
class TreeTest : public FakeDriveTest {};

TEST_F(TreeTest, AccountListsOrganisations) {
    drive.add_organisation("atelier", "Atelier Boréal");
    drive.add_organisation("coop", "Coop Nord", "reader");
    const json me = api("GET", "/api/v1/accounts/me/").json();
    EXPECT_EQ(me["id"], drive.user().sub);
    // Must stop the test when it fails: `me` is const, and indexing a const json array past its
    // end is undefined. The personal space is not listed, so two organisations give exactly two
    // entries.
    ASSERT_EQ(me["tenants"].size(), 2u);
    EXPECT_EQ(me["tenants"][0]["slug"], "atelier");
    EXPECT_EQ(me["tenants"][0]["name"], "Atelier Boréal");
    EXPECT_EQ(me["tenants"][1]["slug"], "coop");
}

TEST_F(TreeTest, SpacesAreSelectedByTheTenantHeaderAndKeptApart) {
    drive.add_organisation("atelier", "Atelier Boréal");
    const std::string org_folder = drive.add_folder("atelier", std::nullopt, "Projets");
    const std::string own_folder = drive.add_folder(kPersonalSpace, std::nullopt, "Perso");

    const auto org = api("GET", "/api/v1/drive/folders/", nullptr, "atelier").json()["results"];
    ASSERT_EQ(org.size(), 1u);
    EXPECT_EQ(org[0]["id"], org_folder);
    // No role was given when the organisation was added, and its items come out as editor; items
    // in the personal space are owner.
    EXPECT_EQ(org[0]["role"], "editor");
    const auto own = api("GET", "/api/v1/drive/folders/").json()["results"];
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["id"], own_folder);
    EXPECT_EQ(own[0]["role"], "owner");

    // An item is reachable only from its own space.
    EXPECT_EQ(api("GET", "/api/v1/drive/folders/" + org_folder + "/").status, 404u);
    EXPECT_EQ(api("GET", "/api/v1/drive/folders/" + org_folder + "/", nullptr, "atelier").status, 200u);
    // A delete sent with the wrong space must not reach the folder. It gets the same 404 as an id
    // that does not exist.
    EXPECT_EQ(api("DELETE", "/api/v1/drive/folders/" + own_folder + "/", nullptr, "atelier").status, 404u);

    // An unknown space is refused as a whole with 403, unlike an unknown item inside a space,
    // which is a 404.
    const auto unknown = api("GET", "/api/v1/drive/folders/", nullptr, "inconnu");
    EXPECT_EQ(unknown.status, 403u);
    EXPECT_TRUE(unknown.json()["error"].is_string());
}

TEST_F(TreeTest, ASavedStateComesBackWithItsFeedPosition) {
    const std::string kept = drive.add_file_at(kPersonalSpace, "a/garde.txt", "avant");
    // Taken before the save, so that its sync_anchor can be tried again after the state has been
    // put back.
    const json first = api("GET", "/api/v1/drive/sync/?protocol=2&limit=500").json();
    // There is nothing to go back to until save_state has been called, and that is reported as an
    // error of the caller.
    EXPECT_THROW(drive.restore_state(), std::logic_error);
    drive.save_state();

    // Three kinds of change follow the save: an edit, a new file, and a folder put in the trash
    // together with the file inside it. The checks after the restore cover each of them.
    drive.edit_file(kept, "après");
    const std::string added = drive.add_file_at(kPersonalSpace, "b.txt", "nouveau");
    drive.trash(drive.find(kPersonalSpace, "a").value());
    drive.restore_state();

    EXPECT_EQ(drive.content(kept), "avant");
    EXPECT_FALSE(drive.item(kept)->trashed_at);
    EXPECT_FALSE(drive.item(added).has_value());
    // The position handed out before the save still works and sees nothing new.
    const json next = api("GET", "/api/v1/drive/sync/?protocol=2&limit=500&modified_since=" +
                                     first["sync_anchor"].get<std::string>())
                          .json();
    // A feed that still told of the undone changes would list items here; the dump shows which
    // ones.
    EXPECT_TRUE(next["items"].empty()) << next.dump();
}

TEST_F(TreeTest, CreateFolderRules) {
    const std::string parent = drive.add_folder(kPersonalSpace, std::nullopt, "Parent");
    struct Case {
        const char* what;
        json body;
        unsigned status;
    };
    // Rows build on each other: "same name again" is a conflict only because the first row created
    // "Enfant" in the same parent. Names must be unique within one folder, not across the drive,
    // and they are compared with case, so "enfant" can stand beside "Enfant". A null parent means
    // the top level, while a parent of the wrong type is a 400 and not taken as null.
    const Case cases[] = {
        {"nested", {{"name", "Enfant"}, {"parent", parent}}, 201},
        {"same name again", {{"name", "Enfant"}, {"parent", parent}}, 409},
        {"same name elsewhere", {{"name", "Enfant"}, {"parent", nullptr}}, 201},
        {"other case is another name", {{"name", "enfant"}, {"parent", parent}}, 201},
        {"missing parent", {{"name", "X"}, {"parent", "00000000-0000-4000-8000-000000000000"}}, 404},
        {"slash in name", {{"name", "a/b"}, {"parent", nullptr}}, 400},
        {"dot dot", {{"name", ".."}, {"parent", nullptr}}, 400},
        {"empty name", {{"name", ""}, {"parent", nullptr}}, 400},
        {"name too long", {{"name", std::string(256, 'n')}, {"parent", nullptr}}, 400},
        {"no name", {{"parent", nullptr}}, 400},
        {"parent not text", {{"name", "Y"}, {"parent", 12}}, 400},
    };
    for (const auto& c : cases) {
        const auto res = api("POST", "/api/v1/drive/folders/", c.body);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
        // A folder has neither size nor hash, and the reply says so with null instead of 0 or an
        // empty text. A new folder has not changed yet, so both its times are equal.
        if (c.status == 201) {
            const json item = res.json();
            EXPECT_EQ(item["type"], "folder");
            EXPECT_EQ(item["name"], c.body["name"]);
            EXPECT_EQ(item["parent_id"], c.body["parent"]);
            EXPECT_TRUE(item["size_bytes"].is_null());
            EXPECT_TRUE(item["content_hash"].is_null());
            EXPECT_EQ(item["created_at"], item["updated_at"]);
        }
    }
}

TEST_F(TreeTest, RenameKeepsTheContentVersion) {
    const std::string file = drive.add_file(kPersonalSpace, std::nullopt, "a.txt", "abc");
    drive.add_file(kPersonalSpace, std::nullopt, "pris.txt", "x");
    const std::string before = drive.item(file)->updated_at;

    const auto res = api("PATCH", "/api/v1/drive/files/" + file + "/", {{"name", "b.txt"}});
    ASSERT_EQ(res.status, 200u) << res.body;
    EXPECT_EQ(res.json()["name"], "b.txt");
    // updated_at stands for the version of the content. A rename leaves it alone, so a client that
    // knows the old value can still use it as its expected version for an upload.
    EXPECT_EQ(res.json()["updated_at"], before);
    EXPECT_EQ(drive.item(file)->name, "b.txt");

    EXPECT_EQ(api("PATCH", "/api/v1/drive/files/" + file + "/", {{"name", "pris.txt"}}).status, 409u);
    // The key is "nom", not "name", so the request holds no new name. It is refused instead of
    // being accepted as a change of nothing.
    EXPECT_EQ(api("PATCH", "/api/v1/drive/files/" + file + "/", {{"nom", "c.txt"}}).status, 400u);
    // A file id is not a folder id.
    EXPECT_EQ(api("PATCH", "/api/v1/drive/folders/" + file + "/", {{"name", "c.txt"}}).status, 404u);
    // The expected version is checked for renames too, although a rename does not change it. As
    // with uploads, the refusal brings the current item along.
    const auto stale =
        api("PATCH", "/api/v1/drive/files/" + file + "/", {{"name", "c.txt"}, {"expected_updated_at", "autre"}});
    EXPECT_EQ(stale.status, 412u);
    EXPECT_EQ(stale.json()["current"]["id"], file);
}

TEST_F(TreeTest, MoveRules) {
    const std::string a = drive.add_folder_at(kPersonalSpace, "A");
    const std::string b = drive.add_folder_at(kPersonalSpace, "A/B");
    const std::string c = drive.add_folder_at(kPersonalSpace, "C");
    const std::string f = drive.add_file_at(kPersonalSpace, "A/B/f.txt", "f");
    drive.add_file_at(kPersonalSpace, "C/f.txt", "autre");

    struct Case {
        const char* what;
        std::string path;
        json body;
        unsigned status;
    };
    // The refusals come first, while the tree still has its starting shape; the two valid moves
    // are last because they change it. Files name their target with "folder" and folders with
    // "parent". Null under the right key means the top level, so the wrong key has to be a 400 and
    // must not be read as a move to the top. A file given as the target is a 404, since no folder
    // has that id.
    const Case cases[] = {
        {"folder into itself", "/api/v1/drive/folders/" + a + "/move/", {{"parent", a}}, 400},
        {"folder into its child", "/api/v1/drive/folders/" + a + "/move/", {{"parent", b}}, 400},
        {"file onto a taken name", "/api/v1/drive/files/" + f + "/move/", {{"folder", c}}, 409},
        {"file under a file", "/api/v1/drive/files/" + f + "/move/", {{"folder", f}}, 404},
        {"file with the folder key", "/api/v1/drive/files/" + f + "/move/", {{"parent", nullptr}}, 400},
        {"folder with the file key", "/api/v1/drive/folders/" + b + "/move/", {{"folder", nullptr}}, 400},
        {"folder to another folder", "/api/v1/drive/folders/" + b + "/move/", {{"parent", c}}, 200},
        {"file to the top", "/api/v1/drive/files/" + f + "/move/", {{"folder", nullptr}}, 200},
    };
    // Named c2 because `c` is already the id of folder C, which the table uses.
    for (const auto& c2 : cases) {
        const auto res = api("PATCH", c2.path, c2.body);
        EXPECT_EQ(res.status, c2.status) << c2.what << ": " << res.body;
    }
    EXPECT_EQ(drive.item(b)->parent_id, c);
    EXPECT_FALSE(drive.item(f)->parent_id.has_value());
    // Looking B up by its new path shows that the paths follow the move, not just the stored
    // parent.
    EXPECT_EQ(drive.find(kPersonalSpace, "C/B"), b);
}

TEST_F(TreeTest, DeleteSendsTheSubtreeToTheTrash) {
    const std::string top = drive.add_folder_at(kPersonalSpace, "Haut");
    // The folder "Bas" does not exist yet; add_file_at creates the folders missing on the way. The
    // file therefore lies two levels below the one that is deleted.
    const std::string inner = drive.add_file_at(kPersonalSpace, "Haut/Bas/x.txt", "12345");
    const std::string outside = drive.add_file_at(kPersonalSpace, "y.txt", "67");
    // 5 bytes in x.txt and 2 in y.txt make 7. After the delete only the 2 bytes outside are
    // counted, so the trash does not use up quota.
    EXPECT_EQ(api("GET", "/api/v1/drive/quota/").json()["used_bytes"], 7);

    ASSERT_EQ(api("DELETE", "/api/v1/drive/folders/" + top + "/").status, 204u);
    // Deleted items are still there for the test to inspect: they are marked with trashed_at, not
    // removed.
    EXPECT_TRUE(drive.item(top)->trashed_at.has_value());
    EXPECT_TRUE(drive.item(inner)->trashed_at.has_value());
    EXPECT_FALSE(drive.item(outside)->trashed_at.has_value());
    EXPECT_EQ(api("GET", "/api/v1/drive/quota/").json()["used_bytes"], 2);

    // Gone for the API: a second delete, a read and a download all find nothing.
    EXPECT_EQ(api("DELETE", "/api/v1/drive/folders/" + top + "/").status, 404u);
    EXPECT_EQ(api("GET", "/api/v1/drive/files/" + inner + "/").status, 404u);
    EXPECT_EQ(download(inner).status, 404u);
    // The name is free again.
    EXPECT_EQ(api("POST", "/api/v1/drive/folders/", {{"name", "Haut"}, {"parent", nullptr}}).status, 201u);
}

TEST_F(TreeTest, ReaderItemsRefuseChanges) {
    const std::string shared = drive.add_folder_at(kPersonalSpace, "Partagé");
    const std::string doc = drive.add_file_at(kPersonalSpace, "Partagé/doc.txt", "lecture");
    const std::string mine = drive.add_folder_at(kPersonalSpace, "Moi");
    // Set on the folder, and the check below shows that the document inside has the role as well.
    drive.set_role(shared, "reader", true);
    EXPECT_EQ(drive.item(doc)->role, "reader");

    struct Case {
        const char* what;
        std::string method;
        std::string path;
        json body;
    };
    // The first three rows act on a reader item itself. The last two act on a target that is
    // read-only: "Moi" may be changed, but it cannot be moved into "Partagé". The answer is 403
    // and not 404, because the items can be seen but not altered.
    const Case cases[] = {
        {"rename", "PATCH", "/api/v1/drive/files/" + doc + "/", {{"name", "x.txt"}}},
        {"move out", "PATCH", "/api/v1/drive/files/" + doc + "/move/", {{"folder", nullptr}}},
        {"delete", "DELETE", "/api/v1/drive/folders/" + shared + "/", nullptr},
        {"create inside", "POST", "/api/v1/drive/folders/", {{"name", "n"}, {"parent", shared}}},
        {"move into", "PATCH", "/api/v1/drive/folders/" + mine + "/move/", {{"parent", shared}}},
    };
    for (const auto& c : cases) {
        const auto res = api(c.method, c.path, c.body);
        EXPECT_EQ(res.status, 403u) << c.what << ": " << res.body;
    }
    // Replacing content takes another route than the table's requests, so the role has to be
    // enforced there too, and the old text must survive.
    const auto replace = upload({{"file", "nouveau", "doc.txt"}, {"content_hash", fake::sha256_hex("nouveau")},
                                 {"file_id", doc}});
    EXPECT_EQ(replace.status, 403u);
    EXPECT_EQ(drive.content(doc), "lecture");
}

TEST_F(TreeTest, QuotaReportsAndRefuses) {
    drive.set_quota(kPersonalSpace, 10);
    drive.add_file(kPersonalSpace, std::nullopt, "a", "12345");
    const json q = api("GET", "/api/v1/drive/quota/").json();
    EXPECT_EQ(q["used_bytes"], 5);
    EXPECT_EQ(q["max_bytes"], 10);
    // 5 of 10 bytes is 50, so the value runs from 0 to 100 and is not a fraction of 1.
    EXPECT_DOUBLE_EQ(q["percent"].get<double>(), 50.0);

    // 5 + 6 = 11 is over the limit of 10 and is refused. The second try makes exactly 10 and
    // passes, so the limit itself may be reached, and the refused upload has left nothing behind
    // in the count.
    const auto over = upload_new("b", "123456");
    EXPECT_EQ(over.status, 403u);
    // 403 also answers a missing right or an unknown space, so the word "quota" in the message is
    // what sets this case apart.
    EXPECT_NE(over.json()["error"].get<std::string>().find("quota"), std::string::npos);
    EXPECT_EQ(upload_new("b", "12345").status, 201u);
}

TEST_F(TreeTest, RoutingRefusals) {
    struct Case {
        const char* method;
        const char* path;
        unsigned status;
    };
    // A known path with a method it does not take is a 405; a path that matches no route is a 404,
    // whatever the method.
    const Case cases[] = {
        {"GET", "/api/v1/drive/quota", 404},          // trailing slash is part of every route
        {"POST", "/api/v1/drive/quota/", 405},
        {"GET", "/api/v1/drive/inconnu/", 404},
        {"PUT", "/api/v1/drive/folders/", 405},
        {"GET", "/api/v1/drive/upload/", 405},
        {"GET", "/autre", 404},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api(c.method, c.path).status, c.status) << c.method << " " << c.path;
    }
}

TEST_F(TreeTest, ControlTreeHelpers) {
    const std::string file = drive.add_file_at(kPersonalSpace, "a/b/c.txt", "contenu");
    EXPECT_EQ(drive.find(kPersonalSpace, "a/b/c.txt"), file);
    EXPECT_EQ(drive.item(file)->mime_type, "text/plain");
    EXPECT_EQ(drive.item(file)->content_hash, fake::sha256_hex("contenu"));
    // Direct calls report a bad request by throwing std::invalid_argument, where the API would
    // answer with a status. Here the path is taken; in the next line a file stands where a folder
    // is needed.
    EXPECT_THROW(drive.add_file_at(kPersonalSpace, "a/b/c.txt", "x"), std::invalid_argument);
    EXPECT_THROW(drive.add_file_at(kPersonalSpace, "a/b/c.txt/d", "x"), std::invalid_argument);
    EXPECT_THROW(drive.add_folder("inconnu", std::nullopt, "x"), std::invalid_argument);
    // Moving "a" below its own child would cut both off from the tree. The target is passed as the
    // optional that find returns, while the item to move needs its plain id.
    EXPECT_THROW(drive.move(drive.find(kPersonalSpace, "a").value(), drive.find(kPersonalSpace, "a/b")),
                 std::invalid_argument);
    // Another device may hold names this device cannot store.
    EXPECT_NO_THROW(drive.add_file(kPersonalSpace, std::nullopt, "con:*?.txt", ""));
    // With the switch on, a second file of the same name can be put in the same folder, a state
    // that the API's own name rules would refuse.
    drive.allow_duplicate_names(true);
    EXPECT_NO_THROW(drive.add_file(kPersonalSpace, std::nullopt, "con:*?.txt", "bis"));
}

TEST_F(TreeTest, RestoreBringsBackWhatWasTrashedTogether) {
    const std::string folder = drive.add_folder_at(kPersonalSpace, "Dossier");
    const std::string inner = drive.add_file_at(kPersonalSpace, "Dossier/a.txt", "a");
    const std::string earlier = drive.add_file_at(kPersonalSpace, "Dossier/b.txt", "b");
    // The order matters: b.txt goes to the trash by itself first, so the folder's later trashing
    // does not include it, and neither does the folder's restore.
    drive.trash(earlier);
    drive.trash(folder);

    drive.restore(folder);
    EXPECT_FALSE(drive.item(folder)->trashed_at.has_value());
    EXPECT_FALSE(drive.item(inner)->trashed_at.has_value());
    // Trashed on its own before: stays in the trash.
    EXPECT_TRUE(drive.item(earlier)->trashed_at.has_value());

    // Its folder is gone: it comes back at the top, beside a namesake.
    drive.add_file_at(kPersonalSpace, "b.txt", "autre");
    // Puts the parent of b.txt back in the trash, so the restore that follows has no folder to
    // return the file to.
    drive.trash(folder);
    drive.restore(earlier);
    EXPECT_FALSE(drive.item(earlier)->parent_id.has_value());
    // The suffix follows the whole name, extension included. It is added because another b.txt
    // already stands at the top.
    EXPECT_EQ(drive.item(earlier)->name, "b.txt (restauré)");
    // The file is no longer in the trash, so a second restore is an error and not a silent
    // success.
    EXPECT_THROW(drive.restore(earlier), std::invalid_argument);
}

}  // namespace
}  // namespace zorvik::testing
