/* tarvik_register: registers a moving image onto a fixed image with
 * tvk_auto's steps (tvk_detect: keypoints; tvk_match: matching and the
 * robust fit; tvk_climb: the refinement climb) and prints the pose, its
 * score, the climb's iterations and the timings (the registration's split
 * by step); optionally the corner error against a known pose, an overlay
 * picture and the export bundle. Progress (the engine's log events) goes to
 * standard error.
 *
 * Images are read by images/: PNG (libpng), binary PGM and PPM
 * (libnetpbm), JPEG (libjpeg), GIF (giflib), BMP, TGA, PSD and Radiance HDR
 * (the host's own readers). Colour becomes gray (0.299 r + 0.587 g + 0.114
 * b); alpha is ignored. A damaged or cut-short file, or a variant of a
 * format that the readers do not read, is refused, and an image's size is
 * checked against what the engine takes before it is decoded. The outputs
 * are written whole or not at all (outputs.c), and a signal waits for them
 * (signals.c); the results on standard output are checked as written.
 *
 * Exit codes, for scripts: */
#define EXIT_REGISTERED 0  /* registered; outputs written */
#define EXIT_USAGE 2       /* bad command line, or an output prefix that cannot name the outputs */
#define EXIT_INPUT 3       /* an input file missing, unreadable or refused (image, settings, truth) */
#define EXIT_GPU 4         /* no engine: WebGPU library missing, no adapter or device */
#define EXIT_FAILED 5      /* the registration failed (the engine's error text is printed) */
#define EXIT_OUTPUT 6      /* an output could not be made or written, or the results to standard output */
#define EXIT_INTERRUPTED 7 /* Ctrl-C stopped the climb early: the pose reached is printed, its outputs written */

#define _GNU_SOURCE
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <stb_image_write.h>

#include "host.h"

const char* const prog = "tarvik_register";

static void usage(FILE* to) {
  fprintf(to,
          "usage: %s [options] FIXED MOVING\n"
          "Registers the MOVING image onto the FIXED image and prints the pose that maps\n"
          "moving pixels to fixed pixels. Images are read in these formats:\n"
          "  " FORMATS_READ ".\n"
          "  -s, --settings FILE  engine settings, a JSON object of setting names\n"
          "  -t, --truth FILE     the true pose (nine numbers, row-major, '#' starts a comment):\n"
          "                       also print the corner error\n"
          "  -o, --out PREFIX     write PREFIX_overlay.png (fixed magenta, moving green) and\n"
          "                       PREFIX.zip (the export bundle: displacement field, transform)\n"
          "  -g, --gpu PATH       libwgpu_native.so or its folder (default: beside libtarvik.so)\n"
          "  -q, --quiet          no progress on standard error\n"
          "  -h, --help           this text\n"
          "Exit codes: 0 registered, 2 bad command line, 3 input missing or unreadable,\n"
          "4 no GPU engine, 5 registration failed, 6 an output or the results not written,\n"
          "7 interrupted: Ctrl-C stopped the registration early (the pose reached is printed\n"
          "and written).\n",
          prog);
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

/* ---- Inputs -------------------------------------------------------------------- */

/* The most a settings or truth file holds: a real one holds a few kilobytes,
 * and a file or stream past this is not one (an image named by mistake,
 * /dev/zero). */
#define TEXT_MAX ((size_t)1 << 20)

/* Reads a whole file of at most TEXT_MAX bytes, also from a pipe; NULL (and
 * a message) when it cannot. */
static char* read_text(const char* what, const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    fprintf(stderr, "%s: cannot open %s %s: %s\n", prog, what, path, strerror(errno));
    return NULL;
  }
  size_t cap = 4096, n = 0;
  char* buf = malloc(cap + 1);
  while (buf != NULL && n <= TEXT_MAX) {
    n += fread(buf + n, 1, cap - n, f);
    if (n < cap) break;
    char* grown = realloc(buf, 2 * cap + 1);
    if (grown == NULL) free(buf);
    buf = grown;
    cap *= 2;
  }
  const int failed = buf == NULL || ferror(f), err = errno;
  fclose(f);
  if (failed || n > TEXT_MAX) {
    if (failed)
      fprintf(stderr, "%s: cannot read %s %s: %s\n", prog, what, path,
              buf == NULL ? "out of memory" : strerror(err));
    else
      fprintf(stderr, "%s: %s %s: it is larger than any %s file: %zu bytes at most\n", prog, what, path, what,
              TEXT_MAX);
    free(buf);
    return NULL;
  }
  buf[n] = '\0';
  *len = n;
  return buf;
}

