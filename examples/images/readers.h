/* The image readers of tarvik_register, one per file, and what they share.
 * Each reader decodes the file open at its start in f: it reads the header,
 * refuses every stored layout it does not read by name, checks the size
 * against the room (check_size) before it allocates any pixel, and either
 * fills *out and returns 0, or writes why the file cannot be read into `why`
 * (a sentence that read_image gives after the file's name) and returns -1
 * (or READ_ASK_DEVICE, from check_size), leaving nothing allocated. */
#ifndef TARVIK_REGISTER_READERS_H
#define TARVIK_REGISTER_READERS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "../host.h"

/* A reader library's own message, and the sentence that says why a file
 * cannot be read. */
#define MSG_LEN 256
#define WHY_LEN 512

/* The sentences that more than one reader gives. */
#define WHY_CUT_SHORT "it is cut short: the file ends before the image does"
#define WHY_NO_MEMORY "there is not enough memory to read it"
#define WHY_PALETTE "it is corrupt (a pixel's colour index lies past its colour table's end)"

typedef int (*Reader)(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);
int read_png(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* PNG, libpng */
int read_pnm(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* binary PGM and PPM, libnetpbm */
int read_jpeg(FILE* f, const Room* room, Image* out, char why[WHY_LEN]); /* JPEG, libjpeg */
int read_gif(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* GIF, giflib */
int read_bmp(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* BMP */
int read_tga(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* TGA */
int read_psd(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* PSD */
int read_hdr(FILE* f, const Room* room, Image* out, char why[WHY_LEN]);  /* Radiance HDR */

/* Whether the first `got` bytes of a file, which has no other format's
 * signature, are a TGA header: TGA files have no signature. */
int looks_like_tga(const uint8_t* head, size_t got);

/* read_image without its message: the sentence goes into `why`. */
int decode_image(const char* path, const Room* room, Image* out, char why[WHY_LEN]);

/* ---- Shared by the readers (read.c) ---- */

/* Records a header's size w x h in out (no pixels yet) and checks it
 * against the room: 0 when it fits; -1 with `why` for an image with no
 * pixels, a side below 8 px, or a size that no device or, with the
 * device's own room, this device holds; READ_ASK_DEVICE when it is larger
 * than every device holds and the room is not the device's own. */
int check_size(Image* out, uint64_t w, uint64_t h, const Room* room, char why[WHY_LEN]);

/* One pixel as gray, from its first three channels' samples (gray repeats
 * its one channel) over the largest sample value. */
static inline float luma(double r, double g, double b, double top) {
  return (float)((0.299 * r + 0.587 * g + 0.114 * b) / top);
}

/* The gray values of n pixels of ch interleaved 8- or 16-bit samples. */
void gray_of_samples(const void* data, int deep, size_t n, size_t ch, float* px);

/* Room for w*h gray values in out->px, of the size check_size recorded;
 * -1 with why when there is no memory. */
int gray_pixels(Image* out, char why[WHY_LEN]);

/* The size of the regular file open in f, or 0 when it has none (a pipe). */
uint64_t file_size(FILE* f);

/* Reads exactly n bytes, one byte, or skips n bytes; -1 with `why` (cut
 * short, or the system's reason) when the file does not give them. */
int read_bytes(FILE* f, void* to, size_t n, char why[WHY_LEN]);
int read_byte(FILE* f, uint8_t* b, char why[WHY_LEN]);
int skip_bytes(FILE* f, uint64_t n, char why[WHY_LEN]);

/* -1, with "it is corrupt (what)" in `why`. */
int corrupt(char why[WHY_LEN], const char* what);

/* Little- and big-endian numbers. */
static inline uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
static inline uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
static inline uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static inline uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

/* The orientations of Exif, which TGA, HDR and Exif itself name: how the
 * stored rows and columns are shown. */
enum {
  SHOWN_AS_STORED = 1,
  SHOWN_MIRRORED = 2,         /* left and right swapped */
  SHOWN_HALF_TURNED = 3,      /* turned half a turn */
  SHOWN_FLIPPED = 4,          /* top and bottom swapped */
  SHOWN_TRANSPOSED = 5,       /* mirrored along the main diagonal */
  SHOWN_TURNED_RIGHT = 6,     /* turned a quarter turn clockwise */
  SHOWN_TRANSVERSED = 7,      /* mirrored along the other diagonal */
  SHOWN_TURNED_LEFT = 8,      /* turned a quarter turn anticlockwise */
};

/* Turns or mirrors the decoded image from its stored rows into the
 * orientation it is shown in (one of SHOWN_*; the last four swap w and h).
 * 0, or -1 with `why` when there is no memory. */
int orient(Image* im, int shown, char why[WHY_LEN]);

/* The orientation that Exif data gives (a TIFF header and its first
 * directory, as JPEG's APP1 segment after "Exif\0\0" and PNG's eXIf chunk
 * hold it): its Orientation tag, 1 to 8. SHOWN_AS_STORED when there is no
 * such tag, or when the data is damaged or the tag holds another value:
 * then nothing says how to show the image, and viewers show it as stored. */
int exif_orientation(const uint8_t* tiff, size_t n);

#endif
