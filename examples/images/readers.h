/* The image readers of tarvik_register, one per file, and what they share.
 * Each reader decodes the file open at its start in f and either fills
 * *out and returns 0, or writes why the file cannot be read into `why` (a
 * sentence that read_image gives after the file's name) and returns -1,
 * leaving nothing allocated. */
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

int read_png(FILE* f, Image* out, char why[WHY_LEN]);  /* PNG, libpng */
int read_pnm(FILE* f, Image* out, char why[WHY_LEN]);  /* binary PGM and PPM, libnetpbm */
int read_jpeg(FILE* f, Image* out, char why[WHY_LEN]); /* JPEG, libjpeg */
int read_gif(FILE* f, Image* out, char why[WHY_LEN]);  /* GIF, giflib */
int read_stb(FILE* f, Image* out, char why[WHY_LEN]);  /* BMP, TGA, PSD and HDR, stb_image */

/* One pixel as gray, from its first three channels' samples (gray repeats
 * its one channel) over the largest sample value. */
static inline float luma(double r, double g, double b, double top) {
  return (float)((0.299 * r + 0.587 * g + 0.114 * b) / top);
}

/* The gray values of n pixels of ch interleaved 8- or 16-bit samples. */
void gray_of_samples(const void* data, int deep, size_t n, size_t ch, float* px);

/* Room for w*h gray values; NULL when the size cannot be held. */
float* gray_pixels(size_t w, size_t h);

/* The size of the regular file open in f, or 0 when it has none (a pipe). */
uint64_t file_size(FILE* f);

#endif
