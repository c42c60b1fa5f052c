/* BMP, read by this program: the OS/2 1.x header (12 bytes) and the
 * Windows ones (40, 52, 56, 108 and 124 bytes); 1, 2, 4 and 8 bits per
 * pixel through the colour table, 16 and 32 bits through bit fields (5-5-5
 * and 8-8-8 when the file gives none), 24 bits as B G R; rows bottom-up or
 * top-down, each padded to 4 bytes. RLE, JPEG and PNG data, OS/2 2.x
 * headers and any other kind of compression are refused by name.
 *
 * Read and ignored, as they do not change which stored pixel is which
 * image pixel: the file size and reserved fields, the image size, the
 * resolution (pixels per metre), the count of important colours, the V4/V5
 * colour space, its end points and gamma, the rendering intent and the ICC
 * profile, and alpha (mask and values). */
#include <stdlib.h>

#include "readers.h"

#define FILE_HEADER_LEN 14
#define INFO_MAX_LEN 124
#define MASKS_LEN 12 /* the three bit fields after a 40-byte header */

/* One colour channel of a bit-fields pixel: its mask, the shift that brings
 * its lowest bit to bit 0, and the factor that scales its largest value to
 * 255. */
typedef struct {
  uint32_t mask;
  int shift;
  double scale;
} Field;

typedef struct {
  uint32_t info_len; /* 12 for OS/2 1.x, else Windows */
  uint64_t w, h;
  int top_down; /* rows stored top to bottom */
  uint32_t planes, bpp, compression;
  uint32_t colours;  /* colour-table entries declared */
  uint32_t offset;   /* where the pixel data starts */
  uint32_t masks[3]; /* R, G, B bit fields, from the header or after it */
} BmpHeader;

static int refused(char why[WHY_LEN], const char* what) {
  snprintf(why, WHY_LEN, "it is a BMP this program does not read: %s", what);
  return -1;
}

/* Reads the file header, the info header and, after a 40-byte header with
 * bit fields, the three masks; 0, or -1 with why for a header of a version
 * not read or cut short. */
static int read_header(FILE* f, BmpHeader* b, char why[WHY_LEN]) {
  uint8_t head[FILE_HEADER_LEN + INFO_MAX_LEN + MASKS_LEN] = {0};
  if (read_bytes(f, head, FILE_HEADER_LEN + 4, why) != 0) return -1;
  const uint8_t* info = head + FILE_HEADER_LEN;
  b->offset = le32(head + 10);
  b->info_len = le32(info);
  const uint32_t n = b->info_len;
  char what[MSG_LEN];
  if (n == 16 || n == 64) {
    snprintf(what, sizeof what, "it has an OS/2 2.x header (%u bytes)", n);
    return refused(why, what);
  }
  if (n != 12 && n != 40 && n != 52 && n != 56 && n != 108 && n != 124) {
    snprintf(what, sizeof what, "its info header is %u bytes long, a size no BMP version has", n);
    return refused(why, what);
  }
  if (read_bytes(f, head + FILE_HEADER_LEN + 4, b->info_len - 4, why) != 0) return -1;
  if (b->info_len == 12) {
    b->w = le16(info + 4), b->h = le16(info + 6);
    b->top_down = 0;
    b->planes = le16(info + 8), b->bpp = le16(info + 10);
    b->compression = 0;
    b->colours = 0;
    return 0;
  }
  const int32_t w = (int32_t)le32(info + 4), h = (int32_t)le32(info + 8);
  if (w < 0) return corrupt(why, "its width is negative");
  b->w = (uint64_t)w;
  b->top_down = h < 0;
  b->h = h < 0 ? (uint64_t)(-(int64_t)h) : (uint64_t)h;
  b->planes = le16(info + 12), b->bpp = le16(info + 14);
  b->compression = le32(info + 16);
  b->colours = le32(info + 32);
  const uint8_t* masks = info + 40; /* header fields from 52 bytes on */
  if (b->info_len == 40 && b->compression == 3) {
    if (read_bytes(f, head + FILE_HEADER_LEN + 40, MASKS_LEN, why) != 0) return -1;
  }
  for (int c = 0; c < 3; ++c) b->masks[c] = le32(masks + 4 * c);
  return 0;
}

