// The "IDN" feed of the reader driver: plays an IDN stream file.
//
// At start the feed opens the file and builds an image of every anchor
// (stream) with its track table and locator table. When the transport
// becomes active it binds each anchor to a trunk (by "anchorNum", or by
// name) and each track to a jack of that trunk (by "serviceID", or by
// name); a patched jack's sink input becomes the track's template, and
// every channel that the file routes to the track gets its own clone. Then
// each anchor seeks through its locator table to the transport position.
// The driver's fetch thread reads the anchors' messages in stream-time
// order through findEarliestAnchor and enqueueOne.
//
// Threads: open, close and the transition steps run on the manager's thread
// or whichever thread completes a transition; reading runs on the fetch
// thread. The driver's state semaphore keeps them apart.
#pragma once

#include <cstring>

#include "shared/IDNFileFormat.h"
#include "srcFileReader/ReaderDriver.h"
#include "srcFileReader/ReaderFile.h"

class IDNReaderSession;

// One track of an anchor image.
struct FILE_TRACK {
    uint8_t serviceID;
    uint8_t serviceType;
    uint8_t flags;
    char name[idnfile::NAME_SIZE + 1];
    IDD_INPUT* templateInput;  // null when none
};

// In-memory image of one anchor.
struct FILE_ANCHOR {
    FILE_ANCHOR* next;
    IDNReaderSession* session;
    idnfile::AnchorRecord record;
    bool hasMovie;
    unsigned trackCount;
    FILE_TRACK* tracks;
    uint32_t firstTimestamp;
    int64_t firstChannelFP;
    int64_t* locators;
    size_t locatorCount;
    // Read cursor: the next channel message (nextFP 0: nothing more to give).
    int64_t nextFP;
    uint16_t nextSize;
    bool cursorValid;            // a message has been read since positioning
    uint32_t lastTimestamp;
    int64_t streamTimeUS;        // of the message at the cursor
    int64_t queuedTimeUS;        // stream time of the last message handed to the session
    uint32_t entryTimeUS;        // timestamp of the transport position
    uint32_t entrySecondUS;      // timestamp of the located entry's whole second
    int64_t headerFP;            // where header was read from
    uint8_t header[idnfile::CHANNEL_HEADER_SIZE];
    // Per channel, the routing message that positioning skipped and whose
    // configuration the channel's first message handed on must carry; 0
    // when none is owed.
    int64_t owedConfigFP[IDN_CHANNEL_COUNT];
    // How far positioning has read the movie's configurations (0: not yet),
    // with the last routing message of each channel still open there: a
    // later seek further on reads on from it.
    struct {
        int64_t fp;
        int64_t routeFP[IDN_CHANNEL_COUNT];
        uint8_t serviceID[IDN_CHANNEL_COUNT];
        uint8_t serviceMode[IDN_CHANNEL_COUNT];
    } scan;
};

