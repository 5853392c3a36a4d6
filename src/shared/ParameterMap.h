// Settings of one graph object, parsed from its parameter text.
//
// The text is a sequence of "name: value" pairs separated by semicolons, e.g.
//     gain: 0.5; mode: 'a b'
// The map parses it once into a table of name/value pairs. The object looks
// up the names it knows (each successful lookup claims its entry); after all
// lookups, cfgParam_checkSetup reports the first name nobody asked for, so a
// misspelt parameter is an error rather than silently ignored.
//
// A parse error is not raised at once: the map keeps the message and the
// owning object raises it in its init through cfgParam_checkConsistency, so
// the fault is recorded under the object's trace frame.
//
// Thread: a map belongs to its object and is used on that object's thread
// only (construction, lookups, checks and destruction alike).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/console.h"
#include "shared/iddTypes.h"

class TracePrinter;

class ParameterMap {
public:
    // Parses setup->paramText (paramLength bytes; a zero byte ends the text
    // early; a negative length counts as empty). With a null record the map
    // is empty and labelled "(N/A)"; with the no-parameters flag set it is
    // empty as well. The record is not referenced after the constructor.
    explicit ParameterMap(const IDD_SETUP_PARAM* setup);
    ~ParameterMap();  // frees the table block and the error message
    ParameterMap(const ParameterMap&) = delete;
    ParameterMap& operator=(const ParameterMap&) = delete;

    // value is set to null first. Returns -1 when the map has an error or no
    // table, or the name (case-sensitive) is not present. Otherwise claims the
    // first entry of that name, points value at its zero-terminated value
    // (valid while the map lives) and returns 1, or 0 when the value is empty.
    int getValue(const char* name, const char*& value);

    // Name of the first entry that no lookup has claimed; null when all are
    // claimed, or the map has an error or no table.
    const char* getFirstUnclaimed() const;

    // Formats the map's error message into a block of its own. Only one
    // message is kept: a second call while one is held replaces it with
    // "Duplicate memory chunk use". Once a message is set, lookups fail.
    void setFault(const char* format, ...) TSR_PRINTF(2, 3);

    // The object's name copied into the table block; "(N/A)" when the map has
    // no table, "" when it has a table but the record had no name.
    const char* getLabel() const { return label_; }
    uint16_t getObjectID() const { return objectID_; }
    // Null while the map is sound.
    const char* getErrorMessage() const { return errorMessage_; }

private:
    struct Entry {
        const char* name;
        uint32_t nameLength;
        const char* value;
        uint32_t valueLength;
        uint8_t claimed;
    };
    static_assert(sizeof(Entry) == 32, "table entry layout");

    // One pass over the text. Without a table it only counts the pairs and
    // the bytes of their strings (each with a terminating zero); with a table
    // it stores them, strings going to *strings (advanced past them).
    // Returns false after setting the error message.
    bool parse(const char* text, unsigned length, Entry* table, char** strings, unsigned* pairs, size_t* bytes);

    enum class SyntaxError { Name, Assignment, Value, Separator };
    // Sets the message of the error with the text around position.
    void setSyntaxFault(SyntaxError error, const char* text, unsigned length, unsigned position);

    const char* label_;
    uint16_t objectID_;
    Entry* table_;
    const char* errorMessage_;
    bool ownsMessage_;  // errorMessage_ is a "paramError" block
};

// Raises "Setup - <message>" when the map holds an error message and returns
// -1; returns 0 for a sound map. Objects call it in their init.
int cfgParam_checkConsistency(TracePrinter& tp, ParameterMap& map);

// Raises "Setup - Invalid parameter: <name>" for the first unclaimed name and
// returns -1; returns 0 when every name was looked up. Objects call it in
// their deploy, after their last lookup.
int cfgParam_checkSetup(TracePrinter& tp, ParameterMap& map);

// Raise "Missing setup parameter: <name>" or "Invalid setup value
// <name=value>". Return the fault code of the raise (negative).
int cfgParam_raiseRequired(TracePrinter& tp, const char* name);
int cfgParam_raiseInvalid(TracePrinter& tp, const char* name, const char* value);
