package kestrelon.tsr;

/**
 * A Tessara manager: builds routing graphs from XML setup documents, drives their transport,
 * passes JSON-RPC texts to graph objects and delivers notifications to a {@link TSRListener}.
 *
 * <p>The native library is loaded when the class is first used: from the path in the system
 * property {@code kestrelon.tsr.library} when it is set, else by {@code
 * System.loadLibrary("tessara")} (found through {@code java.library.path}).
 *
 * <p>Threads: build, transport and remote calls are made from one thread at a time; {@link
 * #runDispatch} runs on a thread of its own and may run alongside them. {@link #close} must not
 * run while any other call is in progress.
 */
public class TSRManager implements AutoCloseable {
    /** Configuration bit: log lines go to the console. */
    public static final int LOG_CONSOLE = 0x01000000;
    /** Configuration bit: log lines are delivered as notifications through runDispatch. */
    public static final int LOG_HOST = 0x02000000;
    /** Configuration bit: coloured console lines. */
    public static final int LOG_COLOURED = 0x00010000;
    /** Receiver address of info log lines. */
    public static final int RLA_LOG_INFO = 0xFF01;
    /** Receiver address of error and fatal log lines. */
    public static final int RLA_LOG_ERROR = 0xFF02;
    /** Receiver address of warning log lines. */
    public static final int RLA_LOG_WARNING = 0xFF03;

    /** Property naming the native library file to load in place of {@code libtessara}. */
    public static final String LIBRARY_PROPERTY = "kestrelon.tsr.library";

    /** Address of the native manager; 0 once closed. Read by the native methods. */
    private long mgr;

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(path);
        } else {
            System.loadLibrary("tessara");
        }
        if (classInit() != 0) {
            throw new UnsatisfiedLinkError("TSRManager: field mgr not found");
        }
    }

    /**
     * The configuration bits of a log level.
     *
     * @param level fatal 18, error 20, warning 22, info 24, debug 26
     * @return the level's bits of the configuration word
     */
    public static int logLevel(int level) {
        return level & 0xFF;
    }

    /**
     * Creates a manager.
     *
     * @param config configuration word: a {@link #logLevel} with {@link #LOG_CONSOLE} or {@link
     *     #LOG_HOST} (and optionally {@link #LOG_COLOURED}); 0 writes no log
     * @throws TSRException when the manager cannot be created
     */
    public TSRManager(int config) throws TSRException {
        mgr = createManager(config);
        if (mgr == 0) {
            throw new TSRException("Failed to create manager, config=0x" + Integer.toHexString(config));
        }
    }

    /**
     * Tears the graph down and frees the manager. Later calls on this object throw {@link
     * IllegalStateException} (idle and reset do nothing). Calling it again does nothing.
     */
    @Override
    public synchronized void close() {
        if (mgr != 0) {
            long m = mgr;
            mgr = 0;
            destroyManager(m);
        }
    }

    /**
     * Whether this object still holds a manager.
     *
     * @return false after {@link #close}
     */
    public synchronized boolean isOpen() {
        return mgr != 0;
    }

    /**
     * Looks up the field {@code mgr}; called once when the class loads.
     *
     * @return 0 when found, -1 when not
     */
    static native int classInit();

    /**
     * Creates a native manager.
     *
     * @param config the configuration word
     * @return its address, 0 on failure
     */
    public static native long createManager(int config);

    /**
     * Destroys a native manager made by {@link #createManager}.
     *
     * @param manager its address
     */
    public static native void destroyManager(long manager);

    /** Tears the graph down; the next operation sets the manager up again. Never throws. */
    public native void reset();

    /**
     * Delivers every pending notification older than now to the listener, in time-stamp
     * order, on the calling thread. When a listener call throws, delivery goes on and the first
     * exception is rethrown at the end.
     *
     * @param listener the object whose {@code ntfDispatch(Object, int, int, String)} is called
     * @param user passed to each call as its first argument
     * @return true when anything was delivered; false when nothing was pending or the listener
     *     has no {@code ntfDispatch} method
     */
    public native boolean runDispatch(Object listener, Object user);

    /**
     * Builds a setup document into the graph.
     *
     * @param xml the XML setup document
     * @return the graph handle (not 0)
     * @throws TSRException with the multi-line fault text when the document is rejected
     */
    public native long buildFromXML(String xml) throws TSRException;

    /**
     * Sends a JSON-RPC text without waiting for a reply: to a graph object (object ID 1 to
     * 0x7FFF), whose remote call runs at once, or to a host receiver (0x8000 to 0xFFFF), where
     * it becomes a notification.
     *
     * @param receiverRLA 1 to 0xFFFF
     * @param json the text
     * @throws TSRException for an invalid receiver or when the object fails the call
     */
    public native void remotePost(int receiverRLA, String json) throws TSRException;

    /**
     * Sends a JSON-RPC text to a graph object and returns its reply. A text to a host receiver
     * becomes a notification, as with {@link #remotePost}, and has no reply.
     *
     * @param receiverRLA 1 to 0xFFFF
     * @param json the request
     * @return the object's reply (its first, when it gives several), or null when it gave none
     * @throws TSRException for an invalid receiver or when the object fails the call
     */
    public native String remoteCall(int receiverRLA, String json) throws TSRException;

    /**
     * Starts the stream clocks of the selected source groups.
     *
     * @param label the synchronised group to act on; null for all
     * @throws TSRException when a group fails to change state
     */
    public native void play(String label) throws TSRException;

    /**
     * Stops the stream clocks of the selected source groups, keeping their streams open.
     *
     * @param label the synchronised group to act on; null for all
     * @throws TSRException when a group fails to change state
     */
    public native void pause(String label) throws TSRException;

    /**
     * Opens the streams of the selected source groups at the transport position.
     *
     * @param label the synchronised group to act on; null for all
     * @throws TSRException when a group fails to change state
     */
    public native void preload(String label) throws TSRException;

    /**
     * Moves the selected source groups to a position and returns them to their state.
     *
     * @param timeMS the position in milliseconds, 0 or more
     * @param label the synchronised group to act on; null for all
     * @throws TSRException for a negative time or when a group fails to seek
     */
    public native void seek(int timeMS, String label) throws TSRException;

    /**
     * Takes the selected source groups offline. Never throws.
     *
     * @param label the synchronised group to act on; null for all
     */
    public native void idle(String label);
}
