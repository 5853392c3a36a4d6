// The WAV writer (module style "WAV"): records IDN audio channels into a new
// RIFF/WAVE file of 16-bit PCM, 2 channels, 48000 frames per second
// (shared/WAVFormat.h). One module writes one file; it never opens a file
// that exists. The sample chunks of all channels that reach the module are
// appended to the one data chunk in timestamp order (not mixed); mono
// samples go to both channels. After every chunk the samples are flushed
// first and the RIFF and data sizes in the header second, so the file is a
// valid WAV file of the samples written so far at any moment, also when the
// process is killed.
#pragma once

#include <cstdint>

#include "shared/WAVFormat.h"
#include "snkFileWriter/RecordingModule.h"

// Who reads and who writes: the file and the recording state (data cursor,
// layout) belong to the writer thread, and to init and fini around it.
class WAVWriterModule : public RecordingModule {
public:
    enum : uint16_t { CHANNELS = 2 };
    enum : uint32_t {
        FRAME_BYTES = 4,  // a stereo frame in the file
        RIFF_SIZE_POS = 4,
        DATA_SIZE_POS = wavfile::CANONICAL_HEADER_SIZE - 4,
        DATA_START = wavfile::CANONICAL_HEADER_SIZE,
    };
    // The most sample bytes the 32-bit sizes can describe (whole frames).
    static constexpr int64_t MAX_DATA_BYTES = (0xFFFFFFFFll - (DATA_START - 8)) / FRAME_BYTES * FRAME_BYTES;

    WAVWriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup);

    // Style "audio" (either case) only.
    SinkService* newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) override;
    // The file created (a path that exists: "%s: File exists"), its header
    // written, the writer thread started. 0 or -1. Manager thread.
    int init(IDD_ENV* env) override;
    // Stops the writer, writes what is queued, flushes and closes the file.
    void fini(IDD_ENV* env) override;
    BasicSinkTerminal* newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) override;

    // Recording state, for the owner of the writer (see above).
    int64_t dataCursor() const { return cursor_; }
    bool configured() const { return configured_; }
    uint32_t layout() const { return layout_; }

protected:
    // Appends the samples of a sample chunk; configurations set the layout.
    // Always takes the buffer over; 1, or 0 after a failed file operation
    // (the fault raised).
    int writeMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    void closeRecording(IDD_ENV* env) override;

private:
    // The layout of a routing configuration; false when the channel is muted
    // until the next one (logged).
    bool configure(IDD_ENV* env, const uint8_t* words, unsigned wordCount);
    // The stereo frames of bytes of big-endian samples at the data cursor,
    // then the sizes. 1 or 0.
    int appendFrames(IDD_ENV* env, const uint8_t* samples, uint32_t bytes);
    // Header creation; false with the fault raised.
    bool writeHeader(TracePrinter& tp);
    bool writeSizes(TracePrinter& tp);

    int64_t cursor_;  // where the next frame goes
    bool configured_;
    uint32_t layout_;  // 1 one channel, 2 two channels
    uint8_t header_[wavfile::CANONICAL_HEADER_SIZE];
};

class WAVWriterService : public WriterService {
public:
    enum : uint8_t { SERVICE_TYPE = 0x84 };
    WAVWriterService(WAVWriterModule* module, IDD_SETUP_PARAM* setup);
    uint8_t serviceType() const { return SERVICE_TYPE; }
};

class WAVWriterTerminal : public RecordingTerminal {
public:
    WAVWriterTerminal(WAVWriterModule* module, WriterAdmin* admin);
    IDNSession* newSession() override;
};

class WAVWriterSession : public RecordingSession {
public:
    explicit WAVWriterSession(WAVWriterModule* module);
    // Routing configurations carry service ID 1 from here on.
    void input(IDD_ENV* env, SERVICE_HANDLE_* service, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) override;
};
