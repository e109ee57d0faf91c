// Remote folder and file operations against the fake drive service: request shapes, what the
// service did, and the replies read back.

#include "api/drive_ops.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_support.hpp"

namespace zorvik::api {
namespace {

using nlohmann::json;
using testing::respond;
using zorvik::testing::kPersonalSpace;

class DriveOps : public testing::SignedInTest {
  protected:
    void SetUp() override {
        SignedInTest::SetUp();
        sign_in();
    }
    // The only request since the last clear, checked for method, path and JSON body.
    void expect_one_request(const std::string& method, const std::string& path, const std::optional<json>& body) {
        const auto all = drive.requests();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].method, method);
        EXPECT_EQ(all[0].path, path);
        if (body) {
            EXPECT_EQ(all[0].body_head, body->dump());
            EXPECT_EQ(all[0].header("Content-Type"), "application/json");
        } else {
            EXPECT_EQ(all[0].body_size, 0u);
        }
        drive.clear_requests();
    }
};

TEST_F(DriveOps, CreateFolderAtTheRootAndInsideAFolder) {
    auto top = create_folder(client, "c", std::nullopt);
    ASSERT_TRUE(top) << top.error();
    expect_one_request("POST", "/api/v1/drive/folders/", json::parse(R"({"name":"c","parent":null})"));
    const auto made = drive.item(top->id);
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->is_folder);
    EXPECT_EQ(made->parent_id, std::nullopt);
    EXPECT_EQ(top->updated_at, made->updated_at);

    auto inner = create_folder(client, "Été 2025", top->id);
    ASSERT_TRUE(inner) << inner.error();
    expect_one_request("POST", "/api/v1/drive/folders/", json{{"name", "Été 2025"}, {"parent", top->id}});
    EXPECT_EQ(drive.find(kPersonalSpace, "c/Été 2025"), inner->id);
}

TEST_F(DriveOps, CreateFolderReplies) {
    struct Case {
        std::string body;
        std::expected<CreatedFolder, ApiError> expected;
    };
    const Case cases[] = {
        {R"({"id":"f-1","name":"autre nom"})", CreatedFolder{"f-1", ""}},
        {R"({"id":"f-2","updated_at":5})", CreatedFolder{"f-2", ""}},
        {R"({"id":"f-3","updated_at":"2025-01-01T00:00:00Z"})", CreatedFolder{"f-3", "2025-01-01T00:00:00Z"}},
        {R"({"name":"c"})", std::unexpected(ApiError::protocol("réponse sans id"))},
        {R"({"id":7})", std::unexpected(ApiError::protocol("réponse sans id"))},
        {R"(["f-4"])", std::unexpected(ApiError::protocol("réponse sans id"))},
    };
    for (const Case& c : cases) {
        drive.inject_fault(respond("POST", "/api/v1/drive/folders/", 201, c.body));
        EXPECT_EQ(create_folder(client, "c", std::nullopt), c.expected) << c.body;
    }
}

TEST_F(DriveOps, RenameMoveAndTrashFollowTheItemKind) {
    const std::string folder = drive.add_folder(kPersonalSpace, std::nullopt, "a");
    const std::string target = drive.add_folder(kPersonalSpace, std::nullopt, "b");
    const std::string file = drive.add_file(kPersonalSpace, folder, "x.txt", "x");
    drive.clear_requests();

    ASSERT_TRUE(rename_file(client, file, "y.txt"));
    expect_one_request("PATCH", "/api/v1/drive/files/" + file + "/", json{{"name", "y.txt"}});
    ASSERT_TRUE(move_file(client, file, target));
    expect_one_request("PATCH", "/api/v1/drive/files/" + file + "/move/", json{{"folder", target}});
    EXPECT_EQ(drive.find(kPersonalSpace, "b/y.txt"), file);
    ASSERT_TRUE(move_file(client, file, std::nullopt));
    expect_one_request("PATCH", "/api/v1/drive/files/" + file + "/move/", json::parse(R"({"folder":null})"));
    EXPECT_EQ(drive.find(kPersonalSpace, "y.txt"), file);

    ASSERT_TRUE(rename_folder(client, folder, "a2"));
    expect_one_request("PATCH", "/api/v1/drive/folders/" + folder + "/", json{{"name", "a2"}});
    ASSERT_TRUE(move_folder(client, folder, target));
    expect_one_request("PATCH", "/api/v1/drive/folders/" + folder + "/move/", json{{"parent", target}});
    EXPECT_EQ(drive.find(kPersonalSpace, "b/a2"), folder);
    ASSERT_TRUE(move_folder(client, folder, std::nullopt));
    expect_one_request("PATCH", "/api/v1/drive/folders/" + folder + "/move/", json::parse(R"({"parent":null})"));

    ASSERT_TRUE(trash_file(client, file));
    expect_one_request("DELETE", "/api/v1/drive/files/" + file + "/", std::nullopt);
    ASSERT_TRUE(trash_folder(client, folder));
    expect_one_request("DELETE", "/api/v1/drive/folders/" + folder + "/", std::nullopt);
    EXPECT_TRUE(drive.item(file)->trashed_at.has_value());
    EXPECT_TRUE(drive.item(folder)->trashed_at.has_value());
}

TEST_F(DriveOps, ServerRefusalsComeBackAsTheirErrors) {
    auto unknown = trash_file(client, "00000000-0000-4000-8000-000000000000");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ApiError::Kind::Refused);
    EXPECT_EQ(unknown.error().status, 404u);

    const std::string file = drive.add_file(kPersonalSpace, std::nullopt, "x.txt", "x");
    drive.add_file(kPersonalSpace, std::nullopt, "pris.txt", "p");
    auto taken = rename_file(client, file, "pris.txt");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().status, 409u);

    drive.inject_fault(respond("PATCH", "/api/v1/drive/files/*/move/", 500, "panne"));
    auto broken = move_file(client, file, std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), ApiError::unexpected_response(500, "panne"));
}

TEST_F(DriveOps, IdsStayOneSegmentAndNamesMustBeText) {
    EXPECT_EQ(path_segment("3f2a-B_9~"), "3f2a-B_9~");
    EXPECT_EQ(path_segment("../accounts/me?x=1#y"), "%2E%2E%2Faccounts%2Fme%3Fx%3D1%23y");
    EXPECT_EQ(path_segment("é "), "%C3%A9%20");

    drive.clear_requests();
    ASSERT_FALSE(trash_file(client, "../../accounts/me"));
    ASSERT_EQ(drive.requests().size(), 1u);
    EXPECT_EQ(drive.requests()[0].path.find("/accounts/"), std::string::npos) << drive.requests()[0].path;

    drive.clear_requests();
    EXPECT_EQ(create_folder(client, "nom-\xff", std::nullopt),
              std::unexpected(ApiError::protocol("nom de fichier non UTF-8")));
    EXPECT_EQ(rename_file(client, "f", "\xc3"), std::unexpected(ApiError::protocol("nom de fichier non UTF-8")));
    EXPECT_TRUE(drive.requests().empty());
}

}  // namespace
}  // namespace zorvik::api
