// The "r7AudioFork" filter: splits one laser graphics channel whose samples
// carry an audio field (tag 0x4201) into a laser stream without the field,
// sent into patch group 0 of the entity's "fork" list, and a mono 48 kHz
// audio stream of 16-bit samples, sent into patch group 1. For every sample
// chunk it builds one new message per branch (AudioForkLayout.h) and frees
// the received one; it never passes a message on. No parameters, no remote
// calls.
//
// Thread: an input is driven by one producer thread at a time; its channel
// and layout are touched only there. changeState comes from the transport
// and only forwards to the branches, whose handles init and fini write.
#pragma once

#include "fltRaylume/AudioForkLayout.h"
#include "fltRaylume/FollowedChannel.h"
#include "fltRaylume/RaylumeDriver.h"

RAYLUME_DRIVER(AudioForkFilterDriver);
RAYLUME_SERVICE(AudioForkFilterService, AudioForkFilterDriver);

class AudioForkFilterInput : public BasicFilterInput {
public:
    AudioForkFilterInput(AudioForkFilterService* service, IDD_CLOCK_DOMAIN* clockDomain);

    // The base init, then the laser branch (group 0) and the audio branch
    // (group 1) from the entity's patch. -1 unless both were obtained.
    int init(IDD_ENV* env) override;
    // Abandons both branches, then the base fini.
    void fini(IDD_ENV* env) override;
    // Forwarded to both branches: 0 when either refuses, the state when all
    // present answer it, else 2.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;
    // Takes over the buffer; forks sample chunks of the followed channel.
    void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    // What the branches still hold (the OR of their answers), so that the
    // holder defers abandoning the input until both have played out.
    int getStatus(IDD_ENV* env) override;

    bool layoutValid() const { return follow_.layoutValid; }
    const AUDIO_FORK_LAYOUT& layout() const { return layout_; }
    // Channel followed, or 0xFF.
    uint8_t channel() const { return follow_.channel; }

private:
    void processConfig(IDD_ENV* env, const uint8_t* message, unsigned wordCount);
    void forkLPGRF(IDD_ENV* env, IDD_TAXI_BUFFER* received, const AUDIO_FORK_CHUNK& chunk, unsigned byteCount);
    void forkAudio(IDD_ENV* env, IDD_TAXI_BUFFER* received, const AUDIO_FORK_CHUNK& chunk, unsigned byteCount);

    IDD_INPUT* laser_ = nullptr;
    IDD_INPUT* audio_ = nullptr;
    FollowedChannel follow_;
    uint8_t keptWordCount_ = 0;
    uint8_t configWords_[255 * 4];
    AUDIO_FORK_LAYOUT layout_;
};
