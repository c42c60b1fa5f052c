// Image files for the example host's tests, made from the sample pair: 8-bit
// gray pixels read with libpng, written back as PNG of every colour type
// and depth (libpng), binary PGM and PPM (by hand, big-endian 16-bit
// samples as the formats store them), GIF (giflib), and BMP, TGA, JPEG and
// HDR (stb), with helpers that damage a PNG chunk by chunk.
#pragma once

#include <gif_lib.h>
#include <png.h>
#include <stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/tools.h"

namespace examplefiles {

// Samples of one image, row-major, `channels` per pixel, 8 or 16 bits.
struct Pixels {
  uint32_t w = 0, h = 0, channels = 1;
  int depth = 8;
  std::vector<uint16_t> v;
};

// An 8-bit gray PNG read with libpng's simple reader.
inline Pixels readGray8(const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) throw std::runtime_error("cannot read " + path);
  img.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> bytes(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, bytes.data(), 0, nullptr)) throw std::runtime_error("cannot read " + path);
  return Pixels{img.width, img.height, 1, 8, std::vector<uint16_t>(bytes.begin(), bytes.end())};
}

// Each gray sample repeated into `channels` (a fourth one is an alpha
// pattern that the host ignores), or mapped by f.
template <class F>
Pixels remap(const Pixels& gray, uint32_t channels, int depth, F f) {
  Pixels out{gray.w, gray.h, channels, depth, {}};
  for (size_t i = 0; i < gray.v.size(); ++i)
    for (uint32_t c = 0; c < channels; ++c) out.v.push_back(c == 3 ? uint16_t((i * 7) % 256) : f(gray.v[i]));
  return out;
}
inline Pixels spread(const Pixels& gray, uint32_t channels) {
  return remap(gray, channels, 8, [](uint16_t g) { return g; });
}

// A 16-bit copy whose high and low bytes differ, so that reading the
// samples with their bytes swapped gives another image.
inline Pixels deep(const Pixels& gray, uint32_t channels) {
  return remap(gray, channels, 16, [](uint16_t g) { return uint16_t(g * 256 + ((g * 37) & 255)); });
}

inline std::vector<uint8_t> bigEndianRows(const Pixels& p) {
  std::vector<uint8_t> out;
  for (uint16_t s : p.v) {
    if (p.depth == 16) out.push_back(uint8_t(s >> 8));
    out.push_back(uint8_t(s & 255));
  }
  return out;
}

