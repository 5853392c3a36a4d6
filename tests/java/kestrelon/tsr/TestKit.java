package kestrelon.tsr;

/**
 * Hooks of the test build of the native library (libtsr_jni_testkit), which carries the small
 * test drivers "TestSource", "TestFilter" and "TestSink" beside the built-in ones.
 */
final class TestKit {
    private TestKit() {}

    /** Adds the test drivers to a manager that has not built anything yet. */
    static native void registerTestDrivers(long manager);

    /**
     * Posts text with the given addresses from the manager's environment, as a driver does; as a
     * data event when asData is set.
     */
    static native int postFrom(long manager, int receiver, int sender, String text, boolean asData);

    /** The native address of a manager object. */
    static long handleOf(TSRManager mgr) throws ReflectiveOperationException {
        java.lang.reflect.Field f = TSRManager.class.getDeclaredField("mgr");
        f.setAccessible(true);
        return f.getLong(mgr);
    }
}
