// BMP: every header version, pixel size, colour table, bit-field layout and
// row order read as the gray of its pixels; the files stb_image_write makes
// read as their PNG twins; every other layout refused by name, and damaged,
// cut or empty files refused with what is wrong.
#include <functional>

#include "example/images/readers.h"
#include "example/layouts_bmp_tga.h"

namespace {

using namespace examplereaders;
using namespace layouts;
using testsupport::ScratchDir;

// A block of odd sides, so that every pixel size but 32 bits pads its rows,
// and not square, so that a turned or mirrored reading shows.
constexpr uint32_t kW = 37, kH = 23;

// The block in colour, its levels kept to `bits` bits.
Pixels colourBlock(int bits = 8) { return coloured(sampleBlock(kW, kH), bits); }

// The first mask of kBgr888 covers the lowest byte, while the first mask of k565 and k444 covers
// the highest bits. The table below expects grayOfFields for 5-, 6-, 4- and 10-bit fields, and
// plain grayOf for the 8-bit fields of kBgr888.
const std::array<uint32_t, 3> k565 = {0xF800, 0x07E0, 0x001F}, k444 = {0x0F00, 0x00F0, 0x000F};
const std::array<uint32_t, 3> k101010 = {0x3FF00000, 0x000FFC00, 0x000003FF}, kBgr888 = {0xFF, 0xFF00, 0xFF0000};

// Each case writes the colour block with its BMP options and expects the reader's gray to match. A
// 16 bpp file without compression 3 is expected as 5-5-5 even when its header carries other masks.
// A 32 bpp file without compression 3 reads as plain grayOf, whatever masks its header holds.
TEST(BmpLayouts, EveryHonouredFieldReadsAsItsGray) {
  const Pixels rgb = colourBlock(), c1 = colourBlock(1), c2 = colourBlock(2), c4 = colourBlock(4);
  // n is the number of colours in rgb's table. Giving paletteEntries or coloursUsed exactly n
  // leaves a table just long enough for every index in the pixels. The refusals use n - 1 so that
  // the highest index falls past the table.
  const int n = int(indexed(rgb).colours.size());
  const struct {
    const char* name;
    Pixels p;
    BmpOptions o;
    std::vector<float> want;
  } cases[] = {
      {"1 bpp", c1, {.bpp = 1}, grayOf(c1)},
      {"2 bpp, top-down", c2, {.bpp = 2, .topDown = true}, grayOf(c2)},
      {"4 bpp", c4, {.bpp = 4}, grayOf(c4)},
      {"8 bpp, 124-byte header", rgb, {.bpp = 8, .headerSize = 124}, grayOf(rgb)},
      {"8 bpp, colours used", rgb, {.bpp = 8, .paletteEntries = n, .coloursUsed = uint32_t(n)}, grayOf(rgb)},
      {"8 bpp, table shorter than 256 before the pixels", rgb, {.bpp = 8, .paletteEntries = n}, grayOf(rgb)},
      {"8 bpp, gap before the pixels", rgb, {.bpp = 8, .gap = 9}, grayOf(rgb)},
      {"OS/2 1.x, 8 bpp", rgb, {.bpp = 8, .headerSize = 12}, grayOf(rgb)},
      {"OS/2 1.x, 4 bpp", c4, {.bpp = 4, .headerSize = 12}, grayOf(c4)},
      {"OS/2 1.x, 24 bpp", rgb, {.bpp = 24, .headerSize = 12}, grayOf(rgb)},
      {"24 bpp", rgb, {}, grayOf(rgb)},
      {"24 bpp, top-down, 52-byte header, gap", rgb, {.headerSize = 52, .topDown = true, .gap = 3}, grayOf(rgb)},
      {"16 bpp", rgb, {.bpp = 16}, grayOfFields(rgb, kMasks555)},
      {"16 bpp, 124-byte header's masks unused",
       rgb,
       {.bpp = 16, .headerSize = 124, .masks = k565},
       grayOfFields(rgb, kMasks555)},
      {"16 bpp 5-6-5 after a 40-byte header",
       rgb,
       {.bpp = 16, .compression = 3, .masks = k565},
       grayOfFields(rgb, k565)},
      {"16 bpp 5-6-5, 56-byte header",
       rgb,
       {.bpp = 16, .headerSize = 56, .compression = 3, .masks = k565},
       grayOfFields(rgb, k565)},
      {"16 bpp 4-4-4, top-down",
       rgb,
       {.bpp = 16, .topDown = true, .compression = 3, .masks = k444},
       grayOfFields(rgb, k444)},
      {"32 bpp, 108-byte header's masks unused", rgb, {.bpp = 32, .headerSize = 108, .masks = kBgr888}, grayOf(rgb)},
      {"32 bpp B-G-R fields", rgb, {.bpp = 32, .compression = 3, .masks = kBgr888}, grayOf(rgb)},
      {"32 bpp 10-10-10, 124-byte header",
       rgb,
       {.bpp = 32, .headerSize = 124, .compression = 3, .masks = k101010},
       grayOfFields(rgb, k101010)},
  };
  // One scratch file is rewritten for every case, and SCOPED_TRACE names the case that fails.
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBmp(dir / "layout.bmp", c.p, c.o);
    expectReads(dir / "layout.bmp", kW, kH, c.want);
  }
}

