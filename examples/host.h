/* tarvik_register's parts: the image readers (images.c), the outputs written
 * whole or not at all (outputs.c) and the program (register.c). Each
 * function that fails has printed why, naming the file, on standard error. */
#ifndef TARVIK_REGISTER_HOST_H
#define TARVIK_REGISTER_HOST_H

#include <stddef.h>
#include <stdint.h>

/* The program's name in its messages. */
extern const char* const prog;

/* ---- Images (images.c) ---- */

typedef struct {
  float* px; /* w*h gray values, each channel's sample over its largest value */
  uint32_t w, h;
} Image;

/* Reads an image file as gray values (0.299 r + 0.587 g + 0.114 b; alpha is
 * ignored): PNG through libpng, binary PGM and PPM through libnetpbm, JPEG,
 * BMP, TGA, GIF, PSD and HDR through stb_image. A file that is damaged, cut
 * short, a folder or in no format these read is refused: 0, or -1. */
int read_image(const char* path, Image* out);

/* ---- Outputs (outputs.c) ---- */

/* Bytes held in memory. */
typedef struct {
  uint8_t* data;
  size_t len;
} Bytes;

/* The outputs' names: the prefix followed by each suffix. */
#define OVERLAY_SUFFIX "_overlay.png"
#define BUNDLE_SUFFIX ".zip"

/* A path with a suffix, in new memory; NULL without memory. */
char* with_suffix(const char* path, const char* suffix);

/* The last part of an output prefix, after its last '/'. */
const char* prefix_stem(const char* prefix);

/* Refuses an output prefix that cannot name the outputs PREFIX_overlay.png
 * and PREFIX.zip: an empty file name, one that names a folder ("DIR/", ".",
 * ".."), one too long for the file names, a folder that does not exist, or
 * an output name that is a folder. 0, or -1 (a command line error). */
int check_prefix(const char* prefix);

/* Writes each of n outputs in full to a temporary file in its target's
 * folder, checking every write, the flush to disk and the close; renames
 * them to their names only when all are complete. On any failure the
 * temporary files are removed and the files already at the names are left
 * as they were: 0, or -1. */
int write_whole(size_t n, const char* const names[], const Bytes bytes[]);

#endif
