/* TGA, read by this program: colour-mapped (8- or 16-bit indices into a
 * map of 15-, 16-, 24- or 32-bit entries), true-colour (15/16, 24 or 32
 * bits) and gray (8 bits, or 16 with alpha) images, raw or RLE-compressed,
 * with the first pixel at any of the four corners. Huffman/delta- and
 * quadtree-compressed images and interleaved rows are refused by name.
 *
 * Read and ignored, as they do not change which stored pixel is which
 * image pixel: the image ID, a colour map that a true-colour or gray image
 * carries, the x and y origin (the image's place on a screen), the count of
 * alpha bits, alpha itself, the unused top bit of 15/16-bit colours, and
 * the TGA 2.0 extension area and footer after the pixels (alpha kind,
 * gamma, key colour, postage stamp). */
#include <stdlib.h>
#include <string.h>

#include "readers.h"

#define TGA_HEADER_LEN 18
#define RLE_MAX_COUNT 128

enum { COLOUR_MAPPED = 1, TRUE_COLOUR = 2, GRAY = 3 };

typedef struct {
  uint32_t id_len, map_type, type, map_first, map_len, map_bits, w, h, depth, desc;
  int kind;     /* COLOUR_MAPPED, TRUE_COLOUR or GRAY */
  int rle;      /* image types 9, 10 and 11 */
  size_t bytes; /* a stored pixel's bytes */
} TgaHeader;

/* The state of the RLE packet being read: pixels left in it and, for a
 * run, its one pixel. Packets may run on from one row into the next. */
typedef struct {
  uint32_t left;
  int run;
  uint8_t pixel[4];
} Packet;

static TgaHeader parse_header(const uint8_t* h) {
  TgaHeader t = {h[0], h[1], h[2], le16(h + 3), le16(h + 5), h[7], le16(h + 12), le16(h + 14), h[16], h[17], 0, 0, 0};
  t.kind = (int)(t.type & 7);
  t.rle = t.type >= 9 && t.type <= 11;
  t.bytes = (t.depth + 7) / 8;
  return t;
}

static int is_entry_size(uint32_t bits) { return bits == 15 || bits == 16 || bits == 24 || bits == 32; }

int looks_like_tga(const uint8_t* head, size_t got) {
  if (got < TGA_HEADER_LEN) return 0;
  const TgaHeader t = parse_header(head);
  const int mapped = t.type == 1 || t.type == 9 || t.type == 32 || t.type == 33;
  const int known = mapped || t.type == 2 || t.type == 3 || t.type == 10 || t.type == 11;
  return t.map_type <= 1 && known && (!mapped || t.map_type == 1) && (t.map_type == 0 || is_entry_size(t.map_bits)) &&
         (t.depth == 8 || is_entry_size(t.depth));
}

static int refused(char why[WHY_LEN], const char* what) {
  snprintf(why, WHY_LEN, "it is a TGA this program does not read: %s", what);
  return -1;
}

/* Refuses by name every stored layout not read (from the header t
 * parsed from `head`); 0 for one that is. */
static int check_layout(const uint8_t* head, const TgaHeader* t, char why[WHY_LEN]) {
  if (t->type == 32) return refused(why, "it is Huffman- and delta-compressed (image type 32)");
  if (t->type == 33) return refused(why, "it is quadtree-compressed (image type 33)");
  if (!looks_like_tga(head, TGA_HEADER_LEN)) /* only when read_tga is called on another file */
    return corrupt(why, "its header is not a TGA header");
  if (t->desc & 0xC0) return refused(why, "its rows are interleaved");
  static const char* const kKinds[4] = {NULL, "colour-mapped", "true-colour", "gray"};
  static const char* const kDepths[4] = {NULL, "8 and 16", "15, 16, 24 and 32", "8 and 16"};
  const int read = t->kind == TRUE_COLOUR ? t->depth != 8 : t->depth == 8 || t->depth == 16;
  if (read) return 0;
  char what[MSG_LEN];
  snprintf(what, sizeof what, "it is a %s image of %u bits per pixel; this program reads %s", kKinds[t->kind], t->depth,
           kDepths[t->kind]);
  return refused(why, what);
}

/* The gray of a 15/16-bit colour (5-5-5, the top bit unused), B G R or
 * B G R A. */
static float gray_of_colour(const uint8_t* p, uint32_t bits) {
  if (bits > 16) return luma(p[2], p[1], p[0], 255.0);
  const uint32_t v = le16(p);
  const double s = 255.0 / 31;
  return luma(((v >> 10) & 31) * s, ((v >> 5) & 31) * s, (v & 31) * s, 255.0);
}

/* Reads the colour map of a colour-mapped image as grays into *map;
 * skips that of another image. */
