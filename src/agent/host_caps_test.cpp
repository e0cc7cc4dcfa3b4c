/*
 * Tests the capability report against a fixture with two monitors, fixed host facts and no sound
 * probe. It checks the exact serialised text, that each call rereads the facts and the security
 * state, and that sending waits for authorisation.
 */
#include "agent/host_caps.h"

#include <gtest/gtest.h>

#include "screen/fake_display.h"
#include "security/test_fakes.h"
#include "session/fake_connection.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::FakeConnection;
using testing::FakeDisplaySource;
using testing::RecordingEncoder;

constexpr const char* kId = "123-456-789";
constexpr const char* kKey = "abcd-efgh";

// --- host:caps ----------------------------------------------------------------------------------

class HostCapsTest : public ::testing::Test {
 protected:
  std::unique_ptr<SecurityManager> security = testing::newTestSecurity(kId, kKey);
  ScreenEngine screen{12, 65,
                      std::make_unique<FakeDisplaySource>(std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}}),
                      std::make_unique<RecordingEncoder>()};
  // soundActive is left null, so audio reports false without calling anything.
  HostFacts facts{[] { return true; }, nullptr, [] { return std::vector<std::string>{"C:\\", "D:\\"}; },
                  [] { return std::string("estacao-01"); }, "C:\\Users\\Public\\Kestrava_Transfers"};
};

// The second monitor's rect {1920, 0, 3200, 1024} is reported as x 1920, width 1280 (3200 - 1920)
// and height 1024. Selecting it makes monitor read 1.
TEST_F(HostCapsTest, ThirteenFieldsInKeyOrder) {
  ASSERT_TRUE(screen.SetMonitor(1).ok());
  EXPECT_EQ(buildHostCaps(*security, screen, facts).dump(),
            R"({"admin":true,"audio":false,"chamadoId":"123-456-789","clipboard":true,"clipboardFiles":true,)"
            R"("drives":["C:\\","D:\\"],"fileProto":2,"hostname":"estacao-01","monitor":1,"monitors":[)"
            R"({"height":1080,"index":0,"primary":true,"width":1920,"x":0,"y":0},)"
            R"({"height":1024,"index":1,"primary":false,"width":1280,"x":1920,"y":0}],"os":"Windows",)"
            R"("transfersDir":"C:\\Users\\Public\\Kestrava_Transfers","unattended":false})");
}

TEST_F(HostCapsTest, ReflectsTheStateAtTheMoment) {
  bool sound = false;
  // The lambda captures sound by reference, so flipping it later changes the next report without
  // rebuilding the facts.
  facts.soundActive = [&] { return sound; };
  facts.elevated = [] { return false; };
  facts.hostName = [] { return std::string(); };  // unreadable: reported empty
  facts.drives = [] { return std::vector<std::string>{}; };
  json caps = buildHostCaps(*security, screen, facts);
  EXPECT_EQ(caps["audio"], false);
  EXPECT_EQ(caps["admin"], false);
  EXPECT_EQ(caps["hostname"], "");
  EXPECT_EQ(caps["drives"], json::array());
  EXPECT_EQ(caps["monitor"], 0);
  sound = true;
  ASSERT_TRUE(security->EnableUnattended().ok());
  caps = buildHostCaps(*security, screen, facts);
  EXPECT_EQ(caps["audio"], true);
  EXPECT_EQ(caps["unattended"], true);
  // The report keeps 13 keys even when every fact is empty or false.
  EXPECT_EQ(caps.size(), 13u);
}

TEST_F(HostCapsTest, SentOnlyToAnAuthorisedTechnician) {
  auto conn = std::make_shared<FakeConnection>();
  SessionWriter w(conn);
  sendHostCaps(w, *security, screen, facts);
  // Before authorisation nothing is written to the connection.
  EXPECT_TRUE(conn->written().empty());
  testing::authorizeForTest(*security);
  sendHostCaps(w, *security, screen, facts);
  auto written = conn->written();
  ASSERT_EQ(written.size(), 1u);
  // The frame is the text 42 followed by a JSON array holding the event name and the report.
  EXPECT_EQ(written[0].data, "42[\"host:caps\"," + buildHostCaps(*security, screen, facts).dump() + "]");
  conn->failWrites(true);
  // The only thing checked here is that a failing write neither throws nor crashes.
  sendHostCaps(w, *security, screen, facts);  // the write error is dropped
}

}  // namespace
}  // namespace kestrava
