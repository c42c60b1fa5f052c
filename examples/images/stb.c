/* BMP, TGA, PSD and HDR through stb_image, built here with only those
 * decoders. stb_image does not check that a file holds what its decoders
 * read: past the file's end it hands them zero bytes, on which a cut-short
 * Radiance file loops for ever. So it reads through callbacks that leave
 * the decode at once when it asks for bytes the file does not have, and
 * every block it allocates is kept on a list that such a leave frees. */
#include <errno.h>
#include <setjmp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "readers.h"

/* ---- stb_image's memory ---- */

/* A block of stb_image's, after its links in the list of held blocks. */
typedef union Block {
  struct {
    union Block *prev, *next;
  } link;
  max_align_t align;
} Block;

static Block held = {{&held, &held}};

static void hold(Block* b) {
  b->link.prev = &held;
  b->link.next = held.link.next;
  held.link.next->link.prev = b;
  held.link.next = b;
}

static void let_go(Block* b) {
  b->link.prev->link.next = b->link.next;
  b->link.next->link.prev = b->link.prev;
}

static void* stb_malloc(size_t n) {
  Block* b = n <= SIZE_MAX - sizeof(Block) ? malloc(sizeof(Block) + n) : NULL;
  if (b == NULL) return NULL;
  hold(b);
  return b + 1;
}

static void stb_free(void* p) {
  if (p == NULL) return;
  Block* b = (Block*)p - 1;
  let_go(b);
  free(b);
}

/* The decoders built here never grow a block, but stb_image takes an
 * allocator whole. */
__attribute__((unused)) static void* stb_realloc(void* p, size_t n) {
  if (p == NULL) return stb_malloc(n);
  Block* b = (Block*)p - 1;
  let_go(b);
  Block* grown = n <= SIZE_MAX - sizeof(Block) ? realloc(b, sizeof(Block) + n) : NULL;
  if (grown == NULL) {
    hold(b);
    return NULL;
  }
  hold(grown);
  return grown + 1;
}

/* Frees every block stb_image holds, after a decode it did not finish. */
static void stb_free_all(void) {
  while (held.link.next != &held) stb_free(held.link.next + 1);
}

#define STBI_MALLOC(n) stb_malloc(n)
#define STBI_REALLOC(p, n) stb_realloc(p, n)
#define STBI_FREE(p) stb_free(p)
#define STBI_NO_STDIO
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_PSD
#define STBI_ONLY_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
/* Its functions are static here, and those of the decoders left out are
 * declared but never defined, which GCC reports at the end of the file. */
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb_image.h>

/* ---- Reading ---- */

/* stb_image refills its buffer with requests of this many bytes and takes
 * what comes; any other request is for bytes that a decoder needs. */
#define STB_REFILL ((int)sizeof(((stbi__context*)NULL)->buffer_start))

typedef struct {
  FILE* f;
  jmp_buf left; /* where a decode is left when it asks for bytes the file does not have */
  int err;      /* errno of a read that failed, else 0 */
} StbSource;

static int stb_read(void* user, char* to, int n) {
  StbSource* src = user;
  const size_t got = fread(to, 1, (size_t)n, src->f);
  if (ferror(src->f)) {
    src->err = errno;
    longjmp(src->left, 1);
  }
  if (got == 0 || (got < (size_t)n && n != STB_REFILL)) longjmp(src->left, 1);
  return (int)got;
}

/* A skip past the end is seen at the next read. */
static void stb_skip(void* user, int n) { fseek(((StbSource*)user)->f, n, SEEK_CUR); }

static int stb_eof(void* user) {
  const StbSource* src = user;
  return feof(src->f) || ferror(src->f);
}

/* ---- What stb_image reads only in part ---- */

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

/* The first bytes of a file, enough for a PSD's or a TGA's header. */
#define HEAD_LEN 26

/* stb_image reads RGB PSD files of 8 or 16 bits per channel, the 16-bit
 * ones only uncompressed (it would read their RLE data as 8-bit, and
 * wrongly). Any other PSD gets a sentence that says which it is and
 * returns 1; 0 for one it reads, for a file that is no PSD, and for one
 * whose header is cut short (stb_image then sees the end). *deep is set
 * for 16 bits. `head` holds the file's first `got` bytes; f is left at its
 * start. */
