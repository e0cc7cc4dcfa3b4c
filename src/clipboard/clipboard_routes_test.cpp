/*
 * Drives the clipboard routes end to end through a router, a fake connection, a fake clipboard and
 * a fake file system, comparing the exact frames written back. The fixture registers the routes
 * with a download callback that only records its arguments, plus one authorisation flag read by
 * both the router and the deps. It then starts a single session. sent() returns only frames
 * written since its last call, and one() sends an event and expects exactly one reply. Tests that
 * use the drop notifier or end the session early also check the offer's generation, to prove when
 * an offer was or was not replaced.
 */
#include "clipboard/clipboard_routes.h"

#include <gtest/gtest.h>

#include <atomic>

#include "clipboard/clipboard_text.h"
#include "clipboard/fake_clipboard.h"
#include "session/fake_connection.h"
#include "session/fake_window.h"
#include "session/socketio.h"

namespace kestrava {
namespace {

using nlohmann::json;

constexpr const char* kId = "123-456-789";

class ClipboardRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sizes 10 and 20 are what the offered items report.
    files.addFile(u"C:\\Users\\ana\\um.txt", 10);
    files.addFile(u"C:\\Users\\ana\\dois.txt", 20);
    // Designated initialisers must follow ClipboardRouteDeps' declaration order.
    addClipboardRoutes(router, {
                                   .clipboard = clipboard,
                                   .offer = offer,
                                   .drops = drops,
                                   .window = window,
                                   .accessId = kId,
                                   .authorised = [this] { return authorised.load(); },
                                   .startDownload =
                                       [this](SessionContext&, const std::string& t, const HostPath& p) {
                                         downloads.push_back({t, p});
                                       },
                               });
    session = router.newSession();
    // Starting the session installs the drop callback bound to this connection's writer.
    session->onSessionStart(std::make_shared<SessionWriter>(conn));
  }
  void TearDown() override {
    // The drop test ends and resets the session itself, so the pointer may already be null here.
    if (session) session->onSessionEnd();
  }

  // The events written since the last call, as [name, payload].
  std::vector<json> sent() {
    std::vector<json> out;
    auto frames = conn->written();
    // Only frames starting with "42", socket.io event packets, become events; `seen` skips frames
    // already returned by an earlier call.
    for (std::size_t i = seen; i < frames.size(); ++i) {
      if (frames[i].data.starts_with("42")) out.push_back(json::parse(frames[i].data.substr(2)));
    }
    seen = frames.size();
    return out;
  }
  json one(const std::string& event, const json& payload) {
    session->onEvent({event, payload});
    std::vector<json> out = sent();
    // A wrong count fails the test, but an empty reply still returns null JSON so the caller's
    // comparison runs.
    EXPECT_EQ(out.size(), 1u) << event;
    return out.empty() ? json() : out[0];
  }

  std::atomic<bool> authorised{true};
  testing::FakeClipboardAccess access;
  testing::FakeHostFiles files;
  Clipboard clipboard{access, files, testing::fakePathRules(), false};
  ClipboardOffer offer;
  DropNotifier drops;
  testing::RecordingWindow window;
  // The router's gate and the deps' drop check read the same flag, so one assignment switches
  // both.
  EventRouter router{[this] { return authorised.load(); }};
  std::shared_ptr<testing::FakeConnection> conn = std::make_shared<testing::FakeConnection>();
  std::unique_ptr<SessionHandler> session;
  std::size_t seen = 0;
  std::vector<std::pair<std::string, HostPath>> downloads;
};

TEST_F(ClipboardRoutes, GetWithTextOnly) {
  // The text mixes a non-ASCII letter with a character outside the BMP, so it only matches if the
  // UTF-16 pair survives the round trip.
  access.text = u"olá 😀";
  EXPECT_EQ(one("clipboard:get", json::object()).dump(),
            R"(["clipboard:get_resp",{"chamadoId":"123-456-789","text":"olá 😀"}])");
}

TEST_F(ClipboardRoutes, GetWithTextAndFilesOffersTheFiles) {
  access.text = u"texto";
  access.fileList = {{u"C:\\Users\\ana\\um.txt", u"C:\\Users\\ana\\dois.txt"}, 1};
  // Keys come out sorted because nlohmann's default object is ordered. "folders":1 appears because
  // the count is above zero, and gid 1 is the fixture's first offer.
  EXPECT_EQ(one("clipboard:get", json::object()).dump(),
            R"(["clipboard:get_resp",{"chamadoId":"123-456-789","files":[{"name":"um.txt","size":10},)"
            R"({"name":"dois.txt","size":20}],"folders":1,"gid":1,"text":"texto"}])");
}

TEST_F(ClipboardRoutes, GetErrorOnlyWithoutFiles) {
  // A busy clipboard fails both reads, so the reply gets the text error and an empty text, with no
  // files.
  access.busy = true;
  EXPECT_EQ(one("clipboard:get", json::object()).dump(),
            R"(["clipboard:get_resp",{"chamadoId":"123-456-789","error":"não foi possível abrir a área de transferência","text":""}])");
}

TEST_F(ClipboardRoutes, SetRepliesOkOrTheError) {
  EXPECT_EQ(one("clipboard:set", {{"text", "ação"}}).dump(),
            R"(["clipboard:set_resp",{"chamadoId":"123-456-789","ok":true}])");
  // A numeric text is refused, and puts stays at 1, so the refusal never wrote to the clipboard.
  EXPECT_EQ(one("clipboard:set", {{"text", 5}}).dump(),
            R"(["clipboard:set_resp",{"chamadoId":"123-456-789","error":"texto vazio","ok":false}])");
  EXPECT_EQ(access.puts.size(), 1u);
}

