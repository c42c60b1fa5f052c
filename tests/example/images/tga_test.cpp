// TGA: colour-mapped, true-colour and gray images of every depth, raw and
// RLE, from each of the four corners, read as the gray of their pixels; the
// files stb_image_write makes read as their PNG twins; which headers are
// taken for a TGA's, which has no signature; every other layout refused by
// name, and damaged, cut or empty files refused with what is wrong.
#include <functional>

#include "example/images/readers.h"
#include "example/layouts_bmp_tga.h"

namespace {

using namespace examplereaders;
using namespace layouts;
using testsupport::ScratchDir;

// A block that is not square, so that a turned or mirrored reading shows.
constexpr uint32_t kW = 37, kH = 23;

// Every test starts from this 37 x 23 block; since it is not square, a wrong row order or corner
// changes where each gray lands.
Pixels grayBlock() { return sampleBlock(kW, kH); }
// coloured keeps each level to `bits` bits, so bits 1 gives at most 2 colours and bits 4 at most
// 16, which keeps an 8-bit map starting at index 200 within 256 entries.
Pixels colourBlock(int bits = 8) { return coloured(grayBlock(), bits); }

TEST(TgaLayouts, EveryHonouredFieldReadsAsItsGray) {
  const Pixels rgb = colourBlock(), c1 = colourBlock(1), c4 = colourBlock(4), gray = grayBlock();
  // g555 is the gray expected when colours are stored in 5-bit fields, as 15- and 16-bit pixels or
  // map entries are. For example, a channel of 200 becomes 200*31/255 = 24, which widens back to
  // 24*255/31 ≈ 197.4.
  const std::vector<float> g = grayOf(rgb), g555 = grayOfFields(rgb, kMasks555);
  // Descriptor bit 0x20 stores rows top to bottom and bit 0x10 stores them right to left. Its low
  // four bits give the count of alpha bits, so 0x38 means from the top right with 8 alpha bits.
  // Cases with 5-5-5 pixels or map entries expect g555.
  const struct {
    const char* name;
    Pixels p;
    TgaOptions o;
    // Grays in the block's own row order, whatever corner the file starts from. The map written on
    // a true-colour or gray image holds 5 unused entries that the reader has to skip.
    std::vector<float> want;
  } cases[] = {
      {"24 bpp from the bottom left", rgb, {}, g},
      {"24 bpp from the top left", rgb, {.descriptor = 0x20}, g},
      {"24 bpp from the bottom right", rgb, {.descriptor = 0x10}, g},
      {"24 bpp from the top right", rgb, {.descriptor = 0x30}, g},
      {"32 bpp, 8 alpha bits", rgb, {.depth = 32, .descriptor = 0x28}, g},
      {"16 bpp, 1 alpha bit", rgb, {.depth = 16, .descriptor = 0x01}, g555},
      {"15 bpp", rgb, {.depth = 15}, g555},
      {"RLE 24 bpp", rgb, {.type = 10}, g},
      {"RLE 24 bpp of 2 colours, runs across rows", c1, {.type = 10, .descriptor = 0x20}, grayOf(c1)},
      {"RLE 16 bpp from the bottom right", rgb, {.type = 10, .depth = 16, .descriptor = 0x10}, g555},
      {"RLE 32 bpp from the top right", rgb, {.type = 10, .depth = 32, .descriptor = 0x38}, g},
      {"gray 8", gray, {.type = 3, .depth = 8}, grayOf(gray)},
      {"gray 16 with alpha, from the top left", gray, {.type = 3, .depth = 16, .descriptor = 0x28}, grayOf(gray)},
      {"RLE gray from the top right", gray, {.type = 11, .depth = 8, .descriptor = 0x30}, grayOf(gray)},
      {"mapped, 24-bit entries", rgb, {.type = 1, .depth = 8}, g},
      {"mapped, 32-bit entries from 7", rgb, {.type = 1, .depth = 8, .mapFirst = 7, .mapBits = 32}, g},
      {"mapped, 15-bit entries from 200",
       c4,
       {.type = 1, .depth = 8, .mapFirst = 200, .mapBits = 15},
       grayOfFields(c4, kMasks555)},
      {"mapped, 16-bit entries from 1",
       c4,
       {.type = 1, .depth = 8, .mapFirst = 1, .mapBits = 16},
       grayOfFields(c4, kMasks555)},
      {"mapped, 16-bit indices from 300", rgb, {.type = 1, .depth = 16, .mapFirst = 300}, g},
      {"RLE mapped", rgb, {.type = 9, .depth = 8}, g},
      {"RLE mapped, 16-bit indices from the top right",
       rgb,
       {.type = 9, .depth = 16, .descriptor = 0x30, .mapFirst = 1000},
       g},
      {"an ID field", rgb, {.idLength = 11}, g},
      {"a colour map on a true-colour image", rgb, {.colourMap = true, .mapBits = 16}, g},
      {"an ID and a colour map on a gray image",
       gray,
       {.type = 3, .depth = 8, .idLength = 3, .colourMap = true, .mapLength = 9, .mapBits = 32},
       grayOf(gray)},
  };
  // layout.tga is rewritten for each case, so every read sees only the case just written.
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // writeTga throws when the distinct colours, counted from mapFirst, do not fit the index size,
    // so a bad table row fails here.
    writeTga(dir / "layout.tga", c.p, c.o);
    expectReads(dir / "layout.tga", kW, kH, c.want);
  }
}

