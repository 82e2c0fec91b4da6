// Texts of the run placed into GitHub-flavoured Markdown so that they show as
// they are: no formatting, link, table column or HTML comes out of a URI, a
// file name or kubectl's message, whatever bytes it holds. Every function
// returns valid UTF-8: a byte that is not part of a well-formed UTF-8
// sequence becomes U+FFFD, as it does in the JSON the tool writes.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Where a code span stands: inside a table cell, "|" must be written "\|"
// even within the span (the table splits its row before reading the span);
// anywhere else that backslash would show.
enum class MarkdownPlace { text, tableCell };

// Plain text for a paragraph, list item or table cell: a backslash before
// each of \ ` * _ [ ] < > & ~ | $ (the characters that start emphasis, code,
// links, HTML, entities, strikethrough, table columns and math); each line
// break ("\r\n", "\n" or "\r") as "<br>"; every other control character but
// the tab as U+FFFD. It never starts a block, as long as it does not stand at
// the start of a line.
std::string markdownText(std::string_view text);

// `text` as one code span: between backtick fences one longer than the
// longest run of backticks in it, with a space inside each fence when the
// text starts or ends with a backtick or a space and is not all spaces
// (the reader would otherwise take one off); line breaks as spaces; other control characters but
// the tab as U+FFFD; in a table cell "|" as "\|". Empty text gives "".
std::string markdownCode(std::string_view text, MarkdownPlace place = MarkdownPlace::text);

// The fence of a fenced code block that holds `text` verbatim: three
// backticks, or one more than the longest run of backticks in it.
std::string markdownFence(std::string_view text);

// `text` for the inside of a fenced code block: "\r\n" and "\r" as "\n",
// control characters but the line feed and the tab as U+FFFD.
std::string markdownVerbatim(std::string_view text);

}  // namespace quorvane
