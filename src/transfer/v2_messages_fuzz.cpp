// The transfer's outside input: the resume record read from disk, the "file:chunk" header and
// the "file:ctl" payloads. Properties: a parsed record encodes and parses back to itself; the
// readers never fail and saturate instead of overflowing.
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

#define FUZZ_CHECK(x) kestrava::fuzz::check((x), #x)
#include "transfer/v2_engine.h"
#include "transfer/v2_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrava;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto rec = parseResumeRecord(text)) {
    const std::string again = encodeResumeRecord(*rec);
    auto back = parseResumeRecord(again);
    FUZZ_CHECK(back && back->name == rec->name && back->size == rec->size && back->h1 == rec->h1);
    FUZZ_CHECK(encodeResumeRecord(*back) == again);
  }

  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  const ChunkMetaV2 m = readChunkMeta(j);
  FUZZ_CHECK(m.hasId || m.t.empty());
  const CtlV2 c = readCtl(j);
  if (c.kind == CtlV2::Kind::BeginPush && c.size >= 0 && c.size <= kMaxSizeV2)
    FUZZ_CHECK(chunkTotalV2(c.size) >= 1 && (chunkTotalV2(c.size) - 1) * kChunkV2 <= c.size);
  const std::string safe = deviceSafeName(c.name);
  FUZZ_CHECK(safe.empty() || (safe.back() != '.' && safe.back() != ' '));
  return 0;
}
