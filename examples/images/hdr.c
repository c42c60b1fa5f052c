/* Radiance HDR (RGBE) files: a text header, a resolution line that gives
 * the order and size of the scanlines, then the scanlines, each coded on
 * its own: run-length coded by component, flat 4-byte pixels, or flat with
 * the older runs of repeated pixels. Every pixel becomes 8 bits a channel
 * as stb_image, which read these files here before, mapped it, so that a
 * file reads as it did then.
 *
 * Of the header's variables only FORMAT is read. The others (EXPOSURE,
 * COLORCORR, GAMMA, PIXASPECT, PRIMARIES, VIEW, SOFTWARE, commands and
 * comments) record how the values were scaled or taken, not how the pixels
 * are laid out: the values are used as stored, as viewers show them. */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "readers.h"

#define HDR_NOT_READ "it is a Radiance HDR file this program does not read: "

/* The longest header read, up to its empty line: a stream that never ends
 * one makes the reader take no more than this. */
#define HEADER_MAX (64u << 10)
/* What is kept of a header line: room for any value looked at. */
#define LINE_LEN 128

/* The shortest and longest scanlines that may be run-length coded by
 * component. */
#define RUNS_MIN_LEN 8
#define RUNS_MAX_LEN 0x7fff

typedef struct {
  uint32_t w, h; /* as stored: values per scanline, scanlines */
  int shown;     /* how the stored scanlines are shown, one of SHOWN_* */
} HdrLayout;

enum { FORMAT_NONE, FORMAT_RGBE, FORMAT_XYZE, FORMAT_OTHER };

/* n bytes of text from the file as they can be shown in a sentence. */
static void shown_text(const char* s, size_t n, char* to, size_t cap) {
  size_t k = 0;
  for (; k < n && k + 1 < cap; ++k) to[k] = s[k] >= ' ' && s[k] <= '~' ? s[k] : '?';
  to[k] = '\0';
}

/* ---- The header ---- */

/* The first line: "#?RADIANCE" or "#?RGBE". A file that starts with "#?"
 * and another line is in no format this program reads. */
static int read_signature(FILE* f, size_t* used, char why[WHY_LEN]) {
  static const char* const kSignatures[2] = {"#?RADIANCE\n", "#?RGBE\n"};
  char got[12];
  size_t n = 0;
  int c = 0;
  while (n < sizeof got - 1 && (c = getc(f)) != EOF && (got[n++] = (char)c) != '\n') continue;
  for (int i = 0; i < 2; ++i) {
    const size_t len = strlen(kSignatures[i]);
    if (n == len && memcmp(got, kSignatures[i], len) == 0) {
      *used = n;
      return 0;
    }
    if (c == EOF && n < len && memcmp(got, kSignatures[i], n) == 0) return read_bytes(f, got, 1, why);
  }
  if (c == EOF && ferror(f)) return read_bytes(f, got, 1, why);
  snprintf(why, WHY_LEN, "it is not an image in a format this program reads (" FORMATS_READ ")");
  return -1;
}

/* Reads a header line up to its '\n', keeping its first LINE_LEN - 1 bytes
 * in line (*len is the whole length); *used counts the header's bytes. */
static int read_line(FILE* f, char line[LINE_LEN], size_t* len, size_t* used, char why[WHY_LEN]) {
  *len = 0;
  for (;;) {
    uint8_t b;
    if (read_byte(f, &b, why) != 0) return -1;
    if (++*used > HEADER_MAX) return corrupt(why, "its header does not end (with an empty line) within 64 KiB");
    if (b == '\n') break;
    if (*len < LINE_LEN - 1) line[*len] = (char)b;
    ++*len;
  }
  line[*len < LINE_LEN - 1 ? *len : LINE_LEN - 1] = '\0';
  return 0;
}

static int blank(char c) { return c == ' ' || c == '\t'; }

/* The pixel format a FORMAT= line names, its value (blanks around it
 * dropped) in `value`. */
static int format_of(const char* line, size_t len, char* value, size_t cap) {
  size_t at = strlen("FORMAT="), end = len < LINE_LEN - 1 ? len : LINE_LEN - 1;
  while (at < end && blank(line[at])) ++at;
  while (end > at && blank(line[end - 1])) --end;
  shown_text(line + at, end - at, value, cap);
  const size_t n = end - at;
  if (len < LINE_LEN - 1 && n == 15 && memcmp(line + at, "32-bit_rle_rgbe", n) == 0) return FORMAT_RGBE;
  if (len < LINE_LEN - 1 && n == 15 && memcmp(line + at, "32-bit_rle_xyze", n) == 0) return FORMAT_XYZE;
  return FORMAT_OTHER;
}

/* Reads the header's lines after its first (`used` bytes) up to the empty
 * line that ends it; the pixel format is the one its last FORMAT line
 * names. */