/* Reads nine numbers, each a whole token between blanks or commas; text
 * from '#' to the end of a line is a comment. */
static int load_truth(const char* path, double H[9]) {
  size_t len = 0;
  char* text = read_text("truth", path, &len);
  if (text == NULL) return -1;
  int n = 0, bad = 0; /* bad: 1 a tenth or an infinite number, 2 a token that is no number */
  for (char* p = text; *p != '\0' && bad == 0;) {
    const size_t token = strcspn(p, " \t\r\n,#");
    if (*p == '#') {
      p += strcspn(p, "\n");
    } else if (token == 0) {
      ++p;
    } else {
      char* end;
      const double v = strtod(p, &end);
      if (end != p + token) {
        fprintf(stderr, "%s: truth %s: \"%.*s\" is not a number; a number is a whole token between blanks or commas\n",
                prog, path, (int)token, p);
        bad = 2;
      } else if (n == 9 || !isfinite(v)) {
        bad = 1;
      } else {
        H[n++] = v;
      }
      p += token;
    }
  }
  free(text);
  if (bad == 2) return -1;
  if (bad != 0 || n != 9) {
    fprintf(stderr, "%s: truth %s: expected nine finite numbers (a 3x3 pose, row-major)\n", prog, path);
    return -1;
  }
  return 0;
}

/* A true pose must carry the whole moving image (w x h pixels) to finite
 * points: it is refused when it is singular (all zeros, say), or when its
 * projective denominator is zero or changes sign over the image, so that a
 * part of the image goes through infinity. The singularity test runs on the
 * pose in units of the image's size, so that its scale does not matter. */
static int check_truth(const char* path, const double H[9], uint32_t w, uint32_t h) {
  const double s = w > h ? w : h;
  const double U[9] = {H[0], H[1], H[2] / s, H[3], H[4], H[5] / s, H[6] * s, H[7] * s, H[8]};
  double norm2 = 0;
  for (int i = 0; i < 9; ++i) norm2 += U[i] * U[i];
  const double det =
      U[0] * (U[4] * U[8] - U[5] * U[7]) - U[1] * (U[3] * U[8] - U[5] * U[6]) + U[2] * (U[3] * U[7] - U[4] * U[6]);
  if (!(fabs(det) > 1e-12 * norm2 * sqrt(norm2))) {
    fprintf(stderr,
            "%s: truth %s: the pose is singular, so it maps the moving image onto no image; expected the 3x3 pose "
            "that maps moving pixels to fixed pixels\n",
            prog, path);
    return -1;
  }
  double lo = INFINITY, hi = -INFINITY;
  for (int i = 0; i < 4; ++i) {
    const double d = H[6] * (i & 1 ? w : 1.0) + H[7] * (i & 2 ? h : 1.0) + H[8];
    lo = fmin(lo, d);
    hi = fmax(hi, d);
  }
  const double scale = fabs(H[6]) * w + fabs(H[7]) * h + fabs(H[8]);
  if (!(lo > 1e-8 * scale || hi < -1e-8 * scale)) {
    fprintf(stderr,
            "%s: truth %s: the pose sends a part of the moving image (%u x %u px) through infinity; expected the 3x3 "
            "pose that maps moving pixels to fixed pixels\n",
            prog, path, w, h);
    return -1;
  }
  return 0;
}

/* ---- Events ---------------------------------------------------------------------- */

/* Prints the text of each "log" event of the queued lines, one per line
 * (none when quiet). The engine writes {"kind":"log","text":"..."} with
 * JSON escapes in the text. Returns 1 when a log line said that a cancel
 * stopped the climb ("ascent stopped"). */
