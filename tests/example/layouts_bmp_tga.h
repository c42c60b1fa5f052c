// BMP and TGA files written by hand, byte by byte, in the stored layouts
// that the example host reads or refuses: every header version, pixel size,
// colour table, bit-field layout, row order and corner of origin, RLE data,
// and the helpers that damage a written file (a field patched, the file
// cut).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "example/files.h"

namespace layouts {

using examplefiles::Pixels;
using FileBytes = std::vector<uint8_t>;
using Rgb = std::array<uint8_t, 3>;

// Appends v as `bytes` little-endian bytes.
inline void putLe(FileBytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Pixel i of 8-bit samples as R G B (a gray sample repeated).
inline Rgb rgbAt(const Pixels& p, size_t i) {
  const uint16_t* s = &p.v[i * p.channels];
  return p.channels >= 3 ? Rgb{uint8_t(s[0]), uint8_t(s[1]), uint8_t(s[2])}
                         : Rgb{uint8_t(s[0]), uint8_t(s[0]), uint8_t(s[0])};
}

// The distinct colours of the pixels, sorted, and each pixel's place among
// them: a colour table and the indices into it.
struct Indexed {
  std::vector<Rgb> colours;
  std::vector<uint32_t> index;
};
inline Indexed indexed(const Pixels& p) {
  std::map<Rgb, uint32_t> at;
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) at[rgbAt(p, i)] = 0;
  Indexed out;
  for (auto& [c, k] : at) k = uint32_t(out.colours.size()), out.colours.push_back(c);
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) out.index.push_back(at[rgbAt(p, i)]);
  return out;
}

// An 8-bit sample as a field of `bits` bits: scaled to the field's largest
// value, rounded down.
inline uint32_t fieldOf(uint8_t v, int bits) { return uint32_t(v * ((uint64_t(1) << bits) - 1) / 255); }

// The lowest set bit of a mask and the number of bits it spans.
inline int shiftOf(uint32_t mask) { return mask == 0 ? 0 : __builtin_ctz(mask); }
inline int widthOf(uint32_t mask) { return mask == 0 ? 0 : 32 - __builtin_clz(mask) - shiftOf(mask); }

// A colour packed into R, G and B bit fields.
inline uint32_t packed(const Rgb& c, const std::array<uint32_t, 3>& masks) {
  uint32_t v = 0;
  for (int k = 0; k < 3; ++k) v |= fieldOf(c[k], widthOf(masks[k])) << shiftOf(masks[k]);
  return v;
}

inline const std::array<uint32_t, 3> kMasks555 = {0x7C00, 0x03E0, 0x001F};
inline const std::array<uint32_t, 3> kMasks888 = {0xFF0000, 0xFF00, 0xFF};

// Gray 8-bit pixels in colour, three different channels (v, 255 - v,
// 5v mod 256) so that B G R read as R G B shows; their levels first kept
// to `bits` bits (and widened back), so that there are at most 2^bits
// colours.
inline Pixels coloured(const Pixels& gray, int bits = 8) {
  Pixels out{gray.w, gray.h, 3, 8, {}};
  const int top = (1 << bits) - 1;
  for (uint16_t g : gray.v) {
    const int v = (g >> (8 - bits)) * 255 / top;
    out.v.insert(out.v.end(), {uint16_t(v), uint16_t(255 - v), uint16_t((v * 5) & 255)});
  }
  return out;
}

// The gray a reader gives pixels stored in the masks' bit fields: each
// channel kept to its field's width (fieldOf), scaled back to 0-255 as a
// double, then 0.299 r + 0.587 g + 0.114 b over 255. For 8-bit fields it
// is the gray of the pixels themselves.
inline std::vector<float> grayOfFields(const Pixels& p, const std::array<uint32_t, 3>& masks) {
  std::vector<float> out;
  for (size_t i = 0; i < size_t(p.w) * p.h; ++i) {
    const Rgb c = rgbAt(p, i);
    double s[3];
    for (int k = 0; k < 3; ++k) {
      const int bits = widthOf(masks[k]);
      s[k] = fieldOf(c[k], bits) * (255.0 / double((uint64_t(1) << bits) - 1));
    }
    out.push_back(float((0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2]) / 255.0));
  }
  return out;
}

