/* The signals that end or interrupt tarvik_register: SIGINT (Ctrl-C),
 * SIGTERM and SIGHUP. They are blocked in every thread, the engine's and
 * its driver's included, which inherit the mask of the thread that starts
 * them, and one thread of their own takes them with sigwait, so that what
 * a signal does runs as ordinary code:
 *  - while the registration runs, the first Ctrl-C asks it to stop with
 *    the pose reached;
 *  - while the outputs are written and the results printed, a signal
 *    waits until that is over, so that no output is left half-placed;
 *  - at any other time a signal ends the program at once, as it would
 *    have by itself, once what was printed has reached standard output.
 * A signal that the program was started with ignored stays ignored. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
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
  static const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  sigemptyset(&taken);
  for (int i = 0; i < 3; ++i) {
    struct sigaction was;
    if (sigaction(kSignals[i], NULL, &was) == 0 && was.sa_handler != SIG_IGN) sigaddset(&taken, kSignals[i]);
  }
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

void signals_release(void) {
  pthread_mutex_lock(&lock);
  holding = 0;
  if (held != 0) {
    fprintf(stderr, "%s: SIG%s came while the outputs were written; it waited for them, and ends the program now\n",
            prog, sigabbrev_np(held));
    end_by(held);
  }
  pthread_mutex_unlock(&lock);
}
