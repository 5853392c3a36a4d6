/* A sound device for the tests: an ALSA external plug-in (ioplug) that plays
 * in real time into a file and captures in real time from a file.
 *
 * Playback consumes whole periods at the configured rate from the moment
 * the stream starts and appends the frames it consumed to the file: frames
 * dropped before they were played never reach it. When the stream has
 * consumed everything it was given it runs dry, which ALSA reports as an
 * underrun. A device thread moves the position every period, as hardware
 * would, so the file grows and the underrun shows in the state even while
 * nobody calls the device. Capture produces whole periods at the rate, read from the capture
 * file (silence after its end), and overruns when the reader falls a whole
 * buffer behind.
 *
 *   pcm_type.tsrtest { lib "/path/to/libasound_module_pcm_tsrtest.so" }
 *   pcm.default { type tsrtest file "/tmp/played.raw" capture "/tmp/in.raw"
 *                 periods_max 16 rate 48000 }
 *
 * Format S16_LE, 1 or 2 channels, one rate (48000 unless set), periods of
 * 32 to 2048 frames, 2 to periods_max (default 16) of them.
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* State of one open stream, playback or capture. The lock guards the position, the flags and the
   ring, which the device thread shares with the ALSA callbacks. The position is computed from the
   monotonic clock; the timer just wakes programs that poll. */
typedef struct {
    snd_pcm_ioplug_t io;
    pthread_mutex_t lock;
    char* path;
    FILE* file;
    unsigned rate;
    unsigned periodsMax;
    int timer;
    int running;
    /* Latched: once set, advance stops moving the position until tsr_prepare or tsr_start clears
       it. */
    int xrun;
    int xrunSignalled;
    int closing;
    int threadStarted;
    pthread_t thread;
    struct timespec startTime;
    /* Counts on without wrapping at the buffer size; users reduce it modulo the ring or buffer. */
    snd_pcm_uframes_t moved; /* frames consumed (playback) or produced (capture) since start */
    unsigned frameBytes;
    snd_pcm_uframes_t ringFrames;
    uint8_t* ring;
} TsrDevice;

/* Rounds down to whole periods. At 48000 with periods of 240, 12 ms give 576 frames, which become
   480. */
static uint64_t elapsedFrames(TsrDevice* d) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ns = (int64_t)(now.tv_sec - d->startTime.tv_sec) * 1000000000 + (now.tv_nsec - d->startTime.tv_nsec);
    if (ns < 0) ns = 0;
    uint64_t frames = (uint64_t)ns * d->rate / 1000000000u;
    /* The period size is 0 until the parameters are set; 1 avoids a division by zero. */
    uint64_t period = d->io.period_size ? d->io.period_size : 1;
    return frames / period * period;
}

/* Moves the device position to the present; caller holds the lock. */
static void advance(TsrDevice* d) {
    if (!d->running || d->xrun) return;
    uint64_t target = elapsedFrames(d);
    if (d->io.stream == SND_PCM_STREAM_PLAYBACK) {
        uint64_t written = d->io.appl_ptr;
        /* Reaching the end of the written frames already counts as running dry. With 960 written
           and a target of 1200, the last frames up to 960 still go to the file, then the underrun
           stands. */
        if (target >= written) {
            target = written;
            d->xrun = 1;
        }
        /* Copies in pieces that stop at the ring's end. In a ring of 960, moving from 720 to 1200
           writes 240 frames at 720 and 240 at 0. */
        while (d->moved < target) {
            snd_pcm_uframes_t at = d->moved % d->ringFrames;
            snd_pcm_uframes_t n = target - d->moved;
            if (n > d->ringFrames - at) n = d->ringFrames - at;
            if (d->file) fwrite(d->ring + at * d->frameBytes, d->frameBytes, n, d->file);
            d->moved += n;
        }
        /* Flushed here so that a test reading the file sees the consumed frames without waiting
           for a close. */
        if (d->file) fflush(d->file);
    } else {
        while (d->moved < target) {
            snd_pcm_uframes_t at = d->moved % d->ringFrames;
            snd_pcm_uframes_t n = target - d->moved;
            if (n > d->ringFrames - at) n = d->ringFrames - at;
            size_t got = d->file ? fread(d->ring + at * d->frameBytes, d->frameBytes, n, d->file) : 0;
            /* Whatever fread could not deliver becomes silence. After the end of the file got is 0
               and the whole piece is cleared, while the position moves on as usual. */
            memset(d->ring + (at + got) * d->frameBytes, 0, (n - got) * d->frameBytes);
            d->moved += n;
        }
        /* Exactly one full buffer unread is still allowed. With a buffer of 960 and the reader at
           0, 960 produced frames pass and 1200 are an overrun, since the oldest have been
           overwritten. */
        if (d->moved - d->io.appl_ptr > d->io.buffer_size) d->xrun = 1;
    }
}

