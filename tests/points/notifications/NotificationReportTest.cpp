// The report table of notifications: the exact markup, bar scales and colours, open rows,
// time texts and escaping; xmllint (libxml2-utils) checks that every rendering is a
// well-formed fragment.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Libs/Notification/NotificationReport.h"
#include "Libs/wString.h"
#include "TestSupport.h"

namespace {

json_t* Json(const std::string& text)
{
  json_error_t error;
  json_t* value = json_loads(text.c_str(), 0, &error);
  EXPECT_NE(value, nullptr) << text << ": " << error.text;
  return value;
}

std::string Render(const std::string& output)
{
  json_t* json = Json(output);
  wString text{};
  EXPECT_EQ(wString_Initialize(&text, 256), 0);
  EXPECT_EQ(NotificationReport_RenderHtmlTable(json, &text), 0);
  std::string markup(text.text, text.length);
  wString_Dispose(&text);
  json_decref(json);
  return markup;
}

// xmllint's verdict on the markup inside a root element, with "&mdash;" declared.
bool WellFormed(const std::string& markup)
{
  const std::string path = "report.xml";
  std::ofstream(path) << "<!DOCTYPE body [<!ENTITY mdash \"&#8212;\">]><body>" << markup << "</body>";
  return std::system(("xmllint --noout " + path + " 2>/dev/null").c_str()) == 0;
}

size_t Count(const std::string& text, const std::string& part)
{
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    n++;
  return n;
}

class NotificationReport : public ::testing::Test {
protected:
  vorn_test::TempRoot root_;
};

TEST_F(NotificationReport, RendersTheExactMarkup)
{
  const std::string markup = Render(R"({"name":"Energy","generated":"2025-03-01 06:00",
      "columns":[{"label":"Heat","unit":"kWh"},{"label":"Water"}],
      "rows":[{"state":"final","period":{"start":"2025-01"},"values":[100,-2.5]},
              {"state":"open","period":{"start":"2025-03"},"values":[1000,1000]},
              {"state":"final","period":{"start":1700000000000},"values":[50,"x"]}]})");
  const std::string cell = R"(<td style="border:1px solid #eeeeee;white-space:nowrap">)";
  const std::string expected =
      R"(<div style="font-family:Arial,Helvetica,sans-serif;color:#222222">)"
      R"(<h2 style="margin:0 0 4px 0;font-size:18px">Energy</h2>)"
      R"(<div style="font-size:12px;color:#666666;margin-bottom:10px">Genererad: 2025-03-01 06:00</div>)"
      R"(<table cellspacing="0" cellpadding="6" style="border-collapse:collapse;font-size:13px;table-layout:fixed;)"
      R"(width:530px">)"
      R"(<thead><tr style="background:#f0f0f0">)"
      R"(<th style="border:1px solid #dddddd;text-align:left;width:170px">Period</th>)"
      R"(<th style="border:1px solid #dddddd;text-align:left;width:180px">Heat (kWh)</th>)"
      R"(<th style="border:1px solid #dddddd;text-align:left;width:180px">Water</th>)"
      R"(</tr></thead><tbody>)"
      R"(<tr style="background:#ffffff">)" +
      cell + "2025-01</td>" + cell +
      R"(<span style="display:block;margin-bottom:3px">100</span>)"
      R"(<span style="display:block;background:#2563eb;height:9px;width:160px;border-radius:2px"></span></td>)" +
      cell +
      R"(<span style="display:block;margin-bottom:3px">-2.5</span>)"
      R"(<span style="display:block;background:#dc2626;height:9px;width:160px;border-radius:2px"></span></td>)"
      R"(</tr>)"
      R"(<tr style="background:#ffffff">)" +
      cell + "2023-11-14 22:13</td>" + cell +
      R"(<span style="display:block;margin-bottom:3px">50</span>)"
      R"(<span style="display:block;background:#2563eb;height:9px;width:80px;border-radius:2px"></span></td>)" +
      cell + "&mdash;</td></tr></tbody></table></div>";
  EXPECT_EQ(markup, expected);
  EXPECT_TRUE(WellFormed(markup));
}

