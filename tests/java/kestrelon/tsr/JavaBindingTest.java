package kestrelon.tsr;

import java.net.DatagramPacket;
import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.URL;
import java.net.URLClassLoader;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The Java binding in a real JVM. One case per run: {@code java kestrelon.tsr.JavaBindingTest
 * CASE}. Prints one line per failed check and exits with status 1 when any failed; the test
 * runner also reads the library's console output (memory report, console errors).
 */
public final class JavaBindingTest {
    private static int failures;

    private static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    /** One notification as the listener got it. */
    static final class Note {
        final Object user;
        final int receiver;
        final int sender;
        final String text;

        Note(Object user, int receiver, int sender, String text) {
            this.user = user;
            this.receiver = receiver;
            this.sender = sender;
            this.text = text;
        }

        @Override
        public String toString() {
            return String.format("%04X<-%04X %s", receiver, sender, text);
        }
    }

    /** Records every notification; read by other threads under its lock. */
    static class Recorder implements TSRListener {
        final List<Note> notes = new ArrayList<>();

        @Override
        public synchronized void ntfDispatch(Object user, int receiverRLA, int senderRLA, String text) {
            notes.add(new Note(user, receiverRLA, senderRLA, text));
        }

        synchronized List<Note> to(int receiver) {
            List<Note> r = new ArrayList<>();
            for (Note n : notes) if (n.receiver == receiver) r.add(n);
            return r;
        }

        synchronized boolean has(int receiver, String part) {
            for (Note n : notes) if (n.receiver == receiver && n.text.contains(part)) return true;
            return false;
        }

        synchronized List<Note> all() {
            return new ArrayList<>(notes);
        }
    }

    /** Has the listener method without implementing the interface. */
    public static final class DuckListener {
        int calls;

        public void ntfDispatch(Object user, int receiverRLA, int senderRLA, String text) {
            calls++;
        }
    }

    /** Throws from the first call on; counts every call. */
    static final class ThrowingListener implements TSRListener {
        int calls;

        @Override
        public void ntfDispatch(Object user, int receiverRLA, int senderRLA, String text) {
            calls++;
            throw new IllegalArgumentException("listener fault " + calls);
        }
    }

    interface Call {
        void run() throws Exception;
    }

    /** Runs call and checks that it throws type with a message containing part. */
    private static Throwable expectThrows(String what, Class<? extends Throwable> type, String part, Call call) {
        try {
            call.run();
            check(false, what + ": no exception");
        } catch (Throwable t) {
            check(type.isInstance(t), what + ": " + t.getClass().getName() + " instead of " + type.getName());
            check(t.getMessage() != null && t.getMessage().contains(part),
                    what + ": message \"" + t.getMessage() + "\" lacks \"" + part + "\"");
            return t;
        }
        return null;
    }

    /** Dispatches into listener until done holds or timeoutMS passes. */
    private static boolean dispatchUntil(TSRManager mgr, Object listener, Object user, long timeoutMS, BooleanSupplier done)
            throws Exception {
        long end = System.nanoTime() + timeoutMS * 1_000_000L;
        while (!done.getAsBoolean()) {
            if (System.nanoTime() > end) return false;
            if (!mgr.runDispatch(listener, user)) Thread.sleep(2);
        }
        return true;
    }