static void* deviceThread(void* arg) {
    TsrDevice* d = arg;
    for (;;) {
        pthread_mutex_lock(&d->lock);
        if (d->closing) {
            pthread_mutex_unlock(&d->lock);
            return NULL;
        }
        /* One period, 5000 µs for 240 frames at 48000, or 2 ms before the parameters are known.
           Inexact sleeps do not add up, because advance works from the clock. */
        unsigned periodUS = d->io.period_size ? (unsigned)(d->io.period_size * 1000000u / d->rate) : 2000;
        if (d->running) {
            advance(d);
            /* Only while running: a stop or drop takes the lock first and
               clears running before ALSA moves the state on. */
            if (d->xrun && !d->xrunSignalled) {
                /* ALSA is told once per run; tsr_start arms this again. */
                d->xrunSignalled = 1;
                snd_pcm_ioplug_set_state(&d->io, SND_PCM_STATE_XRUN);
            }
        }
        pthread_mutex_unlock(&d->lock);
        /* Sleeps without the lock, or the callbacks would be held up for a period. */
        usleep(periodUS);
    }
}

static int tsr_start(snd_pcm_ioplug_t* io) {
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    /* The time origin and the position are reset together under the lock, because advance compares
       moved with the frames elapsed since startTime. */
    clock_gettime(CLOCK_MONOTONIC, &d->startTime);
    d->running = 1;
    d->xrun = 0;
    d->xrunSignalled = 0;
    d->moved = 0;
    uint64_t periodNS = (uint64_t)io->period_size * 1000000000u / d->rate;
    struct itimerspec ticks;
    ticks.it_interval.tv_sec = (time_t)(periodNS / 1000000000u);
    ticks.it_interval.tv_nsec = (long)(periodNS % 1000000000u);
    /* The first tick comes after one full period. A zero it_value would disarm the timer instead
       of starting it. */
    ticks.it_value = ticks.it_interval;
    timerfd_settime(d->timer, 0, &ticks, NULL);
    pthread_mutex_unlock(&d->lock);
    return 0;
}

static int tsr_stop(snd_pcm_ioplug_t* io) {
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    d->running = 0;
    struct itimerspec off;
    memset(&off, 0, sizeof(off));
    /* A zero it_value disarms the timer, so pollers are no longer woken. */
    timerfd_settime(d->timer, 0, &off, NULL);
    pthread_mutex_unlock(&d->lock);
    return 0;
}

/* Brings the position up to date first, so the answer does not lag behind by the device thread's
   sleep. It is an offset in the buffer: 1200 frames moved in a buffer of 960 give 240. A latched
   xrun is reported as -EPIPE. */
static snd_pcm_sframes_t tsr_pointer(snd_pcm_ioplug_t* io) {
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    advance(d);
    snd_pcm_sframes_t at = d->xrun ? -EPIPE : (snd_pcm_sframes_t)(d->moved % io->buffer_size);
    pthread_mutex_unlock(&d->lock);
    return at;
}