// Writes bytes to path, or damages a written file: a little-endian field of
// `bytes` bytes at `at` set to v, or the file cut to its first n bytes.
inline void writeBytes(const std::string& path, const FileBytes& bytes) { testsupport::writeFile(path, bytes); }
inline void patchLe(const std::string& path, size_t at, uint64_t v, int bytes) {
  const std::string s = testsupport::readFile(path);
  FileBytes b(s.begin(), s.end());
  for (int i = 0; i < bytes; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
  writeBytes(path, b);
}
inline void cutTo(const std::string& path, size_t n) {
  const std::string s = testsupport::readFile(path);
  writeBytes(path, FileBytes(s.begin(), s.begin() + long(std::min(n, s.size()))));
}

// Damage done to a written file, as a step of a table of refusals: a field
// patched as patchLe does, or the file cut to keep(its size) bytes.
using Damage = std::function<void(const std::string& path)>;
inline Damage patched(size_t at, uint64_t v, int bytes) {
  return [=](const std::string& path) { patchLe(path, at, v, bytes); };
}
inline Damage cut(std::function<size_t(size_t)> keep) {
  return [=](const std::string& path) { cutTo(path, keep(testsupport::readFile(path).size())); };
}

// ---- BMP ----

struct BmpOptions {
  uint32_t bpp = 24;
  uint32_t headerSize = 40;  // 12 (OS/2 1.x), 40, 52, 56, 108, 124; any other writes zeros after the 40 bytes' fields
  bool topDown = false;      // a negative height: rows stored top to bottom
  uint32_t compression = 0;  // 0 none, 1 RLE8, 2 RLE4, 3 bit fields; others write the pixels as with 0
  // R, G, B masks: the pixels' fields with compression 3 (after a 40-byte
  // header, else in it), and written in headers of 52 bytes or more anyway.
  std::array<uint32_t, 3> masks = {0, 0, 0};
  int paletteEntries = -1;   // colour-table entries written; -1 for 2^bpp (bpp <= 8)
  uint32_t coloursUsed = 0;  // the header's count of colours used
  uint32_t gap = 0;          // bytes between the colour table and the pixel data
  uint16_t planes = 1;
};

// Where a BMP's colour table starts: after both headers and the masks that
// follow a 40-byte header with bit fields.
inline size_t bmpTableAt(const BmpOptions& o) {
  return 14 + o.headerSize + (o.headerSize == 40 && o.compression == 3 ? 12 : 0);
}

// RLE8 rows (runs of one index up to 255 long, then end of line; end of
// bitmap last) or RLE4 rows (runs of one index, two per byte).
inline FileBytes bmpRle(const std::vector<uint32_t>& index, uint32_t w, uint32_t h, bool four) {
  FileBytes out;
  for (uint32_t i = 0; i < h; ++i) {
    const uint32_t* row = &index[size_t(h - 1 - i) * w];
    for (uint32_t x = 0; x < w;) {
      uint32_t n = 1;
      while (x + n < w && n < 255 && row[x + n] == row[x]) ++n;
      out.push_back(uint8_t(n));
      out.push_back(uint8_t(four ? row[x] << 4 | row[x] : row[x]));
      x += n;
    }
    out.insert(out.end(), {0, 0});
  }
  out.insert(out.end(), {0, 1});
  return out;
}

// The stored rows: indices for bpp <= 8, packed from each byte's high bits;
// bit fields for 16 and 32 (5-5-5 and 8-8-8 without compression 3); B G R
// for 24; zeros for any other pixel size. Each row padded to 4 bytes.
inline FileBytes bmpRows(const Pixels& p, const BmpOptions& o, const std::vector<uint32_t>& index) {
  const size_t stride = (size_t(p.w) * o.bpp + 31) / 32 * 4;
  const std::array<uint32_t, 3> masks = o.compression == 3 ? o.masks : o.bpp == 16 ? kMasks555 : kMasks888;
  FileBytes out;
  for (uint32_t i = 0; i < p.h; ++i) {
    const uint32_t y = o.topDown ? i : p.h - 1 - i;
    FileBytes row(stride, 0);
    for (uint32_t x = 0; x < p.w; ++x) {
      const size_t at = size_t(y) * p.w + x;
      const Rgb c = rgbAt(p, at);
      if (o.bpp >= 1 && o.bpp <= 8) {
        const size_t bit = size_t(x) * o.bpp;
        row[bit / 8] |= uint8_t(index[at] << (8 - o.bpp - bit % 8));
      } else if (o.bpp == 24) {
        row[3 * x] = c[2], row[3 * x + 1] = c[1], row[3 * x + 2] = c[0];
      } else if (o.bpp == 16 || o.bpp == 32) {
        // An alpha-like pattern in the bits no mask covers, which the reader ignores.
        const uint32_t unused = ~(masks[0] | masks[1] | masks[2]) & uint32_t(at * 0x9E3779B1u);
        const uint32_t v = packed(c, masks) | unused;
        for (uint32_t k = 0; k < o.bpp / 8; ++k) row[o.bpp / 8 * x + k] = uint8_t(v >> (8 * k));
      }
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// A BMP of the pixels (gray or RGB, 8-bit). With bpp <= 8 its colour table
// holds the pixels' distinct colours, sorted, then black entries up to
// paletteEntries; there must be no more distinct colours than 2^bpp.
inline void writeBmp(const std::string& path, const Pixels& p, const BmpOptions& o = {}) {
  const Indexed ix = indexed(p);
  if (o.bpp <= 8 && o.bpp > 0 && ix.colours.size() > (size_t(1) << o.bpp))
    throw std::runtime_error("too many colours for " + std::to_string(o.bpp) + " bits per pixel");
  FileBytes pixels = o.compression == 1 || o.compression == 2 ? bmpRle(ix.index, p.w, p.h, o.compression == 2)
                                                              : bmpRows(p, o, ix.index);
  const size_t entries = o.bpp > 8 ? 0 : o.paletteEntries >= 0 ? size_t(o.paletteEntries) : size_t(1) << o.bpp;
  const size_t entry = o.headerSize == 12 ? 3 : 4;
  const size_t offset = bmpTableAt(o) + entries * entry + o.gap;

  FileBytes out = {'B', 'M'};
  putLe(out, offset + pixels.size(), 4);
  putLe(out, 0, 4);
  putLe(out, offset, 4);
  putLe(out, o.headerSize, 4);
  if (o.headerSize == 12) {
    putLe(out, p.w, 2), putLe(out, p.h, 2), putLe(out, o.planes, 2), putLe(out, o.bpp, 2);
  } else {
    putLe(out, p.w, 4);
    putLe(out, o.topDown ? uint32_t(-int32_t(p.h)) : p.h, 4);
    putLe(out, o.planes, 2), putLe(out, o.bpp, 2);
    putLe(out, o.compression, 4);
    putLe(out, pixels.size(), 4);
    putLe(out, 2835, 4), putLe(out, 2835, 4);  // 72 dpi
    putLe(out, o.coloursUsed, 4);
    putLe(out, 0, 4);
    const size_t end = 14 + o.headerSize;
    if (o.headerSize >= 52 || (o.headerSize == 40 && o.compression == 3))
      for (uint32_t m : o.masks) putLe(out, m, 4);
    if (o.headerSize >= 56) putLe(out, 0xFF000000u, 4);  // alpha
    if (o.headerSize >= 108) putLe(out, 0x73524742, 4);  // 'sRGB'
    while (out.size() < end) out.push_back(0);           // end points, gamma, intent, profile
  }
  for (size_t i = 0; i < entries; ++i) {
    const Rgb c = i < ix.colours.size() ? ix.colours[i] : Rgb{0, 0, 0};
    out.insert(out.end(), {c[2], c[1], c[0]});
    if (entry == 4) out.push_back(0);
  }
  out.insert(out.end(), o.gap, 0xAB);
  out.insert(out.end(), pixels.begin(), pixels.end());
  writeBytes(path, out);
}

// ---- TGA ----

struct TgaOptions {
  uint8_t type = 2;        // 1 colour-mapped, 2 true colour, 3 gray; 9, 10, 11 the same RLE-compressed; 32, 33
  uint8_t depth = 24;      // bits per pixel (per index when colour-mapped)
  uint8_t descriptor = 0;  // bit 4 right to left, bit 5 top to bottom, bits 0-3 alpha bits, bits 6-7 interleaving
  uint8_t idLength = 0;    // bytes of image ID
  bool colourMap = false;  // a colour map, also on a true-colour or gray image (always on a colour-mapped one)
  uint16_t mapFirst = 0;   // the first entry's index
  int mapLength = -1;      // entries written: -1 for the pixels' distinct colours (5 on other images)
  uint8_t mapBits = 24;    // 15, 16, 24 or 32
  uint8_t overrun = 0;     // pixels that the last RLE packet claims past the image's end
};

// A colour of 15 or 16 bits (5-5-5 little-endian; the top bit set in
// `top`, which a reader ignores), 24 (B G R) or 32 (B G R A).
inline void putTgaColour(FileBytes& out, const Rgb& c, int bits, uint8_t top) {
  if (bits <= 16) return putLe(out, packed(c, kMasks555) | uint32_t(top & 1) << 15, 2);
  out.insert(out.end(), {c[2], c[1], c[0]});
  if (bits == 32) out.push_back(top);
}

// RLE packets of the stored pixels (each `bytes` long) as one stream: a
// run for two or more equal pixels, else raw pixels, up to 128 a packet,
// so that packets run on across rows. The last pixel alone in a run
// packet that claims `overrun` pixels more.
inline FileBytes tgaRle(const FileBytes& px, size_t bytes, uint8_t overrun) {
  const size_t n = px.size() / bytes - (overrun ? 1 : 0);
  const uint8_t* at = px.data();
  auto same = [&](size_t i, size_t j) { return std::equal(at + i * bytes, at + (i + 1) * bytes, at + j * bytes); };
  FileBytes out;
  for (size_t i = 0; i < n;) {
    size_t k = 1;
    if (i + 1 < n && same(i, i + 1)) {
      while (i + k < n && k < 128 && same(i, i + k)) ++k;
      out.push_back(uint8_t(0x80 | (k - 1)));
      out.insert(out.end(), at + i * bytes, at + (i + 1) * bytes);
    } else {
      while (i + k < n && k < 128 && !(i + k + 1 < n && same(i + k, i + k + 1))) ++k;
      out.push_back(uint8_t(k - 1));
      out.insert(out.end(), at + i * bytes, at + (i + k) * bytes);
    }
    i += k;
  }
  if (overrun) {
    out.push_back(uint8_t(0x80 | overrun));
    out.insert(out.end(), px.end() - long(bytes), px.end());
  }
  return out;
}

// A TGA of the pixels (gray or RGB, 8-bit), stored from the corner the
// descriptor names. A colour-mapped one's map holds the pixels' distinct
// colours, sorted, from index mapFirst (cut to mapLength entries, or
// padded with black); a gray one stores the first channel (and an alpha
// byte at 16 bits).
inline void writeTga(const std::string& path, const Pixels& p, const TgaOptions& o = {}) {
  const Indexed ix = indexed(p);
  const bool mapped = (o.type & 7) == 1 || o.type == 32 || o.type == 33;
  const bool hasMap = mapped || o.colourMap;
  const size_t entries = o.mapLength >= 0 ? size_t(o.mapLength) : mapped ? ix.colours.size() : 5;
  const size_t bytes = (o.depth + 7) / 8;
  if (mapped && bytes < 4 && o.mapFirst + ix.colours.size() > (size_t(1) << (8 * bytes)))
    throw std::runtime_error("too many colours for " + std::to_string(o.depth) + "-bit indices");
  FileBytes px;
  for (uint32_t i = 0; i < p.h; ++i) {
    for (uint32_t j = 0; j < p.w; ++j) {
      const uint32_t y = o.descriptor & 0x20 ? i : p.h - 1 - i, x = o.descriptor & 0x10 ? p.w - 1 - j : j;
      const size_t at = size_t(y) * p.w + x;
      const Rgb c = rgbAt(p, at);
      const uint8_t alpha = uint8_t(at * 7);
      if (mapped)
        putLe(px, o.mapFirst + ix.index[at], int(bytes));
      else if ((o.type & 7) == 3)
        px.push_back(c[0]), px.insert(px.end(), bytes - 1, alpha);
      else
        putTgaColour(px, c, o.depth, alpha);
    }
  }
  FileBytes out = {o.idLength, uint8_t(hasMap ? 1 : 0), o.type};
  putLe(out, hasMap ? o.mapFirst : 0, 2);
  putLe(out, hasMap ? entries : 0, 2);
  out.push_back(hasMap ? o.mapBits : 0);
  putLe(out, 17, 2), putLe(out, 5, 2);  // an origin on the screen, which readers ignore
  putLe(out, p.w, 2), putLe(out, p.h, 2);
  out.push_back(o.depth), out.push_back(o.descriptor);
  for (uint8_t i = 0; i < o.idLength; ++i) out.push_back(uint8_t('A' + i % 26));
  for (size_t i = 0; hasMap && i < entries; ++i) {
    const Rgb c = mapped && i < ix.colours.size() ? ix.colours[i] : Rgb{uint8_t(40 * i), 99, uint8_t(255 - 9 * i)};
    putTgaColour(out, c, o.mapBits, uint8_t(i));
  }
  const FileBytes data = o.type >= 9 && o.type <= 11 ? tgaRle(px, bytes, o.overrun) : px;
  out.insert(out.end(), data.begin(), data.end());
  writeBytes(path, out);
}

}  // namespace layouts
