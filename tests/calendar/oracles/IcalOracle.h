// libical as an independent reader of event files and expander of recurrence rules.
#pragma once

#include <libical/ical.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn_test {

// What libical reads from the first VEVENT of a text.
struct IcalEvent {
  std::string uid;
  int64_t start = 0;  // ms
  int64_t end = 0;
  std::optional<std::string> summary;
  std::string heat;
  std::optional<std::string> source;
};

inline std::optional<IcalEvent> IcalRead(const std::string& text)
{
  std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)> root(icalparser_parse_string(text.c_str()),
                                                                     &icalcomponent_free);
  if (!root) return std::nullopt;
  icalcomponent* event = icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT
                             ? root.get()
                             : icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  if (!event) return std::nullopt;
  IcalEvent out;
  if (const char* uid = icalcomponent_get_uid(event)) out.uid = uid;
  out.start = static_cast<int64_t>(icaltime_as_timet(icalcomponent_get_dtstart(event))) * 1000;
  out.end = static_cast<int64_t>(icaltime_as_timet(icalcomponent_get_dtend(event))) * 1000;
  if (icalcomponent_get_first_property(event, ICAL_SUMMARY_PROPERTY)) out.summary = icalcomponent_get_summary(event);
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_X_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_X_PROPERTY)) {
    const std::string name = icalproperty_get_x_name(p);
    const char* value = icalproperty_get_value_as_string(p);
    if (name == "X-VORN-HEAT") out.heat = value ? value : "";
    if (name == "X-VORN-SOURCE") out.source = value ? value : "";
  }
  return out;
}

// A civil wall time as libical gives it.
struct IcalWall {
  int year, month, day, hour, minute, second;  // month 1..12
};

// The instances of a rule from a floating DTSTART ("YYYYMMDDTHHMMSS") whose wall time lies
// before end, at most limit of them; nullopt when libical refuses the rule.
inline std::optional<std::vector<IcalWall>> IcalExpand(const std::string& rule, const std::string& dtstart,
                                                       const std::string& end, size_t limit = 2000)
{
  const icalrecurrencetype recurrence = icalrecurrencetype_from_string(rule.c_str());
  if (recurrence.freq == ICAL_NO_RECURRENCE) return std::nullopt;
  const icaltimetype start = icaltime_from_string(dtstart.c_str());
  const icaltimetype stop = icaltime_from_string(end.c_str());
  std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)> it(icalrecur_iterator_new(recurrence, start),
                                                                             &icalrecur_iterator_free);
  if (!it) return std::nullopt;
  std::vector<IcalWall> out;
  for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t) && out.size() < limit;
       t = icalrecur_iterator_next(it.get())) {
    if (icaltime_compare(t, stop) >= 0) break;
    out.push_back({t.year, t.month, t.day, t.hour, t.minute, t.second});
  }
  return out;
}

}  // namespace vorn_test