static int show_progress(tvk_engine* e, int quiet) {
  static const char kLog[] = "{\"kind\":\"log\",\"text\":\"";
  static const char kStopped[] = "ascent stopped";
  static char buf[1 << 16];
  int stopped = 0;
  size_t n;
  while ((n = tvk_events(e, buf, sizeof buf - 1)) > 0) {
    buf[n] = '\0';
    for (char* line = buf; *line != '\0';) {
      char* end = strchr(line, '\n');
      if (end == NULL) end = line + strlen(line);
      const char* text = line + sizeof kLog - 1;
      if (strncmp(line, kLog, sizeof kLog - 1) == 0) {
        stopped |= strncmp(text, kStopped, sizeof kStopped - 1) == 0;
        if (!quiet) {
          fputs("  ", stderr);
          for (const char* p = text; p < end && *p != '"'; ++p) {
            if (*p != '\\' || p + 1 >= end) {
              fputc(*p, stderr);
              continue;
            }
            ++p;
            if (*p == 'n' || *p == 'r' || *p == 't') {
              fputc(' ', stderr);
            } else if (*p == 'u' && p + 4 < end) {
              p += 4; /* only control bytes are written as \u00XX */
              fputc(' ', stderr);
            } else {
              fputc(*p, stderr);
            }
          }
          fputc('\n', stderr);
        }
      }
      line = *end == '\0' ? end : end + 1;
    }
  }
  return stopped;
}

/* ---- Outputs --------------------------------------------------------------------- */

/* The largest distance between where two poses map the corners of a w x h
 * moving image (1-based pixels). */
static double corner_error(const double A[9], const double B[9], uint32_t w, uint32_t h) {
  const double xs[2] = {1.0, w}, ys[2] = {1.0, h};
  double worst = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = xs[i & 1], y = ys[i >> 1];
    const double da = A[6] * x + A[7] * y + A[8], db = B[6] * x + B[7] * y + B[8];
    const double dx = (A[0] * x + A[1] * y + A[2]) / da - (B[0] * x + B[1] * y + B[2]) / db;
    const double dy = (A[3] * x + A[4] * y + A[5]) / da - (B[3] * x + B[4] * y + B[5]) / db;
    const double d = hypot(dx, dy);
    worst = isfinite(d) && d > worst ? d : isfinite(d) ? worst : INFINITY;
  }
  return worst;
}

/* Keeps what stb_image_write hands over, in order. */
typedef struct {
  Bytes bytes;
  int failed;
} Sink;

static void keep_bytes(void* ctx, void* data, int size) {
  Sink* s = ctx;
  uint8_t* grown = s->failed ? NULL : realloc(s->bytes.data, s->bytes.len + (size_t)size);
  if (grown == NULL) {
    s->failed = 1;
    return;
  }
  memcpy(grown + s->bytes.len, data, (size_t)size);
  s->bytes.data = grown;
  s->bytes.len += (size_t)size;
}

/* The overlay as PNG bytes: the fixed image in red and blue, the moving
 * image under the pose in green, on the canvas that holds both. */
static int overlay_png(tvk_engine* e, const double H[9], Bytes* out) {
  tvk_canvas_info c;
  if (tvk_canvas(e, H, 0, &c) != 0) {
    engine_error(e, "overlay");
    return -1;
  }
  const size_t n = (size_t)c.ow * c.oh;
  float* planes = malloc(2 * n * sizeof(float));
  uint8_t* rgb = malloc(3 * n);
  Sink png = {{NULL, 0}, 0};
  int rc = -1;
  if (planes == NULL || rgb == NULL) {
    fprintf(stderr, "%s: overlay: out of memory\n", prog);
  } else if (tvk_overlay(e, H, 0, &c, planes, planes + n, n) != 0) {
    engine_error(e, "overlay");
  } else {
    for (size_t i = 0; i < n; ++i) {
      const uint8_t m = (uint8_t)lrintf(255.0f * planes[i]), f = (uint8_t)lrintf(255.0f * planes[n + i]);
      rgb[3 * i] = f, rgb[3 * i + 1] = m, rgb[3 * i + 2] = f;
    }
    if (stbi_write_png_to_func(keep_bytes, &png, (int)c.ow, (int)c.oh, 3, rgb, (int)(3 * c.ow)) == 0 || png.failed)
      fprintf(stderr, "%s: overlay: out of memory\n", prog);
    else
      rc = 0;
  }
  free(planes);
  free(rgb);
  if (rc == 0)
    *out = png.bytes;
  else
    free(png.bytes.data);
  return rc;
}

/* The export bundle's bytes, its members named after `stem`. */
static int bundle_zip(tvk_engine* e, const char* stem, Bytes* out) {
  const int64_t need = tvk_export_warp(e, stem, strlen(stem), NULL, 0);
  if (need < 0) {
    engine_error(e, "export");
    return -1;
  }
  uint8_t* zip = malloc((size_t)need);
  if (zip == NULL) {
    fprintf(stderr, "%s: export: out of memory\n", prog);
    return -1;
  }
  if (tvk_export_warp(e, stem, strlen(stem), zip, (size_t)need) != need) {
    engine_error(e, "export");
    free(zip);
    return -1;
  }
  out->data = zip;
  out->len = (size_t)need;
  return 0;
}

