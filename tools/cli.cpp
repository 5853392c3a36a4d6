/*
 * Common ground for the command-line tools: reads a command's arguments, prints results, faults
 * and a live status line, and writes setup documents and settings text. Args::parse runs first,
 * and the other Args methods answer from what it collected. Output guards stdout and its status
 * line with one mutex, so that lines from several threads do not mix. documentOf ties the parts
 * together: it checks an Element tree, turns it into text and prints that when the user asked for
 * it.
 */
#include "cli.h"

#include "service.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "toolsys.h"

namespace cli {

const char* const kExitCodesHelp =
    "EXIT STATUS\n"
    "  0  success\n"
    "  1  the task failed (the document does not build, a transport or remote command failed,\n"
    "     a file is missing or invalid, nobody answered); the fault text is printed\n"
    "  2  usage error (unknown option, missing or bad argument)\n"
    "  3  a port cannot be bound\n";

// ---- options ------------------------------------------------------------------------------------

bool Args::parse(int argc, char** argv, std::initializer_list<OptionDef> options, size_t minPositional,
                 size_t maxPositional, const char* positionalText) {
    command_ = argc > 0 ? argv[0] : "";
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // A lone "-" is a positional argument. Anything longer that starts with "-" must be a
        // known option, which includes a negative number such as -5.
        if (a.size() > 1 && a[0] == '-') {
            std::string name = a, value;
            size_t eq = a.find('=');
            // Only the long form is split, and at the first "=": --a=b=c gives the name --a and
            // the value b=c.
            if (a.compare(0, 2, "--") == 0 && eq != std::string::npos) name = a.substr(0, eq), value = a.substr(eq + 1);
            const OptionDef* known = nullptr;
            for (const OptionDef& o : options)
                if (name == o.name) known = &o;
            if (!known) return usageError(command_, "unknown option %s", a.c_str()), false;
            if (known->takesValue && eq == std::string::npos) {
                if (i + 1 >= argc) return usageError(command_, "%s needs a value", name.c_str()), false;
                // The next argument is taken as it stands, even if it starts with "-", so a
                // negative value can be given this way.
                value = argv[++i];
            } else if (!known->takesValue && eq != std::string::npos) {
                return usageError(command_, "%s takes no value", name.c_str()), false;
            }
            given_.emplace_back(name, value);
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() < minPositional || positional.size() > maxPositional) {
        // When there are too many arguments, positional[maxPositional] is the first surplus one,
        // and that is the one named.
        if (positional.size() > maxPositional)
            return usageError(command_, "unexpected argument %s", positional[maxPositional].c_str()), false;
        return usageError(command_, "needs %s", positionalText), false;
    }
    return true;
}

int Args::count(const std::string& name) const {
    int n = 0;
    for (const auto& g : given_) n += g.first == name;
    return n;
}

// The last occurrence wins. The fallback is returned only if the option was not given at all; an
// option without a value yields an empty string.
std::string Args::get(const std::string& name, const std::string& fallback) const {
    std::string v = fallback;
    for (const auto& g : given_)
        if (g.first == name) v = g.second;
    return v;
}

std::vector<std::string> Args::all(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& g : given_)
        if (g.first == name) out.push_back(g.second);
    return out;
}

bool Args::number(const std::string& name, double lo, double hi, double* out) const {
    // An absent option is no error and leaves *out alone, so the caller must have put its default
    // there.
    if (!has(name)) return true;
    double d;
    if (!parseNumber(get(name).c_str(), &d) || d < lo || d > hi) {
        usageError(command_, "%s needs a number from %g to %g", name.c_str(), lo, hi);
        return false;
    }
    *out = d;
    return true;
}

// Returns the exit status, so a command can end with "return usageError(...)". Messages over 511
// characters are cut.
int usageError(const std::string& command, const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (command.empty())
        fprintf(stderr, "tessara: %s (see tessara --help)\n", text);
    else
        fprintf(stderr, "tessara %s: %s (see tessara %s --help)\n", command.c_str(), text, command.c_str());
    return kExitUsage;
}

// The whole text must be a number: "12x" and "" are refused. *out is overwritten even then, which
// is why Args::number parses into a local variable first.
bool parseNumber(const char* text, double* out) {
    char* end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == 0;
}

bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// ---- output ----------------------------------------------------------------------------------------

Output::Output(bool json) : json_(json), terminal_(toolsys::stdoutIsInteractive()) {}

// The caller must hold lock_. Goes back to the start of the line and erases it, so that normal
// output does not land behind a leftover status.
void Output::clearStatusLocked() {
    if (!statusShown_) return;
    fputs("\r\033[K", stdout);
    statusShown_ = false;
}

