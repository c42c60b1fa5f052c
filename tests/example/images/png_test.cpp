// PNG: every colour type and bit depth, interlaced or not, read as the gray
// of its samples; an Exif orientation that turns the image refused by name;
// sizes checked from the header, also past libpng's own limit.
#include "example/images/readers.h"

namespace {

using namespace examplereaders;
using examplefiles::bytesOf;
using examplefiles::withSize;
using testsupport::ScratchDir;

// The block's gray levels kept to `depth` bits and widened back to 8 as a
// PNG reader widens them (bit replication: level * 255 / (2^depth - 1)).
Pixels quantised(const Pixels& p, int depth) {
  Pixels out = p;
  const int top = (1 << depth) - 1;
  for (uint16_t& v : out.v) v = uint16_t((v >> (8 - depth)) * 255 / top);
  return out;
}

struct PngLayout {
  const char* name;
  int type;   // PNG colour type
  int depth;  // bits per sample (per index for a palette)
  bool interlaced = false;
};

// Writes the block as a PNG of the layout, with an eXIf chunk of the given
// orientation when it is not 0; returns the gray the host must read.
std::vector<float> writeLayout(const std::string& path, const PngLayout& l, int exif = 0) {
  const Pixels block = sampleBlock();
  const bool palette = l.type == PNG_COLOR_TYPE_PALETTE;
  const int channels = l.type == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : l.type == PNG_COLOR_TYPE_RGB ? 3
                       : l.type == PNG_COLOR_TYPE_GRAY_ALPHA                                  ? 2
                                                                                              : 1;
  const Pixels levels = l.depth < 8 ? quantised(block, l.depth) : block;
  // Samples in the file: levels, 16-bit copies, or palette indices.
  std::vector<uint32_t> samples;
  for (size_t i = 0; i < levels.v.size(); ++i) {
    const uint32_t g = levels.v[i];
    const uint32_t stored = palette || l.depth < 8 ? block.v[i] >> (8 - l.depth) : l.depth == 16 ? g * 257 : g;
    for (int c = 0; c < channels; ++c) samples.push_back((c == 1 && channels == 2) || c == 3 ? (i * 7) & 0xFF : stored);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (f == nullptr || setjmp(png_jmpbuf(png))) throw std::runtime_error("cannot write " + path);
  png_init_io(png, f);
  png_set_IHDR(png, info, block.w, block.h, l.depth, l.type, l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> grays;
  for (int k = 0; palette && k < (1 << l.depth); ++k) {
    const png_byte v = png_byte(k * 255 / ((1 << l.depth) - 1));
    grays.push_back(png_color{v, v, v});
  }
  if (palette) png_set_PLTE(png, info, grays.data(), int(grays.size()));
  std::vector<uint8_t> exif_data;
  if (exif != 0) {
    // A big-endian TIFF header and one directory: Orientation.
    exif_data = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(exif), 0, 0, 0, 0, 0, 0};
    png_set_eXIf_1(png, info, png_uint_32(exif_data.size()), exif_data.data());
  }
  png_write_info(png, info);
  // Rows of big-endian samples, those under 8 bits packed from the high bit.
  const size_t per_row = size_t(block.w) * channels;
  std::vector<std::vector<uint8_t>> rows(block.h);
  for (uint32_t y = 0; y < block.h; ++y) {
    std::vector<uint8_t>& r = rows[y];
    r.assign((per_row * l.depth + 7) / 8, 0);
    for (size_t i = 0; i < per_row; ++i) {
      const uint32_t s = samples[y * per_row + i];
      if (l.depth == 16) {
        r[2 * i] = uint8_t(s >> 8), r[2 * i + 1] = uint8_t(s);
      } else {
        const size_t bit = i * l.depth;
        r[bit / 8] |= uint8_t(s << (8 - l.depth - bit % 8));
      }
    }
  }
  std::vector<png_bytep> pointers;
  for (auto& r : rows) pointers.push_back(r.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  Pixels expected = l.depth < 8 ? levels : block;
  if (l.depth == 16) {
    expected.depth = 16;
    for (uint16_t& v : expected.v) v = uint16_t(v * 257);
  }
  return grayOf(expected);
}

TEST(PngLayouts, EveryColourTypeAndDepthReadsAsItsGray) {
  const PngLayout layouts[] = {
      {"gray 1-bit", PNG_COLOR_TYPE_GRAY, 1},
      {"gray 2-bit", PNG_COLOR_TYPE_GRAY, 2},
      {"gray 4-bit", PNG_COLOR_TYPE_GRAY, 4},
      {"gray 8-bit", PNG_COLOR_TYPE_GRAY, 8},
      {"gray 16-bit", PNG_COLOR_TYPE_GRAY, 16},
      {"gray 4-bit interlaced", PNG_COLOR_TYPE_GRAY, 4, true},
      {"gray and alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
      {"gray and alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
      {"palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1},
      {"palette 2-bit", PNG_COLOR_TYPE_PALETTE, 2},
      {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4},
      {"palette 8-bit interlaced", PNG_COLOR_TYPE_PALETTE, 8, true},
      {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8},
      {"RGB 16-bit interlaced", PNG_COLOR_TYPE_RGB, 16, true},
      {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8},
      {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16},
  };
  ScratchDir dir;
  for (const PngLayout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::vector<float> expected = writeLayout(dir / "layout.png", l);
    expectReads(dir / "layout.png", 40, 24, expected);
  }
}

TEST(PngLayouts, AnExifOrientationThatTurnsTheImageIsRefusedByName) {
  ScratchDir dir;
  const PngLayout gray = {"gray", PNG_COLOR_TYPE_GRAY, 8};
  const std::vector<float> expected = writeLayout(dir / "upright.png", gray, SHOWN_AS_STORED);
  EXPECT_EQ(decode(dir / "upright.png").px, expected);
  for (int shown : {SHOWN_MIRRORED, SHOWN_TURNED_RIGHT, SHOWN_TURNED_LEFT}) {
    writeLayout(dir / "turned.png", gray, shown);
    expectRefused(dir / "turned.png", -1,
                  "it is a PNG this program does not read: its Exif data says it is shown turned or mirrored "
                  "(orientation " + std::to_string(shown) + ")");
  }
}

TEST(PngLayouts, SizesAreReadFromTheHeaderFirst) {
  ScratchDir dir;
  writeLayout(dir / "block.png", {"gray", PNG_COLOR_TYPE_GRAY, 8});
  const std::string png = testsupport::readFile(dir / "block.png");
  const struct {
    uint32_t w, h;
    int rc;
    const char* says;
  } cases[] = {
      {0, 24, -1, "it has no pixels"},
      {6, 24, -1, "it is 6 x 24 px; each side needs at least 8 px"},
      // Past libpng's own limit of a million pixels a side, which it would
      // call corrupt.
      {2000000, 8, -1, "it is 2000000 x 8 px; the engine takes no side longer than 524272 px"},
      // Larger than every device holds: the device must be asked first.
      {3000, 3000, READ_ASK_DEVICE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    testsupport::writeFile(dir / "sized.png", bytesOf(withSize(png, c.w, c.h)));
    expectRefused(dir / "sized.png", c.rc, c.says);
  }
  // Within the device's room, a header larger than its file could hold at
  // deflate's best is cut short.
  testsupport::writeFile(dir / "sized.png", bytesOf(withSize(png, 3000, 3000)));
  expectRefused(dir / "sized.png", -1, "it is cut short", deviceOf(10000000));
}

}  // namespace
