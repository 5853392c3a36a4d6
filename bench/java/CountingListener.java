/** Listener of the dispatch benchmark: counts notifications and their characters. */
public final class CountingListener {
    public int count;
    public long chars;

    public void ntfDispatch(Object user, int receiverRLA, int senderRLA, String text) {
        count++;
        chars += text.length();
    }
}