TEST(TgaLayouts, StbImageWritesReadAsTheirPngTwins) {
  ScratchDir dir;
  // Gray and RGB images, each passed to writeStb with raw set and unset, give four files compared
  // against PNGs of the same pixels.
  for (uint32_t channels : {1u, 3u}) {
    for (bool raw : {true, false}) {
      const Pixels p = examplefiles::spread(grayBlock(), channels);
      examplefiles::writeStb(dir / "twin.tga", p, raw);
      examplefiles::writePng(dir / "twin.png", p);
      const Read tga = decode(dir / "twin.tga"), png = decode(dir / "twin.png");
      // ASSERT_EQ ends the test on a failed decode, since comparing the pixels of an unread file
      // would tell nothing.
      ASSERT_EQ(tga.rc, 0) << tga.why;
      EXPECT_EQ(tga.w, png.w);
      EXPECT_EQ(tga.px, png.px) << channels << " channels, raw " << raw;
    }
  }
}

TEST(TgaHeaders, OnlyATgaHeaderLooksLikeOne) {
  // A gray image's header, changed at one byte.
  const FileBytes gray = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 37, 0, 23, 0, 8, 0};
  // The header bytes follow writeTga's order: 0 the ID length, 1 the colour-map type, 2 the image
  // type, 3-4 the first map entry, 5-6 the map length, 7 the entry bits, 12-13 the width, 14-15
  // the height, 16 the depth and 17 the descriptor.
  auto with = [&](size_t at, uint8_t v) {
    FileBytes b = gray;
    b[at] = v;
    return b;
  };
  // Plain text longer than a header must not be taken for one.
  const std::string text = "Name:\tbash\nUmask:\t0022\nState:\tR (running)\n";
  const struct {
    const char* name;
    FileBytes head;
    bool looks;
  } cases[] = {
      {"a gray image", gray, true},
      {"no pixels", with(12, 0), true},
      {"RLE colour-mapped, 32-bit entries", {0, 1, 9, 0, 0, 2, 0, 32, 0, 0, 0, 0, 8, 0, 8, 0, 8, 0}, true},
      {"17 bytes", FileBytes(gray.begin(), gray.end() - 1), false},
      {"zeros", FileBytes(18, 0), false},
      {"text", FileBytes(text.begin(), text.end()), false},
      {"colour-map type 2", with(1, 2), false},
      {"image type 4", with(2, 4), false},
      {"colour-mapped without a map", with(2, 1), false},
      {"a map of 8-bit entries", {0, 1, 2, 0, 0, 2, 0, 8, 0, 0, 0, 0, 8, 0, 8, 0, 24, 0}, false},
      {"12 bits per pixel", with(16, 12), false},
  };
  // looks_like_tga returns nonzero for a header it takes, so it is compared here as a bool. A
  // width of 0 still passes this check; the reader refuses such a file later, with its own
  // message.
  for (const auto& c : cases) EXPECT_EQ(looks_like_tga(c.head.data(), c.head.size()) != 0, c.looks) << c.name;
}

using Refusal = examplereaders::Refusal<TgaOptions>;

// This prefix starts each message for a layout the reader recognises but does not decode.
const std::string kNotRead = "it is a TGA this program does not read: ";