static int psd_refused(FILE* f, const uint8_t head[HEAD_LEN], size_t got, int* deep, char why[WHY_LEN]) {
  static const char* const kModes[10] = {"bitmap", "grayscale", "indexed",      "RGB",     "CMYK",
                                         NULL,     NULL,        "multichannel", "duotone", "Lab"};
  *deep = 0;
  why[0] = '\0';
  if (got == HEAD_LEN && memcmp(head, "8BPS", 4) == 0 && fseek(f, HEAD_LEN, SEEK_SET) == 0) {
    const uint32_t depth = be16(head + 22), mode = be16(head + 24);
    /* The colour mode data, image resources and layers, each after its
     * length, come before the compression of the image data. */
    uint8_t word[4];
    int whole = 1;
    for (int section = 0; section < 3 && whole; ++section)
      whole = fread(word, 1, 4, f) == 4 && fseek(f, (long)be32(word), SEEK_CUR) == 0;
    const uint32_t compression = whole && fread(word, 1, 2, f) == 2 ? be16(word) : 0;
    char mode_name[32];
    if (mode < 10 && kModes[mode] != NULL)
      snprintf(mode_name, sizeof mode_name, "%s", kModes[mode]);
    else
      snprintf(mode_name, sizeof mode_name, "number %u", mode);
    if (mode != 3)
      snprintf(why, WHY_LEN, "it is a PSD this program does not read: its colour mode is %s; it reads RGB ones",
               mode_name);
    else if (depth != 8 && depth != 16)
      snprintf(why, WHY_LEN, "it is a PSD this program does not read: it has %u bits per channel; it reads 8 or 16",
               depth);
    else if (compression > 1 || (depth == 16 && compression == 1))
      snprintf(why, WHY_LEN,
               "it is a PSD this program does not read: its %u-bit channels are %s; it reads 8-bit ones raw or "
               "RLE-compressed, 16-bit ones raw",
               depth, compression == 1 ? "RLE-compressed" : "ZIP-compressed");
    else
      *deep = depth == 16;
    fseek(f, 0, SEEK_SET);
  }
  return why[0] != '\0';
}

/* stb_image takes a file for a TGA when it is none of the others, and none
 * of the others' signatures passes its TGA test; it reads the rows of an
 * uncompressed one (true colour or gray) without checking that each came
 * whole, so such a file must be long enough for all of them. 1 for a TGA
 * of `size` bytes, its header in `head` (`got` bytes), that is not. */
static int tga_rows_cut_short(const uint8_t head[HEAD_LEN], size_t got, uint64_t size) {
  enum { TGA_HEAD = 18 };
  if (got < TGA_HEAD || memcmp(head, "BM", 2) == 0 || memcmp(head, "8BPS", 4) == 0 || memcmp(head, "#?", 2) == 0 ||
      (head[2] != 2 && head[2] != 3))
    return 0;
  const uint64_t palette = head[1] ? (uint64_t)(head[5] | head[6] << 8) * ((head[7] + 7u) / 8u) : 0;
  const uint64_t pixels = (uint64_t)(head[12] | head[13] << 8) * (uint64_t)(head[14] | head[15] << 8);
  return size > 0 && size < TGA_HEAD + head[0] + palette + pixels * ((head[16] + 7u) / 8u);
}

/* stb_image's decode of the file in src into 8- or 16-bit samples, its
 * blocks on the held list; NULL, with `why` set and every block freed,
 * when it is left for want of bytes or fails. */
static void* decode(StbSource* src, int deep, int* w, int* h, int* ch, char why[WHY_LEN]) {
  if (setjmp(src->left)) {
    stb_free_all();
    snprintf(why, WHY_LEN, "%s", src->err != 0 ? strerror(src->err) : WHY_CUT_SHORT);
    return NULL;
  }
  const stbi_io_callbacks io = {stb_read, stb_skip, stb_eof};
  void* data = deep ? (void*)stbi_load_16_from_callbacks(&io, src, w, h, ch, 0)
                    : (void*)stbi_load_from_callbacks(&io, src, w, h, ch, 0);
  if (data != NULL) return data;
  const char* reason = stbi_failure_reason();
  if (strcmp(reason, "unknown image type") == 0)
    snprintf(why, WHY_LEN,
             "it is not an image in a format this program reads (PNG, JPEG, BMP, TGA, binary PGM or PPM, GIF, PSD or "
             "HDR)");
  else if (strcmp(reason, "outofmem") == 0)
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  else
    snprintf(why, WHY_LEN, "it is corrupt (%s)", reason);
  stb_free_all();
  return NULL;
}

/* Decodes a BMP, TGA, PSD or HDR file with stb_image, 8-bit or, for a
 * 16-bit PSD, 16-bit samples (HDR as stb_image maps it to 8 bits). */
int read_stb(FILE* f, Image* out, char why[WHY_LEN]) {
  uint8_t head[HEAD_LEN] = {0};
  const size_t got = fread(head, 1, sizeof head, f);
  int deep = 0;
  if (fseek(f, 0, SEEK_SET) != 0 || psd_refused(f, head, got, &deep, why)) {
    if (why[0] == '\0') snprintf(why, WHY_LEN, "%s", strerror(errno));
    return -1;
  }

  StbSource src = {.f = f, .err = 0};
  int w = 0, h = 0, ch = 0;
  void* data = decode(&src, deep, &w, &h, &ch, why);
  if (data == NULL) return -1;
  float* px = NULL;
  if (tga_rows_cut_short(head, got, file_size(f)))
    snprintf(why, WHY_LEN, WHY_CUT_SHORT);
  else if ((px = gray_pixels((size_t)w, (size_t)h)) == NULL)
    snprintf(why, WHY_LEN, WHY_NO_MEMORY);
  else
    gray_of_samples(data, deep, (size_t)w * (size_t)h, (size_t)ch, px);
  stb_free_all();
  if (px == NULL) return -1;
  out->px = px;
  out->w = (uint32_t)w;
  out->h = (uint32_t)h;
  return 0;
}