TEST_F(NotificationReport, ScalesColoursAndRows)
{
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string bar = R"(<span style="display:block;background:)";
  const Case cases[] = {
      {"no rows: header and an empty body",
       R"({"columns":[{"label":"A"}]})",
       {"<h2 style=\"margin:0 0 4px 0;font-size:18px\">Report</h2>", "Genererad: </div>", "width:350px",
        "</tr></thead><tbody></tbody></table></div>"},
       {"<tr style=\"background:#ffffff\">"}},
      {"all zero: scale 1.0, 0 px bars; a tiny value in a large column: 1 px",
       R"({"columns":[{"label":"Z"},{"label":"L"}],"rows":[{"values":[0,100000]},{"values":[0,0.001]}]})",
       {bar + "#2563eb;height:9px;width:0px;", bar + "#0891b2;height:9px;width:160px;",
        bar + "#0891b2;height:9px;width:1px;"},
       {}},
      {"-50 against 100: 80 px in red",
       R"({"columns":[{}],"rows":[{"values":[100]},{"values":[-50]}]})",
       {">-50</span>" + bar + "#dc2626;height:9px;width:80px;"},
       {}},
      {"the seventh column takes the first colour again",
       R"({"columns":[{},{},{},{},{},{},{}],"rows":[{"values":[1,1,1,1,1,1,1]}]})",
       {bar + "#2563eb", bar + "#0891b2", bar + "#16a34a", bar + "#d97706", bar + "#7c3aed", bar + "#db2777"},
       {}},
      {"open rows: not shown, not scaled, but counted for the zebra",
       R"({"columns":[{}],"rows":[{"state":"open","values":[1000]},{"values":[10]},{"state":"open","values":[5]},)"
       R"({"values":[5]}]})",
       {"<tr style=\"background:#fafafa\">", bar + "#2563eb;height:9px;width:160px;",
        bar + "#2563eb;height:9px;width:80px;"},
       {"<tr style=\"background:#ffffff\">", ">1000<"}},
      {"time texts: an integer in UTC, a long text cut to 31 characters, other types empty",
       R"({"generated":1700000000000,"columns":[],"rows":[{"period":{"start":"0123456789012345678901234567890123"}},)"
       R"({"period":{"start":true}}]})",
       {"Genererad: 2023-11-14 22:13</div>", ">0123456789012345678901234567890</td>",
        R"(<td style="border:1px solid #eeeeee;white-space:nowrap"></td>)"},
       {"01234567890123456789012345678901<"}},
      {"values: missing, text or null entries are empty cells; numbers as %g",
       R"({"columns":[{},{},{},{}],"rows":[{"values":[1e-7,"7",null]}]})",
       {">1e-07</span>"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string markup = Render(c.output);
    for (const std::string& part : c.present)
      EXPECT_NE(markup.find(part), std::string::npos) << part << "\n" << markup;
    for (const std::string& part : c.absent)
      EXPECT_EQ(markup.find(part), std::string::npos) << part;
    EXPECT_TRUE(WellFormed(markup)) << markup;
  }
  const std::string cells = Render(R"({"columns":[{},{},{},{}],"rows":[{"values":[1e-7,"7",null]}]})");
  EXPECT_EQ(Count(cells, "&mdash;"), 3u);
}

TEST_F(NotificationReport, NamesLabelsAndUnitsAreEscaped)
{
  const std::string markup = Render(R"({"name":"<b>Heat & \"Power\"</b>'s",)"
                                    R"("columns":[{"label":"<i>A&B</i>","unit":"m'3\"<"}],"rows":[{"values":[1]}]})");
  EXPECT_NE(markup.find(">&lt;b&gt;Heat &amp; &quot;Power&quot;&lt;/b&gt;&#39;s</h2>"), std::string::npos) << markup;
  EXPECT_NE(markup.find(">&lt;i&gt;A&amp;B&lt;/i&gt; (m&#39;3&quot;&lt;)</th>"), std::string::npos) << markup;
  EXPECT_TRUE(WellFormed(markup));
  EXPECT_FALSE(WellFormed("<div><b></div>"));  // the checker does refuse broken markup
}

TEST_F(NotificationReport, MissingArgumentsAppendNothing)
{
  wString text{};
  ASSERT_EQ(wString_Initialize(&text, 16), 0);
  EXPECT_EQ(NotificationReport_RenderHtmlTable(nullptr, &text), -1);
  json_t* json = json_object();
  EXPECT_EQ(NotificationReport_RenderHtmlTable(json, nullptr), -1);
  EXPECT_EQ(text.length, 0u);
  json_decref(json);
  wString_Dispose(&text);
}

}  // namespace
