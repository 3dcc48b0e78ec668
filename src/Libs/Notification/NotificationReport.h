// NotificationReport: the latest output of a report as an HTML table for the body of a
// notification. One row per period that is not "open", one column per report column, each
// cell with the number ("%g") and a horizontal bar scaled to the column's largest magnitude.
// All styling is inline; names, labels and units are escaped, time texts are not.
#pragma once

#include <jansson.h>

#include <string_view>

struct wString;

// Pixel widths of the period column, of each value column and of the longest bar.
inline constexpr int NotificationReport_PERIOD_WIDTH = 170;
inline constexpr int NotificationReport_COLUMN_WIDTH = 180;
inline constexpr int NotificationReport_BAR_WIDTH = 160;
// Columns from this index on are scaled by 1.0.
inline constexpr int NotificationReport_SCALED_COLUMNS = 32;
// Longest time text shown as it stands.
inline constexpr int NotificationReport_TIME_TEXT_MAX = 31;

// Appends the markup of the report output to text: 0, or -1 when either is missing
// (nothing appended).
int NotificationReport_RenderHtmlTable(const json_t* output, wString* text);
// Appends raw with the double quote, ampersand, apostrophe, less-than and greater-than signs
// as HTML entities; with lineBreaks, each line break (LF, CR LF or CR) as "<br>".
void NotificationReport_AppendEscaped(wString* text, std::string_view raw, bool lineBreaks = false);
