// collector-sim: plays shop-floor data collectors against the server's
// broker (see --help).

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Options.h"
#include "Simulator.h"

// Exit codes: 0 for success or help, 1 when verification still finds problems, 2 for a bad command
// line, 3 when the broker was never reached, 4 for any other standard exception.
int main(int argc, char** argv) {
  using namespace collectorsim;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Help is recognised only as the first argument; parseOptions knows neither spelling.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << usage();
    return 0;
  }
  Options options;
  try {
    options = parseOptions(args);
  } catch (const std::invalid_argument& e) {
    std::cerr << "collector-sim: " << e.what() << "\n" << usage();
    return 2;
  }
  // Covers the constructor too, which already works with the database when --db is given.
  try {
    Simulator simulator(options);
    if (!simulator.run()) {
      std::cerr << "collector-sim: no broker at " << options.host << ":" << options.port << "\n";
      return 3;
    }
    const Figures& f = simulator.figures();
    std::cout << "collector-sim: " << f.batchesSent << " batches sent, " << f.batchesResent
              << " re-sent, " << f.batchesAcknowledged << " acknowledged; "
              << f.summariesAcknowledged << " summaries acknowledged, " << f.summariesWaiting
              << " not\n";
    if (options.verify) {
      // Acknowledged means on the server's disk; storing may take a while longer.
      std::vector<std::string> problems;
      const auto deadline = std::chrono::steady_clock::now() + options.verifyWait;
      // The check runs before the deadline is looked at, so a wait of 0 still checks once. Each
      // round replaces the list, so what remains is the result of the last check only.
      while (!(problems = verifyStored(options.database, simulator.acknowledged())).empty() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::seconds(1));
      for (const std::string& p : problems)
        std::cout << "collector-sim: MISSING OR DOUBLED " << p << "\n";
      if (!problems.empty()) return 1;
      std::cout << "collector-sim: every acknowledged summary is stored once\n";
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "collector-sim: " << e.what() << "\n";
    return 4;
  }
}