static int read_format(FILE* f, size_t used, char why[WHY_LEN]) {
  size_t len = 0;
  int format = FORMAT_NONE;
  char line[LINE_LEN], value[64] = "";
  do {
    if (read_line(f, line, &len, &used, why) != 0) return -1;
    if (len >= 7 && memcmp(line, "FORMAT=", 7) == 0) format = format_of(line, len, value, sizeof value);
  } while (len > 0);
  if (format == FORMAT_RGBE) return 0;
  if (format == FORMAT_XYZE)
    snprintf(why, WHY_LEN, HDR_NOT_READ "its pixels are CIE XYZ; it reads RGBE ones");
  else if (format == FORMAT_OTHER)
    snprintf(why, WHY_LEN, HDR_NOT_READ "its pixel format is \"%s\"; it reads 32-bit_rle_rgbe", value);
  else
    snprintf(why, WHY_LEN, HDR_NOT_READ "its header names no pixel format (no FORMAT line); it reads 32-bit_rle_rgbe");
  return -1;
}

/* ---- The resolution line ---- */

/* The eight scanline orders, by the axes the resolution line gives: the
 * slow one (a scanline per step) first, then the fast one (along each
 * scanline). Y grows upward and X rightward, so "-Y" starts at the top and
 * "+X" at the left. */
static const struct {
  char axes[5];
  int shown;
} kOrders[8] = {
    {"-Y+X", SHOWN_AS_STORED},  {"-Y-X", SHOWN_MIRRORED},     {"+Y-X", SHOWN_HALF_TURNED}, {"+Y+X", SHOWN_FLIPPED},
    {"+X-Y", SHOWN_TRANSPOSED}, {"-X-Y", SHOWN_TURNED_RIGHT}, {"-X+Y", SHOWN_TRANSVERSED}, {"+X+Y", SHOWN_TURNED_LEFT},
};

/* Reads "<sign><axis>" and blanks, then a decimal number of 32 bits at
 * most, from *s; the blanks after the number are skipped too. 0 when
 * malformed. */
static int axis_and_size(const char** s, char axis[2], uint32_t* size) {
  const char* p = *s;
  if ((p[0] != '+' && p[0] != '-') || (p[1] != 'X' && p[1] != 'Y') || !blank(p[2])) return 0;
  axis[0] = p[0], axis[1] = p[1];
  for (p += 2; blank(*p); ++p) continue;
  uint64_t n = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9' && n <= UINT32_MAX; ++p) n = n * 10 + (uint64_t)(*p - '0');
  if (p == digits || n > UINT32_MAX || (*p != '\0' && !blank(*p))) return 0;
  while (blank(*p)) ++p;
  *size = (uint32_t)n;
  *s = p;
  return 1;
}

/* Reads the resolution line, "-Y <height> +X <width>" or one of the seven
 * other orders: the stored size and how it is shown. */
static int read_resolution(FILE* f, HdrLayout* hdr, char why[WHY_LEN]) {
  char line[LINE_LEN];
  size_t len = 0;
  uint8_t b;
  do {
    if (read_byte(f, &b, why) != 0) return -1;
    if (b != '\n') line[len++] = (char)b;
  } while (b != '\n' && len < sizeof line - 1);
  line[len] = '\0';
  const char* s = line;
  while (blank(*s)) ++s;
  char axes[5] = "";
  uint32_t slow = 0, fast = 0;
  /* A line longer than any resolution line, or with a NUL, is none. */
  if (b == '\n' && strlen(line) == len && axis_and_size(&s, axes, &slow) && axis_and_size(&s, axes + 2, &fast) &&
      *s == '\0')
    for (int i = 0; i < 8; ++i)
      if (memcmp(axes, kOrders[i].axes, 4) == 0) {
        hdr->w = fast, hdr->h = slow, hdr->shown = kOrders[i].shown;
        return 0;
      }
  char shown[48];
  const int cut = b != '\n' || len >= sizeof shown;
  shown_text(line, cut ? sizeof shown - 1 : len, shown, sizeof shown);
  snprintf(why, WHY_LEN,
           "it is corrupt (its resolution line \"%s%s\" does not give the scanlines' order and size as \"-Y 480 +X "
           "640\" does)",
           shown, cut ? "..." : "");
  return -1;
}

/* ---- The scanlines ---- */

/* The last pixel decoded, which an old-style run at the start of a
 * scanline repeats. */
typedef struct {
  uint8_t rgbe[4];
  int any;
} LastPixel;

/* A scanline run-length coded by component: after its 4 bytes 2, 2 and its
 * length (big-endian), the four components in turn, each as runs (a code
 * above 128, then the byte repeated code - 128 times) and literals (a code
 * of 0 to 128, then that many bytes), which fill exactly n values. */
