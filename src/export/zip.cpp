#include "export/zip.h"

#include <array>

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

}  // namespace

uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint64_t zipLength(std::span<const File> files) {
  uint64_t n = 22;
  for (const File& f : files) n += 76 + 2 * uint64_t{f.name.size()} + f.data.size();
  return n;
}

Status zipStore(Text& w, std::span<const File> files) {
  // Every offset and size is below the length of the local entries plus the
  // central directory, so that total bounds them all.
  if (files.size() > kMaxFiles || zipLength(files) - 22 > 0xFFFFFFFFu) return Error::ArchiveTooLarge;
  for (const File& f : files)
    if (f.name.size() > 0xFFFF) return Error::ArchiveTooLarge;

  uint32_t crcs[kMaxFiles];
  uint32_t offsets[kMaxFiles];
  uint32_t offset = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    const uint32_t size = static_cast<uint32_t>(f.data.size());
    const uint16_t name_len = static_cast<uint16_t>(f.name.size());
    crcs[k] = crc32(f.data);
    offsets[k] = offset;
    TVK_TRY(w.le32(kLocal));
    TVK_TRY(w.le16(kVersion));
    TVK_TRY(w.le16(nameFlags(f.name)));
    TVK_TRY(w.le16(0));  // stored
    TVK_TRY(w.le16(0));  // time
    TVK_TRY(w.le16(0));  // date
    TVK_TRY(w.le32(crcs[k]));
    TVK_TRY(w.le32(size));
    TVK_TRY(w.le32(size));
    TVK_TRY(w.le16(name_len));
    TVK_TRY(w.le16(0));  // extra field
    TVK_TRY(w.put(f.name));
    TVK_TRY(w.put(f.data));
    offset += 30 + name_len + size;
  }
  uint32_t cd_size = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const File& f = files[k];
    const uint32_t size = static_cast<uint32_t>(f.data.size());
    const uint16_t name_len = static_cast<uint16_t>(f.name.size());
    TVK_TRY(w.le32(kCentral));
    TVK_TRY(w.le16(kVersion));  // made by
    TVK_TRY(w.le16(kVersion));  // needed to extract
    TVK_TRY(w.le16(nameFlags(f.name)));
    TVK_TRY(w.le16(0));         // stored
    TVK_TRY(w.le16(0));         // time
    TVK_TRY(w.le16(0));         // date
    TVK_TRY(w.le32(crcs[k]));
    TVK_TRY(w.le32(size));
    TVK_TRY(w.le32(size));
    TVK_TRY(w.le16(name_len));
    TVK_TRY(w.le16(0));  // extra field
    TVK_TRY(w.le16(0));  // comment
    TVK_TRY(w.le16(0));  // disk number start
    TVK_TRY(w.le16(0));  // internal attributes
    TVK_TRY(w.le32(0));  // external attributes
    TVK_TRY(w.le32(offsets[k]));
    TVK_TRY(w.put(f.name));
    cd_size += 46 + name_len;
  }
  const uint16_t count = static_cast<uint16_t>(files.size());
  TVK_TRY(w.le32(kEnd));
  TVK_TRY(w.le16(0));  // this disk
  TVK_TRY(w.le16(0));  // disk of the central directory
  TVK_TRY(w.le16(count));
  TVK_TRY(w.le16(count));
  TVK_TRY(w.le32(cd_size));
  TVK_TRY(w.le32(offset));
  return w.le16(0);  // comment
}

}  // namespace exporter
