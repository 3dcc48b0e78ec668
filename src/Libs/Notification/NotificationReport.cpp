#include "Libs/Notification/NotificationReport.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "Libs/CivilTime.h"
#include "Libs/wString.h"

namespace {

constexpr std::array<const char*, 6> kBarColours = {"#2563eb", "#0891b2", "#16a34a", "#d97706", "#7c3aed", "#db2777"};
constexpr const char* kNegativeColour = "#dc2626";
constexpr const char* kCell = "<td style=\"border:1px solid #eeeeee;white-space:nowrap\">";

// A time value: a text as it stands (cut), an integer (ms since 1970) in UTC, else empty.
void FormatTime(const json_t* value, char (&out)[NotificationReport_TIME_TEXT_MAX + 1])
{
  out[0] = '\0';
  if (json_is_string(value)) {
    std::snprintf(out, sizeof out, "%s", json_string_value(value));
  } else if (json_is_integer(value)) {
    struct tm utc {};
    if (CivilTime_Utc(json_integer_value(value) / 1000, &utc) &&
        std::strftime(out, sizeof out, "%Y-%m-%d %H:%M", &utc) == 0)
      out[0] = '\0';
  }
}

const char* TextOr(const json_t* object, const char* key, const char* fallback)
{
  const json_t* value = json_object_get(object, key);
  return json_is_string(value) ? json_string_value(value) : fallback;
}

bool IsOpen(const json_t* row)
{
  const char* state = TextOr(row, "state", nullptr);
  return state && std::string_view(state) == "open";
}

void PutCell(wString* text, const json_t* value, size_t column, double scale)
{
  wString_Put(text, kCell);
  if (!json_is_number(value)) {
    wString_Put(text, "&mdash;");
  } else {
    const double v = json_number_value(value);
    int width = int(std::fabs(v) / scale * NotificationReport_BAR_WIDTH);
    if (width <= 0 && v != 0) width = 1;
    wString_sprintf(text, "<span style=\"display:block;margin-bottom:3px\">%g</span>", v);
    wString_sprintf(text, "<span style=\"display:block;background:%s;height:9px;width:%ipx;border-radius:2px\"></span>",
                    v < 0 ? kNegativeColour : kBarColours[column % kBarColours.size()], width);
  }
  wString_Put(text, "</td>");
}

}  // namespace

int NotificationReport_RenderHtmlTable(const json_t* output, wString* text)
{
  if (!output || !text) return -1;
  const json_t* columns = json_object_get(output, "columns");
  const size_t count = json_is_array(columns) ? json_array_size(columns) : 0;
  const json_t* rows = json_object_get(output, "rows");
  const size_t rowCount = json_is_array(rows) ? json_array_size(rows) : 0;

  std::array<double, NotificationReport_SCALED_COLUMNS> scales{};
  for (size_t j = 0; j < rowCount; ++j) {
    const json_t* row = json_array_get(rows, j);
    if (IsOpen(row)) continue;
    const json_t* values = json_object_get(row, "values");
    for (size_t k = 0; k < count && k < scales.size(); ++k) {
      const json_t* value = json_array_get(values, k);
      if (json_is_number(value)) scales[k] = std::fmax(scales[k], std::fabs(json_number_value(value)));
    }
  }
  for (double& scale : scales)
    if (!(scale > 0)) scale = 1.0;

  char time[NotificationReport_TIME_TEXT_MAX + 1];
  wString_Put(text, "<div style=\"font-family:Arial,Helvetica,sans-serif;color:#222222\">");
  wString_Put(text, "<h2 style=\"margin:0 0 4px 0;font-size:18px\">");
  NotificationReport_AppendEscaped(text, TextOr(output, "name", "Report"));
  wString_Put(text, "</h2>");
  FormatTime(json_object_get(output, "generated"), time);
  wString_sprintf(text, "<div style=\"font-size:12px;color:#666666;margin-bottom:10px\">Genererad: %s</div>", time);
  wString_sprintf(text,
                  "<table cellspacing=\"0\" cellpadding=\"6\" style=\"border-collapse:collapse;font-size:13px;"
                  "table-layout:fixed;width:%dpx\">",
                  int(NotificationReport_COLUMN_WIDTH * count + NotificationReport_PERIOD_WIDTH));
  wString_Put(text, "<thead><tr style=\"background:#f0f0f0\">");
  wString_sprintf(text, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">Period</th>",
                  NotificationReport_PERIOD_WIDTH);
  for (size_t k = 0; k < count; ++k) {
    const json_t* column = json_array_get(columns, k);
    wString_sprintf(text, "<th style=\"border:1px solid #dddddd;text-align:left;width:%dpx\">",
                    NotificationReport_COLUMN_WIDTH);
    NotificationReport_AppendEscaped(text, TextOr(column, "label", ""));
    const std::string_view unit = TextOr(column, "unit", "");
    if (!unit.empty()) {
      wString_Put(text, " (");
      NotificationReport_AppendEscaped(text, unit);
      wString_Put(text, ")");
    }
    wString_Put(text, "</th>");
  }
  wString_Put(text, "</tr></thead><tbody>");
  for (size_t j = 0; j < rowCount; ++j) {
    const json_t* row = json_array_get(rows, j);
    if (IsOpen(row)) continue;
    wString_sprintf(text, "<tr style=\"background:%s\">", j % 2 == 1 ? "#fafafa" : "#ffffff");
    FormatTime(json_object_get(json_object_get(row, "period"), "start"), time);
    wString_Put(text, kCell);
    wString_Put(text, time);
    wString_Put(text, "</td>");
    const json_t* values = json_object_get(row, "values");
    for (size_t k = 0; k < count; ++k)
      PutCell(text, json_array_get(values, k), k, k < scales.size() ? scales[k] : 1.0);
    wString_Put(text, "</tr>");
  }
  wString_Put(text, "</tbody></table></div>");
  return 0;
}

void NotificationReport_AppendEscaped(wString* text, std::string_view raw, bool lineBreaks)
{
  size_t start = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char* entity = nullptr;
    switch (raw[i]) {
      case '"': entity = "&quot;"; break;
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '\r':
        if (!lineBreaks) continue;
        entity = i + 1 < raw.size() && raw[i + 1] == '\n' ? "" : "<br>";  // CR LF is one break
        break;
      case '\n':
        if (!lineBreaks) continue;
        entity = "<br>";
        break;
      default: continue;
    }
    if (i > start) wString_Append(text, raw.data() + start, uint32_t(i - start));  // 0 would mean "to the NUL"
    wString_Put(text, entity);
    start = i + 1;
  }
  if (start < raw.size()) wString_Append(text, raw.data() + start, uint32_t(raw.size() - start));
}
