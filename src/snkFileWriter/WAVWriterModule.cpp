/*
 * Records the audio wave messages of a module's services into one newly created stereo WAV file.
 * Sessions pass messages to the module's input, the queue of the base class orders them by time,
 * and the writer thread hands each to writeMessage, which checks the message, keeps track of the
 * sample layout and has appendFrames convert and append the samples. The write position, the
 * header copy and the layout are module state shared by all channels. After each append the header
 * sizes are rewritten, so the file on disk matches the samples flushed so far.
 */
#include "snkFileWriter/WAVWriterModule.h"


#include <cerrno>
#include <cstring>

#include "platform/byteorder.h"
#include "platform/fileio.h"
#include "platform/memsan.h"
#include "shared/PCMFormat.h"
#include "shared/idnStream.h"

namespace {

using drvtree::nameOf;

// Frames converted per write.
constexpr uint32_t kBlockFrames = 256;

// The header's fields in file order; the four-character IDs have a fault
// text of their own, the numbers "fwrite(%lld, %u) failed".
struct HeaderField {
    // Offset and length within header_, which are also the offset and length in the file.
    unsigned at, size;
    const char* idFault;
};
// The entries must stay contiguous and ascending: writeHeader writes them one after another
// without seeking, so a gap or a swap would shift every later field. They cover bytes 0 to 43.
const HeaderField kHeaderFields[] = {
    {0, 4, "fwrite(riffChunkID) failed"},
    {4, 4, nullptr},  // RIFF size
    {8, 4, "fwrite(waveFormatID) failed"},
    {12, 4, "fwrite(fmtSubID) failed"},
    {16, 4, nullptr},  // fmt size
    {20, 2, nullptr},  // format
    {22, 2, nullptr},  // channels
    {24, 4, nullptr},  // rate
    {28, 4, nullptr},  // byte rate
    {32, 2, nullptr},  // block align
    {34, 2, nullptr},  // bits per sample
    {36, 4, "fwrite(dataSubID) failed"},
    {40, 4, nullptr},  // data size
};

}  // namespace

// ---- module: setup ------------------------------------------------------------------------------

WAVWriterModule::WAVWriterModule(WriterDriver* driver, IDD_SETUP_PARAM* setup)
    : RecordingModule(driver, setup), cursor_(DATA_START), configured_(false), layout_(2) {
    logIdent_.setString("WAVWriterModule<%s>", nameOf(setup));
    memset(header_, 0, sizeof header_);
}

SinkService* WAVWriterModule::newService(IDD_ENV* env, IDD_SETUP_PARAM* setup) {
    TracePrinter tp(env, "WAVWriterModule~newService");
    if (!drvtree::checkStyle(tp, setup, "audio")) return nullptr;
    return drvtree::allocated(tp, "Service", MEM_NEW(WAVWriterService, "WAVWriterService", this, setup));
}

// The cast relies on the caller passing an admin that really is a WriterAdmin; nothing here checks
// it.
BasicSinkTerminal* WAVWriterModule::newTerminal(IDD_ENV* env, BasicSinkAdmin* admin) {
    return drvtree::allocated(env, "WAVWriterModule~newTerminal", "Terminal",
                              MEM_NEW(WAVWriterTerminal, "WAVWriterTerminal", this, static_cast<WriterAdmin*>(admin)));
}

// The writer thread starts last because from then on the file, cursor_, configured_ and layout_
// belong to it. Any earlier failure returns before a thread exists.
int WAVWriterModule::init(IDD_ENV* env) {
    TracePrinter tp(env, "WAVWriterModule~init");
    if (RecordingModule::init(env) < 0) return -1;
    // Created exclusively: a file that exists, whatever its access rights,
    // is never opened, and none can appear between a check and the creation.
    file_ = fileOpen(path(), "w+bx");
    // errno has to be read before another library call can change it; EEXIST gets its own text
    // because an existing file is refused, not overwritten.
    if (!file_) {
        if (errno == EEXIST) return tp.raiseFault("%s: File exists", path());
        return tp.raiseFault("%s: File open failed, errno=%d", path(), errno);
    }
    if (!writeHeader(tp)) return tp.addFollowup("File '%s' format header check/creation failed", path());
    cursor_ = DATA_START;
    configured_ = false;
    layout_ = 2;
    return startRecording(env, tp);
}