class IDNReader : public ReaderFeed {
public:
    IDNReader(ReaderDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNReader() override;

    SourceTrunk* newTrunk(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;

    void dumpSourceTree(IDD_ENV* env) override;
    // Faults: -10 open failed, -11 header check failed, -12 anchor list load failed.
    int openFile(IDD_ENV* env) override;
    void closeFile(IDD_ENV* env) override;
    // Caller holds the driver's graph lock (shared).
    int prepareOperation(IDD_ENV* env) override;
    void terminateOperation(IDD_ENV* env) override;
    bool changeSinkState(IDD_ENV* env, uint32_t timeUS, uint16_t state) override;
    bool findEarliestAnchor(IDD_ENV* env, int64_t* earliestUS) override;
    int enqueueOne(IDD_ENV* env) override;

    FILE_ANCHOR* firstAnchor() const { return anchors_; }

private:
    int loadAnchorList(IDD_ENV* env, int64_t firstAnchorFP);
    int buildAnchor(IDD_ENV* env, int64_t fp, FILE_ANCHOR** out);
    void freeAnchor(IDD_ENV* env, FILE_ANCHOR* anchor);
    void freeAnchors(IDD_ENV* env);
    void bindAnchor(IDD_ENV* env, FILE_ANCHOR* anchor, unsigned number);
    void positionAnchor(IDD_ENV* env, FILE_ANCHOR* anchor, int64_t positionUS);
    // Gives the anchor's session the channel state that the messages before
    // untilFP leave behind (routing and close), without handing any on; the
    // routing messages of the channels left open are owed to their first
    // message. A negative answer after a read error.
    int restoreChannels(IDD_ENV* env, FILE_ANCHOR* anchor, int64_t untilFP);
    // The owed configuration of the channel of the message at the cursor:
    // its configuration header and words copied into config (room for
    // IDN_CHANNEL_CONFIG_HEADER_SIZE + 4 x 255 bytes); their size, 0 when
    // none is owed or the message would grow too large.
    unsigned readOwedConfig(IDD_ENV* env, FILE_ANCHOR* anchor, unsigned size, uint8_t* config);
    // Puts the owed configuration into the message (unless it carries a
    // routing configuration of its own): the buffer has configSize bytes of
    // room behind the message.
    void insertOwedConfig(FILE_ANCHOR* anchor, IDD_TAXI_BUFFER* buffer, const uint8_t* config, unsigned configSize);
    // 1: the cursor holds the next channel message at or after fp; 0: the
    // movie is over; -1: a read or format error (fault raised).
    int readNextChannelMessageHeader(IDD_ENV* env, FILE_ANCHOR* anchor, int64_t fp);
    // Ends the anchor's part of the operation after an error: its cursor is
    // cleared and its channels close, so that what is queued still plays
    // and the sinks see their channels end.
    void muteAnchor(IDD_ENV* env, FILE_ANCHOR* anchor);
    void releaseTemplates(IDD_ENV* env, FILE_ANCHOR* anchor);

    ReaderFile file_;
    FILE_ANCHOR* anchors_ = nullptr;
};

// How a trunk of the IDN feed finds its anchor and a jack its track: by
// the number of an optional setting, or by the setup name while the
// number is unset.
class ReaderBinding {
public:
    ReaderBinding(uint8_t unset, IDD_SETUP_PARAM* setup);
    // Reads the setting (1 to max) when present; a bad value raises the
    // invalid-value fault. 0 or -1.
    int read(TracePrinter& tp, ParameterMap& map, const char* setting, unsigned long max);
    bool matches(unsigned number, const char* name) const {
        return number_ == number || (number_ == unset_ && strcmp(name_, name) == 0);
    }
    uint8_t number() const { return number_; }
    const char* name() const { return name_; }

private:
    uint8_t unset_;
    uint8_t number_;
    char name_[64];
};

class IDNTrunk : public ReaderTrunk {
public:
    IDNTrunk(SourceFeed* feed, IDD_SETUP_PARAM* setup);
    // The base init, then "anchorNum" (1 to 127, optional).
    int init(IDD_ENV* env) override;
    SourceJack* newJack(IDD_ENV* env, IDD_PATCH* patch, IDD_SETUP_PARAM* setup) override;
    // The anchor number 1 to 127, or 255: matched by name.
    const ReaderBinding& anchor() const { return anchor_; }

private:
    ReaderBinding anchor_;
};

class IDNJack : public ReaderJack {
public:
    IDNJack(SourceTrunk* trunk, IDD_PATCH* patch, IDD_SETUP_PARAM* setup);
    // The base init, then "serviceID" (1 to 255, optional).
    int init(IDD_ENV* env) override;
    // The serviceID 1 to 255, or 0: matched by name.
    const ReaderBinding& track() const { return track_; }

private:
    ReaderBinding track_;
};

// The session of one anchor: its services are the anchor's tracks.
class IDNReaderSession : public ReaderSession {
public:
    IDNReaderSession(ReaderQueue* queue, FILE_ANCHOR* anchor);

    SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                    uint8_t serviceMode) override;
    void releaseService(IDD_ENV*, uint8_t, SERVICE_HANDLE_*) override {}
    IDD_INPUT* requestSinkInput(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;

private:
    FILE_ANCHOR* anchor_;
};