TEST_F(ClipboardRoutes, FileSetPutsTheFileAndTellsTheCustomer) {
  // The forward-slash path comes back cleaned with backslashes, and the reply's name is its last
  // element.
  EXPECT_EQ(one("clipboard:file:set", {{"path", "C:/Users/ana/um.txt"}}).dump(),
            R"(["clipboard:file:set_resp",{"chamadoId":"123-456-789","name":"um.txt","ok":true}])");
  ASSERT_EQ(access.puts.size(), 1u);
  EXPECT_EQ(dropFilesPaths(access.puts[0].bytes), std::vector<HostPath>{u"C:\\Users\\ana\\um.txt"});
  EXPECT_EQ(window.events(), std::vector<std::string>{"notice!:O técnico colocou um arquivo na sua área "
                                                      "de transferência. Dê Ctrl+V na pasta desejada."});
  EXPECT_EQ(one("clipboard:file:set", {{"path", "C:\\Windows\\notepad.exe"}}).dump(),
            R"(["clipboard:file:set_resp",{"chamadoId":"123-456-789","error":"pasta de sistema bloqueada","ok":false}])");
  // Still one window event: a refused file sets no notice.
  EXPECT_EQ(window.events().size(), 1u);
}

TEST_F(ClipboardRoutes, PullResolvesTheOfferOrAnswersWithAnError) {
  access.fileList = {{u"C:\\Users\\ana\\um.txt", u"C:\\Users\\ana\\dois.txt"}, 0};
  // The first get creates offer generation 1 holding both files.
  one("clipboard:get", json::object());
  session->onEvent({"clipboard:file:pull", {{"t", "t1"}, {"gid", 1}, {"index", 1}}});
  // A resolved pull sends nothing itself; it only hands the transfer to the download callback.
  EXPECT_TRUE(sent().empty());
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0], (std::pair<std::string, HostPath>{"t1", u"C:\\Users\\ana\\dois.txt"}));

  // Index 2 is one past the two offered files.
  EXPECT_EQ(one("clipboard:file:pull", {{"t", "t2"}, {"gid", 1}, {"index", 2}}).dump(),
            R"(["file:ctl",{"chamadoId":"123-456-789","error":"arquivo fora da lista oferecida","kind":"error","t":"t2"}])");
  one("clipboard:get", json::object());  // a new offer
  // The second get made generation 2, so gid 1 is stale even with a valid index.
  EXPECT_EQ(one("clipboard:file:pull", {{"t", "t3"}, {"gid", 1}, {"index", 0}}).dump(),
            R"(["file:ctl",{"chamadoId":"123-456-789","error":"a lista de arquivos mudou no cliente; copie/arraste de novo","kind":"error","t":"t3"}])");
  EXPECT_EQ(downloads.size(), 1u);
}

// A name that is not valid UTF-8 is shown with U+FFFD, but the download gets the path the
// system gave.
TEST_F(ClipboardRoutes, OfferedPathsKeepTheirUnits) {
  // 0xD800 is a lead surrogate with no trail after it, an unpaired unit.
  const HostPath odd{u'C', u':', u'\\', 0xD800, u'.', u't', u'x', u't'};
  files.addFile(odd, 4);
  access.fileList = {{odd}, 0};
  json reply = one("clipboard:get", json::object());
  EXPECT_EQ(reply[1]["files"][0]["name"], "\xEF\xBF\xBD.txt");
  // The gid is taken from the reply, so the pull names whatever offer the get produced.
  session->onEvent({"clipboard:file:pull", {{"t", "t"}, {"gid", reply[1]["gid"]}, {"index", 0}}});
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].second, odd);
}

TEST_F(ClipboardRoutes, DroppedFilesAreOfferedWhileAuthorised) {
  // falta.txt is not in the fake file system, so only um.txt is offered.
  drops.notify({u"C:\\Users\\ana\\um.txt", u"C:\\Users\\ana\\falta.txt"});
  EXPECT_EQ(sent().at(0).dump(),
            R"(["clipboard:file:offer",{"chamadoId":"123-456-789","files":[{"name":"um.txt","size":10}],"gid":1,"source":"drop"}])");

  drops.notify({u"C:\\Users\\ana\\falta.txt"});  // nothing left to offer: nothing sent
  EXPECT_TRUE(sent().empty());
  // The empty drop still made a new offer, generation 2, even though nothing was sent.
  EXPECT_EQ(offer.generation(), 2u);

  authorised = false;
  drops.notify({u"C:\\Users\\ana\\dois.txt"});
  EXPECT_TRUE(sent().empty());
  // Unauthorised drops return before touching the offer.
  EXPECT_EQ(offer.generation(), 2u);  // the current offer stays

  authorised = true;
  session->onSessionEnd();
  session.reset();
  // After onSessionEnd the drop callback is cleared, so this drop reaches nothing.
  drops.notify({u"C:\\Users\\ana\\dois.txt"});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(offer.generation(), 2u);
}

TEST_F(ClipboardRoutes, NothingBeforeAuthorisation) {
  // With the flag off, the router's gate stops all four events: no frame, no clipboard write and
  // no clipboard open.
  authorised = false;
  access.text = u"x";
  for (const char* e : {"clipboard:get", "clipboard:set", "clipboard:file:set", "clipboard:file:pull"}) {
    session->onEvent({e, {{"text", "x"}, {"path", "C:\\Users\\ana\\um.txt"}, {"t", "t"}}});
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(access.puts.empty());
  EXPECT_EQ(access.opens, 0);
}

}  // namespace
}  // namespace kestrava
