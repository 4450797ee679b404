/*
 * Turns query parameters and database rows into the JSON of the machines view. A request's
 * parameters are checked by parseMachineQuery first; machineJson then looks the machine up,
 * settles on one of its tags and builds an hourly and a daily chart through the same chart
 * builder. Bad parameters and unknown machines or tags raise different exception types, so a
 * caller can tell them apart. No state is kept between calls; the data comes through the access
 * object passed in.
 */
#include "host/ConsoleMachines.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

namespace host {

namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

constexpr const char* kActivityTag = "99";

json optionalJson(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json stateJson(const webapi::TMachineState& m) {
  return json{{"serial", m.Serial},
              {"name", m.Name},
              {"lastSummary",
               m.LastSummary ? json(util::formatDateTime("yyyy-mm-dd hh:nn:ss", *m.LastSummary))
                             : json(nullptr)},
              {"state", optionalJson(m.State)}};
}

json pulsesJson(const webapi::TTotalPulses& t) {
  return json{
      {"lastHour", t.lastHour},    {"pastHour", t.pastHour},       {"today", t.today},
      {"yesterday", t.yesterday},  {"last24hours", t.last24hours}, {"past24hours", t.past24hours},
      {"last7days", t.last7days},  {"past7days", t.past7days},     {"last28days", t.last28days},
      {"past28days", t.past28days}};
}

// One chart: `count` periods from `first`, `step` apart, labelled with
// `pattern`; one series per value with its seconds in each period (0 where
// it has no row), the values with the most seconds first.
json chartJson(const webapi::TConsolidatedList& rows, util::DateTime first, int count,
               const std::function<util::DateTime(util::DateTime, int)>& period,
               const char* pattern) {
  // The starts fix both the labels and the slot order. A row counts only when its timestamp equals
  // one of them exactly, so rows off this grid are dropped.
  std::vector<util::DateTime> starts;
  json labels = json::array();
  for (int i = 0; i < count; ++i) {
    starts.push_back(period(first, i));
    labels.push_back(util::formatDateTime(pattern, starts.back()));
  }
  std::map<std::string, std::vector<int64_t>> seconds;
  for (const auto& row : rows) {
    const auto at = std::find(starts.begin(), starts.end(), row.Timestamp);
    if (at == starts.end()) continue;
    auto& series = seconds[row.Value];
    if (series.empty()) series.assign(starts.size(), 0);
    // Adds instead of assigning, so several rows of one value in one period sum up: 600 and 300
    // seconds give 900.
    series[static_cast<std::size_t>(at - starts.begin())] += row.ElapsedTime;
  }
  std::vector<std::pair<std::string, std::vector<int64_t>>> ordered(seconds.begin(), seconds.end());
  auto total = [](const std::vector<int64_t>& v) {
    int64_t sum = 0;
    for (int64_t s : v) sum += s;
    return sum;
  };
  // The map yields values in text order and a stable sort keeps that order between equal totals,
  // so ties do not change places from one request to the next.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [&](const auto& a, const auto& b) { return total(a.second) > total(b.second); });
  json series = json::array();
  for (const auto& [value, secs] : ordered)
    series.push_back(json{{"value", value}, {"seconds", secs}});
  return json{{"periods", std::move(labels)}, {"series", std::move(series)}};
}

bool printable(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

}  // namespace

TMachineQuery parseMachineQuery(const std::optional<std::string>& serial,
                                const std::optional<std::string>& tag) {
  // The tests run left to right, so the serial is dereferenced only once it is known to be
  // present. The length counts bytes, so an accented UTF-8 letter uses more than one of the 64.
  if (!serial || serial->empty() || serial->size() > kMaxSerialLength || !printable(*serial))
    throw EBadMachineQuery("The parameter \"serial\" must be a machine serial of 1 to " +
                           std::to_string(kMaxSerialLength) + " characters.");
  if (tag && (tag->empty() || tag->size() > kMaxTagLength ||
              !std::all_of(tag->begin(), tag->end(), [](char c) { return c >= '0' && c <= '9'; })))
    throw EBadMachineQuery("The parameter \"tag\" must be a tag number of 1 to " +
                           std::to_string(kMaxTagLength) + " digits.");
  return {*serial, tag};
}

json machinesJson(webapi::TPgConsolidatedDao& dao) {
  json list = json::array();
  for (const auto& m : dao.GetMachineStates()) list.push_back(stateJson(m));
  return json{{"machines", std::move(list)}};
}

json machineJson(webapi::TPgConsolidatedDao& dao, const TMachineQuery& query, util::DateTime now) {
  const webapi::TMachineStateList found = dao.GetMachineStates(query.serial);
  if (found.empty()) throw EUnknownMachine("Unknown machine \"" + query.serial + "\".");
  // A reference into found, which therefore has to live until the function returns. From here on
  // the serial of the machine found is used, not the text of the query.
  const webapi::TMachineState& machine = found.front();
  json out = stateJson(machine);

  const webapi::TMachineTagList tags = dao.GetMachineTags(machine.Serial);
  json tagList = json::array();
  for (const auto& t : tags) tagList.push_back(json{{"id", t.Id}, {"name", t.Name}});
  out["tags"] = std::move(tagList);

  webapi::TMachineInfo info;
  info.Serial = machine.Serial;
  info.Name = machine.Name;
  const webapi::TTotalPulsesList pulses = dao.GetTotalPulses(webapi::TRequestInfo{}, {info});
  // Only machines whose serial begins with "S" have pulse totals.
  out["pulses"] = pulses.empty() ? json(nullptr) : pulsesJson(pulses.front());

  std::optional<std::string> tag = query.tag;
  if (tag) {
    // For a machine without tags none_of is true, so an explicit tag is refused there too and not
    // answered with empty charts.
    if (std::none_of(tags.begin(), tags.end(), [&](const auto& t) { return t.Id == *tag; }))
      throw EUnknownMachine("The machine \"" + machine.Serial + "\" has no tag \"" + *tag + "\".");
  } else if (!tags.empty()) {
    const auto activity =
        std::find_if(tags.begin(), tags.end(), [](const auto& t) { return t.Id == kActivityTag; });
    // Tags 3, 7 and 99 give 99; tags 3 and 7 give 3, the first in the order the access object
    // returned them.
    tag = activity != tags.end() ? activity->Id : tags.front().Id;
  }
  out["tag"] = optionalJson(tag);
  if (!tag) {
    out["hours"] = nullptr;
    out["days"] = nullptr;
    return out;
  }

  // At 14:35 the hours run from 14:00 yesterday to 13:00 today: 24 starts, with the running hour
  // left out. The range queried and the count given to chartJson must agree, since it drops rows
  // outside its starts.
  const util::DateTime firstHour = util::startOfHour(now) - hours(kChartHours);
  const util::DateTime lastHour = util::startOfHour(now) - hours(1);
  out["hours"] = chartJson(
      dao.GetMachineConsolidated(webapi::TConsolidatedType::ctHour, machine.Serial, *tag, firstHour,
                                 lastHour),
      firstHour, kChartHours, [](util::DateTime t, int i) { return t + hours(i); },
      "yyyy-mm-dd hh:nn");
  // On the 31st of a month the 30 days run from the 1st to the 30th.
  const util::DateTime firstDay = util::startOfDay(now) - days(kChartDays);
  const util::DateTime lastDay = util::startOfDay(now) - days(1);
  out["days"] = chartJson(
      dao.GetMachineConsolidated(webapi::TConsolidatedType::ctDay, machine.Serial, *tag, firstDay,
                                 lastDay),
      firstDay, kChartDays, [](util::DateTime t, int i) { return t + days(i); }, "yyyy-mm-dd");
  return out;
}

}  // namespace host
