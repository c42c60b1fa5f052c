/* The outputs of tarvik_register, written whole or not at all: each goes in
 * full to a temporary file in its target's folder, and the temporary files
 * take the outputs' names only once all of them are complete. A file
 * already at an output's name gets a second link first, so that when a
 * later output cannot take its name the earlier ones' old files go back and
 * every name holds what it held before. A name is taken by rename, which
 * replaces a file but never a folder: a folder that appears at a name
 * meanwhile stays where it is, and the outputs go back. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host.h"

/* The longest name the folders of common file systems hold. */
#define NAME_MAX_BYTES 255
/* The longer of the suffixes the outputs add to the prefix's last part. */
static const char kLongestSuffix[] = OVERLAY_SUFFIX;

const char* prefix_stem(const char* prefix) {
  const char* slash = strrchr(prefix, '/');
  return slash != NULL ? slash + 1 : prefix;
}

/* The folder part of a path: up to its last '/' ("/" for a name at the
 * root, "." for a bare name). */
static char* folder_of(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == NULL) return strdup(".");
  if (slash == path) return strdup("/");
  return strndup(path, (size_t)(slash - path));
}

char* with_suffix(const char* path, const char* suffix) {
  char* s = malloc(strlen(path) + strlen(suffix) + 1);
  if (s != NULL) strcat(strcpy(s, path), suffix);
  return s;
}

/* The first input that is the same file as `name`, or NULL; a name where
 * no file is matches none. */
