/* PSD: the composite image that a Photoshop document stores after its
 * layers, the picture that viewers show of it. RGB images of 8 or 16 bits
 * per channel are read, raw or RLE-compressed (PackBits, 16-bit ones too);
 * every other value of a header field is refused by name or, where PSD has
 * no such value, as corrupt. The file is read through to the end of its
 * last channel, so that one cut short anywhere is refused.
 *
 * Ignored, since they do not change the stored composite's colours: the six
 * reserved header bytes; the colour mode data (empty for RGB); the image
 * resources (resolution, guides, slices, the ICC profile, thumbnails,
 * captions, ...); the layers and their masks (the composite is read
 * instead); and every channel after the third (alpha, spot colours, saved
 * selections). */
#include <stdlib.h>
#include <string.h>

#include "readers.h"

#define PSD_NOT_READ "it is a PSD this program does not read: "

/* The header, 26 bytes: "8BPS", version, 6 reserved bytes, channel count,
 * height, width, bits per channel and colour mode, all big-endian. */
#define PSD_HEAD_LEN 26
#define PSD_MAX_CHANNELS 56

typedef struct {
  uint32_t w, h, channels, depth;
  int rle; /* each row PackBits-coded, after a table of the rows' byte counts */
} PsdLayout;

/* -1 with the sentence that refuses a colour mode other than RGB (3). */
static int mode_refused(uint32_t mode, char why[WHY_LEN]) {
  static const char* const kModes[10] = {"bitmap", "grayscale", "indexed",      "RGB",     "CMYK",
                                         NULL,     NULL,        "multichannel", "duotone", "Lab"};
  char name[32];
  if (mode < 10 && kModes[mode] != NULL)
    snprintf(name, sizeof name, "%s", kModes[mode]);
  else
    snprintf(name, sizeof name, "number %u", mode);
  snprintf(why, WHY_LEN, PSD_NOT_READ "its colour mode is %s; it reads RGB ones", name);
  return -1;
}

/* Checks the header's fields, each read or refused by name. */
static int read_header(FILE* f, PsdLayout* psd, char why[WHY_LEN]) {
  uint8_t head[PSD_HEAD_LEN];
  if (read_bytes(f, head, sizeof head, why) != 0) return -1;
  const uint32_t version = be16(head + 4), mode = be16(head + 24);
  psd->channels = be16(head + 12);
  psd->h = be32(head + 14);
  psd->w = be32(head + 18);
  psd->depth = be16(head + 22);
  if (memcmp(head, "8BPS", 4) != 0) return corrupt(why, "it does not start with a PSD's signature, 8BPS");
  if (version == 2) {
    snprintf(why, WHY_LEN, PSD_NOT_READ "it is a large document (PSB, version 2); it reads PSD ones (version 1)");
    return -1;
  }
  if (version != 1) {
    snprintf(why, WHY_LEN, "it is corrupt (its version is %u; a PSD's is 1)", version);
    return -1;
  }
  if (psd->channels < 1 || psd->channels > PSD_MAX_CHANNELS) {
    snprintf(why, WHY_LEN, "it is corrupt (it has %u channels; a PSD has 1 to %u)", psd->channels, PSD_MAX_CHANNELS);
    return -1;
  }
  if (mode != 3) return mode_refused(mode, why);
  if (psd->depth != 8 && psd->depth != 16) {
    snprintf(why, WHY_LEN, PSD_NOT_READ "it has %u bits per channel; it reads 8 or 16", psd->depth);
    return -1;
  }
  if (psd->channels < 3) {
    snprintf(why, WHY_LEN, "it is corrupt (it is RGB with %u channels; RGB needs 3)", psd->channels);
    return -1;
  }
  return 0;
}

/* Skips the colour mode data, the image resources and the layer and mask
 * information, each a 32-bit length and its bytes, and reads the image
 * data's compression. */
static int read_sections(FILE* f, PsdLayout* psd, char why[WHY_LEN]) {
  uint8_t word[4];
  for (int section = 0; section < 3; ++section)
    if (read_bytes(f, word, 4, why) != 0 || skip_bytes(f, be32(word), why) != 0) return -1;
  if (read_bytes(f, word, 2, why) != 0) return -1;
  const uint32_t compression = be16(word);
  psd->rle = compression == 1;
  if (compression <= 1) return 0;
  if (compression == 2 || compression == 3) {
    snprintf(why, WHY_LEN, PSD_NOT_READ "its image data is ZIP-compressed%s; it reads raw or RLE-compressed data",
             compression == 3 ? " with prediction" : "");
    return -1;
  }
  snprintf(why, WHY_LEN, "it is corrupt (its image data's compression is number %u, which PSD does not have)",
           compression);
  return -1;
}

/* Decodes PackBits bytes from f into the n bytes of row, taking at most
 * *left bytes (counted down): a code n of 0..127 copies the n + 1 bytes
 * that follow, 129..255 repeats the next byte 257 - n times, and 128 does
 * nothing. When `exact`, the *left bytes must decode to the row exactly;
 * otherwise decoding stops where the row is full. */