static snd_pcm_sframes_t tsr_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                      snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    TsrDevice* d = io->private_data;
    /* The area's first is in bits, hence the division by 8. Channel 0's area is enough, because
       interleaved access is the one kind offered and its frames hold all channels. */
    uint8_t* user = (uint8_t*)areas[0].addr + areas[0].first / 8 + offset * d->frameBytes;
    pthread_mutex_lock(&d->lock);
    /* The transfer starts at the application's position, so the ring index matches the one advance
       uses. Like there, the copy is split at the ring's end. */
    snd_pcm_uframes_t pos = io->appl_ptr, done = 0;
    while (done < size) {
        snd_pcm_uframes_t at = (pos + done) % d->ringFrames;
        snd_pcm_uframes_t n = size - done;
        if (n > d->ringFrames - at) n = d->ringFrames - at;
        if (io->stream == SND_PCM_STREAM_PLAYBACK)
            memcpy(d->ring + at * d->frameBytes, user + done * d->frameBytes, n * d->frameBytes);
        else
            memcpy(user + done * d->frameBytes, d->ring + at * d->frameBytes, n * d->frameBytes);
        done += n;
    }
    pthread_mutex_unlock(&d->lock);
    return (snd_pcm_sframes_t)size;
}

/* Clears a latched xrun, which makes the stream usable again after an underrun or overrun. The
   clock starts anew in tsr_start. */
static int tsr_prepare(snd_pcm_ioplug_t* io) {
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    d->running = 0;
    d->xrun = 0;
    d->moved = 0;
    pthread_mutex_unlock(&d->lock);
    return 0;
}

static int tsr_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
    (void)params;
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    /* The parameters can be set more than once, so the former ring is released first. calloc makes
       the new one start as silence. */
    free(d->ring);
    /* Two bytes per S16_LE sample: 2 for mono, 4 for stereo. */
    d->frameBytes = io->channels * 2;
    d->ringFrames = io->buffer_size;
    d->ring = calloc(d->ringFrames, d->frameBytes);
    pthread_mutex_unlock(&d->lock);
    return d->ring ? 0 : -ENOMEM;
}

static int tsr_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned nfds, unsigned short* revents) {
    TsrDevice* d = io->private_data;
    uint64_t ticks;
    if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
        /* Takes the expired ticks off the timer; otherwise it would stay readable and poll would
           return at once. The count is not needed, since the position comes from the clock, and
           the descriptor is non-blocking, so this cannot hang. */
        ssize_t r = read(d->timer, &ticks, sizeof(ticks));
        (void)r;
    }
    pthread_mutex_lock(&d->lock);
    advance(d);
    unsigned short events = 0;
    if (d->xrun) {
        events = POLLERR;
    } else if (io->stream == SND_PCM_STREAM_PLAYBACK) {
        /* The timer descriptor signals POLLIN in both directions, so the real event is worked out
           here. With a buffer of 960, 720 queued frames give POLLOUT and 960 give none. */
        snd_pcm_uframes_t queued = io->appl_ptr - d->moved;
        if (queued < io->buffer_size) events = POLLOUT;
    } else if (d->moved > io->appl_ptr) {
        events = POLLIN;
    }
    pthread_mutex_unlock(&d->lock);
    *revents = events;
    return 0;
}

/* The thread must be joined before anything is freed, as it uses the lock, file and ring. The lock
   is let go before the join, because the thread needs it to see closing. threadStarted is 0 when
   opening failed before the thread existed. */
static int tsr_close(snd_pcm_ioplug_t* io) {
    TsrDevice* d = io->private_data;
    pthread_mutex_lock(&d->lock);
    d->closing = 1;
    pthread_mutex_unlock(&d->lock);
    if (d->threadStarted) pthread_join(d->thread, NULL);
    if (d->file) fclose(d->file);
    close(d->timer);
    free(d->ring);
    free(d->path);
    pthread_mutex_destroy(&d->lock);
    free(d);
    return 0;
}