/* The bundle names its members after the prefix's file name, by rules the
 * library keeps (valid UTF-8, no "\" or ".."). Asking it with a size query
 * once the images are set refuses a name it would refuse before the
 * registration rather than after. Other failures show at the export. */
static int check_stem(tvk_engine* e, const char* prefix) {
  const char* stem = prefix_stem(prefix);
  if (tvk_export_warp(e, stem, strlen(stem), NULL, 0) >= 0) return 0;
  char why[1024];
  const size_t n = tvk_error(e, why, sizeof why - 1);
  why[n] = '\0';
  if (strstr(why, "BadStem") == NULL) return 0;
  fprintf(stderr,
          "%s: -o %s: the export bundle names its files after the prefix's file name, which must be valid UTF-8 "
          "without '\\' or '..'; choose another prefix\n",
          prog, prefix);
  return -1;
}

/* PREFIX_overlay.png and PREFIX.zip, both written or neither. */
static int write_outputs(tvk_engine* e, const double H[9], const char* prefix) {
  char* names[2] = {with_suffix(prefix, OVERLAY_SUFFIX), with_suffix(prefix, BUNDLE_SUFFIX)};
  Bytes bytes[2] = {{NULL, 0}, {NULL, 0}};
  int made = 0, rc = -1;
  if (names[0] == NULL || names[1] == NULL)
    fprintf(stderr, "%s: out of memory\n", prog);
  else
    made = overlay_png(e, H, &bytes[0]) == 0 && bundle_zip(e, prefix_stem(prefix), &bytes[1]) == 0;
  if (made)
    rc = write_whole(2, (const char* const*)names, bytes); /* it says what a failure left */
  else if (names[0] != NULL && names[1] != NULL)
    fprintf(stderr, "%s: no output written; %s and %s are as they were\n", prog, names[0], names[1]);
  for (int i = 0; i < 2; ++i) {
    free(names[i]);
    free(bytes[i].data);
  }
  return rc;
}

/* ---- Main -------------------------------------------------------------------------- */

/* Ctrl-C asks the running registration to stop with the best pose reached
 * (signals.c). Detection and matching run to their end; a Ctrl-C during
 * them stops the climb after its first batch, as in tvk_auto: tvk_climb
 * forgets a cancel raised before it starts, so while the climb runs a
 * helper raises it again every millisecond once Ctrl-C came. */
typedef struct {
  tvk_engine* e;
  atomic_int climbing;
} Canceller;

static void* keep_cancelling(void* arg) {
  Canceller* c = arg;
  const struct timespec ms = {0, 1000000};
  while (atomic_load(&c->climbing)) {
    if (signals_interrupted()) tvk_cancel(c->e);
    nanosleep(&ms, NULL);
  }
  return NULL;
}

/* Step s of the registration, tvk_auto's steps in its order: 0 keypoints
 * on both images (their counts into *d), 1 matching with the robust fit
 * (which sets the pose), 2 the climb from that pose into *r. 0 on success,
 * else -1. */
static int32_t run_step(tvk_engine* e, int s, tvk_detect_result* d, tvk_climb_result* r) {
  if (s == 0) return tvk_detect(e, d);
  if (s == 1) {
    tvk_match_result m;
    return tvk_match(e, &m);
  }
  Canceller c = {e, 1};
  pthread_t helper;
  const int helped = pthread_create(&helper, NULL, keep_cancelling, &c) == 0;
  const int32_t rc = tvk_climb(e, r);
  atomic_store(&c.climbing, 0);
  if (helped) pthread_join(helper, NULL);
  return rc;
}

