// The "WAV" feed of the reader driver: plays a 48 kHz 16-bit PCM WAV file as
// IDN-Stream traffic.
//
// Every trunk reads the file's frames on its own, 192 frames per step (4 ms
// of stream time), and every jack of the trunk encodes each step into one
// channel message as the trunk's "profile" and the jack's "mapping" choose
// (wavenc::lookup): stereo audio, laser samples from five WAV channels,
// audio from two channels of a laser layout, or effect bytes decoded from a
// signal in channel 6. The jack's tracking ID is its channel ID and its
// serviceID; the messages go through the trunk's session into the driver's
// queue like those of an IDN stream file, and each routed channel gets a
// clone of the jack's template sink input. The configuration is repeated
// when more than 250 ms have passed since the last; the last message of
// the file closes the channel.
//
// Threads: open, close and the transition steps run on the manager's thread
// or whichever thread completes a transition; reading runs on the fetch
// thread. The driver's state semaphore keeps them apart; the trees are
// walked under the driver's graph lock (shared).
#pragma once

#include "shared/WAVEncoder.h"
#include "shared/WAVFormat.h"
#include "srcFileReader/ReaderDriver.h"
#include "srcFileReader/ReaderFile.h"

class WAVTrunk;
class WAVReaderSession;

class WAVReader : public TrunkReaderFeed<WAVTrunk> {
public:
    WAVReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup);
    // Complains on the console when the file is still open.
    ~WAVReader() override;

    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;

    void dumpSourceTree(IDD_ENV* env) override;
    // Faults: -10 open failed, -56 no usable RIFF/WAVE file.
    int openFile(IDD_ENV* env) override;
    void closeFile(IDD_ENV* env) override;
    // Every trunk opens its operation at the transport position. 0 or -1.
    // The trunks end, change state and are chosen by the trunk feed.
    int prepareOperation(IDD_ENV* env) override;
    // One step of the remembered trunk: 1, 0 without one, -1 after a read error.
    int enqueueOne(IDD_ENV* env) override;

    ReaderFile& file() { return file_; }
    const wavfile::Image& image() const { return image_; }
    bool hasImage() const { return hasImage_; }

private:
    ReaderFile file_;
    wavfile::Image image_{};
    bool hasImage_ = false;
};

class WAVJack;

class WAVTrunk : public ReaderTrunk {
public:
    static constexpr int32_t kConfigIntervalUS = 250000;

    WAVTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    // Complains on the console about a buffer or session still held.
    ~WAVTrunk() override;
    // The base init, then "profile" (optional).
    int init(IDD_ENV* env) override;
    // Complains when jacks still hold tracking IDs, then the base fini.
    void fini(IDD_ENV* env) override;
    SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;

    // The lowest free tracking ID, or -1 when all are taken.
    int16_t allocTrackingID();
    void freeTrackingID(int16_t id);

    // Opens the operation: sample buffer, session, every jack's encoder and
    // template input, the read position for positionUS. 0 or -1 (fault
    // raised; nothing left behind).
    int prepareOperation(IDD_ENV* env, const wavfile::Image& image, int64_t positionUS);
    void terminateOperation(IDD_ENV* env);
    bool changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state);
    // Makes the next 192 frames the step's samples (zeros beyond the data).
    // Whole steps are read ahead in blocks of about 64 KiB; the last,
    // partial step and any step whose block cannot be read are read alone.
    // false after a read error (fault raised; the samples are zeros).
    bool readSamples(IDD_ENV* env, ReaderFile& file);
    // Encodes the buffer for every jack; last: the channels close.
    void passSamples(IDD_ENV* env, bool last);

    bool active() const { return session_ != nullptr; }
    bool hasNext() const { return active() && bytesLeft_ != 0; }
    uint32_t bytesLeft() const { return bytesLeft_; }
    void mute() { bytesLeft_ = 0; }
    int64_t streamTimeUS() const { return streamTimeUS_; }
    const uint8_t* samples() const { return step_; }
    unsigned blockAlign() const { return blockAlign_; }
    unsigned channels() const { return channels_; }
    const char* profile() const { return profile_; }
    const char* name() const { return name_; }
    WAVReaderSession* session() const { return session_; }
    WAVReader* reader() const { return static_cast<WAVReader*>(feed()); }
    // The jack with the tracking ID (graph lock held), or null.
    WAVJack* jackOf(unsigned trackingID) const;

