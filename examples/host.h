/* tarvik_register's parts: the image readers (images/), the outputs written
 * whole or not at all (outputs.c), the signals (signals.c) and the program
 * (register.c). Each function that fails has printed why, naming the file,
 * on standard error. */
#ifndef TARVIK_REGISTER_HOST_H
#define TARVIK_REGISTER_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "tarvik.h"

/* The program's name in its messages. */
extern const char* const prog;

/* ---- Images (images/) ---- */

typedef struct {
  float* px; /* w*h gray values, each channel's sample over its largest value; NULL until decoded */
  uint32_t w, h;
} Image;

/* The sides and pixel count of an image that the engine takes: each side
 * from 8 px to 8 x 65534 px, and at most `pixels` pixels, the count whose
 * widest buffer (20 bytes a pixel) one buffer binding of the device holds.
 * Until the engine runs, the count is the one that every WebGPU device holds
 * (its guaranteed 128 MiB binding); `device` is 1 once it is this device's
 * own. */
#define ROOM_MIN_SIDE 8u
#define ROOM_MAX_SIDE (8u * 65534u)
#define ROOM_BYTES_PER_PIXEL 20u
#define ROOM_EVERY_DEVICE_BYTES (128ull << 20)
typedef struct {
  uint64_t pixels;
  int device;
} Room;

/* The room of every device, and that of the device of the engine e, which
 * asks the WebGPU library the engine loaded for its adapter's limits (where
 * they cannot be read, it is the room of every device, taken as this
 * device's). */
Room room_of_every_device(void);
Room room_of_device(tvk_engine* e);

/* The formats read, as the usage text and the README list them. */
#define FORMATS_READ "PNG, JPEG, GIF, BMP, TGA, binary PGM and PPM, PSD and Radiance HDR"

/* Reads an image file as gray values (0.299 r + 0.587 g + 0.114 b; alpha is
 * ignored), turned as the file says it is shown: PNG through libpng, binary
 * PGM and PPM through libnetpbm, JPEG through libjpeg, GIF through giflib,
 * BMP, TGA, PSD and Radiance HDR by readers of this program's own. Its size
 * is read from its header first, and an image outside `room` is refused
 * before any pixel is decoded. A file that is damaged, cut short, a folder,
 * in no format these read or in a variant of one they do not read is
 * refused with a sentence that says which. Returns 0; -1 when refused (said
 * on standard error); or READ_ASK_DEVICE when the image is larger than every
 * device holds and `room` is not yet the device's own (its size is in out,
 * nothing said). */
#define READ_ASK_DEVICE 1
int read_image(const char* path, const Room* room, Image* out);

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

/* An input file: what it is ("the moving image") and its path. */
typedef struct {
  const char* what;
  const char* path;
} Input;

/* Refuses an output prefix that cannot name the outputs PREFIX_overlay.png
 * and PREFIX.zip: an empty file name, one that names a folder ("DIR/", ".",
 * ".."), one too long for the file names, a folder that does not exist or
 * that the program may not write in, an output name that is a folder, and
 * one that is the same file as one of the n inputs. 0, or -1 (a command
 * line error). */
int check_prefix(const char* prefix, size_t n, const Input inputs[]);

/* Writes each of n outputs in full to a temporary file in its target's
 * folder, checking every write, the flush to disk and the close, and gives
 * them their names only when all are complete. A file already at a name
 * keeps a second link until all are placed; when one cannot take its name
 * the others go back, every name holds what it held before, and the
 * message says so (or, where the file system keeps no second link, which
 * name lost its old contents). 0, or -1. Signals should wait meanwhile
 * (signals_hold), so that no temporary file is left behind. */
int write_whole(size_t n, const char* const names[], const Bytes bytes[]);

/* ---- Failures said in words (failures.c) ---- */

/* Prints "<what> failed[ in <step>]: " and the engine's error text, which
 * the engine hands out once, and returns which failure it was. */
enum { FAILED_OTHER, FAILED_OUT_OF_MEMORY, FAILED_NO_MODEL };
int engine_error_in(tvk_engine* e, const char* what, const char* step);
void engine_error(tvk_engine* e, const char* what);

/* Says in words why the engine refused the settings file `path`, whose
 * text is json (len bytes). */
void settings_refused(tvk_engine* e, const char* path, const char* json, size_t len);

/* The device could not hold the buffers for the images (fixed, moving). */
void explain_out_of_memory(const Image img[2]);

/* Detection found no keypoints in the image (fixed, moving: paths, images
 * and found, the keypoint counts) of count 0: says which, and why, from
 * where the detector looks for them and what the image holds there. */
void explain_no_keypoints(tvk_engine* e, const char* const paths[2], const Image img[2], const uint32_t found[2]);

/* Matching found no pose (NoModel): says how many keypoints each image
 * gave and what a pose needs, and where the images are small, what that
 * leaves for keypoints. */
void explain_no_model(tvk_engine* e, const char* const paths[2], const Image img[2], const uint32_t found[2]);

/* ---- Signals (signals.c) ---- */

/* Blocks every signal whose default action ends the program in every
 * thread started from here on and starts the thread that takes them; until
 * told otherwise each ends the program at once, after flushing standard
 * output. SIGPIPE and SIGXFSZ are ignored, so that the writes they report
 * fail with an error instead. Call first in main. 0, or -1 when the signals
 * keep acting by default. */
int signals_start(void);

/* While e registers, the first Ctrl-C cancels it (tvk_cancel), and later
 * ones end the program; NULL ends that, before e is destroyed. */
void signals_registering(tvk_engine* e);

/* 1 once a Ctrl-C has asked the registration to stop. */
int signals_interrupted(void);

/* From signals_hold to signals_release a signal waits, also one sent to
 * the calling thread alone; at the release it ends the program, saying so
 * on standard error. */
void signals_hold(void);
void signals_release(void);

#endif
