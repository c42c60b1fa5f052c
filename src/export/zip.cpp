#include "export/zip.h"

#include <array>
#include <cstring>

namespace exporter {
namespace {

constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

constexpr uint32_t kLocal = 0x04034B50;
constexpr uint32_t kCentral = 0x02014B50;
constexpr uint32_t kEnd = 0x06054B50;
constexpr uint16_t kVersion = 20;

// The general purpose flags of a member: bit 11 says that its name is UTF-8,
// without which readers take a name beyond ASCII as code page 437.
uint16_t nameFlags(std::string_view name) {
  for (unsigned char c : name)
    if (c >= 0x80) return 0x0800;
  return 0;
}

// Little-endian fields, written at a cursor that moves past them.
struct Cursor {
  uint8_t* p;

  void u16(uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p += 2;
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v));
    u16(static_cast<uint16_t>(v >> 16));
  }
  void bytes(std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// The fields that the local header and the central directory header share,
// from "version needed to extract" to "extra field length".
void common(Cursor& c, const File& f, uint32_t crc) {
  c.u16(kVersion);  // needed to extract
  c.u16(nameFlags(f.name));
  c.u16(0);  // stored
  c.u16(0);  // time
  c.u16(0);  // date
  c.u32(crc);
  c.u32(static_cast<uint32_t>(f.size()));  // compressed
  c.u32(static_cast<uint32_t>(f.size()));  // uncompressed
  c.u16(static_cast<uint16_t>(f.name.size()));
  c.u16(0);  // extra field
}

}  // namespace

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint64_t zipLength(std::span<const File> files) {
  uint64_t n = 22;
  for (const File& f : files) n += 76 + 2 * uint64_t{f.name.size()} + f.size();
  return n;
}

Status zipFits(std::span<const File> files) {
  // Every offset and size is below the length of the local entries plus the
  // central directory, so that total bounds them all.
  if (files.size() > kMaxFiles || zipLength(files) - 22 > 0xFFFFFFFFu) return Error::ArchiveTooLarge;
  for (const File& f : files)
    if (f.name.size() > 0xFFFF) return Error::ArchiveTooLarge;
  return {};
}

void zipStore(uint8_t* out, std::span<const File> files) {
  uint32_t crcs[kMaxFiles];
  uint32_t offsets[kMaxFiles];
  Cursor c{out};
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    offsets[k] = static_cast<uint32_t>(c.p - out);
    // The data first, behind the room of the header, whose CRC it gives.
    Cursor body{c.p + 30 + f.name.size()};
    body.bytes(f.data);
    if (f.tail_size > 0) f.tail(body.p);
    crcs[k] = crc32(std::string_view(reinterpret_cast<const char*>(c.p + 30 + f.name.size()), f.size()));
    c.u32(kLocal);
    common(c, f, crcs[k]);
    c.bytes(f.name);
    c.p += f.size();
  }
  const uint8_t* directory = c.p;
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    c.u32(kCentral);
    c.u16(kVersion);  // made by
    common(c, f, crcs[k]);
    c.u16(0);  // comment
    c.u16(0);  // disk number start
    c.u16(0);  // internal attributes
    c.u32(0);  // external attributes
    c.u32(offsets[k]);
    c.bytes(f.name);
  }
  const uint32_t cd_size = static_cast<uint32_t>(c.p - directory);
  const uint32_t cd_offset = static_cast<uint32_t>(directory - out);
  const uint16_t count = static_cast<uint16_t>(files.size());
  c.u32(kEnd);
  c.u16(0);  // this disk
  c.u16(0);  // disk of the central directory
  c.u16(count);
  c.u16(count);
  c.u32(cd_size);
  c.u32(cd_offset);
  c.u16(0);  // comment
}

}  // namespace exporter
