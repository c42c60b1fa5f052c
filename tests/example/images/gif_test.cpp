// GIF: the first frame drawn on its canvas (interlaced or not, by its own
// colour table or the global one, transparent pixels black, the canvas
// around it in the background colour), every later frame read through; the
// canvas size checked before anything is decoded.
#include <gif_lib.h>

#include "example/images/readers.h"

namespace {

using namespace examplereaders;
using testsupport::ScratchDir;

// One frame: colour indices, its place on the canvas, and how it is stored.
struct Frame {
  Pixels indices;
  int left = 0, top = 0;
  bool interlaced = false;
  int local_colours = 0;  // a local table of this many inverted grays, or none
  int transparent = NO_TRANSPARENT_COLOR;
};

// A colour table of n grays, inverted when asked (colour k is 255 - k).
ColorMapObject* grays(int n, bool inverted) {
  ColorMapObject* map = GifMakeMapObject(n, nullptr);
  for (int k = 0; k < n; ++k) {
    const GifByteType v = GifByteType(inverted ? 255 - k : k);
    map->Colors[k] = GifColorType{v, v, v};
  }
  return map;
}

// The rows of an interlaced frame in the order it stores them.
std::vector<uint32_t> storedOrder(uint32_t h, bool interlaced) {
  std::vector<uint32_t> order;
  if (!interlaced) {
    for (uint32_t y = 0; y < h; ++y) order.push_back(y);
    return order;
  }
  for (auto [start, step] : {std::pair{0u, 8u}, {4u, 8u}, {2u, 4u}, {1u, 2u}})
    for (uint32_t y = start; y < h; y += step) order.push_back(y);
  return order;
}

// A GIF of a canvas with a global table of 256 grays (or `global_colours`
// of them; 0 for none) and the frames.
void writeGif(const std::string& path, int w, int h, int background, const std::vector<Frame>& frames,
              int global_colours = 256) {
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  ASSERT_NE(gif, nullptr);
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = global_colours > 0 ? grays(global_colours, false) : nullptr;
  ASSERT_EQ(EGifPutScreenDesc(gif, w, h, 8, background, global), GIF_OK);
  for (const Frame& f : frames) {
    if (f.transparent != NO_TRANSPARENT_COLOR) {
      GraphicsControlBlock gcb = {0, false, 0, f.transparent};
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      ASSERT_EQ(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext), GIF_OK);
    }
    ColorMapObject* local = f.local_colours > 0 ? grays(f.local_colours, true) : nullptr;
    ASSERT_EQ(EGifPutImageDesc(gif, f.left, f.top, int(f.indices.w), int(f.indices.h), f.interlaced, local), GIF_OK);
    std::vector<GifPixelType> row(f.indices.w);
    for (uint32_t y : storedOrder(f.indices.h, f.interlaced)) {
      for (uint32_t x = 0; x < f.indices.w; ++x) row[x] = GifPixelType(f.indices.v[size_t(y) * f.indices.w + x]);
      ASSERT_EQ(EGifPutLine(gif, row.data(), int(f.indices.w)), GIF_OK);
    }
    GifFreeMapObject(local);
  }
  ASSERT_EQ(EGifCloseFile(gif, &err), GIF_OK);
  GifFreeMapObject(global);
}

// The gray the host gives one 8-bit level.
float grayLevel(int v) { return grayOf(Pixels{1, 1, 1, 8, {uint16_t(v)}})[0]; }

