/* The signals that end or interrupt tarvik_register: every signal that the
 * program can take and whose default action ends it (SIGHUP, SIGINT,
 * SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
 * SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR and the real-time signals). They are
 * blocked in every thread, the engine's and its driver's included, which
 * inherit the mask of the thread that starts them, and one thread of their
 * own takes them with sigwait, so that what a signal does runs as ordinary
 * code:
 *  - while the registration runs, the first Ctrl-C asks it to stop with
 *    the pose reached;
 *  - while the outputs are written and the results printed, a signal
 *    waits until that is over, so that no output is left half-placed;
 *  - at any other time a signal ends the program at once, as it would
 *    have by itself, once what was printed has reached standard output.
 * SIGPIPE and SIGXFSZ are how the system reports a write to a pipe that
 * no one reads and a write past the file-size limit: they are ignored, so
 * that such a write fails with EPIPE or EFBIG, which the program checks as
 * it checks a full disk. The faults of the program itself (SIGSEGV, SIGBUS,
 * SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT) keep their default action: the
 * thread they stop cannot go on. A signal that the program was started
 * with ignored stays ignored. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host.h"

static sigset_t taken; /* the signals the thread takes */
/* The lock is held while a signal ends the program, so that the program
 * cannot start writing its outputs meanwhile. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static tvk_engine* registering; /* the engine whose registration Ctrl-C stops, or NULL */
static int holding;             /* 1 while a signal waits */
static int held;                /* the signal that waits, or 0 */
static atomic_int interrupted;

/* Whether the program was started with `sig` ignored. */
static int started_ignored(int sig) {
  struct sigaction was;
  return sigaction(sig, NULL, &was) == 0 && was.sa_handler == SIG_IGN;
}

/* A signal's name without "SIG". */
static void name_of(int sig, char name[16]) {
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != NULL)
    snprintf(name, 16, "%s", abbrev);
  else
    snprintf(name, 16, "RTMIN+%d", sig - SIGRTMIN);
}

/* Ends the program as `sig` would have, after flushing what it printed:
 * the signal, raised in the calling thread, acts by default once that
 * thread lets it through. */
static void end_by(int sig) {
  fflush(stdout);
  fflush(stderr);
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  raise(sig);
  pthread_sigmask(SIG_UNBLOCK, &one, NULL);
  _exit(128 + sig); /* not reached */
}

static void* take_signals(void* unused) {
  (void)unused;
  for (;;) {
    int sig = 0;
    if (sigwait(&taken, &sig) != 0) continue;
    pthread_mutex_lock(&lock);
    if (holding) {
      if (held == 0) held = sig;
    } else if (sig == SIGINT && registering != NULL && !atomic_load(&interrupted)) {
      atomic_store(&interrupted, 1);
      tvk_cancel(registering);
    } else {
      end_by(sig);
    }
    pthread_mutex_unlock(&lock);
  }
  return NULL;
}

int signals_start(void) {
  static const int kEnding[] = {SIGHUP,    SIGINT,  SIGQUIT,   SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR};
  static const int kWriteReports[] = {SIGPIPE, SIGXFSZ};
  for (size_t i = 0; i < sizeof kWriteReports / sizeof kWriteReports[0]; ++i) signal(kWriteReports[i], SIG_IGN);
  sigemptyset(&taken);
  for (size_t i = 0; i < sizeof kEnding / sizeof kEnding[0]; ++i)
    if (!started_ignored(kEnding[i])) sigaddset(&taken, kEnding[i]);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
    if (!started_ignored(sig)) sigaddset(&taken, sig);
  pthread_sigmask(SIG_BLOCK, &taken, NULL);
  pthread_t thread;
  if (pthread_create(&thread, NULL, take_signals, NULL) != 0) {
    /* Without the thread the signals act by default. */
    pthread_sigmask(SIG_UNBLOCK, &taken, NULL);
    return -1;
  }
  pthread_detach(thread);
  return 0;
}

void signals_registering(tvk_engine* e) {
  pthread_mutex_lock(&lock);
  registering = e;
  pthread_mutex_unlock(&lock);
}

int signals_interrupted(void) { return atomic_load(&interrupted); }

void signals_hold(void) {
  pthread_mutex_lock(&lock);
  holding = 1;
  pthread_mutex_unlock(&lock);
}

/* A signal sent to the calling thread alone (by tgkill, or by a tracer)
 * stays with it, blocked, where the thread that takes signals does not see
 * it: the first such one that waits, or 0. */
static int own_waiting(void) {
  sigset_t waiting;
  if (sigpending(&waiting) != 0) return 0;
  const struct timespec now = {0, 0};
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (!sigismember(&taken, sig) || !sigismember(&waiting, sig)) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    if (sigtimedwait(&one, NULL, &now) == sig) return sig;
  }
  return 0;
}

void signals_release(void) {
  pthread_mutex_lock(&lock);
  holding = 0;
  if (held == 0) held = own_waiting();
  if (held != 0) {
    char name[16];
    name_of(held, name);
    fprintf(stderr, "%s: SIG%s came while the outputs were written; it waited for them, and ends the program now\n",
            prog, name);
    end_by(held);
  }
  pthread_mutex_unlock(&lock);
}
