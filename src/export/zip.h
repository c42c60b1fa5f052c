// The stored ZIP archive: members written unchanged one after another, each
// behind its local header, then the central directory and its end record.
// No compression, no data descriptors, no ZIP64 records, every integer
// little-endian; a name beyond ASCII is marked as UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "export/text.h"
#include "result.h"

namespace exporter {

// One archive member.
struct File {
  std::string_view name;
  std::string_view data;
};

// The standard CRC-32 of the ZIP format (reflected polynomial 0xEDB88320,
// initial value and final complement 0xFFFFFFFF); 0 for empty data.
uint32_t crc32(std::string_view data);

// The archive's length: the sum of 76 + 2 * name length + data length over
// the members, plus 22.
uint64_t zipLength(std::span<const File> files);

// The most members an archive takes.
inline constexpr size_t kMaxFiles = 8;

// Writes the archive of the members in list order. ArchiveTooLarge, before
// anything is written, for more than kMaxFiles members or when a name, a
// size or an offset does not fit its 16- or 32-bit field; else the sink's
// failure.
Status zipStore(Text& w, std::span<const File> files);

}  // namespace exporter