TEST(GifLayouts, TheFirstFrameIsDrawnOnItsCanvas) {
  ScratchDir dir;
  const Pixels block = sampleBlock(40, 24);
  const std::vector<float> gray = grayOf(block);
  // A frame on the whole canvas, stored plainly or interlaced, followed by
  // a second frame that is read through but not drawn.
  Frame later{sampleBlock(8, 8, 0, 0)};
  for (bool interlaced : {false, true}) {
    writeGif(dir / "whole.gif", 40, 24, 0, {Frame{block, 0, 0, interlaced}, later});
    const Read r = decode(dir / "whole.gif");
    ASSERT_EQ(r.rc, 0) << r.why;
    EXPECT_EQ(r.px, gray) << (interlaced ? "interlaced" : "plain");
  }
  // A smaller frame inside the canvas, with a local table of inverted
  // grays and a transparent index, around it the background colour 200.
  Frame inner{sampleBlock(16, 8)};
  inner.left = 10, inner.top = 6, inner.local_colours = 256, inner.transparent = inner.indices.v[0];
  writeGif(dir / "inner.gif", 40, 24, 200, {inner});
  const Read r = decode(dir / "inner.gif");
  ASSERT_EQ(r.rc, 0) << r.why;
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 40; ++x) {
      const bool in = x >= 10 && x < 26 && y >= 6 && y < 14;
      const int index = in ? inner.indices.v[(y - 6) * 16 + (x - 10)] : -1;
      const float expected = !in                        ? grayLevel(200)
                             : index == inner.transparent ? 0.0f
                                                          : grayLevel(255 - index);
      ASSERT_EQ(r.px[y * 40 + x], expected) << x << ", " << y;
    }
}

TEST(GifLayouts, DamageAnywhereAndSizesOutsideTheRoomAreRefused) {
  ScratchDir dir;
  const Pixels block = sampleBlock(40, 24);
  writeGif(dir / "two.gif", 40, 24, 0, {Frame{block}, Frame{block}});
  const std::string two = testsupport::readFile(dir / "two.gif");
  testsupport::writeFile(dir / "cut.gif", examplefiles::bytesOf(two.substr(0, two.size() * 3 / 4)));
  Frame off{sampleBlock(16, 8)};
  off.left = 30;
  writeGif(dir / "off.gif", 40, 24, 0, {off});
  // A frame with a local table of 256 colours and no global one, whose
  // table is then cut to 16 colours, its data still coding indices of 8
  // bits; or whose table flag is cleared and the table taken out.
  Frame local{block};
  local.local_colours = 256;
  writeGif(dir / "local.gif", 40, 24, 0, {local}, 0);
  const std::string with_table = testsupport::readFile(dir / "local.gif");
  const size_t packed = 13 + 9;  // after the header and the frame's place and size
  std::string short_table = with_table, no_table = with_table;
  short_table[packed] = char(0x80 | 3);  // a local table of 2^(3+1) colours
  testsupport::writeFile(dir / "short_table.gif", examplefiles::bytesOf(short_table.erase(packed + 1 + 16 * 3, 240 * 3)));
  no_table[packed] = 0;
  testsupport::writeFile(dir / "no_table.gif", examplefiles::bytesOf(no_table.erase(packed + 1, 256 * 3)));
  writeGif(dir / "no_image.gif", 40, 24, 0, {});
  writeGif(dir / "tiny.gif", 40, 5, 0, {Frame{sampleBlock(8, 5)}});
  writeGif(dir / "huge.gif", 20000, 20000, 0, {Frame{sampleBlock(8, 8)}});
  const struct {
    const char* file;
    Room room;
    int rc;
    const char* says;
  } cases[] = {
      {"cut.gif", everyDevice(), -1, "it is cut short"},  // in the second frame, which is not drawn
      {"off.gif", everyDevice(), -1, "it is corrupt (a frame does not lie on the canvas)"},
      {"short_table.gif", everyDevice(), -1, "it is corrupt (a pixel's colour index lies past its colour table's end)"},
      {"no_table.gif", everyDevice(), -1, "it is corrupt (the first frame has no colour table)"},
      {"no_image.gif", everyDevice(), -1, "it is corrupt (it holds no image)"},
      {"tiny.gif", everyDevice(), -1, "it is 40 x 5 px; each side needs at least 8 px"},
      {"huge.gif", everyDevice(), READ_ASK_DEVICE, ""},
      {"huge.gif", deviceOf(6710886), -1,
       "it is 20000 x 20000 px (400000000 pixels), more than this device holds: 6710886 pixels at most"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expectRefused(dir / c.file, c.rc, c.says, c.room);
  }
}

}  // namespace
