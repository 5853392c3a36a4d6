// The "ILDA" feed of the reader driver: plays an ILDA show file (.ild,
// formats 0, 1, 2, 4, 5) as IDN-Stream laser traffic.
//
// At start the feed opens the file and indexes its frames and palettes
// (ildashow::Index); a refused file fails the start with the fault text and
// the byte position. Every trunk shows the frames of its "projector" (or of
// every projector) in file order at the feed's "pointRate", each frame
// "repeat" times, and starts again after the last when "loop" is true
// (ildashow::Timeline). Each frame becomes one or more channel messages of
// laser wave samples on channel 0 of the trunk's session, routed to the
// trunk's jack, whose patch gives the sink input; the messages go into the
// driver's queue like those of the IDN and WAV feeds. The routing
// configuration goes with the first message and again once more than
// 250 ms have passed; the last message of a show that does not loop closes
// the channel.
//
// Threads: open, close and the transition steps run on the manager's thread
// or whichever thread completes a transition; reading runs on the fetch
// thread. The driver's state semaphore keeps them apart; the trees are
// walked under the driver's graph lock (shared).
#pragma once

#include "srcFileReader/ReaderDriver.h"
#include "srcFileReader/ReaderFile.h"
#include "srcFileReader/ILDAShow.h"

class ILDATrunk;
class ILDAReaderSession;

class ILDAReader : public TrunkReaderFeed<ILDATrunk> {
public:
    ILDAReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup);
    // Complains on the console when the file is still open.
    ~ILDAReader() override;

    // The base init, then "pointRate", "repeat" and "loop".
    int init(IDD_ENV* env) override;
    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;

    void dumpSourceTree(IDD_ENV* env) override;
    // Faults: -10 open failed, -56 a file the codec refuses.
    int openFile(IDD_ENV* env) override;
    void closeFile(IDD_ENV* env) override;
    // Every trunk opens its operation at the transport position. 0 or -1.
    // The trunks end, change state and are chosen by the trunk feed.
    int prepareOperation(IDD_ENV* env) override;
    // One message of the remembered trunk: 1, 0 without one, 255 after an error.
    int enqueueOne(IDD_ENV* env) override;

    ReaderFile& file() { return file_; }
    int64_t fileLength() const { return length_; }
    const ildashow::Index& index() const { return index_; }
    const ildashow::Settings& settings() const { return settings_; }

private:
    ReaderFile file_;
    int64_t length_ = 0;
    ildashow::Index index_;
    ildashow::Settings settings_;
};

class ILDATrunk : public ReaderTrunk {
public:
    ILDATrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    // Complains on the console about a session or template input still held.
    ~ILDATrunk() override;
    // The base init, then "projector" (0-255, optional).
    int init(IDD_ENV* env) override;
    SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;

    // Opens the operation: session, the jack's template input, the timeline
    // at positionUS. 0 or -1 (fault raised; nothing left behind).
    int prepareOperation(IDD_ENV* env, int64_t positionUS);
    void terminateOperation(IDD_ENV* env);
    bool changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state);
    // Builds the next piece's message and hands it to the session. false
    // after a read error (fault raised).
    bool passPiece(IDD_ENV* env);
    // Stops the trunk after an error: its channel closes.
    void mute(IDD_ENV* env);

    bool active() const { return session_ != nullptr && timeline_.more(); }
    bool hasNext() const { return active(); }
    int64_t streamTimeUS() const { return timeline_.timeUS(); }
    // -1: every projector.
    int projector() const { return projector_; }
    const char* name() const { return name_; }
    SourceJack* jack() const { return firstJack(); }
    IDD_INPUT* templateInput() const { return templateInput_; }
    ILDAReader* reader() const { return static_cast<ILDAReader*>(feed()); }

private:
    void undoPreparation(IDD_ENV* env);

    char name_[64];
    int projector_ = -1;
    ildashow::Timeline timeline_;
    ildashow::RecordWindow window_;
    IDD_INPUT* templateInput_ = nullptr;
    ILDAReaderSession* session_ = nullptr;
};

// The session of one trunk: its one service is the trunk's jack.
class ILDAReaderSession : public ReaderSession {
public:
    ILDAReaderSession(ReaderQueue* queue, ILDATrunk* trunk);

    SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                    uint8_t serviceMode) override;
    void releaseService(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;
    IDD_INPUT* requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;

private:
    ILDATrunk* trunk_;
};