// A PNG of the samples: gray, gray with alpha, RGB or RGBA by the channel
// count, or with a palette of the 256 grays (one channel only); optionally
// Adam7-interlaced.
inline void writePng(const std::string& path, const Pixels& p, bool palette = false, bool interlaced = false) {
  static const int kTypes[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                PNG_COLOR_TYPE_RGB_ALPHA};
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (f == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) throw std::runtime_error("cannot write " + path);
  png_init_io(png, f);
  png_set_IHDR(png, info, p.w, p.h, p.depth, palette ? PNG_COLOR_TYPE_PALETTE : kTypes[p.channels],
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color grays[256];
  for (int i = 0; i < 256; ++i) grays[i] = png_color{png_byte(i), png_byte(i), png_byte(i)};
  if (palette) png_set_PLTE(png, info, grays, 256);
  png_write_info(png, info);
  std::vector<uint8_t> bytes = bigEndianRows(p);
  const size_t stride = bytes.size() / p.h;
  std::vector<png_bytep> rows(p.h);
  for (uint32_t y = 0; y < p.h; ++y) rows[y] = bytes.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// A binary PGM (one channel) or PPM (three), with the samples' largest value.
inline void writePnm(const std::string& path, const Pixels& p) {
  const std::string head = std::string(p.channels == 1 ? "P5" : "P6") + "\n" + std::to_string(p.w) + " " +
                           std::to_string(p.h) + "\n" + (p.depth == 16 ? "65535" : "255") + "\n";
  std::vector<uint8_t> bytes(head.begin(), head.end());
  const std::vector<uint8_t> body = bigEndianRows(p);
  bytes.insert(bytes.end(), body.begin(), body.end());
  testsupport::writeFile(path, bytes);
}

// BMP, TGA (RLE-compressed unless `raw`), JPEG (quality 95) or Radiance HDR
// (each sample over 255) of 8-bit samples, by the path's ending.
inline void writeStb(const std::string& path, const Pixels& p, bool raw = false) {
  const std::vector<uint8_t> bytes(p.v.begin(), p.v.end());
  const std::vector<float> values(p.v.begin(), p.v.end());
  std::vector<float> unit(values.size());
  for (size_t i = 0; i < values.size(); ++i) unit[i] = values[i] / 255.0f;
  const int w = int(p.w), h = int(p.h), c = int(p.channels);
  const std::string ext = path.substr(path.rfind('.'));
  stbi_write_tga_with_rle = raw ? 0 : 1;
  const int ok = ext == ".bmp"   ? stbi_write_bmp(path.c_str(), w, h, c, bytes.data())
                 : ext == ".tga" ? stbi_write_tga(path.c_str(), w, h, c, bytes.data())
                 : ext == ".hdr" ? stbi_write_hdr(path.c_str(), w, h, c, unit.data())
                                 : stbi_write_jpg(path.c_str(), w, h, c, bytes.data(), 95);
  stbi_write_tga_with_rle = 1;
  if (ok == 0) throw std::runtime_error("cannot write " + path);
}

// A GIF of 8-bit gray samples with a global table of the 256 grays.
inline void writeGif(const std::string& path, const Pixels& p) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  ColorMapObject* grays = GifMakeMapObject(256, nullptr);
  if (gif == nullptr || grays == nullptr) throw std::runtime_error("cannot write " + path);
  for (int i = 0; i < 256; ++i) grays->Colors[i] = GifColorType{GifByteType(i), GifByteType(i), GifByteType(i)};
  bool ok = EGifPutScreenDesc(gif, int(p.w), int(p.h), 8, 0, grays) == GIF_OK &&
            EGifPutImageDesc(gif, 0, 0, int(p.w), int(p.h), false, nullptr) == GIF_OK;
  std::vector<GifPixelType> row(p.w);
  for (uint32_t y = 0; ok && y < p.h; ++y) {
    for (uint32_t x = 0; x < p.w; ++x) row[x] = GifPixelType(p.v[size_t(y) * p.w + x]);
    ok = EGifPutLine(gif, row.data(), int(p.w)) == GIF_OK;
  }
  ok = EGifCloseFile(gif, &err) == GIF_OK && ok;
  GifFreeMapObject(grays);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

// The length field of the PNG chunk that starts at `at`.
inline uint32_t chunkLength(const std::string& png, size_t at) {
  return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 | uint32_t(uint8_t(png[at + 2])) << 8 |
         uint8_t(png[at + 3]);
}

// The byte offset of the first chunk of a type in a PNG file (its length
// field), or npos.
inline size_t chunkAt(const std::string& png, const char type[4]) {
  for (size_t at = 8; at + 12 <= png.size(); at += 12 + size_t(chunkLength(png, at)))
    if (png.compare(at + 4, 4, type, 4) == 0) return at;
  return std::string::npos;
}

// A big-endian 32-bit number as four bytes.
inline std::string bigEndian32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (24 - 8 * i));
  return s;
}

// The PNG with a chunk's data replaced, its length and checksum made to
// match.
inline std::string withChunkData(const std::string& png, const char type[4], const std::string& data) {
  const size_t at = chunkAt(png, type);
  const std::string chunk = std::string(type, 4) + data;
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  return png.substr(0, at) + bigEndian32(uint32_t(data.size())) + chunk + bigEndian32(uint32_t(crc)) +
         png.substr(at + 12 + chunkLength(png, at));
}

// A PNG whose header claims w x h pixels.
inline std::string withSize(const std::string& png, uint32_t w, uint32_t h) {
  const size_t ihdr = chunkAt(png, "IHDR");
  return withChunkData(png, "IHDR", bigEndian32(w) + bigEndian32(h) + png.substr(ihdr + 16, 5));
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace examplefiles