static int read_runs(FILE* f, uint8_t* line, size_t n, const uint8_t first[4], char why[WHY_LEN]) {
  const size_t said = (size_t)first[2] << 8 | first[3];
  if (said != n) {
    snprintf(why, WHY_LEN, "it is corrupt (a scanline's run-length coding gives it %zu values; it holds %zu)", said, n);
    return -1;
  }
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < n;) {
      uint8_t code, b = 0;
      if (read_byte(f, &code, why) != 0) return -1;
      const size_t count = code > 128 ? code - 128u : code;
      if (count > n - i) return corrupt(why, "a scanline's run-length coded values run past its end");
      if (code > 128 && read_byte(f, &b, why) != 0) return -1;
      for (const size_t end = i + count; i < end; ++i) {
        if (code <= 128 && read_byte(f, &b, why) != 0) return -1;
        line[4 * i + k] = b;
      }
    }
  return 0;
}

/* A flat scanline of 4-byte pixels, the first in `first`. A pixel 1, 1, 1,
 * m is an old-style run: it repeats the pixel before it m << shift times,
 * where shift starts at 0 and grows by 8 for each run that directly
 * follows another (so runs in a row give the count's bytes, least
 * significant first), and is reset by any other pixel. */
static int read_flat(FILE* f, uint8_t* line, size_t n, const uint8_t first[4], const LastPixel* last,
                     char why[WHY_LEN]) {
  uint8_t p[4];
  memcpy(p, first, 4);
  unsigned shift = 0;
  for (size_t i = 0;;) {
    if (p[0] == 1 && p[1] == 1 && p[2] == 1) {
      const uint8_t* from = i > 0 ? line + 4 * (i - 1) : last->any ? last->rgbe : NULL;
      if (from == NULL) return corrupt(why, "a run of repeated pixels comes before any pixel");
      const uint64_t count = shift < 32 ? (uint64_t)p[3] << shift : p[3] != 0 ? UINT64_MAX : 0;
      if (count > n - i) return corrupt(why, "a run of repeated pixels runs past its scanline's end");
      for (const size_t end = i + (size_t)count; i < end; ++i) memcpy(line + 4 * i, from, 4);
      shift = shift < 32 ? shift + 8 : shift;
    } else {
      memcpy(line + 4 * i++, p, 4);
      shift = 0;
    }
    if (i == n) return 0;
    if (read_bytes(f, p, 4, why) != 0) return -1;
  }
}

/* Reads a scanline of n pixels, coded as its first 4 bytes say: run-length
 * coded by component when they are 2, 2 and a length below 32768 and n is
 * one that may be so coded, else flat. (A flat pixel that starts so has
 * no component of 128 or more, which a writer that normalises its pixels
 * never stores.) */
static int read_scanline(FILE* f, uint8_t* line, size_t n, LastPixel* last, char why[WHY_LEN]) {
  uint8_t first[4];
  if (read_bytes(f, first, 4, why) != 0) return -1;
  const int runs = n >= RUNS_MIN_LEN && n <= RUNS_MAX_LEN && first[0] == 2 && first[1] == 2 && first[2] < 128;
  if ((runs ? read_runs(f, line, n, first, why) : read_flat(f, line, n, first, last, why)) != 0) return -1;
  memcpy(last->rgbe, line + 4 * (n - 1), 4);
  last->any = 1;
  return 0;
}

/* A pixel's gray value, exactly as stb_image gave it: each component
 * scaled by 2^(exponent - 136) (0 for an exponent of 0), mapped to 8 bits
 * with a gamma of 2.2 and clamped, then weighed as any 8-bit pixel is. */
static float gray_of_rgbe(const uint8_t p[4]) {
  const float scale = p[3] != 0 ? (float)ldexp(1.0f, p[3] - 136) : 0.0f;
  uint8_t c[3];
  for (int k = 0; k < 3; ++k) {
    const float v = p[k] * scale;
    float z = (float)pow(v * 1.0f, 1.0f / 2.2f) * 255 + 0.5f;
    z = z < 0 ? 0 : z > 255 ? 255 : z;
    c[k] = (uint8_t)(int)z;
  }
  return luma(c[0], c[1], c[2], 255.0);
}

/* Decodes a Radiance HDR file at the start of f into gray values, turned
 * as its resolution line says it is shown. Memory: the gray values and
 * one scanline, besides a header line. */
int read_hdr(FILE* f, const Room* room, Image* out, char why[WHY_LEN]) {
  HdrLayout hdr;
  size_t used = 0;
  if (read_signature(f, &used, why) != 0 || read_format(f, used, why) != 0 || read_resolution(f, &hdr, why) != 0)
    return -1;
  const int fits = check_size(out, hdr.w, hdr.h, room, why);
  if (fits != 0) return fits;
  const size_t w = hdr.w, h = hdr.h;
  uint8_t* line = malloc(4 * w);
  if (line == NULL) {
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
    return -1;
  }
  LastPixel last = {{0}, 0};
  int rc = gray_pixels(out, why);
  for (size_t y = 0; y < h && rc == 0; ++y) {
    rc = read_scanline(f, line, w, &last, why);
    for (size_t x = 0; x < w && rc == 0; ++x) out->px[y * w + x] = gray_of_rgbe(line + 4 * x);
  }
  free(line);
  return rc == 0 ? orient(out, hdr.shown, why) : -1;
}
