/*
 * Reads a whole file into memory with a hard byte cap. A missing file is reported as found false,
 * while unreadable or oversized files are errors.
 */
#include "config/small_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/files.h"

namespace kestrava {

Result<SmallFile> readSmallFile(const std::filesystem::path& path, std::uintmax_t cap) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // Only not_found counts as absent. Any other status problem falls through to the open, which
  // reports it.
  if (st.type() == std::filesystem::file_type::not_found) return SmallFile{};
  // The size on disk may change under us: the read below is bounded whatever it says.
  std::ifstream f(path, std::ios::binary);
  if (!f) return Error(fmt::format("open {}: {}", utf8FromPath(path), std::strerror(errno)));
  SmallFile file;
  file.found = true;
  // Asking for cap + 1 bytes separates a file exactly at the cap from a larger one: with a cap of
  // 65536, receiving 65537 bytes means the file is too big.
  file.bytes.resize(static_cast<std::size_t>(cap) + 1);
  f.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
  // A short read sets failbit and eofbit, not badbit, so only badbit counts as a read error.
  if (f.bad()) return Error(fmt::format("read {}: {}", utf8FromPath(path), std::strerror(errno)));
  const auto got = static_cast<std::uintmax_t>(f.gcount());
  if (got > cap) return Error(fmt::format("arquivo maior que {} KiB", cap / 1024));
  file.bytes.resize(static_cast<std::size_t>(got));
  return file;
}

}  // namespace kestrava
