// What the setup documents built, kept for hosts that want to show it: one
// record per object (kind, parent, driver, name, style, object ID, sync
// group, service label, settings, patch or fork list), written as JSON on
// request with the patch lists resolved to the services they name. The
// records live until the manager tears the graph down. Host thread.
#pragma once

#include <cstddef>
#include <cstdint>

class GraphDescription {
public:
    enum Field : uint8_t { DRIVER_ID, NAME, STYLE, SYNC, LABEL, SETUP, LIST, FIELD_COUNT };

    GraphDescription() {}
    ~GraphDescription() { clear(); }
    GraphDescription(const GraphDescription&) = delete;
    GraphDescription& operator=(const GraphDescription&) = delete;

    // Records an object made by the element handler named frame
    // ("StreamManager~parseSourceFeed"); key identifies the object while
    // its children are made, parentKey its parent (null for none). texts
    // holds FIELD_COUNT values (null: not given). groups: the list may be
    // divided into groups by "|". false when memory ran out (the record is
    // left out).
    bool add(const char* frame, const void* key, const void* parentKey, uint16_t objID, const char* const* texts,
             bool groups);
    void clear();

    // The description as JSON text (memory tag "GraphText", freed with
    // mem_free), or null when memory ran out:
    // {"objects":[{"index":0,"kind":"sourceDriver","parent":-1,"driverID":"...",...}],
    //  "patches":[{"from":3,"to":7,"group":0}, ...]}
    char* toJSON() const;

private:
    struct Node {
        const char* kind;
        const void* key;
        int parent;
        uint16_t objID;
        bool groups;
        char* texts[FIELD_COUNT];
    };
    int indexOfKey(const void* key) const;
    int findService(const char* label, size_t length) const;

    Node* nodes_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};
