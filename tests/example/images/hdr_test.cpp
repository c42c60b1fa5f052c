// The Radiance HDR reader: gray values bit for bit those of stb_image (which
// read these files before), the same picture from every scanline order and
// coding, and each header field it does not read, damaged data and a file
// cut short anywhere refused with a sentence that says which.
#include <stb_image.h>

#include <functional>

#include "example/images/readers.h"
#include "example/layouts_psd_hdr.h"

namespace {

using namespace examplereaders;
using layouts::Coding;
using layouts::HdrOptions;
using layouts::writeHdr;
using testsupport::ScratchDir;

// The 8-bit RGB samples that stb_image maps a Radiance file to (Debian's
// libstb, built as the host built it).
Pixels stbRead(const std::string& path) {
  int w = 0, h = 0, c = 0;
  stbi_uc* data = stbi_load(path.c_str(), &w, &h, &c, 0);
  // Passing 0 as the wanted channel count makes c the file's own count. Anything but 3 channels,
  // or a failed load, throws instead of returning samples.
  if (data == nullptr || c != 3) throw std::runtime_error("stb_image cannot read " + path);
  Pixels p{uint32_t(w), uint32_t(h), 3, 8, std::vector<uint16_t>(data, data + size_t(w) * h * 3)};
  stbi_image_free(data);
  return p;
}

// 300 x 13 RGBE pixels of the sample, with a constant pixel over the last
// 280 of each even row and the first 30 of each odd one, so that old-style
// runs need a second run pixel (279 = 23 + 1 << 8) and a scanline can start
// with a run; the file's last bytes are a run.
Pixels picture() {
  // This RGBE pixel is copied over the run areas, so those pixels repeat exactly.
  static const uint16_t kSame[4] = {200, 100, 50, 129};
  Pixels p = layouts::rgbeOf(sampleBlock(300, 13, 10, 100));
  for (uint32_t y = 0; y < p.h; ++y)
    for (uint32_t x = 0; x < p.w; ++x)
      if (y % 2 == 0 ? x >= 20 : x < 30) std::copy_n(kSame, 4, p.v.begin() + long((size_t(y) * p.w + x) * 4));
  return p;
}

// The three channels differ (g, 255 - g and 3g mod 256), so a swapped or dropped channel would
// change the gray. The expected values are grayOf of the 8-bit RGB that stb_image derives from the
// file, so the reader must match stb_image's mapping sample for sample.
TEST(HdrReader, readsWhatStbImageWritesAsStbImageReadsIt) {
  const Pixels gray = sampleBlock(40, 24);
  Pixels rgb{gray.w, gray.h, 3, 8, {}};
  for (uint16_t g : gray.v) rgb.v.insert(rgb.v.end(), {g, uint16_t(255 - g), uint16_t((g * 3) & 255)});
  ScratchDir dir;
  examplefiles::writeStb(dir / "a.hdr", rgb);
  expectReads(dir / "a.hdr", 40, 24, grayOf(stbRead(dir / "a.hdr")));
}

TEST(HdrReader, readsEveryOrderAndCodingAsTheSamePicture) {
  const Pixels p = picture();
  ScratchDir dir;
  writeHdr(dir / "top-down.hdr", p);
  // Every case below must give this gray, which is stb_image's reading of the default top-down,
  // run-length coded file.
  const std::vector<float> shown = grayOf(stbRead(dir / "top-down.hdr"));

  // hdr writes p with the given options. turned(s) stores storedFor(p, s) with the orientation s,
  // so reading the file back must show p again. Both capture p by reference from this test's
  // scope.
  auto hdr = [&p](HdrOptions o) { return [&p, o](const std::string& path) { writeHdr(path, p, o); }; };
  auto turned = [&p](int s) {
    return [&p, s](const std::string& path) { writeHdr(path, storedFor(p, s), HdrOptions{.shown = s}); };
  };
  // 60000 comment bytes keep the header under the 64 KiB limit, which the refusal test goes past
  // with 70000 bytes.
  const std::string longComment = "# " + std::string(60000, 'x');
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
  } cases[] = {
      {"-Y h +X w, run-length coded", hdr({})},
      {"-Y h -X w", turned(SHOWN_MIRRORED)},
      {"+Y h -X w", turned(SHOWN_HALF_TURNED)},
      {"+Y h +X w", turned(SHOWN_FLIPPED)},
      {"bottom-up", [&p](const std::string& path) { layouts::writeHdrBottomUp(path, p); }},
      {"+X w -Y h", turned(SHOWN_TRANSPOSED)},
      {"-X w -Y h", turned(SHOWN_TURNED_RIGHT)},
      {"-X w +Y h", turned(SHOWN_TRANSVERSED)},
      {"+X w +Y h", turned(SHOWN_TURNED_LEFT)},
      {"flat", hdr({.codings = {Coding::flat}})},
      {"old-style runs", hdr({.codings = {Coding::oldRuns}})},
      {"codings mixed", hdr({.codings = {Coding::flat, Coding::runs, Coding::oldRuns, Coding::runs}})},
      {"#?RGBE", hdr({.signature = "#?RGBE"})},
      {"variables that do not change the layout",
       hdr({.lines = {"#  a comment", "SOFTWARE=x", "FORMAT= 32-bit_rle_rgbe ", "EXPOSURE=2", "GAMMA=2.2",
                      "COLORCORR=1 0.5 2", "PIXASPECT=2", "PRIMARIES=0.64 0.33 0.3 0.6 0.15 0.06 0.3127 0.329",
                      "VIEW= -vtv -vp 0 0 0"}})},
      {"the last of two FORMAT lines", hdr({.lines = {"FORMAT=32-bit_rle_xyze", "FORMAT=32-bit_rle_rgbe"}})},
      {"a header of 60 KB", hdr({.lines = {"FORMAT=32-bit_rle_rgbe", longComment}})},
      {"blanks around the resolution line's parts", hdr({.resolution = "  -Y  13\t+X   300 "})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(dir / "a.hdr");
    expectReads(dir / "a.hdr", 300, 13, shown);
  }
}

// Scanlines of 32768 values or more cannot be run-length coded: theirs
// are flat, whatever their first bytes.
TEST(HdrReader, readsLongScanlinesFlat) {
  // Each pixel starts with the bytes 2, 2, which open a run-length coded scanline. At 32768 values
  // per scanline that start must be ignored and the scanline read flat.
  const auto same = [](uint32_t w, uint32_t h) {
    Pixels p{w, h, 4, 8, {}};
    for (size_t i = 0; i < size_t(w) * h; ++i) p.v.insert(p.v.end(), {2, 2, 0, 128});
    return p;
  };
  ScratchDir dir;
  writeHdr(dir / "long.hdr", same(32768, 8), HdrOptions{.codings = {Coding::flat}});
  writeHdr(dir / "short.hdr", same(8, 8));
  const Read r = decode(dir / "long.hdr"), one = decode(dir / "short.hdr");
  ASSERT_EQ(r.rc, 0) << r.why;
  ASSERT_EQ(one.rc, 0) << one.why;
  // The 8 x 8 file uses the default coding. Every pixel of the long file must equal its one gray
  // value.
  EXPECT_EQ(r.px, std::vector<float>(r.px.size(), one.px[0]));
}

TEST(HdrReader, refusesWhatItDoesNotReadAndDamage) {
  // none has no samples; it is combined with .scanlines so that the given bytes alone follow a
  // header for 300 x 13.
  const Pixels p = picture(), none{300, 13, 4, 8, {}};
  auto hdr = [](const Pixels& px, HdrOptions o) { return [px, o](const std::string& path) { writeHdr(path, px, o); }; };
  auto lines = [&](std::vector<uint8_t> bytes) { return hdr(none, {.scanlines = bytes}); };
  // A keep of 0 or more keeps that many leading bytes, and a negative keep drops that many from
  // the end. For example, -1 removes the final byte, which lies inside the run that ends the
  // picture.
  auto cut = [&p](HdrOptions o, long keep) {
    return [&p, o, keep](const std::string& path) {
      writeHdr(path, p, o);
      const std::string bytes = testsupport::readFile(path);
      const size_t n = keep >= 0 ? size_t(keep) : bytes.size() - size_t(-keep);
      testsupport::writeFile(path, examplefiles::bytesOf(bytes.substr(0, n)));
    };
  };
  const std::string notRead = "it is a Radiance HDR file this program does not read: ";
  // This is the default file's head as the cuts expect it. Keeping its size minus 3 bytes stops at
  // "-Y 13 +X 3", inside the resolution line.
  const std::string header = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 13 +X 300\n";
  const struct {
    const char* name;
    std::function<void(const std::string&)> write;
    int rc;
    // Worked scanlines: {2,2,1,45} codes 1 * 256 + 45 = 301 values for a 300-wide line. After
    // {2,2,1,44}, three 255, 9 runs of 127 each give 381 values, past 300. {1,1,1,5} repeats a
    // pixel before any exists. In the last old-style case, one pixel plus 255 repeats plus 1 << 8
    // = 256 more makes 512, past 300. At 30000 x 30000 = 900000000 pixels the size check answers
    // before any scanline is needed.
    std::string says;
  } cases[] = {
      {"another #? file", hdr(p, {.signature = "#?RADIANCE2"}), -1,
       "it is not an image in a format this program reads (" FORMATS_READ ")"},
      {"CIE XYZ", hdr(p, {.lines = {"FORMAT=32-bit_rle_xyze"}}), -1,
       notRead + "its pixels are CIE XYZ; it reads RGBE ones"},
      {"another format", hdr(p, {.lines = {"FORMAT=32-bit_rle_rgba"}}), -1,
       notRead + "its pixel format is \"32-bit_rle_rgba\"; it reads 32-bit_rle_rgbe"},
      {"no format", hdr(p, {.lines = {"EXPOSURE=1"}}), -1, notRead + "its header names no pixel format"},
      {"a header with no end", hdr(p, {.lines = {std::string(70000, '#')}}), -1,
       "it is corrupt (its header does not end (with an empty line) within 64 KiB)"},
      {"one axis twice", hdr(p, {.resolution = "-Y 13 +Y 300"}), -1,
       "it is corrupt (its resolution line \"-Y 13 +Y 300\" does not give"},
      {"one axis", hdr(p, {.resolution = "-Y 13"}), -1, "its resolution line \"-Y 13\""},
      {"no sign", hdr(p, {.resolution = "Y 13 +X 300"}), -1, "its resolution line"},
      {"a size over 32 bits", hdr(p, {.resolution = "-Y 13 +X 4294967296"}), -1, "its resolution line"},
      {"no blank after an axis", hdr(p, {.resolution = "-Y13 +X 300"}), -1, "its resolution line"},
      {"more after the size", hdr(p, {.resolution = "-Y 13 +X 300 1"}), -1, "its resolution line"},
      {"a run-length coded length that is not the scanline's", lines({2, 2, 1, 45}), -1,
       "it is corrupt (a scanline's run-length coding gives it 301 values; it holds 300)"},
      {"runs past the scanline's end", lines({2, 2, 1, 44, 255, 9, 255, 9, 255, 9}), -1,
       "it is corrupt (a scanline's run-length coded values run past its end)"},
      {"an old-style run first", lines({1, 1, 1, 5}), -1, "it is corrupt (a run of repeated pixels comes before"},
      {"an old-style run past the scanline's end", lines({9, 9, 9, 130, 1, 1, 1, 255, 1, 1, 1, 1}), -1,
       "it is corrupt (a run of repeated pixels runs past its scanline's end)"},
      {"no scanlines", layouts::writeHdrNoScanlines, -1, "it has no pixels: its header gives a size of 320 x 0 px"},
      {"4 scanlines", hdr(p, {.resolution = "-Y 4 +X 300"}), -1, "it is 300 x 4 px; each side needs at least 8 px"},
      {"larger than every device holds",
       hdr(none, {.resolution = "-Y 30000 +X 30000", .scanlines = std::vector<uint8_t>{}}), READ_ASK_DEVICE, ""},
      {"cut in the first line", cut({}, 5), -1, WHY_CUT_SHORT},
      {"cut in the header", cut({}, 20), -1, WHY_CUT_SHORT},
      {"cut in the resolution line", cut({}, long(header.size()) - 3), -1, WHY_CUT_SHORT},
      {"cut in the scanlines", cut({}, -2000), -1, WHY_CUT_SHORT},
      {"cut inside a run", cut({}, -1), -1, WHY_CUT_SHORT},
      {"cut in a flat pixel", cut({.codings = {Coding::flat}}, -2), -1, WHY_CUT_SHORT},
      {"cut in old-style runs", cut({.codings = {Coding::oldRuns}}, -4), -1, WHY_CUT_SHORT},
  };
  ScratchDir dir;
  // Each case rewrites the same file and must be refused with its code and a message containing
  // the given words, using the default room.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(dir / "a.hdr");
    expectRefused(dir / "a.hdr", c.rc, c.says);
  }
}

}  // namespace
