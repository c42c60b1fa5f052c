// The stored ZIP archive: members written unchanged one after another, each
// behind its local header, then the central directory and its end record.
// No compression, no data descriptors, no ZIP64 records, every integer
// little-endian; a name beyond ASCII is marked as UTF-8.
//
// The archive is written straight into a buffer of its exact length, so
// that a member as large as the displacement field is never held twice: a
// member is given as bytes and, optionally, a tail that a writer produces in
// place behind them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "result.h"

namespace exporter {

// One archive member: `data`, followed by `tail_size` bytes that `tail`
// writes at the pointer it is given (none when tail_size is 0).
struct File {
  std::string_view name;
  std::string_view data;
  uint64_t tail_size = 0;
  std::function<void(uint8_t*)> tail;

  uint64_t size() const { return data.size() + tail_size; }
};

// The most members an archive takes.
inline constexpr size_t kMaxFiles = 8;

// The standard CRC-32 of the ZIP format (reflected polynomial 0xEDB88320,
// initial value and final complement 0xFFFFFFFF), byte by byte from a
// 256-entry table; 0 for empty data.
uint32_t crc32(std::string_view data);

// The archive's length: the sum of 76 + 2 * name length + data length over
// the members, plus 22.
uint64_t zipLength(std::span<const File> files);

// ArchiveTooLarge for more than kMaxFiles members or when a name, a size or
// an offset does not fit its 16- or 32-bit field.
Status zipFits(std::span<const File> files);

// Writes the archive of the members in list order into `out`, which holds
// zipLength(files) bytes; the members must pass zipFits. Cannot fail.
void zipStore(uint8_t* out, std::span<const File> files);

}  // namespace exporter