static int unpack(FILE* f, uint8_t* row, size_t n, uint64_t* left, int exact, char why[WHY_LEN]) {
  size_t at = 0;
  while (*left > 0 && (at < n || exact)) {
    uint8_t code;
    if (read_byte(f, &code, why) != 0) return -1;
    --*left;
    if (code == 128) continue;
    const size_t count = code < 128 ? code + 1u : 257u - code;
    const size_t takes = code < 128 ? count : 1;
    if (count > n - at) return corrupt(why, "a row's RLE-compressed bytes decode past the row's end");
    if (takes > *left) break;
    if ((code < 128 ? read_bytes(f, row + at, count, why) : read_byte(f, row + at, why)) != 0) return -1;
    if (code > 128) memset(row + at + 1, row[at], count - 1);
    *left -= takes;
    at += count;
  }
  if (at < n) return corrupt(why, "a row's RLE-compressed bytes end before the row does");
  return 0;
}

/* The byte counts of the first three channels' RLE-compressed rows, and in
 * *rest the sum of the other channels' (whose rows are decoded one after
 * another and checked as a whole, so that the table held stays small). */
static int read_counts(FILE* f, const PsdLayout* psd, uint16_t* counts, uint64_t* rest, char why[WHY_LEN]) {
  const size_t rows = (size_t)psd->channels * psd->h, kept = 3 * (size_t)psd->h;
  uint8_t chunk[512];
  *rest = 0;
  for (size_t i = 0; i < rows;) {
    const size_t n = rows - i < sizeof chunk / 2 ? rows - i : sizeof chunk / 2;
    if (read_bytes(f, chunk, 2 * n, why) != 0) return -1;
    for (size_t k = 0; k < n; ++k, ++i)
      if (i < kept)
        counts[i] = (uint16_t)be16(chunk + 2 * k);
      else
        *rest += be16(chunk + 2 * k);
  }
  return 0;
}

/* Keeps a row of the red or green channel in rg (two samples a pixel), or
 * turns one of the blue channel, with those, into gray values. */
static void take_row(const PsdLayout* psd, const uint8_t* row, uint32_t c, size_t y, uint16_t* rg, float* px) {
  const size_t w = psd->w;
  const int deep = psd->depth == 16;
  for (size_t x = 0; x < w; ++x) {
    const uint32_t s = deep ? be16(row + 2 * x) : row[x];
    const size_t i = y * w + x;
    if (c < 2)
      rg[2 * i + c] = (uint16_t)s;
    else
      px[i] = luma(rg[2 * i], rg[2 * i + 1], s, deep ? 65535.0 : 255.0);
  }
}

/* Reads the image data: each channel's rows in turn, big-endian samples. */
static int read_channels(FILE* f, const PsdLayout* psd, uint16_t* counts, uint16_t* rg, uint8_t* row, float* px,
                         char why[WHY_LEN]) {
  const size_t h = psd->h, bytes = (size_t)psd->w * (psd->depth / 8);
  uint64_t rest = 0;
  if (psd->rle && read_counts(f, psd, counts, &rest, why) != 0) return -1;
  for (uint32_t c = 0; c < psd->channels; ++c) {
    for (size_t y = 0; y < h; ++y) {
      uint64_t left = c < 3 && psd->rle ? counts[c * h + y] : 0;
      const int failed = !psd->rle ? read_bytes(f, row, bytes, why)
                         : c < 3   ? unpack(f, row, bytes, &left, 1, why)
                                   : unpack(f, row, bytes, &rest, 0, why);
      if (failed != 0) return -1;
      if (c < 3) take_row(psd, row, c, y, rg, px);
    }
  }
  /* What is left of the other channels' counted bytes may only be codes
   * that do nothing. */
  return unpack(f, NULL, 0, &rest, 1, why);
}

/* Decodes the composite image of a PSD at the start of f. Channels after
 * the third are decoded and let go: the colours are used as stored, alpha
 * ignored as in every format. (stb_image, which read PSD files here
 * before, divided the colours by a fourth channel as if they had been
 * blended with white by it; for a saved selection or a spot colour, which
 * a fourth channel can as well be, that changes colours that are right.) */
int read_psd(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  PsdLayout psd;
  if (read_header(f, &psd, why) != 0 || read_sections(f, &psd, why) != 0) return -1;
  const int fits = check_size(out, psd.w, psd.h, room, why);
  if (fits != 0) return fits;
  const size_t n = (size_t)psd.w * psd.h;
  uint16_t* rg = malloc(2 * n * sizeof *rg);
  uint8_t* row = malloc((size_t)psd.w * (psd.depth / 8));
  uint16_t* counts = psd.rle ? malloc(3 * (size_t)psd.h * sizeof *counts) : NULL;
  int rc = -1;
  if (rg == NULL || row == NULL || (psd.rle && counts == NULL))
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  else if (gray_pixels(out, why) == 0)
    rc = read_channels(f, &psd, counts, rg, row, out->px, why);
  free(rg);
  free(row);
  free(counts);
  return rc;
}
