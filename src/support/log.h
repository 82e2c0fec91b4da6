// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time as "YYYY/MM/DD HH:MM:SS ". There are no levels
// and no settings.
#pragma once

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane {

// Writes "<time> <message>" and a line feed in a single write to standard
// error; the line feed is left out when the message already ends in one, so a
// message "a\n" is one line and "a\n\n" keeps its one empty line.
void logLine(std::string_view message);

// Writes the operands joined by single spaces as one log line.
void logLine(std::initializer_list<std::string_view> operands);

// Writes the message as a log line, then ends the process with status 1 at
// once: no destructors run, only the fatal clean-up below.
[[noreturn]] void logFatal(std::string_view message);

// What logFatal does before it writes its line: release what the run holds
// (quickly: a fatal stop must not hang) and, when the failure has a cause that
// matters more to the user, such as the signal that stopped the run, replace
// the message. It runs at most once; a logFatal during it writes its own line
// without running it again. An empty function removes it.
using FatalCleanup = std::function<void(std::string& message)>;
void setFatalCleanup(FatalCleanup cleanup);

// A moment as log lines show it, in local time: "YYYY/MM/DD HH:MM:SS".
std::string formatLogTime(std::time_t moment);

}  // namespace quorvane
