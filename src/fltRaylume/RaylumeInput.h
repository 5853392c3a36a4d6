// Input base of the laser graphics filters. It follows one channel of the
// incoming stream (the first routed channel it sees, until that channel
// closes), decodes the channel's configuration into a sample layout, keeps
// samples whole across frame fragments, and hands each block of whole
// samples to the filter (convertChunk) before passing the message on into
// the service's patch.
//
// Thread: the producer's thread that holds the input, one message at a
// time; layout and carry-over are touched only there. New parameters reach
// the filter through updateConverter, which runs before the samples of each
// wave chunk, whole frame and first fragment are converted; sequel
// fragments use what their frame's first fragment took up.
//
// Carry-over: a fragment that ends inside a sample keeps the sample's first
// bytes until the next fragment of the frame, which then starts with them.
// The area holds SAMPLE_MAX_SIZE bytes, more than the longest partial
// sample of any layout, so samples stay whole whatever the fragment sizes.
#pragma once

#include <cstddef>

#include "fltRaylume/FollowedChannel.h"
#include "fltRaylume/RaylumeDriver.h"
#include "shared/SampleLayout.h"

// The text as the body of a JSON string (quotes, backslashes and control
// characters escaped), at most n bytes with the terminator; a name of up to
// 128 characters needs 6 x 128 + 1. Thread: any.
void escapeJSONText(const char* from, char* to, size_t n);

class RaylumeInput : public BasicFilterInput {
public:
    // The log identity is "<className><<service name>>": each filter gives
    // its own input class.
    RaylumeInput(RaylumeService* service, IDD_CLOCK_DOMAIN* clockDomain, const char* className = "RaylumeInput");
    ~RaylumeInput() override;

    // The base init, the alert text, then an input from the service's patch
    // (group 0). -1 when there is no patch or it gives no input.
    int init(IDD_ENV* env) override;
    // Abandons the downstream input, then the base fini.
    void fini(IDD_ENV* env) override;
    // Forwarded downstream; without one, state and 0.
    uint16_t changeState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;
    void process(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    int getStatus(IDD_ENV* env) override;

    // Takes up the filter's current parameters. Base: nothing.
    virtual void updateConverter();
    // Converts the whole samples of byteCount bytes in place; a trailing
    // partial sample is left alone. Base: nothing.
    virtual void convertChunk(IDD_ENV* env, uint8_t* samples, unsigned byteCount);
    // Re-aligns a fragment's samples with the carry-over, then convertChunk.
    // Answers the buffer that continues (a new one when the carry-over was
    // put in front), or null when the message had to be dropped (freed).
    virtual IDD_TAXI_BUFFER* convertFragment(IDD_ENV* env, IDD_TAXI_BUFFER* buffer, uint8_t* samples,
                                             unsigned byteCount);
    // Decodes the configuration of a message (header at byte 8, words at 12)
    // into the layout; false when it cannot be decoded.
    virtual bool buildLPGRFDecoder(IDD_ENV* env, const uint8_t* message);
    // Rebuilds the layout when the configuration differs from the kept one.
    virtual void processConfig(IDD_ENV* env, const uint8_t* message);

    const SAMPLE_LAYOUT& layout() const { return layout_; }
    bool layoutValid() const { return follow_.layoutValid; }
    // Channel followed, or 0xFF.
    uint8_t channel() const { return follow_.channel; }

protected:
    // Posts the "clip" alert of the service to the host (once per chunk).
    void postClipAlert(IDD_ENV* env);
    // Posts an alert text (zero-terminated) to the host, from the entity.
    void postAlert(IDD_ENV* env, const char* text);

    SAMPLE_LAYOUT layout_;

private:

    IDD_INPUT* downstream_;
    char* alertText_;
    uint16_t senderID_;
    FollowedChannel follow_;
    bool frameBroken_;  // a fragment of the current frame was dropped
    uint8_t keptWordCount_;
    uint32_t configWords_[256];
    uint32_t carryLength_;
    uint8_t carry_[SAMPLE_MAX_SIZE];
};