static const snd_pcm_ioplug_callback_t tsrCallbacks = {
    .start = tsr_start,
    .stop = tsr_stop,
    .pointer = tsr_pointer,
    .transfer = tsr_transfer,
    .close = tsr_close,
    .hw_params = tsr_hw_params,
    .prepare = tsr_prepare,
    .poll_revents = tsr_poll_revents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(tsrtest) {
    (void)root;
    const char* playPath = NULL;
    const char* capturePath = NULL;
    long periodsMax = 16, rate = 48000;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0) continue;
        if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
        if (!strcmp(id, "file")) {
            if (snd_config_get_string(n, &playPath) < 0) return -EINVAL;
        } else if (!strcmp(id, "capture")) {
            if (snd_config_get_string(n, &capturePath) < 0) return -EINVAL;
        } else if (!strcmp(id, "periods_max")) {
            if (snd_config_get_integer(n, &periodsMax) < 0 || periodsMax < 2) return -EINVAL;
        } else if (!strcmp(id, "rate")) {
            if (snd_config_get_integer(n, &rate) < 0 || rate < 1000) return -EINVAL;
        } else {
            SNDERR("Unknown field %s", id);
            return -EINVAL;
        }
    }
    /* A stream has one direction and needs just that direction's file; the other path may be
       missing. */
    const char* path = stream == SND_PCM_STREAM_PLAYBACK ? playPath : capturePath;
    if (!path) {
        SNDERR("tsrtest: no file for this direction");
        return -ENOENT;
    }

    TsrDevice* d = calloc(1, sizeof(*d));
    if (!d) return -ENOMEM;
    pthread_mutex_init(&d->lock, NULL);
    d->rate = (unsigned)rate;
    d->periodsMax = (unsigned)periodsMax;
    d->path = strdup(path);
    /* Playback appends, so several streams in a row add to one file. Capture needs a file that
       exists. */
    d->file = fopen(path, stream == SND_PCM_STREAM_PLAYBACK ? "ab" : "rb");
    d->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (!d->path || !d->file || d->timer < 0) {
        int rc = d->file ? -ENOMEM : -errno;
        if (d->file) fclose(d->file);
        if (d->timer >= 0) close(d->timer);
        free(d->path);
        pthread_mutex_destroy(&d->lock);
        free(d);
        return rc < 0 ? rc : -EIO;
    }

    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "Tessara test device";
    d->io.callback = &tsrCallbacks;
    d->io.private_data = d;
    d->io.poll_fd = d->timer;
    d->io.poll_events = POLLIN;
    d->io.mmap_rw = 0;
    int rc = snd_pcm_ioplug_create(&d->io, name, stream, mode);
    /* No plug-in exists yet, so everything is released by hand. After a successful create,
       snd_pcm_ioplug_delete does it through tsr_close, and freeing d here as well would be a
       double free. */
    if (rc < 0) {
        fclose(d->file);
        close(d->timer);
        free(d->path);
        pthread_mutex_destroy(&d->lock);
        free(d);
        return rc;
    }
    static const unsigned accessList[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formatList[] = {SND_PCM_FORMAT_S16_LE};
    /* The period limits are in bytes: 64 is 32 mono frames, 8192 is 2048 stereo frames. Equal
       minimum and maximum pin the rate to the configured one. */
    if ((rc = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, 1, accessList)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formatList)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_RATE, d->rate, d->rate)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 32 * 2, 2048 * 4)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, d->periodsMax)) < 0) {
        snd_pcm_ioplug_delete(&d->io);
        return rc;
    }
    /* Started last, so the error paths above have no thread to stop. */
    if (pthread_create(&d->thread, NULL, deviceThread, d) != 0) {
        snd_pcm_ioplug_delete(&d->io);
        return -EAGAIN;
    }
    d->threadStarted = 1;
    *pcmp = d->io.pcm;
    return 0;
}

/* Exports the symbol by which ALSA recognises the plug-in when it loads the library; the name has
   to match the configured type. */
SND_PCM_PLUGIN_SYMBOL(tsrtest);
