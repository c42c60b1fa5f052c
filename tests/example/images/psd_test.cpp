// The PSD reader: each layout it reads gives exactly the gray values of its
// RGB samples, and each header field it does not read, damaged data and a
// file cut short anywhere are refused with a sentence that says which.
#include <functional>

#include "example/images/readers.h"
#include "example/layouts_psd_hdr.h"

namespace {

using namespace examplereaders;
using layouts::PsdOptions;
using layouts::writePsdLayout;
using testsupport::ScratchDir;

// RGB samples of the sample block whose three channels differ, so that a
// channel read in another's place shows, with a band of 200 at the top
// left and one of 0 at the bottom right, which PackBits codes as runs (the
// last row of each channel ends in one). 16-bit samples' two bytes differ.
Pixels colours(int depth, uint32_t h = 24) {
  // The block keeps 40 columns at any height, so both bands below split at column 20; with the
  // default 24 rows the band of 0 covers rows 20 to 23.
  const Pixels gray = sampleBlock(40, h);
  Pixels out{gray.w, gray.h, 3, depth, {}};
  for (uint32_t y = 0; y < gray.h; ++y)
    for (uint32_t x = 0; x < gray.w; ++x) {
      // For g = 200 the three channels are 200, 55 and 88 (600 & 255); at 16 bits 200 becomes 200
      // * 256 + (7400 & 255) = 51432, so its high and low bytes differ.
      const uint16_t g = y < 4 && x < 20 ? 200 : y + 4 >= gray.h && x >= 20 ? 0 : gray.v[y * gray.w + x];
      for (const uint16_t s : {g, uint16_t(255 - g), uint16_t((g * 3) & 255)})
        out.v.push_back(depth == 16 ? uint16_t(s * 256 + ((s * 37) & 255)) : s);
    }
  return out;
}

// A file written whole, then cut to its first `keep` bytes (counted from
// its end when negative).
void writeCut(const std::string& path, const Pixels& p, const PsdOptions& o, long keep) {
  writePsdLayout(path, p, o);
  const std::string bytes = testsupport::readFile(path);
  // A negative keep drops that many bytes from the end, so -1 loses only the last byte; a keep of
  // 0 leaves an empty file.
  const size_t n = keep >= 0 ? size_t(keep) : bytes.size() - size_t(-keep);
  testsupport::writeFile(path, examplefiles::bytesOf(bytes.substr(0, n)));
}

// The cases with noops or a lastRowTail of {128} put a 128 byte, which PackBits treats as doing
// nothing, at a row's start or end, and the reader must pass over it.
TEST(PsdReader, readsEachLayoutAsItsSamples) {
  const Pixels rgb8 = colours(8), rgb16 = colours(16);
  const struct {
    const char* name;
    const Pixels& pixels;
    PsdOptions options;
  } cases[] = {
      {"8-bit raw", rgb8, {}},
      {"8-bit RLE", rgb8, {.compression = 1}},
      {"16-bit raw", rgb16, {}},
      {"16-bit RLE", rgb16, {.compression = 1}},
      {"8-bit raw, a fourth channel", rgb8, {.channels = 4}},
      {"8-bit RLE, five channels", rgb8, {.channels = 5, .compression = 1}},
      {"16-bit RLE, a fourth channel", rgb16, {.channels = 4, .compression = 1}},
      {"8-bit RLE, rows that start with a code that does nothing",
       rgb8,
       {.channels = 4, .compression = 1, .noops = true}},
      {"16-bit raw after sections", rgb16, {.colourModeData = 12, .resources = 300, .layers = 1000}},
      {"8-bit RLE, a last row that ends with a code that does nothing",
       rgb8,
       {.channels = 5, .compression = 1, .lastRowTail = {128}}},
      {"8-bit RLE after sections", rgb8, {.channels = 4, .compression = 1, .resources = 300, .layers = 1000}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writePsdLayout(dir / "a.psd", c.pixels, c.options);
    // Every case expects 40 x 24 and the gray of the three RGB samples, so any extra channels the
    // options add must be read past without changing the result.
    expectReads(dir / "a.psd", 40, 24, grayOf(c.pixels));
  }
}

// In PackBits a header byte of 0 copies one literal byte, so a tail of {0, 7} adds one byte past
// the row's end, while the 128 before it in the five-channel case does nothing; each must still be
// refused.
TEST(PsdReader, refusesWhatItDoesNotReadAndDamage) {
  const Pixels rgb8 = colours(8), rgb16 = colours(16);
  // Each writer captures its pixels and options by copy, so a case built from a temporary such as
  // colours(8, 6) still holds its fixture when the loop calls it.
  auto psd = [](const Pixels& p, PsdOptions o) {
    return [p, o](const std::string& path) { writePsdLayout(path, p, o); };
  };
  auto cut = [](const Pixels& p, PsdOptions o, long keep) {
    return [p, o, keep](const std::string& path) { writeCut(path, p, o, keep); };
  };
  // Some cases give only the tail of a sentence; the check looks for `says` anywhere in it, so
  // those pass whatever prefix the refusal has.
  const std::string notRead = "it is a PSD this program does not read: ";
  // In the cut cases 26 is the fixed header's length and each of the three sections starts with a
  // four-byte length, so with empty sections 26 + 12 + 1 ends inside the two-byte compression
  // field, and 26 + 8 + 100 ends 100 bytes into 300 of resources.
  const struct {
    // Modes are PSD's numbers: 3, RGB, is the one read and so has no case, and the numbers with no
    // name, 5 and 300, are reported by number.
    const char* name;
    // A std::function lets a case hold either a writer built here or a plain function such as
    // layouts::writePsdNoWidth.
    std::function<void(const std::string&)> write;
    // The code is -1 for a refusal, or READ_ASK_DEVICE when the size alone is too large for every
    // device; that case gives an empty sentence, which any refusal holds.
    int rc;
    std::string says;
  } cases[] = {
      {"a large document", psd(rgb8, {.version = 2}), -1, notRead + "it is a large document (PSB, version 2)"},
      {"version 3", psd(rgb8, {.version = 3}), -1, "it is corrupt (its version is 3; a PSD's is 1)"},
      {"no channels", psd(rgb8, {.channels = 0}), -1, "it is corrupt (it has 0 channels; a PSD has 1 to 56)"},
      {"57 channels", psd(rgb8, {.channels = 57}), -1, "it has 57 channels"},
      {"bitmap", psd(rgb8, {.mode = 0}), -1, notRead + "its colour mode is bitmap; it reads RGB ones"},
      {"grayscale", psd(rgb8, {.mode = 1}), -1, notRead + "its colour mode is grayscale; it reads RGB ones"},
      {"indexed", psd(rgb8, {.mode = 2}), -1, "its colour mode is indexed;"},
      {"CMYK", psd(rgb8, {.mode = 4}), -1, "its colour mode is CMYK;"},
      {"mode 5", psd(rgb8, {.mode = 5}), -1, "its colour mode is number 5;"},
      {"multichannel", psd(rgb8, {.mode = 7}), -1, "its colour mode is multichannel;"},
      {"duotone", psd(rgb8, {.mode = 8}), -1, "its colour mode is duotone;"},
      {"Lab", psd(rgb8, {.mode = 9}), -1, "its colour mode is Lab;"},
      {"mode 300", psd(rgb8, {.mode = 300}), -1, "its colour mode is number 300;"},
      {"1 bit", psd(rgb8, {.depth = 1}), -1, notRead + "it has 1 bits per channel; it reads 8 or 16"},
      {"32 bits", psd(rgb8, {.depth = 32}), -1, notRead + "it has 32 bits per channel; it reads 8 or 16"},
      {"12 bits", psd(rgb8, {.depth = 12}), -1, "it has 12 bits per channel;"},
      {"RGB in 2 channels", psd(rgb8, {.channels = 2}), -1, "it is corrupt (it is RGB with 2 channels; RGB needs 3)"},
      {"ZIP", psd(rgb8, {.compression = 2}), -1,
       notRead + "its image data is ZIP-compressed; it reads raw or RLE-compressed data"},
      {"ZIP with prediction", psd(rgb8, {.compression = 3}), -1, "its image data is ZIP-compressed with prediction;"},
      {"compression 4", psd(rgb8, {.compression = 4}), -1,
       "it is corrupt (its image data's compression is number 4, which PSD does not have)"},
      {"a row that decodes past its end", psd(rgb8, {.compression = 1, .firstRowDelta = 1}), -1,
       "it is corrupt (a row's RLE-compressed bytes decode past the row's end)"},
      {"a row whose counted bytes go on after it", psd(rgb8, {.compression = 1, .lastRowTail = {0, 7}}), -1,
       "it is corrupt (a row's RLE-compressed bytes decode past the row's end)"},
      {"a fifth channel whose counted bytes go on after it",
       psd(rgb8, {.channels = 5, .compression = 1, .lastRowTail = {128, 0, 7}}), -1,
       "it is corrupt (a row's RLE-compressed bytes decode past the row's end)"},
      {"a 16-bit row that decodes short", psd(rgb16, {.compression = 1, .firstRowDelta = -1}), -1,
       "it is corrupt (a row's RLE-compressed bytes end before the row does)"},
      {"no width", layouts::writePsdNoWidth, -1, "it has no pixels: its header gives a size of 0 x 24 px"},
      {"no height", layouts::writePsdNoHeight, -1, "it has no pixels: its header gives a size of 40 x 0 px"},
      {"6 rows", psd(colours(8, 6), {}), -1, "it is 40 x 6 px; each side needs at least 8 px"},
      {"larger than every device holds", psd(rgb8, {.width = 30000, .height = 30000}), READ_ASK_DEVICE, ""},
      {"cut in the header", cut(rgb8, {}, 20), -1, WHY_CUT_SHORT},
      {"cut in the resources", cut(rgb8, {.resources = 300}, 26 + 8 + 100), -1, WHY_CUT_SHORT},
      {"cut before the compression", cut(rgb8, {}, 26 + 12 + 1), -1, WHY_CUT_SHORT},
      {"cut in the raw pixels", cut(rgb16, {}, -1500), -1, WHY_CUT_SHORT},
      {"cut in the row byte counts", cut(rgb8, {.compression = 1}, 26 + 12 + 2 + 51), -1, WHY_CUT_SHORT},
      {"cut in the RLE rows", cut(rgb16, {.compression = 1}, -700), -1, WHY_CUT_SHORT},
      {"cut inside a run", cut(rgb8, {.compression = 1}, -1), -1, WHY_CUT_SHORT},
      {"cut in a fifth channel", cut(rgb8, {.channels = 5, .compression = 1}, -3), -1, WHY_CUT_SHORT},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write(dir / "a.psd");
    // Besides the code and sentence, expectRefused checks that no pixels came back, so a refusal
    // that still fills the image fails.
    expectRefused(dir / "a.psd", c.rc, c.says);
  }
}

}  // namespace