    static int freeUdpPort() throws Exception {
        try (DatagramSocket s = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    /** An IDN-Hello packet header (command, client group 0, sequence) with no payload. */
    static byte[] helloPacket(int command, int sequence) {
        return new byte[] {(byte) command, 0, (byte) (sequence >> 8), (byte) sequence};
    }

    /** The example's relay: an IDN-RT server passing streams on to an IDN device. */
    static String relaySetup(int serverPort, int devicePort) {
        return kestrelon.tsr.example.TessaraExample.setup(serverPort, "127.0.0.1:" + devicePort);
    }

    // ---- graph, transport and notifications --------------------------------------------------

    static void graphTransportNotifications() throws Exception {
        int serverPort = freeUdpPort();
        Recorder rec = new Recorder();
        Object user = new Object();
        try (TSRManager mgr = new TSRManager(TSRManager.LOG_HOST | TSRManager.logLevel(26));
                DatagramSocket controller = new DatagramSocket(0, InetAddress.getLoopbackAddress())) {
            long graph = mgr.buildFromXML(relaySetup(serverPort, freeUdpPort()));
            check(graph != 0, "graph handle");
            mgr.preload(null);
            mgr.play(null);
            mgr.pause(null);
            mgr.play("");
            mgr.seek(0, null); // offline, seek, back to playing
            mgr.seek(2500, "no such group");

            // A warning and an info line from the server feed's own thread.
            InetAddress lo = InetAddress.getLoopbackAddress();
            controller.send(new DatagramPacket(helloPacket(0x77, 0), 4, lo, serverPort));
            controller.send(new DatagramPacket(helloPacket(0x40, 0), 4, lo, serverPort));
            check(dispatchUntil(mgr, rec, user, 5000,
                            () -> rec.has(TSRManager.RLA_LOG_WARNING, "IDN-Hello: Unknown command 77")
                                    && rec.has(TSRManager.RLA_LOG_INFO, "Link: Connection open")),
                    "log lines of the server thread arrive: " + rec.all());

            // Posts to host receivers come back with their receiver and sender 0, text unchanged.
            String json = "{\"jsonrpc\":\"2.0\",\"method\":\"cue\",\"params\":{\"name\":\"Caf\u00e9 \ud83d\ude00\"}}";
            mgr.remotePost(0x8001, json);
            mgr.remotePost(0xFFFF, "last receiver");
            String odd = "nul\u0000 and lone \ud800 surrogate";
            mgr.remotePost(0x8002, odd);
            check(dispatchUntil(mgr, rec, user, 5000, () -> rec.to(0xFFFF).size() == 1), "posts delivered");
            List<Note> posts = rec.to(0x8001);
            check(posts.size() == 1 && posts.get(0).sender == 0 && posts.get(0).text.equals(json),
                    "post to 0x8001 comes back as receiver 32769, sender 0: " + posts);
            check(rec.to(0x8002).size() == 1 && rec.to(0x8002).get(0).text.equals(odd),
                    "any Java string survives the round trip: " + rec.to(0x8002));

            // Log lines: receivers 0xFF01..0xFF03, sender 0, the user object passed through.
            int logLines = 0;
            for (Note n : rec.all()) {
                check(n.user == user, "user object passed to the listener");
                check(n.receiver >= 0x8000 && n.receiver <= 0xFFFF && n.sender >= 0 && n.sender <= 0xFFFF,
                        "RLAs are non-negative 16-bit values: " + n);
                if (n.receiver >= 0xFF01 && n.receiver <= 0xFF03) {
                    logLines++;
                    check(n.sender == 0, "log line codes: " + n);
                    check(n.text.matches("(?s)\\[\\d\\d\\.\\d\\d [FEWID]..\\] .*"), "log line format: " + n);
                }
            }
            check(logLines > 5, "log lines of setup and transport arrive (" + logLines + ")");
            check(rec.has(TSRManager.RLA_LOG_INFO, "setup"), "manager setup line");

            // Remote posts to objects: one without a remote-call handler, one unassigned.
            expectThrows("post to an object without handler", TSRException.class,
                    "Failed to execute remotePost rc=-1", () -> mgr.remotePost(20, "{\"method\":\"x\"}"));
            expectThrows("post to an unassigned object", TSRException.class, "Call on unassigned objectID 32767",
                    () -> mgr.remotePost(0x7FFF, "{}"));
            check(mgr.remoteCall(0x8003, "via call") == null, "a call to a host receiver has no reply");
            check(dispatchUntil(mgr, rec, user, 5000, () -> rec.to(0x8003).size() == 1),
                    "a call to a host receiver becomes a notification");

            mgr.idle(null);
            mgr.reset();
            mgr.idle("x");
            check(mgr.buildFromXML(relaySetup(serverPort, freeUdpPort())) != 0, "builds again after reset");
            mgr.play(null);
            dispatchUntil(mgr, rec, user, 200, () -> false);
        }
    }

    // ---- exceptions --------------------------------------------------------------------------

    static void exceptions() throws Exception {
        TSRManager mgr = new TSRManager(TSRManager.LOG_HOST | TSRManager.logLevel(24));
        Recorder rec = new Recorder();

        Throwable bad = expectThrows("bad document", TSRException.class, "xmlDoc(3,",
                () -> mgr.buildFromXML("<tsrSetup>\n <sourceDriver driverID='IDNServer' name='n'>\n"
                        + "  <feed name='f' style='IDN-RT' setup='localAddress: nowhere'/>\n"
                        + " </sourceDriver>\n</tsrSetup>"));
        if (bad != null) {
            String[] lines = bad.getMessage().split("\n");
            check(lines.length >= 2, "fault text has a line per context: " + bad.getMessage());
            check(bad.getMessage().contains("localAddress"), "fault text names the setting: " + bad.getMessage());
        }
        Object[][] table = {
            // what, expected type, message part, call
            {"empty document", TSRException.class, "Empty XML string", (Call) () -> mgr.buildFromXML("")},
            {"null document", TSRException.class, "Empty XML string", (Call) () -> mgr.buildFromXML(null)},
            {"unknown driver", TSRException.class, "NoSuchDriver",
                (Call) () -> mgr.buildFromXML("<tsrSetup><sourceDriver driverID='NoSuchDriver'/></tsrSetup>")},
            {"post to receiver 0", TSRException.class, "Invalid reveiver RLA 0", (Call) () -> mgr.remotePost(0, "{}")},
            {"post to receiver 65536", TSRException.class, "Invalid reveiver RLA 65536",
                (Call) () -> mgr.remotePost(65536, "{}")},
            {"post to receiver -1", TSRException.class, "Invalid reveiver RLA -1", (Call) () -> mgr.remotePost(-1, "{}")},
            {"call to receiver 0", TSRException.class, "Invalid reveiver RLA 0", (Call) () -> mgr.remoteCall(0, "{}")},
            {"post without text", TSRException.class, "No JSON text given", (Call) () -> mgr.remotePost(0x8001, null)},
            {"seek to -1", TSRException.class, "Invalid parameter, timeMS=-1", (Call) () -> mgr.seek(-1, null)},
            {"seek to MIN_VALUE", TSRException.class, "Invalid parameter, timeMS=-2147483648",
                (Call) () -> mgr.seek(Integer.MIN_VALUE, "x")},
        };
        for (Object[] row : table) {
            @SuppressWarnings("unchecked")
            Class<? extends Throwable> type = (Class<? extends Throwable>) row[1];
            expectThrows((String) row[0], type, (String) row[2], (Call) row[3]);
        }
        // Invalid receivers and times are checked before the manager is reached: nothing posted.
        dispatchUntil(mgr, rec, null, 100, () -> false);
        check(rec.to(0x8001).isEmpty(), "rejected posts send nothing");

        // Listeners: without the method (false, retried later), duck-typed, throwing.
        mgr.remotePost(0x8001, "first");
        check(!mgr.runDispatch(new Object(), null), "a listener without ntfDispatch: false");
        check(!mgr.runDispatch(null, null), "no listener: false");
        DuckListener duck = new DuckListener();
        check(dispatchUntil(mgr, duck, null, 2000, () -> duck.calls > 0), "a duck-typed listener is called");
        check(!mgr.runDispatch("a string has no ntfDispatch", null), "other class without method after caching: false");
        mgr.remotePost(0x8001, "second");
        check(dispatchUntil(mgr, rec, null, 2000, () -> rec.has(0x8001, "second")),
                "an interface listener after a duck-typed one");
        ThrowingListener thrower = new ThrowingListener();
        for (int i = 0; i < 3; i++) mgr.remotePost(0x8004, "t" + i);
        Thread.sleep(5);
        Throwable t = expectThrows("throwing listener", IllegalArgumentException.class, "listener fault 1",
                () -> mgr.runDispatch(thrower, null));
        check(thrower.calls == 3, "every entry delivered although the listener threw: " + thrower.calls);
        check(t == null || t.getSuppressed().length == 0, "first exception only");

        mgr.close();
        mgr.close();
        check(!mgr.isOpen(), "closed");
        expectThrows("play after close", IllegalStateException.class, "no manager", () -> mgr.play(null));
        expectThrows("dispatch after close", IllegalStateException.class, "no manager", () -> mgr.runDispatch(rec, null));
        mgr.idle(null); // never throws
        mgr.reset();
    }

    // ---- notifications from several library threads under load --------------------------------

    static final Pattern STAMP = Pattern.compile("^\\[(\\d\\d)\\.(\\d\\d) ");
    static final Pattern LINK = Pattern.compile("127\\.0\\.0\\.1:(\\d+),cg<0>\\|Link: Connection (open|close)");

    /**
     * Several IDN-RT controllers open and close a connection to the server feeds with every pair of
     * packets: each makes the feed's own thread write one info line (warnings a peer can repeat
     * with every packet come once a second, so they cannot carry the load).
     * The host thread drives the transport and posts numbered texts meanwhile; one dispatch thread
     * delivers everything. Every line must arrive, each feed's lines in sending order, the log
     * stamps never going back, and the host posts complete and in order.
     */
    static void loadFromLibraryThreads() throws Exception {
        final int feeds = 3;
        final int perFeed = 1700; // 10 200 lines (an open and a close each), plus host posts
        final int window = 32; // pairs a controller may be ahead of the listener: the server
                              // socket's receive buffer holds a few hundred small datagrams
        int[] ports = new int[feeds];
        StringBuilder xml = new StringBuilder("<tsrSetup>\n <sourceDriver driverID=\"IDNServer\" name=\"net\">\n");
        for (int f = 0; f < feeds; f++) {
            ports[f] = freeUdpPort();
            xml.append("  <feed name=\"f").append(f).append("\" style=\"IDN-RT\" setup=\"localAddress: 127.0.0.1:")
                    .append(ports[f]).append("\"><trunk name=\"t\"/></feed>\n");
        }
        xml.append(" </sourceDriver>\n</tsrSetup>\n");

        TSRManager mgr = new TSRManager(TSRManager.LOG_HOST | TSRManager.logLevel(24));
        mgr.buildFromXML(xml.toString());
        mgr.play(null);

        DatagramSocket[] sockets = new DatagramSocket[feeds];
        Map<Integer, Integer> feedOfPort = new HashMap<>();
        for (int f = 0; f < feeds; f++) {
            sockets[f] = new DatagramSocket(0, InetAddress.getLoopbackAddress());
            feedOfPort.put(sockets[f].getLocalPort(), f);
        }
        AtomicInteger[] received = new AtomicInteger[feeds];
        for (int f = 0; f < feeds; f++) received[f] = new AtomicInteger();
        boolean[] openNext = new boolean[feeds];
        for (int f = 0; f < feeds; f++) openNext[f] = true;
        List<String> problems = new ArrayList<>();
        AtomicInteger hostPosts = new AtomicInteger();
        AtomicInteger lines = new AtomicInteger();
        int[] lastStamp = {-1};

        TSRListener listener = (user, receiver, sender, text) -> {
            if (problems.size() > 20) return;
            lines.incrementAndGet();
            if (receiver == 0x8001) {
                int n = Integer.parseInt(text.substring(5));
                if (n != hostPosts.get()) problems.add("host post " + n + " after " + hostPosts.get());
                hostPosts.set(n + 1);
                return;
            }
            Matcher st = STAMP.matcher(text);
            if (st.find()) {
                int stamp = Integer.parseInt(st.group(1)) * 100 + Integer.parseInt(st.group(2));
                // Stamps are seconds modulo 100 with hundredths: going back means a step of
                // less than half the cycle backwards.
                if (lastStamp[0] >= 0) {
                    int back = (lastStamp[0] - stamp + 10000) % 10000;
                    if (back > 0 && back < 5000) problems.add("stamp went back: " + lastStamp[0] + " -> " + text);
                }
                lastStamp[0] = stamp;
            }
            Matcher m = LINK.matcher(text);
            if (m.find()) {
                Integer f = feedOfPort.get(Integer.parseInt(m.group(1)));
                boolean open = m.group(2).equals("open");
                if (f == null || receiver != TSRManager.RLA_LOG_INFO || sender != 0) {
                    problems.add("unexpected link line " + receiver + " " + text);
                } else {
                    if (open != openNext[f]) problems.add("feed " + f + ": out of order at " + received[f].get() + ": " + text);
                    openNext[f] = !open;
                    if (!open) received[f].incrementAndGet();
                }
            } else if (text.contains("Overload") || text.contains("Drop")) {
                problems.add("lost on the way: " + text);
            }
        };

        AtomicBoolean stop = new AtomicBoolean();
        Thread dispatcher = new Thread(() -> {
            try {
                while (!stop.get()) {
                    if (!mgr.runDispatch(listener, null)) Thread.sleep(1);
                }
            } catch (Exception e) {
                problems.add("dispatcher: " + e);
            }
        }, "dispatch");
        dispatcher.start();

        List<Thread> controllers = new ArrayList<>();
        for (int f = 0; f < feeds; f++) {
            final int feed = f;
            Thread c = new Thread(() -> {
                try {
                    InetAddress lo = InetAddress.getLoopbackAddress();
                    for (int i = 0; i < perFeed; i++) {
                        // An empty realtime packet opens the connection, an empty close closes it.
                        long deadline = System.nanoTime() + 10_000_000_000L;
                        while (i - received[feed].get() > window) {
                            if (System.nanoTime() > deadline) throw new IllegalStateException("stalled at " + i);
                            Thread.sleep(1);
                        }
                        sockets[feed].send(new DatagramPacket(helloPacket(0x40, 2 * i), 4, lo, ports[feed]));
                        sockets[feed].send(new DatagramPacket(helloPacket(0x44, 2 * i + 1), 4, lo, ports[feed]));
                    }
                } catch (Exception e) {
                    problems.add("controller " + feed + ": " + e);
                }
            }, "controller" + f);
            controllers.add(c);
            c.start();
        }

        // The host thread drives the transport and posts while the load runs.
        long started = System.nanoTime();
        int posted = 0;
        while (controllers.stream().anyMatch(Thread::isAlive)) {
            mgr.pause(null);
            mgr.remotePost(0x8001, "host " + posted++);
            mgr.play(null);
            mgr.remotePost(0x8001, "host " + posted++);
            mgr.preload(null);
            mgr.play(null);
            Thread.sleep(2);
        }
        for (Thread c : controllers) c.join();
        final int hostTotal = posted;
        long deadline = System.nanoTime() + 20_000_000_000L;
        while (System.nanoTime() < deadline && problems.isEmpty()) {
            boolean all = hostPosts.get() == hostTotal;
            for (int f = 0; f < feeds; f++) all &= received[f].get() == perFeed;
            if (all) break;
            Thread.sleep(5);
        }
        double seconds = (System.nanoTime() - started) / 1e9;
        stop.set(true);
        dispatcher.join();
        for (int f = 0; f < feeds; f++) {
            check(received[f].get() == perFeed, "feed " + f + ": " + received[f].get() + " of " + perFeed);
            sockets[f].close();
        }
        check(hostPosts.get() == hostTotal, "host posts: " + hostPosts.get() + " of " + hostTotal);
        for (String p : problems) check(false, p);
        System.out.printf("load: %d notifications in %.2f s (%d host posts)%n", lines.get(), seconds, hostTotal);
        mgr.idle(null);
        mgr.close();
    }

    // ---- remote call with a reply (test build of the library) ----------------------------------

    static final String TEST_GRAPH = "<tsrSetup>\n"
            + " <sourceDriver driverID='TestSource' objID='10' name='src'>\n"
            + "  <feed objID='11' name='f1'><trunk name='t1'><jack name='j1' patch='out'/></trunk></feed>\n"
            + " </sourceDriver>\n"
            + " <sinkDriver driverID='TestSink' name='snk'>\n"
            + "  <module name='m1'><service objID='31' name='out'/></module>\n"
            + " </sinkDriver>\n"
            + "</tsrSetup>";

    static void remoteCallReply() throws Exception {
        Recorder rec = new Recorder();
        try (TSRManager mgr = new TSRManager(TSRManager.LOG_HOST | TSRManager.logLevel(22))) {
            TestKit.registerTestDrivers(TestKit.handleOf(mgr));
            mgr.buildFromXML(TEST_GRAPH);
            check("reply from out".equals(mgr.remoteCall(31, "{\"method\":\"status\"}")), "service replies");
            check("reply from f1".equals(mgr.remoteCall(11, "{\"method\":\"status\"}")), "feed replies");
            mgr.remotePost(31, "{\"method\":\"poke\"}"); // same object, the reply is not wanted
            check(mgr.remoteCall(0x8010, "to host") == null, "host receivers give no reply");
            expectThrows("call to an unassigned object", TSRException.class, "Call on unassigned objectID 99",
                    () -> mgr.remoteCall(99, "{}"));
            check(dispatchUntil(mgr, rec, null, 2000, () -> rec.to(0x8010).size() == 1), "host call notified");

            // Posts of graph objects carry their object ID as sender; all codes arrive unsigned.
            long handle = TestKit.handleOf(mgr);
            int[][] codes = {{0xF000, 21}, {0x8000, 0x7FFF}, {0xFFFF, 0xFFFF}, {0xC123, 0x8001}};
            TestKit.postFrom(handle, 0xC123, 5, "data events are not for Java listeners", true);
            for (int[] c : codes) TestKit.postFrom(handle, c[0], c[1], "alert " + c[1], false);
            check(dispatchUntil(mgr, rec, null, 2000, () -> rec.to(0xC123).size() == 1), "object posts delivered");
            for (int[] c : codes) {
                List<Note> got = rec.to(c[0]);
                check(got.size() == 1 && got.get(0).sender == c[1] && got.get(0).text.equals("alert " + c[1]),
                        String.format("post %04X<-%04X: %s", c[0], c[1], got));
            }
        }
    }

    // ---- exception class missing -----------------------------------------------------------

    /** Loads a bare TSRManager (a host's class without TSRException) child-first. */
    static final class BareLoader extends URLClassLoader {
        BareLoader(URL[] urls) {
            super(urls, JavaBindingTest.class.getClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (name.equals("kestrelon.tsr.TSRException")) throw new ClassNotFoundException(name);
            if (!name.equals("kestrelon.tsr.TSRManager")) return super.loadClass(name, resolve);
            synchronized (getClassLoadingLock(name)) {
                Class<?> c = findLoadedClass(name);
                if (c == null) c = findClass(name);
                if (resolve) resolveClass(c);
                return c;
            }
        }
    }

    static void missingExceptionClass(String bareJar) throws Exception {
        try (BareLoader loader = new BareLoader(new URL[] {new java.io.File(bareJar).toURI().toURL()})) {
            Class<?> cls = Class.forName("kestrelon.tsr.TSRManager", true, loader);
            Object mgr = cls.getConstructor(int.class).newInstance(0);
            Object[][] calls = {{"seek", new Class<?>[] {int.class, String.class}, new Object[] {-1, null}},
                {"remotePost", new Class<?>[] {int.class, String.class}, new Object[] {0, "{}"}}};
            for (Object[] call : calls) {
                try {
                    cls.getMethod((String) call[0], (Class<?>[]) call[1]).invoke(mgr, (Object[]) call[2]);
                    check(false, call[0] + " threw nothing");
                } catch (java.lang.reflect.InvocationTargetException e) {
                    Throwable t = e.getCause();
                    check(t.getClass() == RuntimeException.class
                                    && "Failed to find class TSRException".equals(t.getMessage()),
                            "RuntimeException in place of TSRException: " + t);
                }
            }
            cls.getMethod("close").invoke(mgr);
        }
    }

    public static void main(String[] args) throws Exception {
        String which = args.length > 0 ? args[0] : "";
        switch (which) {
            case "graph":
                graphTransportNotifications();
                break;
            case "exceptions":
                exceptions();
                break;
            case "load":
                loadFromLibraryThreads();
                break;
            case "reply":
                remoteCallReply();
                break;
            case "missing-exception":
                missingExceptionClass(args[1]);
                break;
            default:
                System.out.println("unknown case " + which);
                System.exit(2);
        }
        System.out.println(failures == 0 ? "PASS " + which : failures + " check(s) failed in " + which);
        System.out.flush();
        System.exit(failures == 0 ? 0 : 1);
    }
}
