/*
 * Tessara: routing library for ILDA Digital Network (IDN) streams.
 *
 * The one public header. A host either calls the C exports below or declares
 * the TSRManager class and calls its virtual operations. The virtual slot
 * order of TSRManager is an ABI: hosts that declare the same abstract class
 * call through the pointer that TSRManager_create returns.
 *
 * Threads: the transport and build operations are called from one host
 * thread at a time ("host thread"); runDispatch is called from one host
 * thread of its own ("dispatch thread"). The library starts its own threads.
 */
#ifndef TESSARA_H
#define TESSARA_H

#if defined(_WIN32)
#define TSR_API __declspec(dllexport)
#else
#define TSR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Configuration word of TSRManager_create. */
#define TSR_CFG_LOG_LEVEL(level) ((unsigned)(level) & 0xFFu) /* bits 0-7 */
#define TSR_CFG_COLOURED 0x00010000u  /* bits 16-19 = 1: coloured console lines */
#define TSR_CFG_LOG_CONSOLE 0x01000000u /* bits 24-27 = 1: console writer */
#define TSR_CFG_LOG_HOST 0x02000000u    /* bits 24-27 = 2: log lines via runDispatch */
/* Log levels: fatal >= 18, error >= 20, warning >= 22, info >= 24, debug >= 26. */

/* Address codes of log lines delivered through runDispatch (receiver half). */
#define TSR_RLA_LOG_INFO 0xFF01u
#define TSR_RLA_LOG_ERROR 0xFF02u
#define TSR_RLA_LOG_WARNING 0xFF03u

/*
 * Error record, owned and initialised by the caller (tsrErr_init). Every
 * operation that takes one resets it first, then fills it: faultCode 0 on
 * success, negative on failure with the fault text readable through
 * tsrErr_getMessage. The caller frees the text with tsrErr_reset.
 */
typedef struct TSRErr {
    int faultCode;
    void* faultText; /* library-owned log buffer; read with tsrErr_getMessage */
    void* framePtr;  /* must stay null */
} TSRErr;

TSR_API void tsrErr_init(TSRErr* err);
/* The fault text, or null when there is none. Valid until the next reset. */
TSR_API const char* tsrErr_getMessage(const TSRErr* err);
TSR_API void tsrErr_reset(TSRErr* err);

/*
 * The memory report that the library writes when it is unloaded. By default
 * it is always written, on standard output. TSR_MEMREPORT_LEFT_ONLY writes it
 * only when a block is left; TSR_MEMREPORT_STDERR writes it to standard
 * error. Any thread, before the library is unloaded.
 */
#define TSR_MEMREPORT_LEFT_ONLY 0x1u
#define TSR_MEMREPORT_STDERR 0x2u
TSR_API void tsrMem_setReport(unsigned flags);

/* Text that the library hands to the caller; frees it (null is ignored). */
TSR_API void tsrText_free(char* text);

/* The library's interface version (as TSRManager::getAPIVersion) and a
 * line naming its version and build ("Tessara 1.0, RelWithDebInfo, ..."). */
TSR_API int tsrLibrary_getAPIVersion(void);
TSR_API const char* tsrLibrary_getBuild(void);

/* Reply of a remote call: called synchronously during remoteCall. */
typedef void (*TSRReplyFunc)(void* context, const char* result);

/*
 * Notification callback of runDispatch. code: receiver RLA in the high 16
 * bits, sender RLA in the low 16 bits. data: the entry's bytes followed by a
 * zero byte, valid during the call. flags: -1 for log lines and text events,
 * the stored length for data events.
 */
typedef void (*TSRDispatchFunc)(void* context, unsigned code, void* data, short flags);

#ifdef __cplusplus
} /* extern "C" */

/*
 * The manager. Create it with TSRManager_create, destroy it with
 * TSRManager_destroy. Keep the slot order.
 */
class TSRManager {
public:
    virtual ~TSRManager() {}

    /* Any thread. Returns 0. */
    virtual int getAPIVersion() = 0;

    /* Dispatch thread. Delivers every pending notification older than now to
     * callback, in time-stamp order; true when anything was delivered. */
    virtual bool runDispatch(TSRDispatchFunc callback, void* context) = 0;

    /* Host thread. Tears the graph down; the next operation sets up again. */
    virtual void reset() = 0;

    /* Host thread. Builds a setup document into the graph; a graph handle, or
     * null with the fault in err. */
    virtual void* buildFromXML(TSRErr* err, const char* xml) = 0;

