// A JSON text built piece by piece in one accounted block (memory tag
// "GraphText"): strings escaped, numbers written; once memory runs out the
// text is lost and release() answers null. One thread.
#pragma once

#include <cstdio>
#include <cstring>

#include "platform/memsan.h"

class JsonText {
public:
    ~JsonText() {
        if (data_) MEM_FREE(data_);
    }
    void add(const char* s, size_t n) {
        if (!ok_) return;
        if (length_ + n + 1 > capacity_) {
            size_t c = capacity_ ? capacity_ * 2 : 1024;
            while (c < length_ + n + 1) c *= 2;
            char* d = static_cast<char*>(MEM_REALLOC(data_, c, "GraphText"));
            if (!d) {
                ok_ = false;
                return;
            }
            data_ = d, capacity_ = c;
        }
        memcpy(data_ + length_, s, n);
        length_ += n;
        data_[length_] = 0;
    }
    void add(const char* s) { add(s, strlen(s)); }
    void number(long long v) {
        char b[24];
        add(b, (size_t)snprintf(b, sizeof b, "%lld", v));
    }
    // A JSON string.
    void string(const char* s) {
        add("\"", 1);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
            char b[8];
            if (*p == '"' || *p == '\\') b[0] = '\\', b[1] = (char)*p, add(b, 2);
            else if (*p == '\n') add("\\n", 2);
            else if (*p == '\r') add("\\r", 2);
            else if (*p == '\t') add("\\t", 2);
            else if (*p < 0x20) add(b, (size_t)snprintf(b, sizeof b, "\\u%04x", *p));
            else add(reinterpret_cast<const char*>(p), 1);
        }
        add("\"", 1);
    }
    char* release() {
        if (!ok_ || !data_) return nullptr;
        char* d = data_;
        data_ = nullptr;
        return d;
    }

private:
    char* data_ = nullptr;
    size_t length_ = 0, capacity_ = 0;
    bool ok_ = true;
};


