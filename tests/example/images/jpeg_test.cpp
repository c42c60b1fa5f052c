// JPEG: turned as its Exif data says it is shown; the variants libjpeg
// does not read refused by name; sizes checked from the header.
#include <algorithm>
#include <cmath>
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>

#include "example/images/readers.h"

namespace {

using namespace examplereaders;
using testsupport::ScratchDir;

// A JPEG of the samples (1 channel gray; 2 channels of no known colour
// space), at quality 100, with an Exif segment of the given orientation
// when it is not 0.
std::string jpegOf(const Pixels& p, int exif = 0) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* bytes = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &bytes, &len);
  c.image_width = p.w;
  c.image_height = p.h;
  c.input_components = int(p.channels);
  c.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_UNKNOWN;
  jpeg_set_defaults(&c);
  if (p.channels != 1) jpeg_set_colorspace(&c, JCS_UNKNOWN);
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (exif != 0) {
    // "Exif\0\0", then a little-endian TIFF header and one directory:
    // Orientation.
    const uint8_t app1[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0,  8, 0, 0, 0, 1, 0, 0x12, 0x01,
                            3,   0,   1,   0,   0, 0, uint8_t(exif), 0, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&c, JPEG_APP0 + 1, app1, sizeof app1);
  }
  std::vector<uint8_t> row(size_t(p.w) * p.channels);
  while (c.next_scanline < c.image_height) {
    for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(p.v[size_t(c.next_scanline) * row.size() + i]);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char*>(bytes), len);
  free(bytes);
  return out;
}

// The offset of the start-of-frame segment's length field (baseline SOF0).
size_t sofAt(const std::string& jpeg) { return jpeg.find("\xFF\xC0") + 2; }

// The largest difference between two readings of the same size.
float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

// Every orientation: the stored pixels turned back as the file says they
// are shown read as the upright picture, to within the coding's rounding
// (quality 100 keeps each value within a level or two), while the stored
// pixels read as they are would differ by far more.
TEST(JpegLayouts, ExifOrientationsReadAsShown) {
  ScratchDir dir;
  const Pixels shown = sampleBlock(40, 24);
  testsupport::writeFile(dir / "upright.jpg", examplefiles::bytesOf(jpegOf(shown)));
  const Read upright = decode(dir / "upright.jpg");
  ASSERT_EQ(upright.rc, 0) << upright.why;
  for (int o = SHOWN_AS_STORED; o <= SHOWN_TURNED_LEFT; ++o) {
    testsupport::writeFile(dir / "turned.jpg", examplefiles::bytesOf(jpegOf(storedFor(shown, o), o)));
    const Read r = decode(dir / "turned.jpg");
    ASSERT_EQ(r.rc, 0) << "orientation " << o << ": " << r.why;
    ASSERT_EQ(r.w, 40u) << "orientation " << o;
    ASSERT_EQ(r.h, 24u) << "orientation " << o;
    EXPECT_LE(largestDifference(r.px, upright.px), 3.0f / 255) << "orientation " << o;
  }
  // What reading the stored pixels as they are would give: the test tells.
  testsupport::writeFile(dir / "mirrored.jpg", examplefiles::bytesOf(jpegOf(storedFor(shown, SHOWN_MIRRORED))));
  EXPECT_GT(largestDifference(decode(dir / "mirrored.jpg").px, upright.px), 10.0f / 255);
}

TEST(JpegLayouts, VariantsLibjpegDoesNotReadAreRefusedByName) {
  ScratchDir dir;
  const std::string jpeg = jpegOf(sampleBlock(40, 24));
  const size_t sof = sofAt(jpeg);
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    std::string out = jpeg;
    for (uint8_t b : bytes) out[at++] = char(b);
    return out;
  };
  Pixels two = sampleBlock(40, 24);
  two.channels = 2;
  two.v.resize(two.v.size() * 2, 128);
  const struct {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"lossless", with(sof - 1, {0xC3}), "it is a JPEG this program does not read: its coding is lossless (SOF type 0xC3)"},
      {"hierarchical", with(sof - 1, {0xC5}), "its coding is hierarchical (SOF type 0xC5)"},
      {"12-bit", with(sof + 2, {12}), "it is a JPEG this program does not read: its samples have 12 bits"},
      {"height after the image", with(sof + 3, {0, 0}), "its height is given after the image data (a DNL marker)"},
      {"no width", with(sof + 5, {0, 0}), "it has no pixels"},
      {"a side too long for libjpeg", with(sof + 5, {0xFF, 0xF0}), "a side exceeds 65500 px, the most libjpeg reads"},
      {"tiny", with(sof + 3, {0, 5}), "it is 40 x 5 px; each side needs at least 8 px"},
      {"unknown colour space", jpegOf(two), "its 2 colour components are of no colour space libjpeg knows"},
      {"cut short", jpeg.substr(0, jpeg.size() / 2), "it is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(dir / "variant.jpg", examplefiles::bytesOf(c.bytes));
    expectRefused(dir / "variant.jpg", -1, c.says);
  }
}

}  // namespace
