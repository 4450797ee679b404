#pragma once
// The console page's static files, embedded in the executable at build time
// from src/host/console/ and, for the machines view's charts, uPlot's
// vendor/console/node_modules/uplot/dist/ (the build generates their
// definition).

#include <span>
#include <string_view>

namespace host {

struct TConsoleAsset {
  std::string_view path;  // "/console.js"; the page itself is "/index.html"
  std::string_view contentType;
  std::string_view body;
};

std::span<const TConsoleAsset> consoleAssets();

}  // namespace host