TEST(TgaRefusals, EachIsRefusedWithWhatIsWrong) {
  // n is the colour block's count of distinct colours. Writing n - 1 map entries leaves the
  // largest index without an entry.
  const int n = int(indexed(colourBlock()).colours.size());
  // Each row gives the name, options, damage, expected return code and message, then optional
  // pixels and device room. Patching bytes 3-4 to 6 after writing indices from 5 leaves index 5
  // below the first entry. The 4-byte patch at 12 sets both width and height to 4000. Cutting to
  // 30 bytes keeps 12 of a 20-byte ID, and cutting to 18 + 10 keeps 10 bytes of the map.
  const Refusal cases[] = {
      {"Huffman and delta", {.type = 32, .depth = 8}, {}, -1, kNotRead + "it is Huffman- and delta-compressed"},
      {"quadtree", {.type = 33, .depth = 8}, {}, -1, kNotRead + "it is quadtree-compressed"},
      {"two-way interleaved", {.descriptor = 0x40}, {}, -1, kNotRead + "its rows are interleaved"},
      {"four-way interleaved", {.descriptor = 0x80}, {}, -1, kNotRead + "its rows are interleaved"},
      {"24-bit indices",
       {.type = 1, .depth = 24},
       {},
       -1,
       kNotRead + "it is a colour-mapped image of 24 bits per pixel"},
      {"8-bit true colour",
       {.type = 2, .depth = 8},
       {},
       -1,
       kNotRead + "it is a true-colour image of 8 bits per pixel"},
      {"24-bit gray", {.type = 11, .depth = 24}, {}, -1, kNotRead + "it is a gray image of 24 bits per pixel"},
      {"index past the map", {.type = 1, .depth = 8, .mapLength = n - 1}, {}, -1, WHY_PALETTE},
      {"index below the first", {.type = 1, .depth = 8, .mapFirst = 5}, patched(3, 6, 2), -1, WHY_PALETTE},
      {"RLE packet past the end",
       {.type = 10, .overrun = 3},
       {},
       -1,
       "it is corrupt (an RLE packet runs past the image's last pixel)"},
      {"width 0", {}, patched(12, 0, 2), -1, "it has no pixels: its header gives a size of 0 x 23 px"},
      {"height 0", {.type = 10}, patched(14, 0, 2), -1, "it has no pixels: its header gives a size of 37 x 0 px"},
      {"a side below 8 px", {}, {}, -1, "it is 5 x 23 px; each side needs at least 8 px", coloured(sampleBlock(5, kH))},
      {"larger than every device holds", {}, patched(12, 4000 | 4000 << 16, 4), READ_ASK_DEVICE, ""},
      {"cut in the header",
       {},
       cut([](size_t) { return 17; }),
       -1,
       "it is not an image in a format this program reads"},
      {"cut in the ID", {.idLength = 20}, cut([](size_t) { return 30; }), -1, WHY_CUT_SHORT},
      {"cut in the colour map", {.type = 1, .depth = 8}, cut([](size_t) { return 18 + 10; }), -1, WHY_CUT_SHORT},
      {"cut in the pixels", {}, cut([](size_t s) { return s / 2; }), -1, WHY_CUT_SHORT},
      {"cut in the last pixel", {}, cut([](size_t s) { return s - 1; }), -1, WHY_CUT_SHORT},
      {"RLE cut in the middle", {.type = 10}, cut([](size_t s) { return s / 2; }), -1, WHY_CUT_SHORT},
      {"RLE cut in the last packet", {.type = 10}, cut([](size_t s) { return s - 1; }), -1, WHY_CUT_SHORT},
      {"RLE with more rows than the file holds",
       {.type = 10},
       patched(14, 4000, 2),
       -1,
       WHY_CUT_SHORT,
       colourBlock(),
       deviceOf(1u << 28)},
  };
  ScratchDir dir;
  for (const Refusal& c : cases) {
    // Rows that give no pixels of their own use the colour block.
    writeTga(dir / "refused.tga", c.p.value_or(colourBlock()), c.o);
    // Damage is applied after writing and before the read, so each refusal sees the file exactly
    // as damaged.
    if (c.damage) c.damage(dir / "refused.tga");
    SCOPED_TRACE(c.name);
    expectRefused(dir / "refused.tga", c.rc, c.says, c.room);
  }
}

}  // namespace