void Output::text(const char* format, ...) {
    std::lock_guard<std::mutex> g(lock_);
    clearStatusLocked();
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

void Output::emit(const Json& line) {
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them. Without
    // indentation each object stays on one line.
    std::string s = line.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::lock_guard<std::mutex> g(lock_);
    clearStatusLocked();
    fputs(s.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void Output::error(const char* format, ...) {
    std::lock_guard<std::mutex> g(lock_);
    clearStatusLocked();
    // Pushes out pending stdout text first, so that both streams appear in order on a shared
    // terminal.
    fflush(stdout);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fflush(stderr);
}

// The lock is taken only in the journal branch, because emit and error take it themselves and a
// std::mutex must not be locked twice by one thread.
void Output::fault(const std::string& what, int code, const std::string& text) {
    if (json_) {
        emit(Json{{"type", "fault"}, {"command", what}, {"code", code}, {"text", text}});
        return;
    }
    if (service::stderrIsJournal()) {
        std::lock_guard<std::mutex> g(lock_);
        service::journalFault(what.c_str(), code, text.empty() ? nullptr : text.c_str());
        return;
    }
    error("%s failed (%d):\n%s\n", what.c_str(), code, text.empty() ? "(no fault text)" : text.c_str());
}

void Output::status(const std::string& line) {
    if (!terminal_) return;
    std::lock_guard<std::mutex> g(lock_);
    fputs("\r\033[K", stdout);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    statusShown_ = true;
}

// Ends the line instead of erasing it, so the last status stays visible.
void Output::endStatus() {
    std::lock_guard<std::mutex> g(lock_);
    if (!statusShown_) return;
    fputc('\n', stdout);
    fflush(stdout);
    statusShown_ = false;
}

// ---- setup documents -----------------------------------------------------------------------------

Element& Element::attr(const std::string& name, const std::string& value) {
    attrs.emplace_back(name, value);
    return *this;
}

Element& Element::add(Element child) {
    children.push_back(std::move(child));
    return *this;
}

// Returns the first problem found, an element's own attributes before its children, or an empty
// string if there is none.
std::string Element::problem() const {
    for (const auto& a : attrs) {
        if (a.second.find_first_of("&<") != std::string::npos)
            return "'" + a.second + "' holds & or <, which a setup document cannot carry";
        if (a.second.find('"') != std::string::npos && a.second.find('\'') != std::string::npos)
            return "'" + a.second + "' holds both quote characters, which a setup document cannot carry";
    }
    for (const Element& c : children) {
        std::string p = c.problem();
        if (!p.empty()) return p;
    }
    return "";
}

// Relies on problem() having returned empty. A value with both kinds of quote would be put in
// single quotes and end at the first one inside it.
std::string Element::xml(int indent) const {
    std::string pad((size_t)indent * 2, ' ');
    std::string out = pad + "<" + tag;
    // The library's reader knows no entity references: a value is written
    // as it stands, between the quote character it does not hold.
    for (const auto& a : attrs) {
        char q = a.second.find('"') == std::string::npos ? '"' : '\'';
        out += " " + a.first + "=" + q + a.second + q;
    }
    if (children.empty()) return out + "/>\n";
    out += ">\n";
    for (const Element& c : children) out += c.xml(indent + 1);
    return out + pad + "</" + tag + ">\n";
}

// Returns -1 if the command should go on with *xml, otherwise the exit status to end with.
int documentOf(const Args& args, Output& out, const Element& doc, std::string* xml) {
    std::string problem = doc.problem();
    if (!problem.empty()) return usageError(args.command(), "%s", problem.c_str());
    *xml = doc.xml();
    if (!args.has("--print-setup")) return -1;
    if (out.json())
        out.emit(Json{{"type", "setup"}, {"xml", *xml}});
    else
        out.text("%s", xml->c_str());
    return kExitOK;
}

// Joins the pairs as "name: value" with "; " between them, quoting values that are empty or hold
// white space, a semicolon or a quote: a=1 and b=x y become a: 1; b: 'x y'. On failure *out keeps
// the pairs written so far.
bool settingsText(std::initializer_list<std::pair<const char*, std::string>> pairs, std::string* out,
                  std::string* why) {
    out->clear();
    for (const auto& p : pairs) {
        const std::string& v = p.second;
        std::string value = v;
        bool plain = !v.empty() && v.find_first_of(" \t\r\n\f\v;'\"") == std::string::npos;
        if (!plain) {
            if (v.find('\'') == std::string::npos) value = "'" + v + "'";
            else if (v.find('"') == std::string::npos) value = "\"" + v + "\"";
            else return *why = std::string(p.first) + " holds both quote characters: " + v, false;
        }
        if (!out->empty()) *out += "; ";
        *out += std::string(p.first) + ": " + value;
    }
    return true;
}

std::string jsonEscape(const std::string& text) {
    std::string s = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Drops the quotes that dump puts around a string, leaving only the escaped inside.
    return s.substr(1, s.size() - 2);
}

}  // namespace cli
