/* Reading an image file: each format goes to a reader that checks what it
 * reads, chosen by the file's first bytes: PNG to libpng, PGM and PPM to
 * libnetpbm, JPEG to libjpeg, GIF to giflib, BMP, PSD and Radiance HDR by
 * their signatures and TGA, which has none, by its header, to readers of
 * this program's own. A file is either read whole and right or refused with
 * a sentence that says what is wrong with it; its size is checked against
 * what the engine takes before its pixels are decoded. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <png.h>

#include "readers.h"

void gray_of_samples(const void* data, int deep, size_t n, size_t ch, float* px) {
  const double top = deep ? 65535.0 : 255.0;
  for (size_t i = 0; i < n; ++i) {
    double c[3];
    for (size_t k = 0; k < 3; ++k) {
      const size_t at = i * ch + (ch >= 3 ? k : 0);
      c[k] = deep ? ((const uint16_t*)data)[at] : ((const uint8_t*)data)[at];
    }
    px[i] = luma(c[0], c[1], c[2], top);
  }
}

int check_size(Image* out, uint64_t w, uint64_t h, const Room* room, char why[WHY_LEN]) {
  out->px = NULL;
  out->w = w <= UINT32_MAX ? (uint32_t)w : UINT32_MAX;
  out->h = h <= UINT32_MAX ? (uint32_t)h : UINT32_MAX;
  const unsigned long long lw = w, lh = h, n = w * h; /* no format stores a side above 2^32 */
  if (w == 0 || h == 0) {
    snprintf(why, WHY_LEN, "it has no pixels: its header gives a size of %llu x %llu px", lw, lh);
  } else if (w < ROOM_MIN_SIDE || h < ROOM_MIN_SIDE) {
    snprintf(why, WHY_LEN, "it is %llu x %llu px; each side needs at least %u px", lw, lh, ROOM_MIN_SIDE);
  } else if (w > ROOM_MAX_SIDE || h > ROOM_MAX_SIDE) {
    snprintf(why, WHY_LEN, "it is %llu x %llu px; the engine takes no side longer than %u px", lw, lh,
             ROOM_MAX_SIDE);
  } else if (n > UINT32_MAX) {
    snprintf(why, WHY_LEN, "it is %llu x %llu px (%llu pixels); the engine takes %llu pixels at most", lw, lh, n,
             (unsigned long long)UINT32_MAX);
  } else if (n > room->pixels && !room->device) {
    return READ_ASK_DEVICE;
  } else if (n > room->pixels) {
    unsigned long long side = 1;
    while ((side + 1) * (side + 1) <= room->pixels) ++side;
    snprintf(why, WHY_LEN,
             "it is %llu x %llu px (%llu pixels), more than this device holds: %llu pixels at most, such as %llu x "
             "%llu px",
             lw, lh, n, (unsigned long long)room->pixels, side, side);
  } else {
    return 0;
  }
  return -1;
}

int gray_pixels(Image* out, char why[WHY_LEN]) {
  out->px = malloc((size_t)out->w * out->h * sizeof(float));
  if (out->px != NULL) return 0;
  snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  return -1;
}

uint64_t file_size(FILE* f) {
  struct stat st;
  return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? (uint64_t)st.st_size : 0;
}

int read_bytes(FILE* f, void* to, size_t n, char why[WHY_LEN]) {
  if (fread(to, 1, n, f) == n) return 0;
  snprintf(why, WHY_LEN, "%s", ferror(f) ? strerror(errno) : WHY_CUT_SHORT);
  return -1;
}

int read_byte(FILE* f, uint8_t* b, char why[WHY_LEN]) {
  const int c = getc(f);
  if (c == EOF) return read_bytes(f, b, 1, why); /* says why there is no byte */
  *b = (uint8_t)c;
  return 0;
}

int corrupt(char why[WHY_LEN], const char* what) {
  snprintf(why, WHY_LEN, "it is corrupt (%s)", what);
  return -1;
}

int skip_bytes(FILE* f, uint64_t n, char why[WHY_LEN]) {
  const uint64_t size = file_size(f);
  const off_t at = ftello(f);
  if (size > 0 && at >= 0) {
    if (n > size - (uint64_t)at) {
      snprintf(why, WHY_LEN, WHY_CUT_SHORT);
      return -1;
    }
    if (fseeko(f, (off_t)n, SEEK_CUR) == 0) return 0;
    snprintf(why, WHY_LEN, "%s", strerror(errno));
    return -1;
  }
  uint8_t scratch[4096];
  for (; n > 0; n -= n < sizeof scratch ? n : sizeof scratch)
    if (read_bytes(f, scratch, n < sizeof scratch ? n : sizeof scratch, why) != 0) return -1;
  return 0;
}

/* ---- Orientation ---- */

