/*
 * Turns the command line into an Options value in one pass from left to right, starting from the
 * defaults in the struct and overwriting a field for each option met. Numbers go through a
 * range-checked parser and lists through a comma splitter. A bad number, a missing value or an
 * unknown option ends the parse with std::invalid_argument, whose text is meant for the user.
 * Rules that join two options run after the loop, so they hold in whatever order the options
 * stand.
 */
#include "Options.h"

#include <stdexcept>

namespace collectorsim {
namespace {

long long number(const std::string& option, const std::string& text, long long lo, long long hi) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stoll stops at the first character it cannot use, so the count used must equal the
  // length: "12x" uses 2 of 3 and is refused. A conversion that throws leaves the count at 0,
  // which matches only empty text, hence the separate test for that.
  if (used != text.size() || text.empty() || value < lo || value > hi)
    throw std::invalid_argument(option + " wants a whole number from " + std::to_string(lo) +
                                " to " + std::to_string(hi) + ", not \"" + text + "\"");
  return value;
}

// Empty pieces are dropped: "A,,B" gives A and B, and "," gives an empty list.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    // After the last comma find returns npos, which min turns into the text's length; start then
    // becomes length + 1 and ends the loop.
    const std::size_t end = std::min(text.find(',', start), text.size());
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string usage() {
  return "usage: collector-sim [options]\n"
         "  --host H            broker host (127.0.0.1)\n"
         "  --port P            broker port (1883)\n"
         "  --machines N        machines to play (5)\n"
         "  --serials A,B,...   their serials (default S00001, S00002, X00003, ...)\n"
         "  --interval S        seconds between two summaries of a machine (300)\n"
         "  --backfill-days D   summaries of the last D days first, as fast as acknowledged (0)\n"
         "  --live S            then S seconds in real time (0); --forever: until Ctrl-C\n"
         "  --per-batch N       summaries per batch while catching up (12)\n"
         "  --rate R            at most R batches a second in all (0: no limit)\n"
         "  --ack-timeout MS    re-send a batch not acknowledged after MS ms (10000)\n"
         "  --seed N            random seed (1)\n"
         "  --db CONNINFO       database (libpq keywords; password from PGPASSWORD):\n"
         "                      registers the machines and writes counter readings\n"
         "  --unregistered A,B  with --db: these serials are not put in tsensor\n"
         "  --tzbias MIN        time-zone bias of the machines registered (this host's)\n"
         "  --verify            with --db: check every acknowledged summary is stored once\n"
         "  --verify-wait S     how long the server may take to store them (120)\n"
         "  --quiet             no refreshing progress line\n";
}

Options parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so the loop's ++i goes on to the next option, while a still names
    // the option for error messages. The value is taken as it stands, even if it begins with
    // dashes.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " wants a value");
      return args[++i];
    };
    if (a == "--host")
      o.host = value();
    else if (a == "--port")
      o.port = static_cast<int>(number(a, value(), 1, 65535));
    else if (a == "--machines")
      o.machines = static_cast<int>(number(a, value(), 1, 100000));
    else if (a == "--serials")
      o.serials = splitCommas(value());
    else if (a == "--unregistered")
      o.unregistered = splitCommas(value());
    else if (a == "--interval")
      o.interval = std::chrono::seconds(number(a, value(), 1, 86400));
    else if (a == "--backfill-days")
      o.backfillDays = static_cast<int>(number(a, value(), 0, 3660));
    else if (a == "--live")
      o.live = std::chrono::seconds(number(a, value(), 0, 31'536'000));
    else if (a == "--forever")
      o.forever = true;
    else if (a == "--per-batch")
      o.summariesPerBatch = static_cast<int>(number(a, value(), 1, 1000));
    else if (a == "--rate")
      o.rate = static_cast<double>(number(a, value(), 0, 1'000'000));
    else if (a == "--ack-timeout")
      o.ackTimeout = std::chrono::milliseconds(number(a, value(), 10, 3'600'000));
    else if (a == "--seed")
      o.seed = static_cast<std::uint64_t>(number(a, value(), 0, INT64_MAX));
    else if (a == "--db")
      o.database = value();
    else if (a == "--verify")
      o.verify = true;
    else if (a == "--tzbias")
      o.tzbias = static_cast<int>(number(a, value(), -1440, 1440));
    else if (a == "--verify-wait")
      o.verifyWait = std::chrono::seconds(number(a, value(), 0, 86400));
    else if (a == "--quiet")
      o.quiet = true;
    else
      throw std::invalid_argument("unknown option \"" + a + "\"");
  }
  // Listed serials override --machines; with an empty list the count stands and the simulator
  // generates the serials.
  if (!o.serials.empty()) o.machines = static_cast<int>(o.serials.size());
  if (o.verify && o.database.empty()) throw std::invalid_argument("--verify needs --db");
  return o;
}

}  // namespace collectorsim
