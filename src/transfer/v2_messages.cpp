/*
 * Turns the second transfer protocol's incoming JSON (chunk headers and the technician's control
 * messages) into plain structs, and writes and reads the resume record. Each reader starts from a
 * default-built struct and returns it as is when the payload is not an object, so malformed input
 * gives defaults instead of failing. Every whole-number member goes through fieldInt and every
 * text member through fieldText.
 */
#include "transfer/v2_messages.h"

#include <limits>

#include "session/event_fields.h"
#include "transfer/json_numbers.h"

namespace kestrava {

using nlohmann::json;

std::int64_t chunkTotalV2(std::int64_t size) {
  if (size <= 0) return 1;
  // Ceiling division: 300000 is 4 full chunks with 37856 left over, so 5; 65536 is exactly 1, and
  // 65537 is 2.
  return size / kChunkV2 + (size % kChunkV2 != 0 ? 1 : 0);
}

std::int64_t fieldInt(const json& payload, const char* key) {
  // A member that integerField accepts is returned as it gives it; only when it gives nothing is a
  // text member tried, and any other type reads as 0.
  if (const std::optional<std::int64_t> n = integerField(payload, key)) return *n;
  // A text holding a number counts as that number (a text too large for a double is 0).
  if (!payload.is_object()) return 0;
  const auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? saturatedInt(toFloat(*it)) : 0;
}

ChunkMetaV2 readChunkMeta(const json& meta) {
  ChunkMetaV2 m;
  if (!meta.is_object()) return m;
  if (const auto it = meta.find("t"); it != meta.end() && it->is_string()) {
    m.t = it->get<std::string>();
    // hasId depends only on the type, so an empty text still counts as present.
    m.hasId = true;
  }
  m.i = fieldInt(meta, "i");
  m.n = fieldInt(meta, "n");
  m.hash = fieldText(meta, "h");
  return m;
}

CtlV2 readCtl(const json& payload) {
  CtlV2 c;
  if (!payload.is_object()) return c;
  const std::string kind = fieldText(payload, "kind");
  c.t = fieldText(payload, "t");
  // Kinds compare case-sensitively; any other kind leaves Kind::Other with only t filled.
  if (kind == "begin") {
    const std::string dir = fieldText(payload, "dir");
    c.path = fieldText(payload, "path");
    c.name = fieldText(payload, "name");
    // path and name are already filled when dir is neither value, though the kind then stays
    // Other.
    if (dir == "pull") {
      c.kind = CtlV2::Kind::BeginPull;
    } else if (dir == "push") {
      c.kind = CtlV2::Kind::BeginPush;
      c.size = fieldInt(payload, "size");
      c.h1 = fieldText(payload, "h1");
    }
  } else if (kind == "ack") {
    c.kind = CtlV2::Kind::Ack;
    c.i = fieldInt(payload, "i");
    c.ok = fieldFlag(payload, "ok");
  } else if (kind == "cancel") {
    c.kind = CtlV2::Kind::Cancel;
  }
  return c;
}

std::string encodeResumeRecord(const ResumeRecord& r) {
  // Written from its layout so the member order is fixed; each string JSON-escaped.
  return "{\"name\":" + json(r.name).dump(-1, ' ', false, json::error_handler_t::replace) +
         ",\"size\":" + std::to_string(r.size) +
         ",\"h1\":" + json(r.h1).dump(-1, ' ', false, json::error_handler_t::replace) + "}";
}

std::optional<ResumeRecord> parseResumeRecord(std::string_view text) {
  const json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  const auto name = j.find("name");
  const auto size = j.find("size");
  const auto h1 = j.find("h1");
  if (name == j.end() || !name->is_string() || h1 == j.end() || !h1->is_string() ||
      size == j.end() || !size->is_number_integer())
    return std::nullopt;
  // is_number_integer also accepts unsigned values, so an unsigned value above the int64 maximum
  // is turned away here, before the conversion to int64.
  if (size->is_number_unsigned() &&
      size->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return ResumeRecord{name->get<std::string>(), size->get<std::int64_t>(), h1->get<std::string>()};
}

json ctlOf(const std::string& chamadoId, const std::string& t, const char* kind) {
  return json{{"chamadoId", chamadoId}, {"t", t}, {"kind", kind}};
}

}  // namespace kestrava