/* Refuses by name every compression and pixel size not read; 0 when the
 * header's stored layout is one that is read. */
static int check_layout(const BmpHeader* b, char why[WHY_LEN]) {
  char what[MSG_LEN];
  if (b->planes != 1) {
    snprintf(what, sizeof what, "it has %u colour planes, where a BMP has 1", b->planes);
    return corrupt(why, what);
  }
  const uint32_t c = b->compression;
  if (c == 1 || c == 2) return refused(why, "it is RLE-compressed");
  if (c == 4) return refused(why, "it holds a JPEG image");
  if (c == 5) return refused(why, "it holds a PNG image");
  if (c != 0 && c != 3) {
    const char* kind = c == 6 ? " (bit fields with alpha)" : c >= 11 && c <= 13 ? " (CMYK)" : ", of no kind it knows";
    snprintf(what, sizeof what, "its compression is of kind %u%s", c, kind);
    return refused(why, what);
  }
  if (b->bpp != 1 && b->bpp != 2 && b->bpp != 4 && b->bpp != 8 && b->bpp != 16 && b->bpp != 24 && b->bpp != 32) {
    snprintf(what, sizeof what, "it has %u bits per pixel; this program reads 1, 2, 4, 8, 16, 24 and 32", b->bpp);
    return refused(why, what);
  }
  if (b->compression == 3 && b->bpp != 16 && b->bpp != 32)
    return corrupt(why, "it has bit fields, which need 16 or 32 bits per pixel");
  return 0;
}

/* The three channels' fields: the file's masks with bit fields, else the
 * 5-5-5 or 8-8-8 that 16 and 32 bits per pixel mean. Each mask must be one
 * run of set bits within the pixel, apart from the others. */
static int bit_fields(const BmpHeader* b, Field fields[3], char why[WHY_LEN]) {
  static const uint32_t k555[3] = {0x7C00, 0x03E0, 0x001F}, k888[3] = {0xFF0000, 0xFF00, 0xFF};
  const uint32_t* masks = b->compression == 3 ? b->masks : b->bpp == 16 ? k555 : k888;
  const uint64_t pixel = b->bpp == 32 ? 0xFFFFFFFFu : 0xFFFFu;
  uint32_t seen = 0;
  for (int c = 0; c < 3; ++c) {
    const uint32_t m = masks[c];
    int shift = 0;
    while (m != 0 && ((m >> shift) & 1) == 0) ++shift;
    const uint64_t top = m >> shift; /* contiguous when top + 1 is a power of two */
    if (m == 0 || (top & (top + 1)) != 0 || (m & seen) != 0 || m > pixel) {
      char what[MSG_LEN];
      snprintf(what, sizeof what, "its bit masks R %#x, G %#x, B %#x are not three separate runs of bits in %u bits",
               masks[0], masks[1], masks[2], b->bpp);
      return corrupt(why, what);
    }
    seen |= m;
    fields[c] = (Field){m, shift, 255.0 / (double)top};
  }
  return 0;
}

/* The colour table's place: it starts after the headers (and masks) and
 * holds the declared entries that lie before the pixel data, 256 at most.
 * Pixel data that starts inside the headers or inside an entry is
 * corrupt. */
static int table_layout(const BmpHeader* b, uint64_t* start, uint32_t* entries, char why[WHY_LEN]) {
  *start = FILE_HEADER_LEN + b->info_len + (b->info_len == 40 && b->compression == 3 ? MASKS_LEN : 0);
  *entries = 0;
  if (b->offset < *start) return corrupt(why, "its pixel data starts inside its headers");
  if (b->bpp > 8) return 0;
  const uint32_t entry = b->info_len == 12 ? 3 : 4;
  const uint64_t declared = b->colours != 0 ? b->colours : 1u << b->bpp, before = (b->offset - *start) / entry;
  if (before < declared && (b->offset - *start) % entry != 0)
    return corrupt(why, "its pixel data starts inside its colour table");
  const uint64_t n = before < declared ? before : declared;
  *entries = n < 256 ? (uint32_t)n : 256;
  return 0;
}

