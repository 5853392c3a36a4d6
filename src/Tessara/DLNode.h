// Intrusive list node: a next pointer and a pointer to the pointer that
// points at the node (the list head or the previous node's next), so that
// unlinking needs no search. One node type per list, chosen by Tag.
#pragma once

template <typename T, typename Tag>
struct DLNode {
    T* next = nullptr;
    T** backLink = nullptr;
};

// Lists of T whose node for Tag is reached through T::node(Tag*).
template <typename T, typename Tag>
struct DLList {
    static DLNode<T, Tag>& n(T* item) { return item->node(static_cast<Tag*>(nullptr)); }

    static void append(T** head, T* item) {
        T** at = head;
        while (*at) at = &n(*at).next;
        n(item).next = nullptr;
        n(item).backLink = at;
        *at = item;
    }
    static void unlink(T* item) {
        DLNode<T, Tag>& node = n(item);
        if (!node.backLink) return;
        *node.backLink = node.next;
        if (node.next) n(node.next).backLink = node.backLink;
        node.next = nullptr;
        node.backLink = nullptr;
    }
    static bool linked(T* item) { return n(item).backLink != nullptr; }
    static T* next(T* item) { return n(item).next; }
};
