package kestrelon.tsr.example;

import kestrelon.tsr.TSRException;
import kestrelon.tsr.TSRListener;
import kestrelon.tsr.TSRManager;

/**
 * A small Java host: builds a relay graph (an IDN-RT server that passes laser streams on to an
 * IDN device), plays it, prints every notification, and shuts down.
 *
 * <pre>
 *   java -Djava.library.path=build -cp build/tessara.jar:build/tessara-example.jar \
 *        kestrelon.tsr.example.TessaraExample
 *        [SERVER_PORT [DEVICE_HOST:PORT [SECONDS]]]
 * </pre>
 *
 * While it runs, stream to it with {@code tessara pattern 127.0.0.1:SERVER_PORT}.
 */
public final class TessaraExample {
    private TessaraExample() {}

    /**
     * The relay's setup document.
     *
     * @param serverPort the UDP port of the IDN-RT server (0: any free port)
     * @param device the IDN device as HOST:PORT
     * @return the document
     */
    public static String setup(int serverPort, String device) {
        return "<?xml version=\"1.0\"?>\n"
                + "<tsrSetup>\n"
                + "  <sourceDriver driverID=\"IDNServer\" name=\"net\">\n"
                + "    <feed name=\"udp\" style=\"IDN-RT\" setup=\"localAddress: 127.0.0.1:" + serverPort + "\">\n"
                + "      <trunk name=\"all\">\n"
                + "        <jack name=\"Laser\" style=\"lapro\" setup=\"serviceID: 1\" patch=\"projector\"/>\n"
                + "      </trunk>\n"
                + "    </feed>\n"
                + "  </sourceDriver>\n"
                + "  <sinkDriver driverID=\"IDNClient\" name=\"out\">\n"
                + "    <module name=\"dac\" setup=\"remoteAddress: " + device + "\">\n"
                + "      <service name=\"projector\" objID=\"20\" style=\"lapro\" setup=\"serviceID: 1\"/>\n"
                + "    </module>\n"
                + "  </sinkDriver>\n"
                + "</tsrSetup>\n";
    }

    public static void main(String[] args) throws Exception {
        int serverPort = args.length > 0 ? Integer.parseInt(args[0]) : 7255;
        String device = args.length > 1 ? args[1] : "127.0.0.1:7256";
        double seconds = args.length > 2 ? Double.parseDouble(args[2]) : 2.0;

        TSRListener printer = (user, receiver, sender, text) ->
                System.out.printf("%s %04X<-%04X %s%n", user, receiver, sender, text);
        int exitCode = 0;
        try (TSRManager mgr = new TSRManager(TSRManager.LOG_HOST | TSRManager.logLevel(24))) {
            // Notifications are fetched on a thread of their own.
            Thread dispatcher = new Thread(() -> {
                try {
                    while (!Thread.currentThread().isInterrupted()) {
                        if (!mgr.runDispatch(printer, "ntf")) Thread.sleep(10);
                    }
                } catch (InterruptedException e) {
                    // done
                }
            }, "dispatch");
            dispatcher.start();

            mgr.buildFromXML(setup(serverPort, device));
            mgr.play(null);
            mgr.remotePost(0x8001, "{\"jsonrpc\":\"2.0\",\"method\":\"note\",\"params\":{\"text\":\"playing\"}}");
            Thread.sleep((long) (seconds * 1000));
            mgr.pause(null);
            mgr.seek(0, null);
            mgr.idle(null);
            Thread.sleep(50); // the last lines
            dispatcher.interrupt();
            dispatcher.join();
            mgr.runDispatch(printer, "ntf");
        } catch (TSRException e) {
            System.out.println("Tessara failed:\n" + e.getMessage());
            exitCode = 1;
        }
        System.out.println("done");
        System.exit(exitCode);
    }
}
