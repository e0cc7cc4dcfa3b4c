/*
 * Drives the authentication routes by calling their handlers directly, skipping the router's gate.
 * A login with the unattended password authorises at once and writes the owner's block on the
 * window once, with the key and a stamped last access. A later login with the one-time password
 * leaves that block alone.
 */
#include "security/auth_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "security/test_fakes.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"

namespace kestrava {
namespace {

using nlohmann::json;

// Records each unattended-state update instead of showing it.
class UnattendedBlockWindow : public testing::RecordingWindow {
 public:
  void SetUIUnattendedState(bool enabled, const std::string& key, const std::string& last) override {
    blocks.push_back({enabled, key, last});
  }
  std::vector<UnattendedState> blocks;
};

TEST(AuthRoutes, UnattendedLoginIsShownOnTheOwnersBlockAtOnce) {
  auto security = testing::newTestSecurity("123-456-789", "abcd-efgh");
  Result<std::string> key = security->EnableUnattended();
  ASSERT_TRUE(key);
  UnattendedBlockWindow window;
  std::map<std::string, EventRoute> routes;
  // Routes are looked up by name; sleep, sendHostCaps and stopSound are left empty.
  for (EventRoute& r : authRoutes({*security, window, nullptr, nullptr, nullptr})) routes[r.name] = std::move(r);
  auto conn = std::make_shared<testing::FakeConnection>();
  SessionContext ctx(std::make_shared<SessionWriter>(conn), std::stop_token{});

  routes.at("auth:request_challenge").handler({{"techName", "Ana"}}, ctx);
  routes.at("auth:verify_password").handler({{"authProof", key.value()}, {"techName", "Ana"}}, ctx);
  // No badge pick was made: the unattended key opens the gate by itself.
  ASSERT_TRUE(security->IsAuthorized.load());
  ASSERT_EQ(window.blocks.size(), 1u);
  EXPECT_TRUE(window.blocks[0].Enabled);
  EXPECT_EQ(window.blocks[0].Key, key.value());
  // A two-two-four digit date, hours and minutes, then the technician's name.
  EXPECT_TRUE(std::regex_match(window.blocks[0].LastAccess,
                               std::regex("[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2} — Ana")))
      << window.blocks[0].LastAccess;

  // A login with the one-time password is not an unattended one: the block stays as it was.
  security->RevokeAuthorization();
  routes.at("auth:request_challenge").handler({{"techName", "Bia"}}, ctx);
  routes.at("auth:verify_password").handler({{"authProof", "abcd-efgh"}, {"techName", "Bia"}}, ctx);
  EXPECT_EQ(window.blocks.size(), 1u);
}

}  // namespace
}  // namespace kestrava