/* Reads the colour table's entries as grays. */
static int read_table(FILE* f, const BmpHeader* b, uint32_t entries, float gray[256], char why[WHY_LEN]) {
  const uint32_t entry = b->info_len == 12 ? 3 : 4;
  uint8_t bytes[256 * 4];
  if (read_bytes(f, bytes, (size_t)entries * entry, why) != 0) return -1;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* e = bytes + i * entry; /* B G R (reserved) */
    gray[i] = luma(e[2], e[1], e[0], 255.0);
  }
  return 0;
}

/* Decodes one stored row of w pixels into `to`; -1 with why when an index
 * lies past the colour table. */
static int decode_row(const uint8_t* row, const BmpHeader* b, const float* table, uint32_t entries,
                      const Field fields[3], float* to, char why[WHY_LEN]) {
  const size_t w = b->w;
  if (b->bpp <= 8) {
    const unsigned per_byte = 8 / b->bpp, low = (1u << b->bpp) - 1;
    for (size_t x = 0; x < w; ++x) {
      const unsigned shift = 8 - b->bpp * (1 + x % per_byte); /* the first pixel in a byte's high bits */
      const uint32_t index = (row[x / per_byte] >> shift) & low;
      if (index >= entries) {
        snprintf(why, WHY_LEN, WHY_PALETTE);
        return -1;
      }
      to[x] = table[index];
    }
  } else if (b->bpp == 24) {
    for (size_t x = 0; x < w; ++x) to[x] = luma(row[3 * x + 2], row[3 * x + 1], row[3 * x], 255.0);
  } else {
    for (size_t x = 0; x < w; ++x) {
      const uint32_t v = b->bpp == 16 ? le16(row + 2 * x) : le32(row + 4 * x);
      double c[3];
      for (int k = 0; k < 3; ++k) c[k] = ((v & fields[k].mask) >> fields[k].shift) * fields[k].scale;
      to[x] = luma(c[0], c[1], c[2], 255.0);
    }
  }
  return 0;
}

/* Reads the rows at the file's place after the colour table into out->px,
 * each where it belongs. Every row's pixel bytes must be there; the last
 * row's padding may be missing. */
static int read_rows(FILE* f, const BmpHeader* b, const float* table, uint32_t entries, const Field fields[3],
                     Image* out, char why[WHY_LEN]) {
  const size_t pixel_bytes = ((size_t)b->w * b->bpp + 7) / 8, stride = ((size_t)b->w * b->bpp + 31) / 32 * 4;
  uint8_t* row = malloc(stride);
  if (row == NULL) {
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  int rc = 0;
  for (size_t i = 0; i < b->h && rc == 0; ++i) {
    const size_t y = b->top_down ? i : b->h - 1 - i;
    rc = read_bytes(f, row, i + 1 < b->h ? stride : pixel_bytes, why);
    if (rc == 0) rc = decode_row(row, b, table, entries, fields, out->px + y * b->w, why);
  }
  free(row);
  return rc;
}

/* Decodes a BMP at the start of f. A file too short for the rows its
 * header gives is called cut short before any pixel memory is taken. */
int read_bmp(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  BmpHeader b = {0};
  Field fields[3] = {{0}};
  uint64_t table_start;
  uint32_t entries;
  if (read_header(f, &b, why) != 0 || check_layout(&b, why) != 0) return -1;
  if (b.bpp >= 16 && b.bpp != 24 && bit_fields(&b, fields, why) != 0) return -1;
  if (table_layout(&b, &table_start, &entries, why) != 0) return -1;
  const int fits = check_size(out, b.w, b.h, room, why);
  if (fits != 0) return fits;

  const uint64_t stride = (b.w * b.bpp + 31) / 32 * 4, size = file_size(f);
  if (size > 0 && b.offset + stride * (b.h - 1) + (b.w * b.bpp + 7) / 8 > size) {
    snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    return -1;
  }
  float table[256];
  const uint64_t at = table_start + (uint64_t)entries * (b.info_len == 12 ? 3 : 4);
  if (read_table(f, &b, entries, table, why) != 0 || skip_bytes(f, b.offset - at, why) != 0) return -1;
  if (gray_pixels(out, why) != 0) return -1;
  return read_rows(f, &b, table, entries, fields, out, why);
}
