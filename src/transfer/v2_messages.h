// The second transfer protocol's wire values: chunk geometry, the numbers and fields read from
// the technician's messages, the chunk header, and the upload's resume record.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrava {

inline constexpr std::int64_t kChunkV2 = 65536;
inline constexpr int kWindowV2 = 8;
// Sizes above this cannot be told apart from their neighbours as JSON numbers of a browser.
inline constexpr std::int64_t kMaxSizeV2 = std::int64_t{1} << 53;

// size ÷ 65,536 rounded up; an empty file is one empty chunk. Sizes are never negative here.
std::int64_t chunkTotalV2(std::int64_t size);

// A number field (a JSON number or a text holding one) as a whole number: the fraction dropped,
// out-of-range values held at the ends of int64, anything unreadable 0.
std::int64_t fieldInt(const nlohmann::json& payload, const char* key);

// The header of an incoming "file:chunk". A missing or non-text "t" is `hasId` false; a missing,
// non-text or empty "h" is an empty `hash` (no check).
struct ChunkMetaV2 {
  std::string t;
  bool hasId = false;
  std::int64_t i = 0;
  std::int64_t n = 0;
  std::string hash;
};
ChunkMetaV2 readChunkMeta(const nlohmann::json& meta);

// A "file:ctl" from the technician.
struct CtlV2 {
  enum class Kind { Other, BeginPull, BeginPush, Ack, Cancel } kind = Kind::Other;
  std::string t;
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::string h1;
  std::int64_t i = 0;
  bool ok = false;  // ack: JSON true only
};
CtlV2 readCtl(const nlohmann::json& payload);

// The resume record beside a ".part": {"name":…,"size":…,"h1":…} in that order, no white space.
struct ResumeRecord {
  std::string name;
  std::int64_t size = 0;
  std::string h1;
};
std::string encodeResumeRecord(const ResumeRecord& record);
// Nothing when the text is not such a record (other members are allowed and ignored).
std::optional<ResumeRecord> parseResumeRecord(std::string_view text);

// The common members of every control message of the agent.
nlohmann::json ctlOf(const std::string& chamadoId, const std::string& t, const char* kind);

}  // namespace kestrava
