#pragma once
// Lines the library has to say although nothing failed, such as an image it skipped. The update
// engine routes them into its own log; until a sink is set they go to stderr.
#include <functional>
#include <string>

namespace streamdl {

using WarningSink = std::function<void(const std::string& line)>;

// Every later warning goes to sink (one line, no line feed); an empty sink restores stderr. The
// sink may be called from any thread that runs a download.
void SetWarningSink(WarningSink sink);

}  // namespace streamdl