static int read_map(FILE* f, const TgaHeader* t, float** map, char why[WHY_LEN]) {
  *map = NULL;
  if (t->map_type == 0) return 0;
  const size_t entry = (t->map_bits + 7) / 8;
  if (t->kind != COLOUR_MAPPED) return skip_bytes(f, (uint64_t)t->map_len * entry, why);
  uint8_t* bytes = malloc(t->map_len * entry + 1);
  *map = malloc((t->map_len + 1) * sizeof(float));
  if (bytes == NULL || *map == NULL) {
    free(bytes);
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  const int rc = read_bytes(f, bytes, t->map_len * entry, why);
  for (size_t i = 0; rc == 0 && i < t->map_len; ++i) (*map)[i] = gray_of_colour(bytes + i * entry, t->map_bits);
  free(bytes);
  return rc;
}

/* Fills `row` with the next w stored pixels of an RLE stream. */
static int unpack_row(FILE* f, const TgaHeader* t, Packet* pk, uint8_t* row, char why[WHY_LEN]) {
  for (size_t x = 0; x < t->w;) {
    if (pk->left == 0) {
      uint8_t head;
      if (read_bytes(f, &head, 1, why) != 0) return -1;
      pk->run = head & 0x80;
      pk->left = (head & 0x7Fu) + 1;
      if (pk->run && read_bytes(f, pk->pixel, t->bytes, why) != 0) return -1;
    }
    const size_t n = pk->left < t->w - x ? pk->left : t->w - x;
    if (pk->run) {
      for (size_t i = 0; i < n; ++i) memcpy(row + (x + i) * t->bytes, pk->pixel, t->bytes);
    } else if (read_bytes(f, row + x * t->bytes, n * t->bytes, why) != 0) {
      return -1;
    }
    x += n;
    pk->left -= (uint32_t)n;
  }
  return 0;
}

/* Decodes a row of w stored pixels into `to`, the image row it belongs to,
 * right to left when `rtl`; -1 with why when an index lies outside the
 * colour map. */
static int decode_row(const uint8_t* row, const TgaHeader* t, const float* map, int rtl, float* to, char why[WHY_LEN]) {
  for (size_t x = 0; x < t->w; ++x) {
    const uint8_t* p = row + x * t->bytes;
    float* px = to + (rtl ? t->w - 1 - x : x);
    if (t->kind == GRAY) {
      *px = luma(p[0], p[0], p[0], 255.0); /* a 16-bit pixel's second byte is alpha */
    } else if (t->kind == TRUE_COLOUR) {
      *px = gray_of_colour(p, t->depth);
    } else {
      const uint32_t index = t->depth == 8 ? p[0] : le16(p);
      if (index < t->map_first || index - t->map_first >= t->map_len) {
        snprintf(why, WHY_LEN, WHY_PALETTE);
        return -1;
      }
      *px = map[index - t->map_first];
    }
  }
  return 0;
}

/* Reads the pixels, raw or in RLE packets, into out->px, each row where
 * descriptor bit 5 (top to bottom) and bit 4 (right to left) place it. */
static int read_pixels(FILE* f, const TgaHeader* t, const float* map, Image* out, char why[WHY_LEN]) {
  uint8_t* row = malloc((size_t)t->w * t->bytes);
  if (row == NULL) {
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  const int top_down = (t->desc & 0x20) != 0, rtl = (t->desc & 0x10) != 0;
  Packet pk = {0, 0, {0}};
  int rc = 0;
  for (size_t i = 0; i < t->h && rc == 0; ++i) {
    const size_t y = top_down ? i : t->h - 1 - i;
    rc = t->rle ? unpack_row(f, t, &pk, row, why) : read_bytes(f, row, (size_t)t->w * t->bytes, why);
    if (rc == 0) rc = decode_row(row, t, map, rtl, out->px + y * t->w, why);
  }
  free(row);
  if (rc == 0 && pk.left != 0) rc = corrupt(why, "an RLE packet runs past the image's last pixel");
  return rc;
}

/* Decodes a TGA at the start of f. A file too short for its pixels (for
 * RLE data, for the fewest packets that could hold them) is cut short
 * before any pixel memory is taken. */
int read_tga(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  uint8_t head[TGA_HEADER_LEN];
  if (read_bytes(f, head, TGA_HEADER_LEN, why) != 0) return -1;
  const TgaHeader t = parse_header(head);
  if (check_layout(head, &t, why) != 0) return -1;
  const int fits = check_size(out, t.w, t.h, room, why);
  if (fits != 0) return fits;

  float* map = NULL;
  int rc = skip_bytes(f, t.id_len, why);
  if (rc == 0) rc = read_map(f, &t, &map, why);
  const uint64_t n = (uint64_t)t.w * t.h, size = file_size(f);
  const uint64_t least = t.rle ? (n + RLE_MAX_COUNT - 1) / RLE_MAX_COUNT * (1 + t.bytes) : n * t.bytes;
  const long at = ftell(f);
  if (rc == 0 && size > 0 && at >= 0 && (uint64_t)at + least > size) {
    snprintf(why, WHY_LEN, WHY_CUT_SHORT);
    rc = -1;
  }
  if (rc == 0) rc = gray_pixels(out, why);
  if (rc == 0) rc = read_pixels(f, &t, map, out, why);
  free(map);
  return rc;
}