private:
    void undoPreparation(IDD_ENV* env);

    char name_[64];
    char profile_[64] = "";
    uint64_t trackingIDs_ = 0;  // one bit per channel ID
    // During an operation.
    unsigned channels_ = 0;
    unsigned blockAlign_ = 0;
    uint8_t* samples_ = nullptr;  // blockSize_ bytes, at least one step
    uint32_t blockSize_ = 0;       // whole steps
    uint32_t blockNext_ = 0;       // the next step's offset in the block
    uint32_t blockEnd_ = 0;        // bytes read into the block
    const uint8_t* step_ = nullptr;
    int64_t readFP_ = 0;
    uint32_t bytesLeft_ = 0;
    int64_t streamTimeUS_ = 0;
    int32_t sinceConfigUS_ = -1;  // below 0: the next message carries the configuration
    WAVReaderSession* session_ = nullptr;
};

class WAVJack : public ReaderJack {
public:
    WAVJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    // Complains on the console when a template input is still held.
    ~WAVJack() override;
    // The base init, then "mapping" (optional) and a tracking ID.
    int init(IDD_ENV* env) override;
    // Gives the tracking ID back, then the base fini.
    void fini(IDD_ENV* env) override;

    // Encoder and template input for the operation. 0, or -1 when the
    // template input could not be had (fault raised).
    int prepare(IDD_ENV* env, WAVTrunk* trunk);
    void release(IDD_ENV* env);
    // Encodes the trunk's sample buffer into the jack's message(s).
    void encode(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last);

    int16_t trackingID() const { return trackingID_; }
    IDD_INPUT* templateInput() const { return templateInput_; }
    bool muted() const { return muted_; }
    const char* name() const { return name_; }
    const char* mapping() const { return mapping_; }

private:
    void encodeWave(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last);
    void encodeEffects(IDD_ENV* env, WAVTrunk* trunk, bool config, bool last);
    // Sends the effect message collected so far.
    void passEffectMessage(IDD_ENV* env, WAVTrunk* trunk, bool last);
    // A taxi buffer of size bytes counted on the feed; null (fault raised).
    IDD_TAXI_BUFFER* allocMessage(IDD_ENV* env, WAVTrunk* trunk, unsigned size);
    void send(IDD_ENV* env, WAVTrunk* trunk, IDD_TAXI_BUFFER* buffer, uint32_t timestampUS);

    char name_[64];
    char mapping_[64] = "";
    int16_t trackingID_ = -1;
    bool muted_ = true;
    wavenc::Encoder encoder_{};
    IDD_INPUT* templateInput_ = nullptr;
    // Effect decoder and the message being collected.
    uint8_t effectState_ = wavenc::EFFECT_SEARCHING;
    uint8_t sequence_ = 0;
    uint16_t frameOffset_ = 0;  // bytes of the current effect frame so far
    bool configDue_ = false;
    bool opened_ = false;       // a routing message went out in this operation
    struct EffectMessage {
        bool open;
        bool config;
        bool ended;
        uint16_t firstOffset;
        unsigned startFrame;
        unsigned count;
        uint8_t bytes[wavenc::FRAMES_PER_MESSAGE];
    } effect_{};
};

// The session of one trunk: its services are the trunk's jacks, found by
// tracking ID.
class WAVReaderSession : public ReaderSession {
public:
    WAVReaderSession(ReaderQueue* queue, WAVTrunk* trunk);

    SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                    uint8_t serviceMode) override;
    void releaseService(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;
    IDD_INPUT* requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;

private:
    WAVTrunk* trunk_;
};
