package kestrelon.tsr;

/**
 * Thrown by every {@link TSRManager} call that fails. The message is the fault text that the
 * library assembled: one line per context, the outermost context first and the first cause
 * last, or a short "Failed to ..., rc=N" text when the library gave none.
 */
public class TSRException extends Exception {
    private static final long serialVersionUID = 1L;

    /**
     * Creates the exception with the library's fault text.
     *
     * @param message the fault text
     */
    public TSRException(String message) {
        super(message);
    }
}
