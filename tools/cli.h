// What every command of the tessara program shares: exit codes, option
// parsing, output (text, JSON lines, a status line on a terminal), writing
// setup documents, and a few small conversions.
#pragma once

#include <cstdarg>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cli {

using Json = nlohmann::ordered_json;

// Exit codes of every command.
enum Exit {
    kExitOK = 0,      // success
    kExitFailed = 1,  // the task failed (build, transport, remote call, file, no answer)
    kExitUsage = 2,   // unknown option, missing or bad argument
    kExitBind = 3,    // a port cannot be bound
};

extern const char* const kExitCodesHelp;

// ---- options ------------------------------------------------------------------------------------

struct OptionDef {
    const char* name;  // "--for", "-v"
    bool takesValue;
};

// The arguments of one command. parse() prints the usage error itself.
class Args {
public:
    // argv[0] is the command's name. false after a usage message on stderr.
    bool parse(int argc, char** argv, std::initializer_list<OptionDef> options, size_t minPositional,
               size_t maxPositional, const char* positionalText);

    bool has(const std::string& name) const { return count(name) > 0; }
    int count(const std::string& name) const;
    // The last value given, or fallback.
    std::string get(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> all(const std::string& name) const;
    // The option's number in [lo, hi] (fallback when absent); false after a
    // usage message.
    bool number(const std::string& name, double lo, double hi, double* out) const;

    const std::string& command() const { return command_; }
    std::vector<std::string> positional;

private:
    std::string command_;
    std::vector<std::pair<std::string, std::string>> given_;
};

// Prints "tessara CMD: TEXT (see tessara CMD --help)" on stderr; kExitUsage.
int usageError(const std::string& command, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool parseNumber(const char* text, double* out);
bool readFile(const std::string& path, std::string* out);

// ---- output ----------------------------------------------------------------------------------------

// Standard output of a command: text lines, or JSON lines only (--json).
// Faults and diagnostics go to standard error in text mode; in JSON mode a
// fault is a JSON line too, so that standard output stays parseable. Any
// thread.
class Output {
public:
    explicit Output(bool json = false);
    bool json() const { return json_; }
    // stdout is a terminal: a status line is redrawn in place.
    bool terminal() const { return terminal_; }

    void text(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void emit(const Json& line);
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // A fault of the task: {"type":"fault",...} in JSON mode, else on stderr.
    void fault(const std::string& what, int code, const std::string& text);
    // Redraws the one status line on a terminal (nothing elsewhere).
    void status(const std::string& line);
    // Ends the status line so that the next output starts on a new line.
    void endStatus();

private:
    void clearStatusLocked();
    std::mutex lock_;
    bool json_;
    bool terminal_;
    bool statusShown_ = false;
};

// ---- setup documents -----------------------------------------------------------------------------

// One element of a setup document, written with its children indented.
struct Element {
    explicit Element(std::string tagName) : tag(std::move(tagName)) {}
    Element& attr(const std::string& name, const std::string& value);
    Element& add(Element child);
    std::string xml(int indent = 0) const;
    // Empty when the element and its children can be written; else why not
    // (the library's reader takes no "&" or "<" in a value, and no value
    // with both quote characters).
    std::string problem() const;

    std::string tag;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::vector<Element> children;
};

// The text of a document that a command wrote: -1 with the text in xml;
// else the command's exit code: kExitUsage when a value cannot be written,
// kExitOK after --print-setup printed it.
int documentOf(const Args& args, Output& out, const Element& doc, std::string* xml);

// A parameter text "name: value; ..." with each value quoted when it needs
// it. false with the cause when a value holds both quote characters.
bool settingsText(std::initializer_list<std::pair<const char*, std::string>> pairs, std::string* out,
                  std::string* why);

std::string jsonEscape(const std::string& text);

}  // namespace cli