/* The program, its exit code returned; main checks its standard output. */
static int run(int argc, char** argv) {
  const char *settings = NULL, *truth = NULL, *prefix = NULL, *gpu = "", *paths[2] = {NULL, NULL};
  int quiet = 0, n_paths = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    const char** value = NULL;
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      usage(stdout);
      return EXIT_REGISTERED;
    } else if (!strcmp(a, "-q") || !strcmp(a, "--quiet")) {
      quiet = 1;
    } else if (!strcmp(a, "-s") || !strcmp(a, "--settings")) {
      value = &settings;
    } else if (!strcmp(a, "-t") || !strcmp(a, "--truth")) {
      value = &truth;
    } else if (!strcmp(a, "-o") || !strcmp(a, "--out")) {
      value = &prefix;
    } else if (!strcmp(a, "-g") || !strcmp(a, "--gpu")) {
      value = &gpu;
    } else if (a[0] == '-' && a[1] != '\0') {
      fprintf(stderr, "%s: unknown option %s\n", prog, a);
      usage(stderr);
      return EXIT_USAGE;
    } else if (n_paths < 2) {
      paths[n_paths++] = a;
    } else {
      fprintf(stderr, "%s: more than two images given\n", prog);
      usage(stderr);
      return EXIT_USAGE;
    }
    if (value != NULL) {
      if (i + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", prog, a);
        usage(stderr);
        return EXIT_USAGE;
      }
      *value = argv[++i];
    }
  }
  if (n_paths != 2) {
    usage(stderr);
    return EXIT_USAGE;
  }
  const Input inputs[4] = {
      {"the fixed image", paths[0]}, {"the moving image", paths[1]}, {"the settings", settings}, {"the truth", truth}};
  if (prefix != NULL && check_prefix(prefix, 4, inputs) != 0) return EXIT_USAGE;

  /* Inputs first: a bad file is reported before the GPU starts. An image
   * larger than every device holds waits for the engine, which tells how
   * large an image its device holds, and is decoded only then. */
  const double t0 = now_ms();
  Image img[2] = {{NULL, 0, 0}, {NULL, 0, 0}}; /* fixed, moving */
  int waits[2] = {0, 0};                       /* the image waits for the device's room */
  double H_true[9];
  char* json = NULL;
  size_t json_len = 0;
  int rc = EXIT_INPUT;
  Room room = room_of_every_device();
  for (int i = 0; i < 2; ++i) {
    const int read = read_image(paths[i], &room, &img[i]);
    if (read < 0) goto done_inputs;
    waits[i] = read == READ_ASK_DEVICE;
  }
  if (settings != NULL && (json = read_text("settings", settings, &json_len)) == NULL) goto done_inputs;
  /* The truth is checked against the moving image's size as it is shown,
   * known once the image is decoded. */
  if (truth != NULL && load_truth(truth, H_true) != 0) goto done_inputs;
  if (truth != NULL && !waits[1] && check_truth(truth, H_true, img[1].w, img[1].h) != 0) goto done_inputs;
  double t_load = now_ms() - t0;

  const double t1 = now_ms();
  tvk_engine* e = tvk_create(gpu);
  if (e == NULL) {
    char why[512];
    const size_t n = tvk_create_error(why, sizeof why);
    fprintf(stderr, "%s: no GPU engine: %.*s\n", prog, (int)n, why);
    if (strstr(why, "FileNotFound") != NULL && *gpu != '\0')
      fprintf(stderr, "%s: no WebGPU library libwgpu_native.so at %s\n", prog, gpu);
    else if (strstr(why, "FileNotFound") != NULL)
      fprintf(stderr, "%s: the WebGPU library libwgpu_native.so was not found beside libtarvik.so; give it with --gpu\n",
              prog);
    rc = EXIT_GPU;
    goto done_inputs;
  }
  const double t_engine = now_ms() - t1;
  if (waits[0] || waits[1]) {
    const double t = now_ms();
    room = room_of_device(e);
    for (int i = 0; i < 2; ++i)
      if (waits[i] && read_image(paths[i], &room, &img[i]) != 0) goto done_engine;
    if (truth != NULL && waits[1] && check_truth(truth, H_true, img[1].w, img[1].h) != 0) goto done_engine;
    t_load += now_ms() - t;
  }
  if (!quiet) {
    char adapter[256];
    const size_t n = tvk_adapter(e, adapter, sizeof adapter);
    fprintf(stderr, "libtarvik %s on %.*s\n", tvk_version(), (int)n, adapter);
  }

  if (json != NULL && tvk_configure(e, json, json_len) != 0) {
    settings_refused(e, settings, json, json_len);
    goto done_engine;
  }
  const double t2 = now_ms();
  for (int s = 0; s < 2; ++s) {
    /* Side 1 is the fixed image, side 0 the moving one. */
    const Image* im = &img[1 - s];
    if (tvk_set_image_gray(e, (uint32_t)s, im->px, im->w, im->h, 1) != 0) {
      if (engine_error_in(e, s == 1 ? "fixed image" : "moving image", NULL) == FAILED_OUT_OF_MEMORY)
        explain_out_of_memory(img);
      goto done_engine;
    }
  }
  const double t_images = now_ms() - t2;
  if (prefix != NULL && check_stem(e, prefix) != 0) {
    rc = EXIT_USAGE;
    goto done_engine;
  }

  signals_registering(e);
  if (!quiet) fprintf(stderr, "registering %s onto %s\n", paths[1], paths[0]);
  /* The registration as tvk_auto's steps, each timed. */
  static const char* const kSteps[3] = {"detection", "matching", "climb"};
  double t_step[3] = {0, 0, 0};
  int failed = -1, no_keypoints = 0;
  tvk_detect_result kps = {0, 0, 0, 0};
  tvk_climb_result r;
  const double t3 = now_ms();
  for (int s = 0; s < 3 && failed < 0; ++s) {
    const double ts = now_ms();
    if (run_step(e, s, &kps, &r) != 0) failed = s;
    t_step[s] = now_ms() - ts;
    /* Matching needs keypoints in both images. */
    if (s == 0 && failed < 0 && (kps.n1 == 0 || kps.n2 == 0)) failed = 0, no_keypoints = 1;
  }
  const double t_register = now_ms() - t3;
  signals_registering(NULL);
  const int stopped = show_progress(e, quiet) && signals_interrupted();
  const uint32_t found[2] = {kps.n2, kps.n1}; /* fixed (side 1), moving */
  if (failed >= 0) {
    if (no_keypoints) {
      explain_no_keypoints(e, paths, img, found);
    } else {
      const int kind = engine_error_in(e, "registration", kSteps[failed]);
      if (kind == FAILED_OUT_OF_MEMORY) explain_out_of_memory(img);
      if (kind == FAILED_NO_MODEL) explain_no_model(e, paths, img, found);
    }
    rc = EXIT_FAILED;
    goto done_engine;
  }

  printf("pose (moving to fixed, 1-based pixels):\n");
  for (int i = 0; i < 3; ++i) printf("  %14.8g %14.8g %14.8g\n", r.H[3 * i], r.H[3 * i + 1], r.H[3 * i + 2]);
  printf("score %.4f  iterations %u  %s\n", r.score, r.iterations, r.moved ? "improved by the climb" : "as matched");
  if (stopped)
    printf("interrupted: Ctrl-C stopped the climb after iteration %u; the pose is the best it had reached\n",
           r.iterations);
  if (truth != NULL) printf("corner error %.3f px\n", corner_error(r.H, H_true, img[1].w, img[1].h));

  /* A signal from here on waits until the outputs are written or undone
   * and the results printed. */
  signals_hold();
  rc = stopped ? EXIT_INTERRUPTED : EXIT_REGISTERED;
  const double t4 = now_ms();
  const int wrote = prefix != NULL && write_outputs(e, r.H, prefix) == 0;
  if (prefix != NULL && !wrote) rc = EXIT_OUTPUT;
  const double t_out = now_ms() - t4;
  printf("time: read %.0f ms  engine %.0f ms  images %.0f ms  registration %.0f ms (detection %.0f ms  matching %.0f ms"
         "  climb %.0f ms)",
         t_load, t_engine, t_images, t_register, t_step[0], t_step[1], t_step[2]);
  if (prefix != NULL) printf("  outputs %.0f ms", t_out);
  printf("\n");
  if (wrote) printf("wrote %s" OVERLAY_SUFFIX " and %s" BUNDLE_SUFFIX "\n", prefix, prefix);
  signals_release();

done_engine:
  tvk_destroy(e);
done_inputs:
  free(json);
  free(img[0].px);
  free(img[1].px);
  return rc;
}

/* The results go to standard output, which may be a full disk, a closed
 * pipe or a file past its size limit: its buffer is flushed and its close
 * checked before the exit code is chosen, so that lost results are never
 * reported as success. */
static int results_written(int rc) {
  int err = fflush(stdout) != 0 ? errno : ferror(stdout) ? EIO : 0;
  if (fclose(stdout) != 0 && err == 0) err = errno;
  if (err == 0) return rc;
  fprintf(stderr, "%s: cannot write the results to standard output: %s\n", prog, strerror(err));
  return EXIT_OUTPUT;
}

int main(int argc, char** argv) {
  signals_start(); /* before any thread starts, so that every thread blocks them */
  return results_written(run(argc, argv));
}
