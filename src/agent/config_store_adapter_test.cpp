/*
 * Checks that the adapter, reached through the ConfigStore interface as the security manager holds
 * it, writes a configuration that loadAgentConfig reads back unchanged. The test uses a throwaway
 * folder and a protector that reverses text.
 */
#include "agent/config_store_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// Stands in for DPAPI: the "protected" form is the text reversed.
class ReversingProtector : public SecretProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override {
    return std::string(plain.rbegin(), plain.rend());
  }
  Result<std::string> Unprotect(std::string_view blob) override {
    return std::string(blob.rbegin(), blob.rend());
  }
};

TEST(FileConfigStore, SavesWhatTheManagerHandsIt) {
  // The folder name joins the test's random seed with the address of a local, so separate runs are
  // unlikely to share a folder in the temporary directory.
  const fs::path dir = fs::temp_directory_path() /
                       ("kestrava-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                        "-" + std::to_string(reinterpret_cast<std::uintptr_t>(&dir)));
  fs::create_directories(dir);
  const std::string path = utf8FromPath(dir / "kestrava-agent.json");
  AgentConfigFiles files{std::make_shared<ReversingProtector>(), [path] { return path; },
                         [dir] { return utf8FromPath(dir / "ausente.json"); }};
  FileConfigStore store(files);
  // Saving through the base reference calls the override by virtual dispatch.
  ConfigStore& asManagerSees = store;
  ASSERT_TRUE(asManagerSees.Save({"987-654-321", true, "WXYZ-2345"}));
  EXPECT_EQ(loadAgentConfig(files), (agentConfig{"987-654-321", true, "WXYZ-2345"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrava
