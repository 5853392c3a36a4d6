// The IDN file writer (module style "IDN"): records the channel messages
// that reach its services into an IDN stream file (shared/IDNFileFormat.h).
// One module writes one file and, per recording, one anchor: a track table
// built from the module's services, then a movie of channel messages
// between a start and a closing beacon, then the locator table. The anchor's
// movie fields are rewritten after the first message and with every locator
// entry, so a file cut short stays readable up to the last rewrite. A file
// that already holds streams gets a further anchor only with "overdub".
#pragma once

#include <cstdint>

#include "shared/IDNFileFormat.h"
#include "snkFileWriter/RecordingModule.h"

class IDNWriterService;

// Who reads and who writes: the settings are set by init on the manager's
// thread; the recording state (write position, anchor, movie, track slots,
// locator) belongs to the writer thread and to init / fini around it.
class IDNWriterModule : public RecordingModule {
public:
    static constexpr uint32_t LOCATOR_START_ENTRIES = 256;
    static constexpr uint32_t LOCATOR_STEP_US = 1000000;
    enum : int16_t { TRACK_NONE = -1, TRACK_ROUTED = 0x1000 };

    IDNWriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup);
    ~IDNWriterModule() override;

    // Styles (either case): "UART", "DMX512", "MIDI", "lapro", "audio".
    SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    // Settings, the file opened (created when missing), its header checked or
    // written, the writer thread started. 0 or -1. Manager thread.
    int init(IDD_ENV* env) override;
    // Stops the writer, writes what is queued, closes the movie (closing
    // beacon, movie fields, unrouted tracks, locator) and the file.
    void fini(IDD_ENV* env) override;
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;

    // Services enter their track (serviceID, type, flags, name) when they
    // are set up and keep it for the module's life, so that a recording
    // whose first message is written while the graph is torn down still gets
    // its tracks. -1 with "Duplicate serviceID" when the ID is taken. Manager
    // thread.
    int enterTrack(IDD_ENV* env, IDNWriterService* service);
    // A service whose creation failed gives its track back.
    void withdrawTrack(uint8_t serviceID);

    // Recording state, for the owner of the writer (see above).
    int64_t writePosition() const { return writePos_; }
    int64_t anchorPosition() const { return anchorPos_; }
    uint32_t locatorCount() const { return locatorCount_; }
    const int64_t* locator() const { return locator_; }

protected:
    int writeMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void closeRecording(IDD_ENV* env) override;

private:
    // Header check or creation; false with the fault raised.
    bool checkOrCreateHeader(TracePrinter& tp, bool* existed, int64_t* firstAnchorFP);
    // The anchor of this recording at the end of the file, linked after the
    // last one. 0 or -1.
    int createAnchor(IDD_ENV* env);
    unsigned buildTrackTable(uint8_t* table);
    int writeBeacon(IDD_ENV* env, uint16_t contentID);
    // The locator bookkeeping of a channel message; 1 when an entry was added,
    // 0 without, -1 on failure.
    int locate(IDD_ENV* env, uint32_t timestamp, uint16_t contentID);
    int addLocatorEntry(IDD_ENV* env, int64_t fp);
    int updateMovie(IDD_ENV* env);
    int clearUnroutedTracks(IDD_ENV* env);
    int writeLocator(IDD_ENV* env);

    // File access; false with the fault raised in the caller's frame
    // ("fseek(cursor, %lld) failed, errno=%d", or the given write text).
    bool seekTo(TracePrinter& tp, int64_t fp);
    bool writeBytes(TracePrinter& tp, const void* bytes, size_t n, const char* what);
    bool writeAt(TracePrinter& tp, int64_t fp, const void* bytes, size_t n, const char* what);
    bool writeFPAt(TracePrinter& tp, int64_t fp, int64_t value);
    bool flush(TracePrinter& tp);
    // Seek to the end; the length, or -1 with the fault raised.
    int64_t seekEnd(TracePrinter& tp);

    // Who reads and who writes: entered and withdrawn on the manager's
    // thread, read by the writer thread; under the track lock.
    struct TrackInfo {
        bool present;
        uint8_t serviceType;
        uint8_t flags;
        char name[idnfile::NAME_SIZE + 1];
    };
    LightLock trackLock_;
    TrackInfo tracks_[256];

    const char* title_;
    bool overdub_;
    bool beacons_;

    int64_t cursor_;  // where the stream stands, -1 when unknown
    int64_t writePos_;
    int64_t anchorPos_;
    int64_t movieStart_;
    int64_t lastMessageFP_;
    int64_t movieLength_;
    uint64_t movieDurationUS_;
    int16_t trackSlots_[256];

    int64_t* locator_;
    uint32_t locatorCount_;
    uint32_t locatorCapacity_;
    uint32_t locatorBaseUS_;
    uint32_t lastTimestampUS_;
    int64_t lastChannelFP_;
};

class IDNWriterService : public WriterService {
public:
    IDNWriterService(IDNWriterModule* module, IDD_SETUP_PARAM* setup, uint8_t serviceType);
    // The writer service's init, then "serviceID" (1 to 255, required),
    // "trackName", "flags" (0 to 255), then the module's track. 0 or -1.
    int init(IDD_ENV* env) override;
    int deploy(IDD_ENV* env) override;
    // A service that was never deployed withdraws its track.
    void fini(IDD_ENV* env) override;
    // "trackName", else the service's setup name.
    virtual const char* getTrackName();

    uint8_t serviceType() const { return serviceType_; }
    uint8_t serviceID() const { return serviceID_; }
    uint8_t flags() const { return flags_; }

private:
    uint8_t serviceType_;
    uint8_t serviceID_;
    uint8_t flags_;
    bool entered_;
    bool deployed_;
    const char* trackName_;  // in the parameter map
};

class IDNWriterTerminal : public RecordingTerminal {
public:
    IDNWriterTerminal(IDNWriterModule* module, WriterAdmin* admin);
    IDNSession* newSession() override;
};

class IDNWriterSession : public RecordingSession {
public:
    explicit IDNWriterSession(IDNWriterModule* module);
    // A routing configuration carries the service's serviceID from here on.
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override;
};
