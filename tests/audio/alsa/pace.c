/* Real-time pacing for the virtual sound card: a preload shim that makes
 * ALSA's transfers on any PCM take as long as the audio they move, so that a
 * blocking stream on a file/null PCM behaves like a sound card. It wraps the
 * calls that move samples (read/write and the mmap commit) and sleeps until
 * the wall clock has caught up with the frames moved since the stream
 * started (or since it was last prepared, dropped or closed). */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#define SLOTS 16

struct pace {
  snd_pcm_t *pcm;
  unsigned rate;
  struct timespec start;
  unsigned long long frames;
};

static struct pace slots[SLOTS];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static void forget(snd_pcm_t *pcm) {
  pthread_mutex_lock(&lock);
  for (int i = 0; i < SLOTS; i++)
    if (slots[i].pcm == pcm) slots[i].pcm = NULL;
  pthread_mutex_unlock(&lock);
}

static void pace(snd_pcm_t *pcm, long moved) {
  if (moved <= 0) return;
  struct timespec now, until;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&lock);
  struct pace *p = NULL, *free_slot = NULL;
  for (int i = 0; i < SLOTS; i++) {
    if (slots[i].pcm == pcm) p = &slots[i];
    else if (!slots[i].pcm && !free_slot) free_slot = &slots[i];
  }
  if (!p && free_slot) {
    snd_pcm_hw_params_t *hw;
    unsigned rate = 0;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_current(pcm, hw) == 0) snd_pcm_hw_params_get_rate(hw, &rate, NULL);
    if (rate) {
      p = free_slot;
      p->pcm = pcm;
      p->rate = rate;
      p->start = now;
      p->frames = 0;
    }
  }
  if (!p) {
    pthread_mutex_unlock(&lock);
    return;
  }
  p->frames += (unsigned long long)moved;
  unsigned long long ns = p->frames * 1000000000ull / p->rate;
  until.tv_sec = p->start.tv_sec + (time_t)(ns / 1000000000ull);
  until.tv_nsec = p->start.tv_nsec + (long)(ns % 1000000000ull);
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_unlock(&lock);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) {
  }
}

typedef snd_pcm_sframes_t (*writei_fn)(snd_pcm_t *, const void *, snd_pcm_uframes_t);
typedef snd_pcm_sframes_t (*readi_fn)(snd_pcm_t *, void *, snd_pcm_uframes_t);
typedef snd_pcm_sframes_t (*commit_fn)(snd_pcm_t *, snd_pcm_uframes_t, snd_pcm_uframes_t);
typedef int (*pcm_fn)(snd_pcm_t *);

#define REAL(name, type) \
  static type real = NULL; \
  if (!real) real = (type)dlsym(RTLD_NEXT, name)

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t *pcm, const void *buffer, snd_pcm_uframes_t size) {
  REAL("snd_pcm_writei", writei_fn);
  snd_pcm_sframes_t r = real(pcm, buffer, size);
  pace(pcm, r);
  return r;
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size) {
  REAL("snd_pcm_readi", readi_fn);
  snd_pcm_sframes_t r = real(pcm, buffer, size);
  pace(pcm, r);
  return r;
}

snd_pcm_sframes_t snd_pcm_mmap_commit(snd_pcm_t *pcm, snd_pcm_uframes_t offset, snd_pcm_uframes_t frames) {
  REAL("snd_pcm_mmap_commit", commit_fn);
  snd_pcm_sframes_t r = real(pcm, offset, frames);
  pace(pcm, r);
  return r;
}

int snd_pcm_prepare(snd_pcm_t *pcm) {
  REAL("snd_pcm_prepare", pcm_fn);
  forget(pcm);
  return real(pcm);
}

int snd_pcm_drop(snd_pcm_t *pcm) {
  REAL("snd_pcm_drop", pcm_fn);
  forget(pcm);
  return real(pcm);
}

int snd_pcm_close(snd_pcm_t *pcm) {
  REAL("snd_pcm_close", pcm_fn);
  forget(pcm);
  return real(pcm);
}