// A 24 bpp row of 37 pixels is 111 bytes, stored as 112. Dropping the file's last byte removes
// only the final stored row's pad byte, and the read must still succeed with the full gray.
TEST(BmpLayouts, TheLastRowsPaddingMayBeMissing) {
  ScratchDir dir;
  const Pixels rgb = colourBlock();
  writeBmp(dir / "a.bmp", rgb);
  cutTo(dir / "a.bmp", testsupport::readFile(dir / "a.bmp").size() - 1);  // 37 * 3 bytes pad to 112
  const Read r = decode(dir / "a.bmp");
  ASSERT_EQ(r.rc, 0) << r.why;
  EXPECT_EQ(r.px, grayOf(rgb));
}

// The BMP written by stb_image_write is checked against the PNG reader's result for the same
// samples, once from one gray channel and once from three equal channels. The two reads must agree
// on width and pixels.
TEST(BmpLayouts, StbImageWritesReadAsTheirPngTwins) {
  ScratchDir dir;
  for (const Pixels& p : {sampleBlock(kW, kH), examplefiles::spread(sampleBlock(kW, kH), 3)}) {
    examplefiles::writeStb(dir / "twin.bmp", p);
    examplefiles::writePng(dir / "twin.png", p);
    const Read bmp = decode(dir / "twin.bmp"), png = decode(dir / "twin.png");
    ASSERT_EQ(bmp.rc, 0) << bmp.why;
    EXPECT_EQ(bmp.w, png.w);
    EXPECT_EQ(bmp.px, png.px);
  }
}

using Refusal = examplereaders::Refusal<BmpOptions>;

// Layouts that are valid but not read get this prefix. Broken files are instead expected to say
// "it is corrupt (...)", cut files WHY_CUT_SHORT, and files too small or with no pixels their
// size.
const std::string kNotRead = "it is a BMP this program does not read: ";

