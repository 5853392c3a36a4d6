// Inputs that a source has let go of while they still held data.
#pragma once

#include "platform/LightLock.h"
#include "platform/ddenv.h"
#include "shared/iddDriver.h"

// The keeper abandons each listed input as soon as it reports itself idle
// (status 0), so that the data still in flight is not cut off.
//
// Who reads and who writes: the owning source's thread adds inputs and
// calls processClosing; at teardown the controlling thread calls abandon.
// The list is only touched under the keeper's light lock (lock word 0 free,
// -1 held, 1 held with sleepers). The inputs are asked for their status
// under the lock, but abandoned, and their nodes freed, outside it.
class ClosingInputKeeper {
public:
    ClosingInputKeeper() : head_(nullptr) {}
    // Complains on the console when inputs are still listed; they are not
    // abandoned (no environment at hand) and their nodes are not freed.
    ~ClosingInputKeeper();
    ClosingInputKeeper(const ClosingInputKeeper&) = delete;
    ClosingInputKeeper& operator=(const ClosingInputKeeper&) = delete;

    // Lists the input; false when no node could be allocated (the input is
    // then still the caller's).
    bool addInput(IDD_INPUT* input);
    // Abandons every listed input that reports itself idle. true while inputs
    // are still listed.
    bool processClosing(IDD_ENV* env);
    // Abandons every listed input without asking.
    void abandon(IDD_ENV* env);

private:
    struct Node {
        Node* next;
        IDD_INPUT* input;
    };
    // Abandons the input of every node of the chain and frees the nodes.
    static void release(IDD_ENV* env, Node* chain);

    LightLock lock_;
    Node* head_;
};
