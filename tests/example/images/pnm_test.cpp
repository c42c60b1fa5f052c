// Netpbm: binary PGM and PPM read; the other Netpbm formats refused by
// name; sizes checked from the header before any row is read.
#include "example/images/readers.h"

namespace {

using namespace examplereaders;
using testsupport::ScratchDir;

// Each text holds a header and no pixel rows, so every refusal but the last must come from the
// magic number or the size fields before any row is read; the last, a whole 8 x 8 header, shows
// the reader gets past those checks and fails only for want of data.
TEST(PnmLayouts, OtherNetpbmFormatsAreRefusedByNameAndSizesFirst) {
  ScratchDir dir;
  const struct {
    const char* text;
    // A READ_ASK_DEVICE case gives an empty `says`, which every sentence holds, so only its code
    // is checked; the 100000 x 100000 case is 10000000000 pixels, above 4294967295 (2^32 - 1).
    int rc;
    const char* says;
  } cases[] = {
      {"P1\n8 8\n", -1, "it is a Netpbm image this program does not read: it is a PBM (a bitmap) in text"},
      {"P2\n8 8\n255\n", -1, "it is a PGM in text (plain PGM); it reads binary PGM and PPM"},
      {"P3\n8 8\n255\n", -1, "it is a PPM in text (plain PPM)"},
      {"P4\n8 8\n", -1, "it is a PBM (a bitmap); it reads binary PGM and PPM"},
      {"P7\nWIDTH 8\nHEIGHT 8\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", -1, "it is a PAM"},
      {"P5\n5 5\n255\n", -1, "it is 5 x 5 px; each side needs at least 8 px"},
      {"P5\n0 8\n255\n", -1, "it has no pixels"},
      {"P6\n8 0\n255\n", -1, "it has no pixels"},
      {"P5\n100000 100000\n255\n", -1, "(10000000000 pixels); the engine takes 4294967295 pixels at most"},
      {"P6\n3000 3000\n65535\n", READ_ASK_DEVICE, ""},
      {"P5\n8 8\n255\n", -1, "it is cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::writeFile(dir / "image.pnm", examplefiles::bytesOf(c.text));
    expectRefused(dir / "image.pnm", c.rc, c.says);
  }
}

TEST(PnmLayouts, BinaryPgmAndPpmOf8And16BitsReadAsTheirGray) {
  ScratchDir dir;
  const Pixels block = sampleBlock();
  for (const Pixels& p : {block, examplefiles::spread(block, 3), examplefiles::deep(block, 1),
                          examplefiles::deep(block, 3)}) {
    SCOPED_TRACE(std::to_string(p.channels) + " channels of " + std::to_string(p.depth) + " bits");
    examplefiles::writePnm(dir / "image.pnm", p);
    expectReads(dir / "image.pnm", p.w, p.h, grayOf(p));
  }
}

}  // namespace
