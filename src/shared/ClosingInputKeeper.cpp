/*
 * Holds inputs in a singly linked list until they are idle, then abandons them. processClosing and
 * abandon both detach nodes under the lock and pass the private chain to release, so no other
 * thread can reach a node being freed.
 */
#include "shared/ClosingInputKeeper.h"

#include "platform/console.h"
#include "platform/memsan.h"

ClosingInputKeeper::~ClosingInputKeeper() {
    if (head_) logError("ClosingInputKeeper|dtor:  Unfreed closing list %p", static_cast<void*>(head_));
}

bool ClosingInputKeeper::addInput(IDD_INPUT* input) {
    Node* node = static_cast<Node*>(MEM_MALLOC(sizeof(Node), "CLOSING_INPUT_NODE"));
    if (!node) return false;
    node->input = input;
    LightLockGuard guard(lock_);
    node->next = head_;
    head_ = node;
    return true;
}

bool ClosingInputKeeper::processClosing(IDD_ENV* env) {
    Node* idle = nullptr;
    bool remaining;
    {
        LightLockGuard guard(lock_);
        // link is the address of the pointer that leads to the current node, so the first node and
        // later ones are removed alike. After a removal it stays put, because it already points at
        // the successor.
        Node** link = &head_;
        while (Node* node = *link) {
            if (idd::getStatus(node->input, env) == 0) {
                *link = node->next;
                node->next = idle;
                idle = node;
            } else {
                link = &node->next;
            }
        }
        remaining = head_ != nullptr;
    }
    release(env, idle);
    return remaining;
}

void ClosingInputKeeper::abandon(IDD_ENV* env) {
    Node* all;
    {
        LightLockGuard guard(lock_);
        all = head_;
        head_ = nullptr;
    }
    release(env, all);
}

void ClosingInputKeeper::release(IDD_ENV* env, Node* chain) {
    while (chain) {
        // The successor is read first because the node is freed below.
        Node* next = chain->next;
        idd::abandon(chain->input, env);
        MEM_FREE(chain);
        chain = next;
    }
}