int orient(Image* im, int shown, char why[WHY_LEN]) {
  if (shown == SHOWN_AS_STORED) return 0;
  const size_t w = im->w, h = im->h;
  const int swaps = shown >= SHOWN_TRANSPOSED;
  float* to = malloc(w * h * sizeof(float));
  if (to == NULL) {
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  /* Shown pixel (x, y) of the shown width sw comes from stored pixel (sx, sy). */
  const size_t sw = swaps ? h : w, sh = swaps ? w : h;
  for (size_t y = 0; y < sh; ++y) {
    for (size_t x = 0; x < sw; ++x) {
      size_t sx = x, sy = y;
      switch (shown) {
        case SHOWN_MIRRORED: sx = w - 1 - x; break;
        case SHOWN_HALF_TURNED: sx = w - 1 - x, sy = h - 1 - y; break;
        case SHOWN_FLIPPED: sy = h - 1 - y; break;
        case SHOWN_TRANSPOSED: sx = y, sy = x; break;
        case SHOWN_TURNED_RIGHT: sx = y, sy = h - 1 - x; break;
        case SHOWN_TRANSVERSED: sx = w - 1 - y, sy = h - 1 - x; break;
        case SHOWN_TURNED_LEFT: sx = w - 1 - y, sy = x; break;
      }
      to[y * sw + x] = im->px[sy * w + sx];
    }
  }
  free(im->px);
  im->px = to;
  im->w = (uint32_t)sw;
  im->h = (uint32_t)sh;
  return 0;
}

int exif_orientation(const uint8_t* tiff, size_t n) {
  /* A TIFF header: byte order ("II" little-endian, "MM" big-endian), 42,
   * and the offset of the first directory: a count of 12-byte entries
   * (tag, type, count, value). Orientation is tag 0x0112, one SHORT. */
  if (n < 8 || (memcmp(tiff, "II", 2) != 0 && memcmp(tiff, "MM", 2) != 0)) return SHOWN_AS_STORED;
  const int little = tiff[0] == 'I';
  uint32_t (*u16)(const uint8_t*) = little ? le16 : be16;
  uint32_t (*u32)(const uint8_t*) = little ? le32 : be32;
  const uint64_t dir = u32(tiff + 4);
  if (u16(tiff + 2) != 42 || dir + 2 > n) return SHOWN_AS_STORED;
  const uint64_t entries = u16(tiff + dir);
  for (uint64_t i = 0; i < entries && dir + 2 + 12 * (i + 1) <= n; ++i) {
    const uint8_t* e = tiff + dir + 2 + 12 * i;
    const uint32_t value = u16(e + 8); /* a SHORT sits at the start of the value field */
    if (u16(e) == 0x0112 && u16(e + 2) == 3 && u32(e + 4) == 1 && value >= 1 && value <= 8) return (int)value;
  }
  return SHOWN_AS_STORED;
}

/* ---- Choosing the reader ---- */

/* The first bytes read to choose a reader: enough for a TGA header. */
#define HEAD_LEN 18

/* The reader of a file by its first `got` bytes, or NULL. */
static Reader reader_of(const uint8_t* head, size_t got) {
  if (got >= 8 && png_sig_cmp(head, 0, 8) == 0) return read_png;
  if (got >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7') return read_pnm;
  if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return read_jpeg;
  if (got >= 6 && (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0)) return read_gif;
  if (got >= 2 && memcmp(head, "BM", 2) == 0) return read_bmp;
  if (got >= 4 && memcmp(head, "8BPS", 4) == 0) return read_psd;
  if (got >= 2 && memcmp(head, "#?", 2) == 0) return read_hdr;
  if (looks_like_tga(head, got)) return read_tga;
  return NULL;
}

/* Decodes the file open in f (which it closes) with the reader its first
 * bytes choose. */
static int decode_file(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  struct stat st;
  uint8_t head[HEAD_LEN] = {0};
  size_t got = 0;
  Reader reader = NULL;
  if (fstat(fileno(f), &st) != 0) {
    snprintf(why, WHY_LEN, "%s", strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    snprintf(why, WHY_LEN, "it is a folder, not an image file");
  } else if ((got = fread(head, 1, sizeof head, f)) == 0 && ferror(f)) {
    snprintf(why, WHY_LEN, "%s", strerror(errno));
  } else if (got == 0) {
    snprintf(why, WHY_LEN, "it is empty");
  } else if ((reader = reader_of(head, got)) == NULL) {
    snprintf(why, WHY_LEN, "it is not an image in a format this program reads (" FORMATS_READ ")");
  } else if (fseek(f, 0, SEEK_SET) != 0) {
    snprintf(why, WHY_LEN, "it must be a file that can be read from its start again (%s)", strerror(errno));
  }
  const int rc = why[0] == '\0' ? reader(f, room, out, why) : -1;
  fclose(f);
  if (rc != 0) {
    free(out->px);
    out->px = NULL;
  }
  return rc;
}

int decode_image(const char* path, const Room* room, Image* out, char why[WHY_LEN]) {
  out->px = NULL;
  out->w = out->h = 0;
  why[0] = '\0';
  FILE* f = fopen(path, "rb");
  if (f != NULL) return decode_file(f, room, out, why);
  snprintf(why, WHY_LEN, "%s", strerror(errno));
  return -1;
}

int read_image(const char* path, const Room* room, Image* out) {
  out->px = NULL;
  out->w = out->h = 0;
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open image %s: %s\n", prog, path, strerror(errno));
    return -1;
  }
  char why[WHY_LEN] = "";
  const int rc = decode_file(f, room, out, why);
  if (rc < 0) fprintf(stderr, "%s: cannot read image %s: %s\n", prog, path, why);
  return rc;
}
