package kestrelon.tsr;

/**
 * A host's TSRManager that ships without TSRException: the native methods then throw a
 * RuntimeException in its place. Loaded only by the missing-exception case of JavaBindingTest.
 */
public class TSRManager implements AutoCloseable {
    private long mgr;

    static {
        System.load(System.getProperty("kestrelon.tsr.library"));
        classInit();
    }

    static native int classInit();

    static native long createManager(int config);

    static native void destroyManager(long manager);

    public native void seek(int timeMS, String label);

    public native void remotePost(int receiverRLA, String json);

    public TSRManager(int config) {
        mgr = createManager(config);
    }

    @Override
    public void close() {
        destroyManager(mgr);
        mgr = 0;
    }
}
