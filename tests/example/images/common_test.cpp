// What every reader shares: the size check against the engine's room, the
// turns of Exif's orientations and the Exif data that names them, and the
// refusals made before any reader runs.
#include <sys/stat.h>

#include <array>

#include "example/images/readers.h"

namespace {

using namespace examplereaders;
using testsupport::ScratchDir;

TEST(ImageReaders, SizesAreCheckedAgainstTheRoom) {
  const Room every = everyDevice();
  EXPECT_EQ(every.pixels, (128ull << 20) / 20);  // what every WebGPU device binds, 20 bytes a pixel
  EXPECT_EQ(every.device, 0);
  struct Case {
    uint64_t w, h;
    Room room;
    int rc;
    const char* says;
  } cases[] = {
      {320, 0, every, -1, "it has no pixels: its header gives a size of 320 x 0 px"},
      {5, 5, every, -1, "it is 5 x 5 px; each side needs at least 8 px"},
      {7, 4000, every, -1, "each side needs at least 8 px"},
      {8, 8, every, 0, ""},
      {600000, 8, every, -1, "it is 600000 x 8 px; the engine takes no side longer than 524272 px"},
      {70000, 70000, every, -1, "(4900000000 pixels); the engine takes 4294967295 pixels at most"},
      {2590, 2591, every, 0, ""},  // 6710690 pixels: every device holds them
      {2591, 2591, every, READ_ASK_DEVICE, ""},
      {9000, 9000, deviceOf(6710886), -1,
       "it is 9000 x 9000 px (81000000 pixels), more than this device holds: 6710886 pixels at most, such as 2590 x "
       "2590 px"},
      {9000, 9000, deviceOf(100000000), 0, ""},
  };
  for (const Case& c : cases) {
    Image im{nullptr, 0, 0};
    char why[WHY_LEN] = "";
    EXPECT_EQ(check_size(&im, c.w, c.h, &c.room, why), c.rc) << c.w << " x " << c.h;
    EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
    EXPECT_EQ(im.w, c.w);
    EXPECT_EQ(im.h, c.h);
  }
}

// Where the stored image's first pixel and the last pixel of its first row
// are shown, by Exif's table of orientations (which side the stored first
// row and first column lie on).
TEST(ImageReaders, OrientationsShowTheStoredCornersWhereExifPutsThem) {
  enum Corner { topLeft, topRight, bottomRight, bottomLeft };
  const struct {
    int shown;
    Corner first, end_of_first_row;
  } cases[] = {
      {SHOWN_AS_STORED, topLeft, topRight},        {SHOWN_MIRRORED, topRight, topLeft},
      {SHOWN_HALF_TURNED, bottomRight, bottomLeft}, {SHOWN_FLIPPED, bottomLeft, bottomRight},
      {SHOWN_TRANSPOSED, topLeft, bottomLeft},     {SHOWN_TURNED_RIGHT, topRight, bottomRight},
      {SHOWN_TRANSVERSED, bottomRight, topRight},   {SHOWN_TURNED_LEFT, bottomLeft, topLeft},
  };
  for (const auto& c : cases) {
    // A 3 x 2 stored image whose pixels are numbered in stored order.
    float stored[6] = {1, 2, 3, 4, 5, 6};
    Image im{static_cast<float*>(malloc(sizeof stored)), 3, 2};
    std::memcpy(im.px, stored, sizeof stored);
    char why[WHY_LEN] = "";
    ASSERT_EQ(orient(&im, c.shown, why), 0);
    const bool turned = c.shown >= SHOWN_TRANSPOSED;
    EXPECT_EQ(im.w, turned ? 2u : 3u);
    EXPECT_EQ(im.h, turned ? 3u : 2u);
    auto at = [&](Corner k) {
      const uint32_t x = k == topRight || k == bottomRight ? im.w - 1 : 0;
      const uint32_t y = k == bottomLeft || k == bottomRight ? im.h - 1 : 0;
      return im.px[y * im.w + x];
    };
    EXPECT_EQ(at(c.first), 1.0f) << "orientation " << c.shown;
    EXPECT_EQ(at(c.end_of_first_row), 3.0f) << "orientation " << c.shown;
    free(im.px);
  }
}

// A TIFF header and one directory with the given entries (tag, type,
// count, SHORT value), in either byte order.
std::vector<uint8_t> tiff(bool little, std::initializer_list<std::array<uint32_t, 4>> entries) {
  std::vector<uint8_t> t;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) t.push_back(uint8_t(v >> (8 * (little ? i : bytes - 1 - i))));
  };
  t.push_back(little ? 'I' : 'M');
  t.push_back(little ? 'I' : 'M');
  put(42, 2);
  put(8, 4);
  put(uint32_t(entries.size()), 2);
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
    put(e[3], 2);
    put(0, 2);
  }
  put(0, 4);
  return t;
}

TEST(ImageReaders, ExifOrientationIsItsTagOrAsStored) {
  const std::array<uint32_t, 4> width = {0x0100, 3, 1, 640};
  EXPECT_EQ(exif_orientation(tiff(true, {width, {0x0112, 3, 1, 6}}).data(), 38), 6);
  EXPECT_EQ(exif_orientation(tiff(false, {width, {0x0112, 3, 1, 8}}).data(), 38), 8);
  const auto none = tiff(true, {width});
  EXPECT_EQ(exif_orientation(none.data(), none.size()), SHOWN_AS_STORED);
  const auto out_of_range = tiff(false, {{0x0112, 3, 1, 9}});
  EXPECT_EQ(exif_orientation(out_of_range.data(), out_of_range.size()), SHOWN_AS_STORED);
  // A directory that runs past the data is read as far as it goes.
  const auto cut = tiff(true, {width, {0x0112, 3, 1, 3}});
  EXPECT_EQ(exif_orientation(cut.data(), 20), SHOWN_AS_STORED);
  const uint8_t junk[] = "not a TIFF header";
  EXPECT_EQ(exif_orientation(junk, sizeof junk), SHOWN_AS_STORED);
}

TEST(ImageReaders, FilesThatAreNoImageSaySo) {
  ScratchDir dir;
  testsupport::writeFile(dir / "empty", {});
  testsupport::writeFile(dir / "note", examplefiles::bytesOf("not an image, just a note"));
  mkdir((dir / "folder").c_str(), 0755);
  const struct {
    std::string path;
    const char* says;
  } cases[] = {
      {dir / "empty", "it is empty"},
      {"/dev/null", "it is empty"},
      {dir / "folder", "it is a folder, not an image file"},
      {dir / "note", "it is not an image in a format this program reads (" FORMATS_READ ")"},
      {"/proc/self/status", "it is not an image in a format this program reads"},
      {"/dev/zero", "it is not an image in a format this program reads"},
      {dir / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expectRefused(c.path, -1, c.says);
  }
}

}  // namespace
