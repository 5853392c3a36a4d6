// Hooks of the stateful sink and the sink trunk:
//   StatefulSinkTerminal  must: newSession()              requesting thread (its init)
//                         must: idleWait, cancelWait      (as in QueuedSink.h)
//                         may:  drainMessage              (the system outlet converts times first)
//   SinkSession           must: requestConduit, releaseConduit, input
//                               (IDNSession)             sink thread, under the drain lock
//   SinkTrunkTerminal     must: drainControl, drainMessage, drainCancel,
//                               idleWait, cancelWait      (as in QueuedSink.h)
//   The other classes of both layers are the queued sink classes under the
//   names the drivers build on; their hooks are those of QueuedSink.h.
//
// The last layers of the sink framework, on top of the queued sink
// (QueuedSink.h).
//
// Stateful sink: for sinks that follow the stream they receive channel by
// channel (file writers, sound outlet). Each terminal owns an IDN-Stream
// channel session of the concrete sink's making; the drained messages go
// through the session in timestamp order, a dropped terminal channel is
// cancelled in it, and stopping the drain resets it. SinkSession is the
// session base for this use: a routed channel finds its sink service by the
// tracking ID that the sink input wrote into the service ID byte of the
// channel's configuration.
//
// Sink trunk: the queued sink classes under the names that the network
// client builds on, which drains messages itself. Where a layer adds nothing
// to the queued sink, its names are aliases.
#pragma once

#include "shared/IDNSession.h"
#include "shared/QueuedSink.h"

// ---- stateful sink ----------------------------------------------------------------

using StatefulSinkDriver = QueuedSinkDriver;
using StatefulSinkAdmin = QueuedSinkAdmin;
using StatefulSinkModule = QueuedSinkModule;
using StatefulSinkService = QueuedSinkService;
using StatefulSinkInput = QueuedSinkInput;

// Who reads and who writes: the session pointer is set by init and cleared
// by fini on the thread that creates and dismisses the terminal, while no
// message flows. The session itself takes no lock: drainMessage and
// drainCancel run under the queued terminal's drain lock, drainControl where
// a state change is carried out (under the drain lock as well), and fini
// resets it under the drain lock before the sink thread stops.
class StatefulSinkTerminal : public QueuedSinkTerminal {
public:
    StatefulSinkTerminal(StatefulSinkModule* module, StatefulSinkAdmin* admin);

    // Stopping the drain resets the session (every open channel closed, abort).
    void drainControl(IDD_ENV* env, bool active) override;
    // The session processes the message; one it does not take is freed.
    void drainMessage(IDD_ENV* env, IDD_TAXI_BUFFER* buffer) override;
    // The channel is cancelled in the session.
    void drainCancel(IDD_ENV* env, int channelID) override;
    // The queued init (sink thread), then the session. 0 or -1.
    int init(IDD_ENV* env) override;
    // Warns about open channels, resets the session, the queued fini, then
    // destroys the session.
    void fini(IDD_ENV* env) override;

    // Factory of the concrete session (allocated with MEM_NEW); null on failure.
    virtual IDNSession* newSession() = 0;

    IDNSession* session() const { return session_; }
    StatefulSinkModule* statefulModule() const { return static_cast<StatefulSinkModule*>(module()); }

private:
    IDNSession* session_;
};

// Routes the channels of a stateful sink terminal's session to the services
// of its module. The service handle is the BasicSinkService; each one held
// carries a reference on the service (low 16 bits of its retain word).
class SinkSession : public IDNSession {
public:
    SinkSession(const char* name, StatefulSinkModule* module);

    // The service ID byte carries the tracking ID of the sink service: the
    // module's service with that tracking ID, referenced; null (the channel
    // stays muted) when there is none.
    SERVICE_HANDLE_* requestService(IDD_ENV* env, uint8_t channelID, uint8_t serviceID,
                                    uint8_t serviceMode) override;
    // Drops the reference (nothing when none is held).
    void releaseService(IDD_ENV* env, uint8_t channelID, SERVICE_HANDLE_* service) override;

    static BasicSinkService* serviceOf(SERVICE_HANDLE_* service) { return reinterpret_cast<BasicSinkService*>(service); }
    static SERVICE_HANDLE_* handleOf(BasicSinkService* service) { return reinterpret_cast<SERVICE_HANDLE_*>(service); }
    StatefulSinkModule* module() const { return module_; }

protected:
    StatefulSinkModule* module_;
};

// ---- sink trunk -------------------------------------------------------------------

using SinkTrunkDriver = QueuedSinkDriver;
using SinkTrunkAdmin = QueuedSinkAdmin;
using SinkTrunkModule = QueuedSinkModule;
using SinkTrunkService = QueuedSinkService;

// The drain operations, idleWait and cancelWait are the subclass's.
using SinkTrunkTerminal = QueuedSinkTerminal;
using SinkTrunkInput = QueuedSinkInput;
