// The signed-in fake drive fixture that the sync tests share: requests carry the issued token and
// the space's slug, and a refused token is renewed through the fake provider.

#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include "api/authorized.hpp"

namespace zorvik::testing {
namespace {

TEST(SignedInDrive, ClientSpeaksForItsSpaceWithTheIssuedToken) {
    SignedInDrive remote;
    remote.drive().add_organisation("acme", "Acme");

    auto personal = api::request_json(remote.client(), api::HttpMethod::Get, "/api/v1/drive/quota/");
    ASSERT_TRUE(personal) << personal.error();
    auto org = api::request_json(remote.client_for("acme"), api::HttpMethod::Get, "/api/v1/drive/quota/");
    ASSERT_TRUE(org) << org.error();

    const auto requests = remote.drive().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + remote.issued().access_token);
    EXPECT_EQ(requests[0].header("X-Zorvik-Tenant"), std::nullopt);
    EXPECT_EQ(requests[1].header("X-Zorvik-Tenant"), "acme");
}

TEST(SignedInDrive, ExpiredTokenIsRenewed) {
    SignedInDrive remote;
    remote.drive().expire_access_tokens();
    auto reply = api::request_json(remote.client(), api::HttpMethod::Get, "/api/v1/drive/quota/");
    ASSERT_TRUE(reply) << reply.error();
}

}  // namespace
}  // namespace zorvik::testing