// Needs the file freshly opened at position 0. header_ stays in memory afterwards, since
// writeSizes patches and rewrites parts of it.
bool WAVWriterModule::writeHeader(TracePrinter& tp) {
    // The sizes of an empty recording: no data, the RIFF chunk of the header
    // alone, so that the file is a valid WAV file from the start.
    wavfile::writeHeader(header_, CHANNELS, wavfile::SAMPLES_PER_SEC, 0, false);
    for (const HeaderField& f : kHeaderFields) {
        if (fwrite(header_ + f.at, 1, f.size, file_) == f.size) continue;
        if (f.idFault) return tp.raiseFault("%s", f.idFault), false;
        return tp.raiseFault("fwrite(%lld, %u) failed", (long long)f.at, f.size), false;
    }
    if (fflush(file_) != 0) return tp.raiseFault("fflush(format) failed, errno=%d", errno), false;
    return true;
}

// The order matters: finishRecording writes the queue while the file is still open, then the base
// class finishes the terminals and frees whatever they queued in the meantime.
void WAVWriterModule::fini(IDD_ENV* env) {
    TracePrinter tp(env, "WAVWriterModule~fini");
    finishRecording(env, tp);
    RecordingModule::fini(env);
}

// ---- recording ---------------------------------------------------------------------------------

bool WAVWriterModule::configure(IDD_ENV* env, const uint8_t* words, unsigned wordCount) {
    TracePrinter tp(env, "WAVWriterModule~configure");
    return pcmConfigureLayout(tp, words, wordCount, &configured_, &layout_);
}

// Takes the buffer over in every case and frees it at the single exit, so -1 is never returned. A
// message that is skipped or malformed leaves result at 1 and recording goes on; only a failed
// append gives 0, which disables writing for good.
int WAVWriterModule::writeMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) {
    const uint8_t* m = buffer->data;
    unsigned length = buffer->length;
    int result = 1;
    do {
        if (length < IDN_CHANNEL_MSG_HEADER_SIZE) break;
        uint16_t contentID = idnContentID(m);
        if (!(contentID & IDNFLG_CONTENTID_CHANNELMSG) || idnIsSequelFragment(contentID)) break;
        unsigned chunkAt = IDN_CHANNEL_MSG_HEADER_SIZE;
        if (idnHasChannelConfig(contentID)) {
            if (length < IDN_CHANNEL_CONFIG_MSG_MIN_SIZE) break;
            IDNHDR_CHANNEL_CONFIG config = idnReadChannelConfig(m);
            // The sample chunk follows the configuration words of 4 bytes each: with 2 words it
            // starts 8 bytes after the minimum configuration message. The check below keeps
            // configure from reading past the buffer.
            chunkAt = IDN_CHANNEL_CONFIG_MSG_MIN_SIZE + 4u * config.wordCount;
            if (chunkAt > length) {
                TracePrinter tp(env, "WAVWriterModule~writeMessage");
                tp.logError("Audio config: Configuration beyond message end (%u words, %u bytes)",
                            (unsigned)config.wordCount, length);
                break;
            }
            // Without the routing flag the words are ignored and the previous layout stays in
            // force. If configure fails, the samples in the same message are dropped too.
            if ((config.flags & IDNFLG_CHNCFG_ROUTING) &&
                !configure(env, m + IDN_CHANNEL_CONFIG_MSG_MIN_SIZE, config.wordCount))
                break;
        }
        // Samples that arrive before the first accepted configuration are dropped silently, as
        // their layout is unknown.
        if (idnChunkType(contentID) != IDNVAL_CHUNKTYPE_AUDIO_WAVE || !configured_) break;
        // This check also keeps the unsigned subtraction for bytes below from wrapping around.
        if (length < chunkAt + IDN_SAMPLE_CHUNK_HEADER_SIZE) {
            TracePrinter tp(env, "WAVWriterModule~writeMessage");
            tp.logError("Samples: Missing chunk header (%u bytes)", length);
            break;
        }
        unsigned at = chunkAt + IDN_SAMPLE_CHUNK_HEADER_SIZE;
        uint32_t bytes = length - at;
        // Layout 1 has 2 bytes per input frame, any other 4. With layout 2, a chunk of 10 bytes
        // leaves a remainder of 2 and is rejected whole.
        uint32_t frameSize = layout_ == 1 ? 2 : 4;
        if (bytes % frameSize != 0) {
            TracePrinter tp(env, "WAVWriterModule~writeMessage");
            tp.logError("Samples: Invalid sample chunk size %u %u", bytes, frameSize);
            break;
        }
        if (bytes) result = appendFrames(env, m + at, bytes);
    } while (false);
    ddenv::freeTaxiBuffer(env, buffer);
    return result;
}