// Each Refusal gives a name, the writer's options, an optional damage step run on the written
// file, the expected return code, a fragment the message must contain, and optional pixels and
// room. The patched cases rewrite the standard BMP offsets: 10 is the pixel-data offset, and 18
// and 22 are the info header's width and height (2 bytes each in the 12-byte OS/2 1.x header).
TEST(BmpRefusals, EachIsRefusedWithWhatIsWrong) {
  const int n = int(indexed(colourBlock()).colours.size());
  // 37 pixels at 3 bytes are 111 bytes, rounded up to 112. So "cut in the last row" keeps s - 112
  // + 2 bytes, which leaves 2 bytes of the last stored row.
  const size_t stride = (kW * 3 + 3) / 4 * 4;
  // Worked offsets: 14 + 40 + 4 * 7 + 2 points 2 bytes into table entry 7, and 14 + 44 points into
  // the second mask after a 40-byte header. 4000 * 4000 / 37 rows give 37 x 432432 = 15999984
  // pixels, which is over everyDevice's 6710886, so READ_ASK_DEVICE is expected. With a room of 1
  // << 28 pixels, a height of 4000 passes the size check and then runs out of file.
  const Refusal cases[] = {
      {"OS/2 2.x short header", {.headerSize = 16}, {}, -1, kNotRead + "it has an OS/2 2.x header (16 bytes)"},
      {"OS/2 2.x header", {.headerSize = 64}, {}, -1, kNotRead + "it has an OS/2 2.x header (64 bytes)"},
      {"unknown header", {.headerSize = 44}, {}, -1, kNotRead + "its info header is 44 bytes long"},
      {"RLE8", {.bpp = 8, .compression = 1}, {}, -1, kNotRead + "it is RLE-compressed"},
      {"RLE4", {.bpp = 4, .compression = 2}, {}, -1, kNotRead + "it is RLE-compressed", colourBlock(4)},
      {"JPEG", {.bpp = 0, .compression = 4}, {}, -1, kNotRead + "it holds a JPEG image"},
      {"PNG", {.bpp = 0, .compression = 5}, {}, -1, kNotRead + "it holds a PNG image"},
      {"alpha bit fields", {.bpp = 32, .compression = 6}, {}, -1, kNotRead + "its compression is of kind 6"},
      {"CMYK", {.bpp = 32, .compression = 11}, {}, -1, kNotRead + "its compression is of kind 11 (CMYK)"},
      {"unknown compression", {.compression = 9}, {}, -1, kNotRead + "its compression is of kind 9"},
      {"0 bpp", {.bpp = 0}, {}, -1, kNotRead + "it has 0 bits per pixel"},
      {"64 bpp", {.bpp = 64}, {}, -1, kNotRead + "it has 64 bits per pixel"},
      {"bit fields at 24 bpp", {.bpp = 24, .compression = 3, .masks = kMasks888}, {}, -1, "it is corrupt (it has bit"},
      {"empty mask", {.bpp = 16, .compression = 3, .masks = {0x7C00, 0, 0x1F}}, {}, -1, "it is corrupt (its bit masks"},
      {"mask with a hole",
       {.bpp = 16, .compression = 3, .masks = {0xF000, 0x0F00, 0x00F3}},
       {},
       -1,
       "it is corrupt (its bit masks"},
      {"overlapping masks",
       {.bpp = 32, .compression = 3, .masks = {0xFF0000, 0x1FF00, 0xFF}},
       {},
       -1,
       "it is corrupt (its bit masks"},
      {"mask past 16 bits",
       {.bpp = 16, .headerSize = 56, .compression = 3, .masks = {0x1F0000, 0x3E0, 0x1F}},
       {},
       -1,
       "it is corrupt (its bit masks"},
      {"index past the table", {.bpp = 8, .paletteEntries = n - 1}, {}, -1, WHY_PALETTE},
      {"index past the colours used", {.bpp = 8, .coloursUsed = uint32_t(n - 1)}, {}, -1, WHY_PALETTE},
      {"offset inside the table",
       {.bpp = 8},
       patched(10, 14 + 40 + 4 * 7 + 2, 4),
       -1,
       "it is corrupt (its pixel data starts inside its colour table)"},
      {"offset inside the headers",
       {},
       patched(10, 14 + 20, 4),
       -1,
       "it is corrupt (its pixel data starts inside its headers)"},
      {"offset inside the masks",
       {.bpp = 16, .compression = 3, .masks = k565},
       patched(10, 14 + 44, 4),
       -1,
       "inside its headers"},
      {"2 planes", {.planes = 2}, {}, -1, "it is corrupt (it has 2 colour planes"},
      {"negative width", {}, patched(18, uint32_t(-int32_t(kW)), 4), -1, "it is corrupt (its width is negative)"},
      {"height 0", {}, patched(22, 0, 4), -1, "it has no pixels: its header gives a size of 37 x 0 px"},
      {"OS/2 1.x width 0", {.headerSize = 12}, patched(18, 0, 2), -1, "it has no pixels"},
      {"a side below 8 px", {}, {}, -1, "it is 37 x 6 px; each side needs at least 8 px", sampleBlock(kW, 6)},
      {"larger than every device holds", {}, patched(22, 4000 * 4000 / kW, 4), READ_ASK_DEVICE, ""},
      {"cut in the file header", {}, cut([](size_t) { return 10; }), -1, WHY_CUT_SHORT},
      {"cut in the info header", {.headerSize = 108}, cut([](size_t) { return 60; }), -1, WHY_CUT_SHORT},
      {"cut in the masks",
       {.bpp = 16, .compression = 3, .masks = k565},
       cut([](size_t) { return 60; }),
       -1,
       WHY_CUT_SHORT},
      {"cut in the colour table", {.bpp = 8}, cut([](size_t) { return 14 + 40 + 500; }), -1, WHY_CUT_SHORT},
      {"cut in the pixels", {}, cut([](size_t s) { return s / 2; }), -1, WHY_CUT_SHORT},
      {"cut in the last row", {}, cut([=](size_t s) { return s - stride + 2; }), -1, WHY_CUT_SHORT},
      {"more rows than the file holds", {}, patched(22, 4000, 4), -1, WHY_CUT_SHORT, colourBlock(), deviceOf(1u << 28)},
  };
  ScratchDir dir;
  for (const Refusal& c : cases) {
    // Cases without their own pixels use the 8-bit colour block. The damage runs after writing, so
    // it patches or cuts the layout that c.o produced.
    writeBmp(dir / "refused.bmp", c.p.value_or(colourBlock()), c.o);
    if (c.damage) c.damage(dir / "refused.bmp");
    SCOPED_TRACE(c.name);
    expectRefused(dir / "refused.bmp", c.rc, c.says, c.room);
  }
}

}  // namespace
