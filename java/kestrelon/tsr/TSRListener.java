package kestrelon.tsr;

/**
 * Receives notifications from {@link TSRManager#runDispatch}: log lines (when the manager logs
 * to the host) and texts posted to host receivers. Called on the thread that runs
 * {@code runDispatch}, once per entry, in time-stamp order.
 */
public interface TSRListener {
    /**
     * One notification.
     *
     * @param user the user object given to {@code runDispatch}
     * @param receiverRLA the receiver address, 0x8000 to 0xFFFF: {@link TSRManager#RLA_LOG_INFO},
     *     {@link TSRManager#RLA_LOG_ERROR} and {@link TSRManager#RLA_LOG_WARNING} for log lines,
     *     else the host receiver a post was sent to
     * @param senderRLA the sender address, 0 to 0xFFFF (0 for log lines and host posts)
     * @param text the log line or the posted text
     */
    void ntfDispatch(Object user, int receiverRLA, int senderRLA, String text);
}