// Returns 1 or 0. cursor_ moves only after all samples are flushed, so after a failed write the
// header sizes still describe the earlier, complete data.
int WAVWriterModule::appendFrames(IDD_ENV* env, const uint8_t* samples, uint32_t bytes) {
    TracePrinter tp(env, "WAVWriterModule~appendFrames");
    uint32_t frames = bytes / (layout_ == 1 ? 2 : 4);
    int64_t grown = cursor_ + (int64_t)frames * FRAME_BYTES;
    // Checked before the first byte is written, so a message that would exceed the limit is left
    // out whole, not cut.
    if (grown - DATA_START > MAX_DATA_BYTES)
        return tp.raiseFault("%s: WAV size limit reached, data=%lld", path(), (long long)(cursor_ - DATA_START)), 0;
    // The seek is needed each time because writeSizes leaves the stream position inside the
    // header.
    if (fileSeek(file_, cursor_, SEEK_SET) != 0)
        return tp.raiseFault("fseek(cursor, %lld) failed, errno=%d", (long long)cursor_, errno), 0;
    uint8_t block[kBlockFrames * FRAME_BYTES];
    int64_t fp = cursor_;
    const unsigned inFrame = layout_ == 1 ? 2 : 4;
    for (uint32_t done = 0; done < frames;) {
        // 1000 frames go out as three blocks of 256 and one of 232, which bounds the stack buffer.
        uint32_t n = frames - done < kBlockFrames ? frames - done : kBlockFrames;
        pcmToStereoLE(samples + (size_t)done * inFrame, n, layout_, block);
        size_t size = (size_t)n * FRAME_BYTES;
        if (fwrite(block, 1, size, file_) != size)
            return tp.raiseFault("fwrite(%lld, %u) failed", (long long)fp, (unsigned)size), 0;
        fp += (int64_t)size;
        done += n;
    }
    // The samples reach the file before the sizes that count them.
    if (fflush(file_) != 0) return tp.raiseFault("fflush() failed, errno=%d", errno), 0;
    cursor_ = grown;
    return writeSizes(tp) ? 1 : 0;
}

// Call it after cursor_ has been advanced. Each size counts the bytes after its own field: with
// 1000 data bytes behind the 44-byte header, the RIFF size is 1036 and the data size 1000.
bool WAVWriterModule::writeSizes(TracePrinter& tp) {
    putLE32(header_ + RIFF_SIZE_POS, (uint32_t)(cursor_ - RIFF_SIZE_POS - 4));
    putLE32(header_ + DATA_SIZE_POS, (uint32_t)(cursor_ - DATA_SIZE_POS - 4));
    // Both sizes in one write; the fields between them are rewritten as they are.
    const unsigned span = DATA_SIZE_POS + 4 - RIFF_SIZE_POS;
    if (fileSeek(file_, RIFF_SIZE_POS, SEEK_SET) != 0)
        return tp.raiseFault("fseek(cursor, %lld) failed, errno=%d", (long long)RIFF_SIZE_POS, errno), false;
    if (fwrite(header_ + RIFF_SIZE_POS, 1, span, file_) != span)
        return tp.raiseFault("fwrite(%lld, %u) failed", (long long)RIFF_SIZE_POS, span), false;
    if (fflush(file_) != 0) return tp.raiseFault("fflush() failed, errno=%d", errno), false;
    return true;
}

// The sizes are already current after the last append, so only a flush remains. A failure is
// raised as a fault but cannot be returned.
void WAVWriterModule::closeRecording(IDD_ENV* env) {
    TracePrinter tp(env, "WAVWriterModule~closeRecording");
    if (fflush(file_) != 0) tp.raiseFault("fflush() failed, errno=%d", errno);
}

// ---- service, terminal and session -------------------------------------------------------------

WAVWriterService::WAVWriterService(WAVWriterModule* module, IDD_SETUP_PARAM* setup) : WriterService(module, setup) {
    logIdent_.setString("WAVWriterService<%s>", nameOf(setup));
}

WAVWriterTerminal::WAVWriterTerminal(WAVWriterModule* module, WriterAdmin* admin) : RecordingTerminal(module, admin) {
    logIdent_.setString("WAVWriterTerminal<%s>", module->parameterMap().getLabel());
}

IDNSession* WAVWriterTerminal::newSession() {
    return MEM_NEW(WAVWriterSession, "WAVWriterSession", static_cast<WAVWriterModule*>(writerModule()));
}

WAVWriterSession::WAVWriterSession(WAVWriterModule* module) : RecordingSession(module) {}

// The 1 replaces the service ID in routing configurations, whichever service the message came
// from.
void WAVWriterSession::input(IDD_ENV* env, SERVICE_HANDLE_*, CONDUIT_HANDLE_* conduit, IDD_TAXI_BUFFER* buffer) {
    pass(env, conduit, buffer, 1);
}
