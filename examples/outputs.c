/* The outputs of tarvik_register, written whole or not at all: each goes in
 * full to a temporary file in its target's folder, and the temporary files
 * take the outputs' names only once all of them are complete. A file
 * already at an output's name is exchanged with the new one, so that when a
 * later output cannot take its name the earlier ones are exchanged back and
 * every name holds what it held before. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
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

int check_prefix(const char* prefix) {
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
  } else if (stat(names[0], &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: -o %s: %s is a folder; choose another prefix\n", prog, prefix, names[0]);
  } else if (stat(names[1], &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(stderr, "%s: -o %s: %s is a folder; choose another prefix\n", prog, prefix, names[1]);
  } else {
    rc = 0;
  }
  free(folder);
  free(names[0]);
  free(names[1]);
  return rc;
}

/* ---- Writing ---- */

/* One output on its way: the temporary file in its target's folder, and
 * how it took its name (0 not yet, 1 it took a free name, 2 it was
 * exchanged with the file at the name, whose old contents the temporary
 * name now holds). */
typedef struct {
  char* temp;
  int placed;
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

/* Gives a staged file its name: exchanged with a file already there, or
 * renamed where the name is free (also where the file system cannot
 * exchange, and then what was at the name is gone). 0, or -1 with errno. */
static int place(Staged* s, const char* name) {
  if (renameat2(AT_FDCWD, s->temp, AT_FDCWD, name, RENAME_EXCHANGE) == 0) {
    s->placed = 2;
    return 0;
  }
  if (errno != ENOENT && errno != EINVAL && errno != ENOSYS) return -1;
  if (rename(s->temp, name) != 0) return -1;
  s->placed = 1;
  return 0;
}

/* Takes a placed file off its name again: the old file goes back. */
static void unplace(Staged* s, const char* name) {
  if (s->placed == 2)
    renameat2(AT_FDCWD, s->temp, AT_FDCWD, name, RENAME_EXCHANGE);
  else if (s->placed == 1)
    rename(name, s->temp);
  s->placed = 0;
}

int write_whole(size_t n, const char* const names[], const Bytes bytes[]) {
  /* Ctrl-C and the like wait until the outputs are written or undone, so
   * that no temporary file is left behind. */
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  sigprocmask(SIG_BLOCK, &stops, &before);

  Staged* staged = calloc(n, sizeof *staged);
  int rc = staged != NULL ? 0 : -1;
  if (staged == NULL) fprintf(stderr, "%s: out of memory\n", prog);
  for (size_t i = 0; rc == 0 && i < n; ++i)
    if ((staged[i].temp = stage(names[i], &bytes[i])) == NULL) rc = -1;
  for (size_t i = 0; rc == 0 && i < n; ++i) {
    if (place(&staged[i], names[i]) != 0) {
      fprintf(stderr, "%s: cannot write %s: %s\n", prog, names[i], strerror(errno));
      while (i-- > 0) unplace(&staged[i], names[i]);
      rc = -1;
    }
  }
  /* What the temporary names hold now is either an output not placed or
   * the old contents of a name that an output took. */
  for (size_t i = 0; staged != NULL && i < n; ++i) {
    if (staged[i].temp != NULL && staged[i].placed != 1) unlink(staged[i].temp);
    free(staged[i].temp);
  }
  free(staged);
  sigprocmask(SIG_SETMASK, &before, NULL);
  return rc;
}
