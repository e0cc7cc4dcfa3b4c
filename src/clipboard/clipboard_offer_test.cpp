#include "clipboard/clipboard_offer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "clipboard/fake_clipboard.h"

namespace kestrava {
namespace {

using nlohmann::json;
using testing::FakeHostFiles;

TEST(ClipboardOffer, KeepsRegularFilesInOrderAndReplacesTheLastOffer) {
  FakeHostFiles files;
  files.addFile(u"C:\\b\\dois.txt", 2);
  files.addFile(u"C:\\a\\um.txt", 5000000000LL);
  files.addFolder(u"C:\\pasta");
  ClipboardOffer offer;
  OfferSnapshot first = offer.offer({u"C:\\b\\dois.txt", u"C:\\pasta", u"C:\\sumiu.txt", u"C:\\a\\um.txt"}, files);
  EXPECT_EQ(first.generation, 1u);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(json(first.items).dump(), R"([{"name":"dois.txt","size":2},{"name":"um.txt","size":5000000000}])");
  EXPECT_EQ(offer.pathAt(1, 1).value(), u"C:\\a\\um.txt");

  // An offer with nothing left still replaces the last one.
  OfferSnapshot empty = offer.offer({u"C:\\pasta"}, files);
  EXPECT_EQ(empty.generation, 2u);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(offer.pathAt(1, 0).error().message(),
            "a lista de arquivos mudou no cliente; copie/arraste de novo");
  EXPECT_EQ(offer.pathAt(2, 0).error().message(), "arquivo fora da lista oferecida");
}

TEST(ClipboardOffer, FetchErrors) {
  FakeHostFiles files;
  files.addFile(u"C:\\a.txt", 1);
  files.addFile(u"C:\\b.txt", 1);
  ClipboardOffer offer;
  offer.offer({u"C:\\a.txt", u"C:\\b.txt"}, files);
  const std::string stale = "a lista de arquivos mudou no cliente; copie/arraste de novo";
  const std::string range = "arquivo fora da lista oferecida";
  struct Case {
    json gid;
    json index;
    const char* error;  // null: the path at the index
  };
  const Case cases[] = {
      {1, 0, nullptr},
      {1, 1, nullptr},
      {"1", "1", nullptr},
      {1.0, 1.9, nullptr},  // a whole gid written as a float; the index truncated
      {1, 2, range.c_str()},
      {1, -1, range.c_str()},
      {1, 1e30, range.c_str()},
      {1, -1e30, range.c_str()},
      {0, 0, stale.c_str()},
      {2, 0, stale.c_str()},
      {1.5, 0, stale.c_str()},  // not whole: no generation, even though 1.5 truncates to 1
      {-1, 0, stale.c_str()},
      {1e30, 0, stale.c_str()},
      {json(), 0, stale.c_str()},
      {"1x", 0, stale.c_str()},
      {true, 0, stale.c_str()},
  };
  for (const Case& c : cases) {
    Result<HostPath> r = offer.pathAt(offerGeneration(c.gid), offerIndex(c.index));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << c.gid << " " << c.index;
    } else {
      ASSERT_FALSE(r.ok()) << c.gid << " " << c.index;
      EXPECT_EQ(r.error().message(), c.error) << c.gid << " " << c.index;
    }
  }
}

TEST(OfferGeneration, OnlyWholeNumbersInRange) {
  EXPECT_EQ(offerGeneration(json(18446744073709551615ULL)), 18446744073709551615ULL);
  EXPECT_EQ(offerGeneration(json("18446744073709551615")), 18446744073709551615ULL);
  EXPECT_EQ(offerGeneration(json("18446744073709551616")), std::nullopt);
  EXPECT_EQ(offerGeneration(json(18446744073709551616.0)), std::nullopt);
  EXPECT_EQ(offerGeneration(json(9007199254740992.0)), 9007199254740992ULL);
  EXPECT_EQ(offerGeneration(json("-1")), std::nullopt);
  EXPECT_EQ(offerGeneration(json("")), std::nullopt);
}

TEST(OfferIndex, Saturates) {
  EXPECT_EQ(offerIndex(json(1e30)), 9000000000000000000LL);
  EXPECT_EQ(offerIndex(json(-1e30)), -9000000000000000000LL);
  EXPECT_EQ(offerIndex(json(2.7)), 2);
  EXPECT_EQ(offerIndex(json(-0.5)), 0);
  EXPECT_EQ(offerIndex(json("3")), 3);
  EXPECT_EQ(offerIndex(json("três")), 0);
}

// Offers from the clipboard reader and from drop tasks at once: each gets its own generation,
// and a fetch sees paths and generation of one offer together.
TEST(ClipboardOffer, ConcurrentOffersAndFetches) {
  FakeHostFiles files;
  files.addFile(u"C:\\a.txt", 1);
  files.addFile(u"C:\\b.txt", 2);
  ClipboardOffer offer;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Odd threads offer one file, even threads two: a fetch of index 1 under an odd
        // thread's generation must fail, under an even one's it names b.txt.
        const bool two = t % 2 == 0;
        OfferSnapshot s = offer.offer(two ? std::vector<HostPath>{u"C:\\a.txt", u"C:\\b.txt"}
                                          : std::vector<HostPath>{u"C:\\a.txt"},
                                      files);
        seen[t].push_back(s.generation);
        // Another thread may have offered in between: then the generation is stale.
        Result<HostPath> r = offer.pathAt(s.generation, 1);
        if (r.ok()) {
          if (!two || r.value() != u"C:\\b.txt") torn = true;
        } else if (r.error().message() == "arquivo fora da lista oferecida") {
          if (two) torn = true;
        } else if (r.error().message() !=
                   "a lista de arquivos mudou no cliente; copie/arraste de novo") {
          torn = true;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : seen) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_EQ(offer.generation(), static_cast<std::uint64_t>(kThreads * kEach));
  EXPECT_FALSE(torn.load());
}

TEST(DropNotifier, CallsWithNonEmptyListsOnlyAndNotAfterClearing) {
  DropNotifier drops;
  std::vector<std::vector<HostPath>> got;
  drops.notify({u"C:\\antes.txt"});  // nobody listens yet
  drops.set([&got](const std::vector<HostPath>& p) { got.push_back(p); });
  drops.notify({});
  drops.notify({u"C:\\a.txt", u"C:\\b.txt"});
  drops.set(nullptr);
  drops.notify({u"C:\\depois.txt"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::vector<HostPath>{u"C:\\a.txt", u"C:\\b.txt"}));
}

// The lock is not held while the callback runs: a callback that replaces the notifier (as a
// session ending during a drop does) would otherwise deadlock on it.
TEST(DropNotifier, CallbackMayReplaceTheNotifier) {
  DropNotifier drops;
  int calls = 0;
  drops.set([&](const std::vector<HostPath>&) {
    ++calls;
    drops.set(nullptr);
  });
  drops.notify({u"C:\\a.txt"});
  drops.notify({u"C:\\a.txt"});
  EXPECT_EQ(calls, 1);
}

TEST(DropNotifier, ConcurrentSetAndNotify) {
  DropNotifier drops;
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; i < 500; ++i) {
      drops.set([&calls](const std::vector<HostPath>& p) { calls += static_cast<int>(p.size()); });
      drops.set(nullptr);
    }
    drops.set([&calls](const std::vector<HostPath>& p) { calls += static_cast<int>(p.size()); });
    stop = true;
  });
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t) {
    notifiers.emplace_back([&] {
      while (!stop) drops.notify({u"C:\\a.txt"});
    });
  }
  setter.join();
  for (auto& th : notifiers) th.join();
  const int before = calls;
  drops.notify({u"C:\\a.txt", u"C:\\b.txt"});
  EXPECT_EQ(calls - before, 2);
}

}  // namespace
}  // namespace kestrava
