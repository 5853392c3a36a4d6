// Reader of the remote calls that set filter parameters: a JSON-RPC 2.0
// notification such as
//     {"jsonrpc":"2.0","method":"update","params":{"scaling":[0.5,0.5]}}
// Only the subset the filters accept is read: member names and strings run
// between double quotes without escapes; blanks are space, tab, line feed
// and carriage return; "params" is an object without nested objects whose
// members are arrays of numbers or booleans.
//
// Thread: any; the functions read only their arguments.
#pragma once

#include <cstdint>

struct RPC_NOTIFICATION {
    bool isUpdate;          // "method" is "update"
    bool hasParams;         // "params" was given
    const char* params;     // the text between the braces of "params"
    unsigned paramsLength;
    const char* id;         // the text of the "id" value (a request, which is refused), or null
    unsigned idLength;
};

// Why a call was refused: the member and what is wrong with it.
struct UPDATE_FAULT {
    char text[200];
};

// Scans the envelope. 0 when it is acceptable: "jsonrpc" is "2.0", no "id",
// no other member than "jsonrpc", "method" and "params", nothing after the
// object but blanks. -1 otherwise. A null text or a length of 0 answers 0
// and is no update. A negative length: the text ends at its zero byte.
// fault, when given, receives the reason of a -1.
int scanRpcNotification(const char* text, int length, RPC_NOTIFICATION* out, UPDATE_FAULT* fault = nullptr);

// One member that "params" may give: an array of count numbers (values) or
// booleans (flags); further elements are read and dropped, missing ones
// leave the value as it was.
struct UPDATE_MEMBER {
    const char* name;
    bool boolean;
    unsigned count;
    double* values;
    bool* flags;
};

// Scans the members of "params" (as RPC_NOTIFICATION gives them) into the
// table (ended by a null name). -1 for a member that is not in the table, a
// member given twice, a value that is no array, or an element that does not
// read as a whole number or boolean; numbers must be finite. 0 otherwise.
int scanUpdateParams(const char* text, unsigned length, const UPDATE_MEMBER* table, UPDATE_FAULT* fault = nullptr);

// Scans the members of "params" whose values are strings (value: the text
// between the quotes, without escapes) or bare scalars such as numbers
// (value: the text up to the next comma or the end, blanks trimmed), one
// call of each per member in order. -1 for a malformed text (a value that
// is an array or object, a string that does not end, an empty value) or as
// soon as each answers false; 0 otherwise.
typedef bool (*PARAM_MEMBER_FUNC)(void* context, const char* name, unsigned nameLength, const char* value,
                                  unsigned valueLength, bool quoted);
int scanParamMembers(const char* text, unsigned length, PARAM_MEMBER_FUNC each, void* context);

// The JSON-RPC 2.0 answer to a refused request with an "id": an error
// object with code -32602 (invalid params) or -32600 (invalid request) and
// the reason as its message, written into out (cut to its size).
void formatRpcError(const RPC_NOTIFICATION& call, const UPDATE_FAULT& fault, char* out, unsigned size);