static const Input* input_at(const char* name, size_t n, const Input inputs[]) {
  struct stat out, in;
  if (stat(name, &out) != 0) return NULL;
  for (size_t i = 0; i < n; ++i)
    if (inputs[i].path != NULL && stat(inputs[i].path, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      return &inputs[i];
  return NULL;
}

int check_prefix(const char* prefix, size_t n, const Input inputs[]) {
  const char* stem = prefix_stem(prefix);
  if (*stem == '\0' || strcmp(stem, ".") == 0 || strcmp(stem, "..") == 0) {
    if (*prefix == '\0')
      fprintf(stderr, "%s: -o '': the prefix is empty, so it names no file; give one such as results/pair\n", prog);
    else
      fprintf(stderr, "%s: -o %s names a folder, not the outputs' file names; add a name, such as %s%sresult\n", prog,
              prefix, prefix, *stem == '\0' ? "" : "/");
    return -1;
  }
  const size_t stem_len = strlen(stem);
  if (stem_len + sizeof kLongestSuffix - 1 > NAME_MAX_BYTES) {
    fprintf(stderr,
            "%s: -o: the prefix's file name is %zu bytes long; it may have at most %zu, so that the outputs' names "
            "(NAME%s) fit in %d bytes\n",
            prog, stem_len, (size_t)NAME_MAX_BYTES - (sizeof kLongestSuffix - 1), kLongestSuffix, NAME_MAX_BYTES);
    return -1;
  }
  char* folder = folder_of(prefix);
  char* names[2] = {with_suffix(prefix, OVERLAY_SUFFIX), with_suffix(prefix, BUNDLE_SUFFIX)};
  int rc = -1;
  struct stat st;
  if (folder == NULL || names[0] == NULL || names[1] == NULL) {
    fprintf(stderr, "%s: out of memory\n", prog);
  } else if (stat(folder, &st) != 0) {
    fprintf(stderr, "%s: -o %s: cannot use the folder %s: %s\n", prog, prefix, folder, strerror(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: -o %s: %s is not a folder\n", prog, prefix, folder);
  } else if (faccessat(AT_FDCWD, folder, W_OK | X_OK, AT_EACCESS) != 0) {
    fprintf(stderr, "%s: -o %s: cannot write in the folder %s: %s\n", prog, prefix, folder, strerror(errno));
  } else {
    rc = 0;
    for (int i = 0; i < 2 && rc == 0; ++i) {
      const Input* in = input_at(names[i], n, inputs);
      if (stat(names[i], &st) == 0 && S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: -o %s: %s is a folder; choose another prefix\n", prog, prefix, names[i]);
        rc = -1;
      } else if (in != NULL) {
        fprintf(stderr,
                "%s: -o %s: %s is the same file as %s %s, and an output never replaces an input; choose "
                "another prefix\n",
                prog, prefix, names[i], in->what, in->path);
        rc = -1;
      }
    }
  }
  free(folder);
  free(names[0]);
  free(names[1]);
  return rc;
}

/* ---- Writing ---- */

/* One output on its way: the temporary file in its target's folder, and
 * what became of the name. */
typedef struct {
  char* temp;   /* the new contents, while they have no name */
  char* backup; /* a second link to the file that was at the name, or NULL */
  int had_old;  /* a file was at the name when the output took it */
  int placed;   /* the new contents have the name */
} Staged;

/* Writes all of the bytes to a new temporary file in the folder of `name`,
 * flushed to disk and closed; its mode is that of a new file. NULL (and a
 * message naming `name`) when any of it fails; nothing is left then. */
static char* stage(const char* name, const Bytes* bytes) {
  char* folder = folder_of(name);
  char* temp = folder != NULL ? with_suffix(folder, "/.tarvik_register-XXXXXX") : NULL;
  free(folder);
  if (temp == NULL) {
    fprintf(stderr, "%s: cannot write %s: out of memory\n", prog, name);
    return NULL;
  }
  const int fd = mkstemp(temp);
  if (fd < 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", prog, name, strerror(errno));
    free(temp);
    return NULL;
  }
  /* A new file's mode, as fopen would give it; where the file system keeps
   * no modes the file stays readable by its owner only. */
  const mode_t mask = umask(0);
  umask(mask);
  (void)fchmod(fd, 0666 & ~mask);
  int err = 0;
  for (size_t done = 0; err == 0 && done < bytes->len;) {
    const ssize_t n = write(fd, bytes->data + done, bytes->len - done);
    if (n > 0)
      done += (size_t)n;
    else if (n == 0 || errno != EINTR)
      err = n == 0 ? EIO : errno;
  }
  /* Delayed allocation reports a full disk only here. A file system that
   * cannot flush a file says EINVAL; its data went with the writes. */
  if (err == 0 && fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    fprintf(stderr, "%s: cannot write %s: %s\n", prog, name, strerror(err));
    unlink(temp);
    free(temp);
    return NULL;
  }
  return temp;
}

/* Gives a staged file its name by rename, which replaces a file there but
 * fails on a folder. The file that was there first gets a second link, the
 * temporary name with ".old", where the file system makes one (an
 * immutable file takes none). 0, or -1 with errno. */
static int place(Staged* s, const char* name) {
  struct stat st;
  s->had_old = lstat(name, &st) == 0;
  if (s->had_old && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  if (s->had_old) {
    if ((s->backup = with_suffix(s->temp, ".old")) == NULL) {
      errno = ENOMEM;
      return -1;
    }
    if (link(name, s->backup) != 0) {
      if (errno == ENOENT) s->had_old = 0; /* gone meanwhile */
      free(s->backup);
      s->backup = NULL;
    }
  }
  if (rename(s->temp, name) != 0) {
    const int err = errno;
    if (s->backup != NULL) unlink(s->backup);
    free(s->backup);
    s->backup = NULL;
    errno = err;
    return -1;
  }
  s->placed = 1;
  return 0;
}

/* What a name holds after the outputs were taken back. */
enum Fate { AS_IT_WAS, OLD_LOST, OLD_ASIDE, NEW_KEPT };

/* Takes a placed output off its name: the old file goes back, or the name
 * is freed again where there was none. */
static enum Fate unplace(Staged* s, const char* name) {
  if (!s->placed) return AS_IT_WAS;
  if (s->backup != NULL) {
    if (rename(s->backup, name) != 0) return OLD_ASIDE;
    free(s->backup);
    s->backup = NULL;
  } else if (s->had_old) {
    return OLD_LOST;
  } else if (unlink(name) != 0) {
    return NEW_KEPT;
  }
  s->placed = 0;
  return AS_IT_WAS;
}

/* After a failure: "no output written" when every name holds what it held
 * before, else what each name holds now. */
static void tell_fates(size_t n, const char* const names[], const Staged staged[], const enum Fate fates[]) {
  size_t changed = 0;
  for (size_t i = 0; i < n; ++i) changed += fates[i] != AS_IT_WAS;
  if (changed == 0) {
    fprintf(stderr, "%s: no output written; ", prog);
    for (size_t i = 0; i < n; ++i) fprintf(stderr, "%s%s", names[i], i + 2 < n ? ", " : i + 2 == n ? " and " : "");
    fprintf(stderr, " %s as %s were\n", n == 1 ? "is" : "are", n == 1 ? "it" : "they");
    return;
  }
  fprintf(stderr, "%s: the outputs were written only in part:\n", prog);
  for (size_t i = 0; i < n; ++i) {
    if (fates[i] == AS_IT_WAS)
      fprintf(stderr, "  %s is as it was\n", names[i]);
    else if (fates[i] == OLD_LOST)
      fprintf(stderr,
              "  %s holds the new output; its old contents are lost, as no second link to them could be made here\n",
              names[i]);
    else if (fates[i] == OLD_ASIDE)
      fprintf(stderr, "  %s holds the new output; its old contents are in %s\n", names[i], staged[i].backup);
    else
      fprintf(stderr, "  %s holds the new output, where there was no file before\n", names[i]);
  }
}

int write_whole(size_t n, const char* const names[], const Bytes bytes[]) {
  Staged* staged = calloc(n, sizeof *staged);
  enum Fate* fates = calloc(n, sizeof *fates); /* all AS_IT_WAS */
  if (staged == NULL || fates == NULL) {
    fprintf(stderr, "%s: out of memory\n", prog);
    free(staged);
    free(fates);
    return -1;
  }
  int rc = 0;
  for (size_t i = 0; rc == 0 && i < n; ++i)
    if ((staged[i].temp = stage(names[i], &bytes[i])) == NULL) rc = -1;
  for (size_t i = 0; rc == 0 && i < n; ++i) {
    if (place(&staged[i], names[i]) != 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", prog, names[i],
              errno == EISDIR ? "a folder has that name" : strerror(errno));
      while (i-- > 0) fates[i] = unplace(&staged[i], names[i]);
      rc = -1;
    }
  }
  if (rc != 0) tell_fates(n, names, staged, fates);
  /* Left to remove: the outputs not placed, and the second links to old
   * files that are no longer needed (those of a failure went back). */
  for (size_t i = 0; i < n; ++i) {
    if (staged[i].temp != NULL && !staged[i].placed) unlink(staged[i].temp);
    if (staged[i].backup != NULL && fates[i] != OLD_ASIDE) unlink(staged[i].backup);
    free(staged[i].temp);
    free(staged[i].backup);
  }
  free(staged);
  free(fates);
  return rc;
}
