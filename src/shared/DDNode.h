// Intrusive list node. An object joins a list by deriving from the node type
// of that list (one tag type per list, so an object can sit in several
// lists). A list head is a plain pointer to the first node.
//
// Each node keeps the next node (null at the end) and a back link: the
// address of the pointer that points at it (the list head or the previous
// node's next), so a node unlinks itself without walking the list.
//
// Thread: a node and its list are changed by one thread at a time; the
// owner of the list provides the lock.
#pragma once

template <typename Tag>
class DDNode {
public:
    DDNode() : next_(nullptr), backLink_(nullptr) {}
    DDNode(const DDNode&) = delete;
    DDNode& operator=(const DDNode&) = delete;

    DDNode* nextNode() const { return next_; }
    bool isLinked() const { return backLink_ != nullptr; }

    // Links the node in front of the first node of the list.
    void linkAtHead(DDNode*& head) { linkAt(&head); }

    // Appends the node after the last node of the list.
    void linkAtTail(DDNode*& head) {
        DDNode** link = &head;
        while (*link) link = &(*link)->next_;
        linkAt(link);
    }

    // Takes the node out of its list and clears both fields; nothing when it
    // is not linked.
    void unlink() {
        if (!backLink_) return;
        if (next_) next_->backLink_ = backLink_;
        *backLink_ = next_;
        next_ = nullptr;
        backLink_ = nullptr;
    }

private:
    void linkAt(DDNode** link) {
        next_ = *link;
        if (next_) next_->backLink_ = &next_;
        backLink_ = link;
        *link = this;
    }

    DDNode* next_;
    DDNode** backLink_;
};

// A list head walked as the objects it holds: T derives (publicly) from
// DDNode<Tag>, and the head is the plain pointer to the first node.
template <typename T, typename Tag>
class DDList {
public:
    DDList() : head_(nullptr) {}
    DDList(const DDList&) = delete;
    DDList& operator=(const DDList&) = delete;

    T* first() const { return static_cast<T*>(head_); }
    bool empty() const { return head_ == nullptr; }
    static T* next(const T* item) { return static_cast<T*>(item->DDNode<Tag>::nextNode()); }

    void linkAtHead(T* item) { item->DDNode<Tag>::linkAtHead(head_); }
    void linkAtTail(T* item) { item->DDNode<Tag>::linkAtTail(head_); }
    static void unlink(T* item) { item->DDNode<Tag>::unlink(); }

private:
    DDNode<Tag>* head_;
};