    /* Host thread. Sends JSON-RPC text to receiver rla (object ID 1..0x7FFF,
     * or a host receiver 0x8000..0xFFFF). reply, when given, receives the
     * object's answer during the call. Result >= 0, or the negative fault. */
    virtual int remoteCall(TSRErr* err, unsigned short rla, const char* json, TSRReplyFunc reply,
                           void* context) = 0;
    virtual int remotePost(TSRErr* err, unsigned short rla, const char* json) = 0;

    /* Host thread. Transport operations over the synchronised source groups
     * whose label matches (null: all). 0, or the negative fault code. */
    virtual int play(TSRErr* err, const char* label) = 0;
    virtual int pause(TSRErr* err, const char* label) = 0;
    virtual int preload(TSRErr* err, const char* label) = 0;
    virtual int seek(TSRErr* err, unsigned timeMS, const char* label) = 0;
    virtual void idle(const char* label) = 0;
};

typedef TSRManager TSH_MGR_;

/* Not C linkage: the exported name encodes the argument types. */
TSR_API bool tsrManager_runDispatch(TSH_MGR_* manager, TSRDispatchFunc callback, void* context);

extern "C" {
#else
typedef struct TSH_MGR_ TSH_MGR_;
#endif

/* Creates a manager; null when it cannot be initialised. */
TSR_API TSH_MGR_* TSRManager_create(unsigned config);
TSR_API TSH_MGR_* tsrManager_create(unsigned config);
TSR_API void TSRManager_destroy(TSH_MGR_* manager);
TSR_API void tsrManager_destroy(TSH_MGR_* manager);
TSR_API void tsrManager_reset(TSH_MGR_* manager);

/*
 * ILDA show files (.ild), outside any graph; any thread. options: "name:
 * value" pairs separated by semicolons, values with blanks in quotes.
 *
 * tsrShow_convert writes outPath (replaced when it exists) as an IDN stream
 * file that plays as the "ILDA" feed plays inPath: the same messages and
 * timestamps. Options "pointRate" (1000-200000, default 30000), "repeat"
 * (1-65535, default 1), "title". Returns 0, or -1 with the fault text in
 * err (which may be null).
 *
 * tsrShow_describe returns a summary of the file as JSON text (formats,
 * frames, points, projectors, palette, names, duration at "pointRate"),
 * freed with tsrText_free; null with the fault text in err.
 */
TSR_API int tsrShow_convert(const char* inPath, const char* outPath, const char* options, TSRErr* err);
TSR_API char* tsrShow_describe(const char* path, const char* options, TSRErr* err);

/*
 * Host thread. The graph as the library built it from every document since
 * the last reset, as JSON text; free it with tsrText_free. Null when there is
 * no manager or memory ran out. One object per element that built:
 *   {"objects":[{"index":0,"kind":"sourceDriver","parent":-1,"objID":0,
 *                "driverID":"IDNServer","name":"net","sync":"default","setup":"..."},
 *               {"index":1,"kind":"feed","parent":0,"objID":0,"name":"udp","style":"IDN-RT",...},
 *               {"index":3,"kind":"jack",...,"patch":"dev"}, ...],
 *    "patches":[{"from":3,"to":7,"group":0}]}
 * kind is one of sourceDriver, feed, trunk, jack, filterDriver, filterService,
 * sinkDriver, module, sinkService; parent is the index of the enclosing
 * object (-1 for drivers); services carry their "label"; jacks and filter
 * services their "patch" list, filter drivers their "fork" list; "patches"
 * lists each link from an object to a service (fork groups numbered from 0).
 */
TSR_API char* tsrManager_describeGraph(TSH_MGR_* manager);

/*
 * Any thread. What a show file holds, recognised by its content, as JSON
 * text; free it with tsrText_free (null when memory ran out):
 *   {"file":"...","kind":"missing"}, "kind":"unknown" (none of the formats below),
 *   "kind":"ILDA" (an ILDA image file),
 *   "kind":"IDN","valid":true,"title":"...","creationMS":N,"anchors":[{"name":"...",
 *      "tracks":[{"serviceID":1,"serviceType":128,"flags":0,"name":"..."}],"messages":N,
 *      "durationMS":N,"locators":N}],"messages":N,"durationMS":N
 *   "kind":"WAV","valid":true,"format":"PCM"|"extensible","bitsPerSample":16,"channels":N,
 *      "samplesPerSec":N,"frames":N,"durationMS":N,"messages":N,"profiles":[{"profile":"...",
 *      "mapping":"...","plays":true,"content":"laser"|"audio"|"effects","channels":N,"exact":false}]
 * or, for a file that does not validate, "valid":false,"code":-11|-12|-56,"fault":"...".
 */
TSR_API char* tsrFile_describe(const char* path);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSARA_H */
