// The process-wide logger: one line per message on standard error, prefixed
// with the local date and time as "YYYY/MM/DD HH:MM:SS ". There are no levels
// and no settings.
#pragma once

#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvane {

// Writes "<time> <message>" and a line feed in a single write (a writev,
// the message not copied) to standard
// error; the line feed is left out when the message already ends in one, so a
// message "a\n" is one line and "a\n\n" keeps its one empty line.
void logLine(std::string_view message);

// Writes the operands joined by single spaces as one log line.
void logLine(std::initializer_list<std::string_view> operands);

// A moment as log lines show it, in local time: "YYYY/MM/DD HH:MM:SS".
std::string formatLogTime(std::time_t moment);

}  // namespace quorvane
